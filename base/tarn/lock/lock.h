// The process-wide lock-maker slot. Nothing in this system fills it; when something does, the
// container closes it at shutdown.
#pragma once

#include <memory>

#include "tarn/errors/error.h"

namespace tarn::lock {

class Maker {
 public:
  virtual ~Maker() = default;
  virtual Error Close() = 0;
};

// The process-wide lock maker, or null.
std::shared_ptr<Maker> GetMaker();
// Puts maker in the slot (null empties it).
void SetMaker(std::shared_ptr<Maker> maker);

}  // namespace tarn::lock
