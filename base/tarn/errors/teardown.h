// Dropping the error of a tear-down step on purpose.
#pragma once

#include "tarn/errors/error.h"

namespace tarn {

// A Close or Stop on the way out (a destructor, a shutdown, the end of a test): nothing is left
// to do about a failure, and what could not be released is the callee's to log.
inline void IgnoreOnTeardown(const Error&) {}

}  // namespace tarn
