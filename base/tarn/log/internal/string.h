// Values as log message text.
#pragma once

#include <span>
#include <string>

#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::log::internal {

// Appends one value as text: texts as they are, numbers in decimal, floats in the shortest
// plain decimal form, errors by their message, no value as "<nil>", a reference to a basic
// value as its address; anything else as "%v" prints it.
void AppendString(std::string& out, const xfmt::Arg& val);

inline std::string String(const xfmt::Arg& val) {
  std::string s;
  AppendString(s, val);
  return s;
}

// The message of a record: every value as text, joined by single blanks, with one trailing line
// feed removed. Control characters of values are escaped (xfmt::EscapeControls); texts written
// in the code (string literals) stay as they are.
void AppendMessage(std::string& out, std::span<const xfmt::Arg> vals);

}  // namespace tarn::log::internal
