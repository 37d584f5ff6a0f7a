// Lines about what an outside caller (a battle server, a peer) was refused or made the node
// note: one line each, without a stack (the caller's fault, not the node's), and bounded through
// the framework's one line summary: in each second a kind writes its first lines
// (kRefusalLinesPerSecond unless told otherwise); the others of that second are counted, and the
// count goes out in one line ("<kind>: <n> more in the last second; the last: ...") as the second
// ends.
//
//   refusals.Printf("SSRegisterBattle", log::kErrorLevel, "SSRegisterBattle failed: %s", why);
#pragma once

#include <cstdint>
#include <string_view>

#include "tarn/admit/lines.h"
#include "tarn/log/log.h"

namespace battlemgr::service {

inline constexpr int64_t kRefusalLinesPerSecond = 10;

class RefusalLog {
 public:
  // perSecond: the lines of a kind each second before the rest are counted.
  explicit RefusalLog(int64_t perSecond = kRefusalLinesPerSecond);

  // Every kind starts a new second (what was counted is dropped).
  void Clear();

  template <class... A>
  void Printf(std::string_view kind, const tarn::log::Level& level, tarn::log::Fmt format,
              const A&... args) {
    lines_.Printf(kind, level, format, args...);
  }

 private:
  tarn::admit::Lines lines_;
};

}  // namespace battlemgr::service
