// The records the service base queues between tasks, and their queues: events for the event bus
// and database updates of users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarn/core/dyn/dyn.h"
#include "tarn/utils/xsync/xsync.h"

namespace base_admin {

// ---- records ----

// One queued event for the event bus.
struct KafkaEvent {
  std::string Topic;
  tarn::Dyn Payload;
};

// One queued database update of a user.
struct MgrDB {
  int64_t Uid = 0;
  tarn::Dyn Msg;
};

using KafkaEventChan = tarn::xsync::BoundedQueue<KafkaEvent>;
using MgrDBChan = tarn::xsync::BoundedQueue<MgrDB>;

inline constexpr size_t kKafkaEventQueueSize = 1000;

}  // namespace base_admin
