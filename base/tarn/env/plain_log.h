// The process's plain logger: one line on the standard error, the local date and time in front
// ("2006/01/02 15:04:05 message"). Used before the framework logger exists.
#pragma once

#include <string_view>

namespace tarn::env {

void PlainLog(std::string_view message);

}  // namespace tarn::env
