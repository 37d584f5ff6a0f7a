#include "tarn/heap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tarn {
namespace {

using namespace std::chrono_literals;

size_t Resident() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, pages = 0;
  if (f) {
    if (std::fscanf(f, "%lu %lu", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Threads that each fill their arena with small blocks and free all but one in fifty: the blocks
// still held pin every arena's top, so nothing freed goes back to the system by itself.
std::vector<void*> Fragment(int threads, size_t bytesEach) {
  std::vector<std::vector<void*>> kept(static_cast<size_t>(threads));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::vector<void*> all;
      for (size_t used = 0, i = 0; used < bytesEach; ++i) {
        const size_t n = 200 + (i * 397) % 1800;
        void* p = std::malloc(n);
        std::fill_n(static_cast<char*>(p), n, static_cast<char>(i));
        all.push_back(p);
        used += n;
      }
      for (size_t i = 0; i < all.size(); ++i) {
        if (i % 50 == 49) {
          kept[static_cast<size_t>(t)].push_back(all[i]);
        } else {
          std::free(all[i]);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<void*> out;
  for (auto& k : kept) out.insert(out.end(), k.begin(), k.end());
  return out;
}

// What threads freed in the middle of their arenas goes back to the system within a few of the
// trimmer's periods, while one block in fifty is still held.
TEST(Heap, FreedMiddlesOfArenasGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator: runs in builds without them";
#endif
  const size_t before = Resident();
  constexpr size_t kEach = 16 << 20;
  std::vector<void*> kept = Fragment(8, kEach);
  const size_t peak = Resident();
  ASSERT_GT(peak, before + 64 * (size_t{1} << 20)) << "the threads did not fill their arenas";
  {
    HeapTrimmer trimmer(20ms);
    auto until = std::chrono::steady_clock::now() + 10s;
    // Held: about one in fifty of the bytes, each block keeping its page resident.
    while (Resident() > before + 40 * (size_t{1} << 20) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(Resident(), before + 40 * (size_t{1} << 20))
        << "before " << before << ", peak " << peak;
  }
  for (void* p : kept) std::free(p);
}

// A trimmer ends at once when destroyed, whatever its period, also while allocating threads run
// beside its trims (run under the sanitizers too).
TEST(Heap, TrimmerEndsAtOnceWhateverItsPeriod) {
  {
    HeapTrimmer busy(1ms);
    std::vector<void*> kept = Fragment(4, 4 << 20);
    for (void* p : kept) std::free(p);
  }
  const auto start = std::chrono::steady_clock::now();
  { HeapTrimmer idle(1h); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace tarn
