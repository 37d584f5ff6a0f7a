// Log lines of the login service that carry what clients send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tarn/log/log.h"

namespace login_ws::service {

// The most of a client's value that goes into a log line.
inline constexpr size_t kClipBytes = 64;

// A value from outside as a log argument: at most max bytes of it (cut before a UTF-8 character
// that would not fit), then "...(<size> bytes)" when it was longer. Formatted only when the line
// is written.
class Clip {
 public:
  explicit Clip(std::string_view text, size_t max = kClipBytes) : text_(text), max_(max) {}
  void Format(std::string& out, char verb, bool plus) const;

 private:
  std::string_view text_;
  size_t max_;
};

// A refused client request: one error line, without the call stack that error lines of the
// system's own failures carry.
template <class... A>
void Refused(tarn::log::Fmt format, const A&... args) {
  if (tarn::log::Logger* l = tarn::log::GlobalLogger()) {
    l->Printf(tarn::log::internal::kErrorLevel, format, args...);
  }
}

}  // namespace login_ws::service
