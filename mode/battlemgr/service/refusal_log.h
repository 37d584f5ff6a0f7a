// Lines about what an outside caller (a battle server, a peer) was refused or made the node
// note: one line each, without a stack (the caller's fault, not the node's), and bounded. In
// each second a kind writes its first lines (kRefusalLinesPerSecond unless told otherwise); the
// others of that second are counted, and the count goes out in one line ("<kind>: <n> more in the
// last second") with the next line of that kind after the second.
//
//   refusals.Printf("SSRegisterBattle", log::kErrorLevel, "SSRegisterBattle failed: %s", why);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tarn/log/log.h"

namespace battlemgr::service {

inline constexpr int64_t kRefusalLinesPerSecond = 10;

class RefusalLog {
 public:
  // perSecond: the lines of a kind each second before the rest are counted.
  explicit RefusalLog(int64_t perSecond = kRefusalLinesPerSecond) : perSecond_(perSecond) {}

  // Whether a line of kind may go out now; *held is then the count of the last second's held
  // lines, to be told first (0: none).
  bool Due(std::string_view kind, int64_t* held);

  // Every kind starts a new second (what was held is forgotten).
  void Clear();

  template <class... A>
  void Printf(std::string_view kind, const tarn::log::Level& level, tarn::log::Fmt format,
              const A&... args) {
    int64_t held = 0;
    if (!Due(kind, &held)) return;
    if (held > 0) tarn::log::Printf(level, "%s: %d more in the last second", kind, held);
    tarn::log::Printf(level, format, args...);
  }

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int64_t lines = 0;
    int64_t held = 0;
  };
  const int64_t perSecond_;
  std::mutex mu_;
  // By kind; kinds are the callers' fixed texts, so the table stays small.
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace battlemgr::service
