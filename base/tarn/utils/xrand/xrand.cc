#include "tarn/utils/xrand/xrand.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

namespace tarn::xrand {
namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 gen{
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

Source& source() {
  static Source* s = new Source();  // process-wide, never destroyed
  return *s;
}

}  // namespace

void Init() {
  Seed(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()));
}

void Seed(uint64_t seed) {
  std::lock_guard lock(source().mu);
  source().gen.seed(seed);
}

int32_t Int32(int32_t min, int32_t max) {
  if (min == max) return min;
  int64_t lo = std::min(min, max), hi = std::max(min, max);
  // Computed in 64 bits, so the full 32-bit span (whose size does not fit 32 bits) draws
  // uniformly as well instead of overflowing.
  std::uniform_int_distribution<int64_t> dist(lo, hi);
  std::lock_guard lock(source().mu);
  return static_cast<int32_t>(dist(source().gen));
}

}  // namespace tarn::xrand
