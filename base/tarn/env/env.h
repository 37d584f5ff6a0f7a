// Environment variables of the process.
//
// Reads and writes go through one lock, because the C library's environment is not safe to
// change while another thread reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarn/core/dyn/dyn.h"
#include "tarn/core/value/value.h"

namespace tarn::env {

// The variable's text when it is set (also when set to the empty text).
std::optional<std::string> Lookup(std::string_view key);

// A Value holding the variable's text when it is set, else holding nothing.
value::Value Get(std::string_view key);
// A Value holding the variable's text when it is set, else holding def.
value::Value Get(std::string_view key, const Dyn& def);

// Sets the variable for the process; a failure is ignored.
void Set(std::string_view key, std::string_view value);

}  // namespace tarn::env
