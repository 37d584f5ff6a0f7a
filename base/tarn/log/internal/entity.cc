/*
 * Keeps the levels in one table whose row index is the priority, so a name is looked up once and
 * its label and colour are then read by index, and empties log records for reuse.
 */
#include "tarn/log/internal/entity.h"

namespace tarn::log::internal {
namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view label;
  std::string_view color;
};

constexpr LevelInfo kLevels[] = {
    {"", "NONE", "\x1b[36m"},  // any other text
    {"debug", "DEBU", "\x1b[37m"}, {"info", "INFO", "\x1b[36m"},  {"warn", "WARN", "\x1b[33m"},
    {"error", "ERRO", "\x1b[31m"}, {"fatal", "FATA", "\x1b[31m"}, {"panic", "PANI", "\x1b[31m"},
};

}  // namespace

// Row 0 is left out of the scan: "none", "INFO" and "" all end up there.
int Level::PriorityOf(std::string_view name) {
  for (int i = 1; i < 7; ++i) {
    if (kLevels[i].name == name) return i;
  }
  return 0;
}

std::string_view Level::Label() const { return kLevels[Priority()].label; }

std::string_view Level::Color() const { return kLevels[Priority()].color; }

void Entity::Reset() {
  Now = TimePoint{};
  Time.clear();
  Level = kNoneLevel;
  Message.clear();
  Caller.clear();
  TaskID = 0;
  Frames.clear();
}

}  // namespace tarn::log::internal
