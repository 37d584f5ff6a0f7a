// Moved to testing/support/services.h (library tarn_test_support); this forward stays only until
// the last tests that include it are switched.
#pragma once

#include "testing/support/services.h"
