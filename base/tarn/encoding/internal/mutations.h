// Test support for the codecs: random byte-level mutations of a seed document.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace tarn::encoding::internal {

// Calls fn(doc) `rounds` times, each doc the seed with one to four random bytes overwritten,
// erased or inserted; the same seed and rounds always give the same documents.
template <class Fn>
void ForEachMutation(std::string_view seed, int rounds, Fn&& fn) {
  std::mt19937 rng(7);
  for (int round = 0; round < rounds; ++round) {
    std::string doc(seed);
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0:
          doc[at] = static_cast<char>(rng());
          break;
        case 1:
          doc.erase(at, 1 + rng() % 3);
          break;
        default:
          doc.insert(at, 1, static_cast<char>(rng()));
          break;
      }
    }
    fn(doc);
  }
}

}  // namespace tarn::encoding::internal
