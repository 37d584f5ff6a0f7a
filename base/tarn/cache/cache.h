// The process-wide cache slot. Nothing in this system fills it; when something does, the
// container closes it at shutdown.
#pragma once

#include <memory>

#include "tarn/errors/error.h"

namespace tarn::cache {

class Cache {
 public:
  virtual ~Cache() = default;
  virtual Error Close() = 0;
};

// The process-wide cache, or null.
std::shared_ptr<Cache> GetCache();
// Puts cache in the slot (null empties it).
void SetCache(std::shared_ptr<Cache> cache);

}  // namespace tarn::cache
