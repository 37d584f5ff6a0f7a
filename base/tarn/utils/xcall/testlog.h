// Moved to testing/support/log.h (library tarn_test_support); this forward stays only until the
// last tests that include it are switched.
#pragma once

#include "testing/support/log.h"

namespace tarn::xcall::testing {
using testenv::LogCapture;
using testenv::Record;
}  // namespace tarn::xcall::testing
