// Defining a process-wide fixed value (an error, a code) in storage that is never destroyed:
// threads still running while the process exits may copy it after static destruction. The
// macros (TARN_NEVER_DESTROYED, its _AT and _INLINE forms) are those of
// tarn/core/lifetime/never_destroyed.h.
//
//   // task.h: extern const Error& ErrPoolClosed;
//   TARN_NEVER_DESTROYED(Error, ErrPoolClosed, NewTextError("task pool is closed"));
#pragma once

#include "tarn/core/lifetime/never_destroyed.h"
#include "tarn/errors/error.h"
