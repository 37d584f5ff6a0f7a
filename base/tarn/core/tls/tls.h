// The TLS client configuration of the Redis clients: an OpenSSL context holding the client
// certificate, its key and the trusted roots. Servers are verified against those roots.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "tarn/errors/error.h"

struct ssl_ctx_st;

namespace tarn::tls {

using Config = std::shared_ptr<ssl_ctx_st>;

// Loads the certificate and key pair from their PEM files and the trusted roots from the CA
// file; TLS 1.2 at least. Fails with the key pair's loading error, the CA file's read error, or
// ErrInvalidCertFile when the CA file holds no certificate.
[[nodiscard]] std::pair<Config, Error> MakeRedisTLSConfig(const std::string& certFile,
                                                          const std::string& keyFile,
                                                          const std::string& caFile);

}  // namespace tarn::tls
