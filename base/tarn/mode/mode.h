// The run mode: "debug", "test" or "release", settled once at start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/errors/error.h"

namespace tarn::mode {

inline constexpr std::string_view DebugMode = "debug";
inline constexpr std::string_view TestMode = "test";
inline constexpr std::string_view ReleaseMode = "release";

// The run mode from the "mode" flag when given, else TARN_MODE when set, else the setting
// (etc.mode, "debug" when absent); empty means "debug". Any other name than the three is an
// error "tarn mode unknown: <name> (available mode: debug test release)".
[[nodiscard]] std::pair<std::string, Error> Resolve(const std::optional<std::string>& flag,
                                                    const std::optional<std::string>& env,
                                                    const std::string& setting);

// Settles the run mode from the flags, the environment and the settings. An unknown mode ends
// the process with status 2, its message and the start-up trace on the standard error.
void Init();

// The run mode ("debug" until Init).
const std::string& GetMode();
bool IsDebugMode();
bool IsTestMode();
bool IsReleaseMode();

}  // namespace tarn::mode
