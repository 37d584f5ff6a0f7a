// The calling thread's hold on its lines: outputs that gather lines (the console) keep what the
// thread logs inside a hold and write it when the thread's outermost hold ends.
#pragma once

#include <memory>

namespace tarn::log::internal {

// An output's lines kept back; Release writes them (and any held by other threads before them).
class Held {
 public:
  virtual ~Held() = default;
  virtual void Release() = 0;
};

// Whether the calling thread is inside a hold.
bool Holding();
// Asks for held's Release when the calling thread's outermost hold ends (once, however often it
// is asked). Called only while Holding().
void ReleaseAtEnd(const std::shared_ptr<Held>& held);

void BeginHold();
// Ends one level of hold; the outermost end releases every output that asked for it.
void EndHold();

}  // namespace tarn::log::internal
