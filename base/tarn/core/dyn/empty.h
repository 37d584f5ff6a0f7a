// Whether a dynamic value is empty, as ",omitempty" sees it; every codec asks this one test.
#pragma once

#include "tarn/core/dyn/dyn.h"

namespace tarn {

// The zero value of its kind: nil, false, 0, "", an empty list or map, a null pointer, the zero
// time. A record is never empty.
bool IsEmptyValue(const Dyn& v);

}  // namespace tarn
