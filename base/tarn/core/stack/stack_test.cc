/*
 * Checks stack capture against probe functions whose names and line numbers are known. The probes
 * pass back the lines of their calls, and the tests compare these with the resolved frames, so the
 * test program needs debug information. Their fixed nesting tells a test which function a given
 * skip should reach. Later tests cover empty captures, reuse through the pool, inlined calls, the
 * text form and concurrent use.
 */
#include "tarn/core/stack/stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace probe {

// Each capture and the __LINE__ that records its line share one line.
// clang-format off

using tarn::stack::Callers;
using tarn::stack::Depth;
using tarn::stack::StackPtr;

// Keeps the compiler from turning a capture into a tail call, which would drop a level.
inline void Barrier() { asm volatile("" ::: "memory"); }

// Attribute noipa keeps this from being inlined or cloned, so it stays a real level: skip 0 lands
// here and skip 1 in its caller.
[[gnu::noipa]] StackPtr Capture(int skip, Depth depth, int* line) {
  StackPtr s = Callers(skip, depth); *line = __LINE__;
  Barrier();
  return s;
}

[[gnu::noipa]] StackPtr Outer(int skip, Depth depth, int* inner_line, int* outer_line) {
  StackPtr s = Capture(skip, depth, inner_line); *outer_line = __LINE__;
  Barrier();
  return s;
}

// Nests levels + 1 calls of itself around the capture: Recurse(2) runs with levels 2, 1 and 0, and
// the last one captures. The line passed back is the one inside Capture.
[[gnu::noipa]] StackPtr Recurse(int levels, int* line) {
  if (levels == 0) return Capture(0, Depth::Full, line);
  StackPtr s = Recurse(levels - 1, line);
  Barrier();
  return s;
}

// Forced inline, so it has no return address of its own: the one recorded lies in HoldsInline and
// stands for both functions.
[[gnu::always_inline]] inline StackPtr Inlined(int skip, int* line) {
  StackPtr s = Callers(skip, Depth::First); *line = __LINE__;
  return s;
}

[[gnu::noipa]] StackPtr HoldsInline(int skip, int* inner_line, int* outer_line) {
  StackPtr s = Inlined(skip, inner_line); *outer_line = __LINE__;
  Barrier();
  return s;
}

// clang-format on

}  // namespace probe

namespace tarn::stack {
namespace {

struct Want {
  std::string function;
  int line;
};

// The path is compared whole, so __FILE__ and the debug information must spell it the same way.
void ExpectFrame(const Frame& f, const Want& want) {
  EXPECT_EQ(f.Function, want.function);
  EXPECT_EQ(f.File, __FILE__);
  EXPECT_EQ(f.Line, want.line);
}

TEST(Callers, FirstGivesExactlyTheFrameAtSkip) {
  int inner = 0, outer = 0;
  {
    StackPtr s = probe::Outer(0, Depth::First, &inner, &outer);
    auto frames = s->Frames();
    ASSERT_EQ(frames.size(), 1u);
    ExpectFrame(frames[0], {"probe::Capture(int, tarn::stack::Depth, int*)", inner});
  }
  {
    StackPtr s = probe::Outer(1, Depth::First, &inner, &outer);
    auto frames = s->Frames();
    ASSERT_EQ(frames.size(), 1u);
    ExpectFrame(frames[0], {"probe::Outer(int, tarn::stack::Depth, int*, int*)", outer});
  }
}

TEST(Callers, FullListsInnermostFirstWithoutTheEntryFrame) {
  int inner = 0, outer = 0;
  StackPtr s = probe::Outer(0, Depth::Full, &inner, &outer);
  auto frames = s->Frames();
  ASSERT_GE(frames.size(), 3u);
  ExpectFrame(frames[0], {"probe::Capture(int, tarn::stack::Depth, int*)", inner});
  ExpectFrame(frames[1], {"probe::Outer(int, tarn::stack::Depth, int*, int*)", outer});
  // GoogleTest builds the test's name into the class whose body runs here, so a substring is
  // enough to recognise it.
  EXPECT_NE(frames[2].Function.find("FullListsInnermostFirstWithoutTheEntryFrame"),
            std::string_view::npos);

  // The iterator walks every frame; only the last one reports that nothing follows, and that
  // outermost frame is the one the listing leaves out.
  std::vector<Frame> walked;
  for (;;) {
    auto [f, more] = s->Next();
    walked.push_back(f);
    if (!more) break;
  }
  ASSERT_EQ(walked.size(), frames.size() + 1);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(walked[i].PC, frames[i].PC);
  EXPECT_FALSE(s->Next().second);
}

TEST(Callers, NothingRecordedListsOneEmptyFrame) {
  struct Case {
    const char* name;
    int skip;
    Depth depth;
  };
  const Case cases[] = {
      {"first beyond outermost", 100000, Depth::First},
      {"full beyond outermost", 100000, Depth::Full},
      {"unknown depth", 0, static_cast<Depth>(7)},
  };
  // A skip of 100000 runs out of addresses, while depth 7 returns before capturing. Both leave an
  // empty range, for which Frames supplies one blank frame.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StackPtr s = Callers(c.skip, c.depth);
    auto frames = s->Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].Function.empty());
    EXPECT_TRUE(frames[0].File.empty());
    EXPECT_EQ(frames[0].Line, 0);
    EXPECT_EQ(s->String(), "1). \n\t:0\n");
    auto [f, more] = s->Next();
    EXPECT_FALSE(more);
    EXPECT_TRUE(f.Function.empty());
  }
}

TEST(Callers, DeepStackIsWholeAndGrownStorageIsReused) {
  constexpr int kLevels = 300;
  int line = 0;
  StackPtr s = probe::Recurse(kLevels, &line);
  // Recurse alone needs 301 entries, so the array fills up at 64, 128 and 256 before 512 can hold
  // the stack.
  EXPECT_GE(s->Capacity(), 512u);
  auto frames = s->Frames();
  int recurse = 0;
  for (const Frame& f : frames) recurse += f.Function == "probe::Recurse(int, int*)";
  EXPECT_EQ(recurse, kLevels + 1);
  ExpectFrame(frames[0], {"probe::Capture(int, tarn::stack::Depth, int*)", line});

  for (int i = 0; i < 5; ++i) s->Next();  // leave the iterator midway
  Stack* raw = s.get();
  size_t grown = s->Capacity();
  s.reset();  // back to the pool
  // The pool hands out the Stack put back last, hence the same object. Depth First walks in a
  // per-thread buffer and writes only entry 0 of the Stack's array, so the grown size stays.
  StackPtr again = Callers(0, Depth::First);
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Capacity(), grown);
  auto reused = again->Frames();
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_NE(reused[0].Function.find("DeepStackIsWholeAndGrownStorageIsReused"),
            std::string_view::npos);
  auto [first, more] = again->Next();  // the iterator starts afresh on the new capture
  EXPECT_EQ(first.PC, reused[0].PC);
  EXPECT_FALSE(more);
}

TEST(Callers, InlinedCallIsALevelOfItsOwn) {
  int inner = 0, outer = 0;
  {
    StackPtr s = probe::HoldsInline(0, &inner, &outer);
    auto frames = s->Frames();
    ASSERT_EQ(frames.size(), 1u);
    ExpectFrame(frames[0], {"probe::Inlined(int, int*)", inner});
  }
  {
    // The shared address resolves to two levels, Inlined then HoldsInline. Skip 1 is less than 2,
    // so the capture keeps that address and drops its first level; the line left is that of the
    // inlined call.
    StackPtr s = probe::HoldsInline(1, &inner, &outer);
    auto frames = s->Frames();
    ASSERT_EQ(frames.size(), 1u);
    ExpectFrame(frames[0], {"probe::HoldsInline(int, int*, int*)", outer});
  }
}

TEST(Stack, TextFormAndVerbs) {
  int inner = 0, outer = 0;
  StackPtr s = probe::Outer(0, Depth::First, &inner, &outer);
  const std::string want = "1). probe::Capture(int, tarn::stack::Depth, int*)\n\t" +
                           std::string(__FILE__) + ":" + std::to_string(inner) + "\n";
  EXPECT_EQ(s->String(), want);
  for (char verb : {'s', 'v'}) {
    std::string out = "x";
    s->Format(out, verb, false);
    EXPECT_EQ(out, "x" + want) << verb;
  }
  std::string out;
  s->Format(out, 'd', false);
  EXPECT_EQ(out, "");

  StackPtr full = probe::Outer(0, Depth::Full, &inner, &outer);
  std::string text = full->String();
  // The text built for the first capture still fits, since both pass through the same line of
  // Capture.
  EXPECT_EQ(text.rfind(want, 0), 0u);
  EXPECT_NE(text.find("\n2). probe::Outer(int, tarn::stack::Depth, int*, int*)\n\t" +
                      std::string(__FILE__) + ":" + std::to_string(outer) + "\n"),
            std::string::npos);
}

TEST(Callers, ConcurrentCapturesResolveAlike) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        int inner = 0, outer = 0;
        // The remainders pair each skip with both depths: i = 0 and 3 give Full with skip 0 and 1,
        // i = 2 and 1 give First with skip 0 and 1.
        StackPtr s = probe::Outer(i % 2, i % 3 == 0 ? Depth::Full : Depth::First, &inner, &outer);
        // The copied frame outlives the temporary vector because its views point into the symbol
        // cache.
        auto f = s->Frames()[0];
        const char* want = i % 2 == 0 ? "probe::Capture(int, tarn::stack::Depth, int*)"
                                      : "probe::Outer(int, tarn::stack::Depth, int*, int*)";
        if (f.Function != want || f.Line != (i % 2 == 0 ? inner : outer)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarn::stack
