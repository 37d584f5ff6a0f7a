// Log lines of the login service that carry what clients send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tarn/admit/lines.h"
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

// The lines of one request's refusal or failure, which outside peers can make come by the
// thousand (bad envelopes, a stalled storage service failing every login): each kind writes its
// first kLinesPerSecond lines a second, the rest summed up in one line. Never a stack: a refusal
// is the client's doing, a failing peer an outage, not a fault of this code.
inline constexpr int64_t kLinesPerSecond = 5;

// A request's line of a kind (a noun for the summary).
template <class... A>
void Say(tarn::admit::Lines& lines, std::string_view kind, const tarn::log::Level& level,
         tarn::log::Fmt format, const A&... args) {
  lines.Printf(kind, level, format, args...);
}

// The kind of a line by its format: its text up to the first ':' ("parse signature failed").
std::string KindOf(std::string_view format);

// A refused client request: one error line of the kind its format names.
template <class... A>
void Refused(tarn::admit::Lines& lines, tarn::log::Fmt format, const A&... args) {
  lines.Printf(KindOf(format.text), tarn::log::kErrorLevel, format, args...);
}

}  // namespace login_ws::service
