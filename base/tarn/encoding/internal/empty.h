// The empty test of ",omitempty", kept apart from the record plumbing so the JSON codec, which
// that plumbing builds on, can use it too.
#pragma once

#include "tarn/core/dyn/dyn.h"

namespace tarn::encoding::internal {

// The zero value of its kind, as ",omitempty" sees it. A record is never empty.
bool IsEmpty(const Dyn& v);

}  // namespace tarn::encoding::internal
