// What the service base's tests look into.
#pragma once

#include <cstddef>

#include "base/base_admin/actor.h"

namespace base_admin {

// The user actors of this node that SpawnUserActor keeps for KillUserActors (those that ended
// included, until they are dropped).
size_t KeptUserActors(NodeProxy& proxy);

}  // namespace base_admin
