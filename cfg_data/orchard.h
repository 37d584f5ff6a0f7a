// The orchard-war rotation: base start, daily refresh and the boss of the current segment. Times
// are wall-clock instants; calendar arithmetic happens in the host's local zone (TZ).
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "cfg_data/rows.h"
#include "tarn/errors/error.h"

namespace cfg_data {

using SysTime = std::chrono::system_clock::time_point;

// The rotation's base start, from CircleStr ("2026:05:28 05:00:00" when empty), local time.
[[nodiscard]] std::pair<SysTime, tarn::Error> BaseStartTime(const OrcharWarCfg* cfg);
// The start of the daily period (at the base start's time of day) that holds now.
[[nodiscard]] std::pair<SysTime, tarn::Error> DailyRefreshStart(const OrcharWarCfg* cfg,
                                                                SysTime now);
// BossIds[index], else 1; SkillIds[index], else 0.
int32_t GetBossId(const OrcharWarCfg* cfg, int index);
int32_t GetSkillId(const OrcharWarCfg* cfg, int index);

struct BossSegment {
  int index = 0;
  int32_t bossId = 0;
  int32_t skillId = 0;
  SysTime end{};  // when this segment ends and the next begins
  bool found = false;
};
// The segment of the cycle starting at periodStart that holds now; segments are whole calendar
// days, so they keep their time of day across daylight-saving changes.
BossSegment CurrentBossIndex(const OrcharWarCfg* cfg, SysTime periodStart, SysTime now);
BossSegment CurrentBossInfo(const OrcharWarCfg* cfg, SysTime periodStart, SysTime now);
// (boss id, segment end, found).
std::tuple<int32_t, SysTime, bool> CurrentBossId(const OrcharWarCfg* cfg, SysTime periodStart,
                                                 SysTime now);

// Checks every row in file order; the first fault found is the error.
tarn::Error validateCfgLocked(const std::vector<OrcharWarCfg>& rows);

}  // namespace cfg_data
