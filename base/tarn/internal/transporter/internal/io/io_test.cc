#include "tarn/internal/transporter/internal/io/io.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarn::transporter::io {
namespace {

std::vector<uint8_t> Joined(const std::vector<asio::const_buffer>& bufs) {
  std::vector<uint8_t> out;
  for (const auto& b : bufs) {
    auto* p = static_cast<const uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
  }
  return out;
}

// A write batch keeps the bytes and their order, whatever mix of pieces it is
// made of, and goes out in as few buffers as the copy bound allows.
TEST(GatherTest, KeepsBytesAndOrderInFewBuffers) {
  constexpr size_t small = 34, big = Gather::kCopyBelow;
  constexpr size_t fill = Gather::kCopyBytes / small;  // small pieces that fit the block
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
    size_t buffers;
  };
  std::vector<Case> cases = {
      {"many small frames go out as one buffer", std::vector<size_t>(1000, small), 1},
      {"a large piece is referenced, not copied", {small, big, small}, 3},
      {"empty pieces are skipped", {small, 0, small}, 1},
      {"past the copy bound pieces are referenced", std::vector<size_t>(fill + 3, small), 4},
  };
  Gather g;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g.Clear();  // one object for every case: nothing of the last batch may stay
    std::vector<std::vector<uint8_t>> held;
    std::vector<uint8_t> want;
    uint8_t next = 1;
    for (size_t n : c.pieces) {
      std::vector<uint8_t> piece(n);
      for (auto& b : piece) b = next++;
      want.insert(want.end(), piece.begin(), piece.end());
      held.push_back(std::move(piece));
    }
    for (auto& piece : held) {
      // A piece said to be copied may go at once: spoil it, the write must not see it.
      if (g.Add(piece.data(), piece.size())) std::fill(piece.begin(), piece.end(), 0xEE);
    }
    const auto& bufs = g.Buffers();
    EXPECT_EQ(Joined(bufs), want);
    EXPECT_EQ(bufs.size(), c.buffers);
    for (const auto& piece : held) {
      if (piece.size() < big) continue;
      bool referenced = false;
      for (const auto& b : bufs) referenced |= b.data() == piece.data();
      EXPECT_TRUE(referenced) << "a large piece was copied";
    }
  }
}

}  // namespace
}  // namespace tarn::transporter::io
