// The bounded HTTP POST the outward clients share: one libcurl handle per thread, only http and
// https, certificates checked, no redirects, a cap on the reply body and deadlines from the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/errors/error.h"

namespace tarn::xhttp {

struct PostRequest {
  std::string url;
  std::string_view body;
  std::string contentType;                     // the Content-Type header's value
  std::chrono::nanoseconds connectTimeout{0};  // zero: libcurl's own
  std::chrono::nanoseconds timeout{0};         // the whole exchange
  int64_t maxBody = 0;                         // the reply body's cap in bytes
};

struct PostReply {
  long status = 0;
  std::string body;
};

// True when url starts with http:// or https://.
bool HasHTTPScheme(const std::string& url);

// The address for log lines and errors: no query or fragment, which may carry credentials.
std::string LogURL(const std::string& url);

// Posts req.body to req.url and returns the reply's status and body, whatever the status.
// A failed exchange is "Post \"<LogURL>\": <why>", with "response body exceeds <maxBody> bytes"
// as why when the reply is larger than the cap.
[[nodiscard]] std::pair<PostReply, Error> Post(const PostRequest& req);

}  // namespace tarn::xhttp
