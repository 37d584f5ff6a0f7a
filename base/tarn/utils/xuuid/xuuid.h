// Time-based (version 1) UUIDs in the canonical 36-character lower-case form.
#pragma once

#include <string>

namespace tarn::xuuid {

// A new version 1 UUID from the time and the host's node identifier; the all-zero UUID if the
// generator fails.
std::string UUID();

}  // namespace tarn::xuuid
