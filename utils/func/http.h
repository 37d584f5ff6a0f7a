// The signed HTTP call to the game's web services: posts a signed request envelope and hands back
// the reply's data as JSON text.
//
// Bounds (settings, read at each call): etc.webclient.connectTimeout (default 3s) and
// etc.webclient.timeout (default 5s, the whole exchange), etc.webclient.maxBody (default 4 MiB,
// the reply body). Certificates are checked; only http and https are spoken; redirects are not
// followed (the signed body goes only where it was addressed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/core/dyn/dyn.h"
#include "tarn/crypto/crypto.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/error.h"

namespace func {

// Read from etc.webclient.<tag>; a missing or non-positive setting keeps its default.
struct WebClientOptions {
  tarn::Duration connectTimeout = std::chrono::seconds(3);
  tarn::Duration timeout = std::chrono::seconds(5);
  int64_t maxBody = int64_t{4} << 20;  // bytes of a reply; the setting may carry a unit ("4M")
};
TARN_RECORD(WebClientOptions, TARN_FIELD(connectTimeout, R"(etc:"connectTimeout,positive")"),
            TARN_FIELD(timeout, R"(etc:"timeout,positive")"),
            TARN_FIELD(maxBody, R"(etc:"maxBody,size,positive")"))

// The options from the settings.
WebClientOptions WebClientOptionsFromSettings();

// Posts the signed request envelope {message, payload text, sign} to url and returns the reply's
// data re-encoded by the standard writer ("null" when the reply has none), whatever the reply's
// code. A reply that carries a sign must verify over its data text as received; one without a
// sign is accepted with a warning. Errors (texts are the system's):
//   "empty URL", "marshal data failed: %v", "invalid URL protocol: %s", the signer's error,
//   the transport's error ("Post \"url\": ..."), "unexpected status code: %d",
//   "empty response body", "failed to unmarshal response body as JSON: %v",
//   "verify response sign failed: %v", "failed to marshal response data: %v".
// Nothing is logged on failure; the caller logs and goes on.
[[nodiscard]] std::pair<std::string, tarn::Error> PostSigned(const std::string& url,
                                                             std::string_view payload,
                                                             std::string_view message,
                                                             const tarn::crypto::Signer* signer,
                                                             const WebClientOptions& opts);

template <class T>
[[nodiscard]] std::pair<std::string, tarn::Error> GetHttpData(const std::string& url, const T& data,
                                                              std::string_view message,
                                                              const tarn::crypto::Signer* signer) {
  if (url.empty()) return {std::string(), tarn::NewTextError("empty URL")};
  auto [payload, err] = tarn::json::MarshalSorted(data);
  if (err) return {std::string(), tarn::NewTextError("marshal data failed: " + err.Text())};
  return PostSigned(url, payload, message, signer, WebClientOptionsFromSettings());
}

}  // namespace func
