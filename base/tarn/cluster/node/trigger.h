// The node's table of session-event handlers, one per event.
//
// Written only while the node is shut and read afterwards without a lock.
#pragma once

#include <functional>
#include <map>

#include "tarn/cluster/node/context.h"

namespace tarn::cluster::node {

class Trigger {
 public:
  explicit Trigger(std::function<bool()> working = nullptr) : working_(std::move(working)) {}

  // Stores the handler, replacing an earlier one; refused while the node works.
  void AddEventHandler(cluster::Event event, EventHandler handler);
  // The handler of an event, or null.
  const EventHandler* Find(cluster::Event event) const;
  const std::map<cluster::Event, EventHandler>& Events() const { return events_; }

 private:
  std::function<bool()> working_;
  std::map<cluster::Event, EventHandler> events_;
};

}  // namespace tarn::cluster::node
