// The alarm output: the file output under its own settings (etc.log.alarm), with its own
// default path and the name "alarm".
#pragma once

#include <initializer_list>
#include <memory>

#include "tarn/log/file/file.h"

namespace tarn::log::alarm {

inline constexpr std::string_view kDefaultPath = "./log/alarm/sarnu-alarm.log";

// The options under etc.log.alarm.
file::Options ReadOptions();

std::shared_ptr<file::Syncer> NewSyncer(std::initializer_list<file::Option> opts = {});

}  // namespace tarn::log::alarm
