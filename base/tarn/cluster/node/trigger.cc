/*
 * Keeps one handler per session event and runs the matching one on an event's record through
 * xcall::Call.
 */
#include "tarn/cluster/node/trigger.h"

#include "tarn/cluster/node/record.h"
#include "tarn/log/log.h"
#include "tarn/utils/xcall/xcall.h"

namespace tarn::cluster::node {

void Trigger::AddEventHandler(cluster::Event event, EventHandler handler) {
  // Without a working_ predicate, handlers are accepted at any time.
  if (working_ && working_()) {
    log::Warnf("the node server is working, can't add Event handler");
    return;
  }
  events_[event] = std::move(handler);
}

const EventHandler* Trigger::Find(cluster::Event event) const {
  auto it = events_.find(event);
  return it == events_.end() ? nullptr : &it->second;
}

namespace internal {

void handleEvent(Node& node, EventRecord& evt) {
  int32_t v = evt.incrVersion();
  if (const EventHandler* h = node.eventHandlers().Find(evt.event_)) {
    xcall::Call([&] { (*h)(evt); });
    evt.compareVersionExecDefer(v);
  }
  // Reached with or without a handler, using the version taken before the handler ran.
  evt.compareVersionRecycle(v);
}

}  // namespace internal
}  // namespace tarn::cluster::node
