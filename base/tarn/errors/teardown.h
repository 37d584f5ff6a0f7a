// Dropping an error on purpose, with the reason in the helper's name. Outside tests a bare
// `(void)` on a call that returns an Error is refused (scripts/lint): a reader must see why a
// failure goes nowhere.
#pragma once

#include "tarn/errors/error.h"

namespace tarn {

// A Close or Stop on the way out (a destructor, a shutdown, the end of a test): nothing is left
// to do about a failure, and what could not be released is the callee's to log.
inline void IgnoreOnTeardown(const Error&) {}

// The callee logged the failure already, or handed it to the callback it was given: the caller
// has nothing to add.
inline void IgnoreLogged(const Error&) {}

// Nothing the caller relies on waits for this call: a statistic, a hint, a push or reply to a
// peer that may have gone. A failure shows where it matters (a reader, the peer's time-out) or
// matters to no one.
inline void IgnoreBestEffort(const Error&) {}

// The call cannot fail with what it is given here; the site says why when that is not plain.
inline void IgnoreCannotFail(const Error&) {}

}  // namespace tarn
