/*
 * Builds the alarm output's options in layers: settings first, then the fixed name, then the
 * caller's setters in order, so the last one wins.
 */
#include "tarn/log/alarm/alarm.h"

namespace tarn::log::alarm {

file::Options ReadOptions() {
  file::Options o = file::ReadOptions("etc.log.alarm", kDefaultPath);
  o.name = std::string(internal::kTerminalAlarm);
  return o;
}

std::shared_ptr<file::Syncer> NewSyncer(std::initializer_list<file::Option> opts) {
  file::Options o = ReadOptions();
  for (const file::Option& opt : opts) opt(o);
  return std::make_shared<file::Syncer>(std::move(o));
}

}  // namespace tarn::log::alarm
