// The process-wide pseudo-random source for integers in a range, seeded from the clock when
// start-up calls Init (battle_node only).
#pragma once

#include <cstdint>

namespace tarn::xrand {

// Seeds the process-wide source with the current Unix time in nanoseconds.
void Init();
// Seeds it with a given value (tests).
void Seed(uint64_t seed);

// A uniform draw between the bounds, both included, in either order.
int32_t Int32(int32_t min, int32_t max);

}  // namespace tarn::xrand
