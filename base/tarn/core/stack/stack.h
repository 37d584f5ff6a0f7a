// Call-stack capture into pooled Stack objects.
//
// Frames are resolved (demangled function name, source path, line) through the program's own
// debug information and cached by code address for the life of the process, so a Frame's views
// stay valid forever. Inlined calls count as frames of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::stack {

// How much of the stack Callers records.
enum class Depth : int {
  First = 0,  // only the first frame
  Full = 1,   // the whole stack
};

struct Frame {
  std::string_view Function;  // full, demangled name; empty when unknown
  std::string_view File;      // full path of the source file; empty when unknown
  int Line = 0;
  uintptr_t PC = 0;  // the recorded code address (a return address)
};

class Stack;

namespace internal {
struct StackFree {
  void operator()(Stack* s) const;
};
}  // namespace internal

// Owns a Stack taken from the pool; releasing it (reset or destruction) is the stack's Free:
// the capture is cleared and the Stack, with its storage, goes back to the pool.
using StackPtr = std::unique_ptr<Stack, internal::StackFree>;

// Captures the calling thread's stack. skip 0 starts at the function that calls Callers, each
// further step one call level out. Depth First records one frame, Full the whole stack from
// there outward; any other depth records nothing.
StackPtr Callers(int skip, Depth depth);

// A captured stack. It belongs to one thread from Callers until it is freed.
class Stack {
 public:
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The listed frames: the first recorded frame always (an empty frame when nothing was
  // recorded), then each further frame that has more following it, so the outermost frame,
  // the thread's entry, is never listed.
  std::vector<Frame> Frames() const;

  // The next frame of the iterator and whether more follow.
  std::pair<Frame, bool> Next();

  // "%d). %s\n\t%s:%d\n" for each listed frame, numbered from 1.
  std::string String() const;

  // Writes String() for the verbs 's' and 'v' and nothing for any other.
  void Format(std::string& out, char verb, bool plus) const;

  // Entries of the reusable address array (64 when new, doubled as deeper stacks need).
  size_t Capacity() const { return storage_.size(); }

 private:
  friend StackPtr Callers(int skip, Depth depth);
  friend struct internal::StackFree;
  friend class Pool;

  Stack() : storage_(64) {}
  void Clear();
  // Every frame the capture stands for, innermost first (inline frames expanded).
  std::vector<Frame> AllFrames() const;

  std::vector<void*> storage_;
  size_t begin_ = 0;        // first recorded address in storage_
  size_t end_ = 0;          // one past the last
  size_t first_inner_ = 0;  // logical frames to drop from the first address (skipped inlines)
  size_t limit_ = 0;        // most logical frames to yield (1 for First)
  // Iterator state, filled on first Next.
  std::vector<Frame> iter_frames_;
  size_t iter_pos_ = 0;
  bool iter_ready_ = false;
};

}  // namespace tarn::stack
