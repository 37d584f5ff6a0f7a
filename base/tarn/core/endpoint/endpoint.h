// The endpoint under which a server registers: scheme://host:port?is_secure=true|false.
// "drpc" names the link server, "grpc" the gRPC server.
#pragma once

#include <string>
#include <utility>

#include "tarn/errors/error.h"

namespace tarn::endpoint {

class Endpoint {
 public:
  Endpoint() = default;

  const std::string& Scheme() const { return scheme_; }
  // The host with its port.
  const std::string& Address() const { return host_; }
  bool IsSecure() const { return isSecure_; }
  // The target of the gRPC direct resolver.
  std::string Target() const { return "direct://" + host_; }
  std::string String() const;

 private:
  friend Endpoint NewEndpoint(const std::string&, const std::string&, bool);
  friend std::pair<Endpoint, Error> ParseEndpoint(const std::string&);

  std::string scheme_;
  std::string host_;
  std::string path_;
  std::string rawQuery_;
  bool isSecure_ = false;
};

Endpoint NewEndpoint(const std::string& scheme, const std::string& address, bool isSecure);

// Fails only when text is not a URL. is_secure other than exactly "true" reads as not secure.
[[nodiscard]] std::pair<Endpoint, Error> ParseEndpoint(const std::string& text);

}  // namespace tarn::endpoint
