// The start-up step that chooses the framework's time zone from the settings.
#pragma once

namespace tarn::xtime {

// Sets the zone from etc.timezone ("Local" when absent). Called once at start, after the
// settings store is open and before other threads exist.
void Init();

}  // namespace tarn::xtime
