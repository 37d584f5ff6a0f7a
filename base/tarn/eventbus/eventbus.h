// The event bus interface and the process-wide event-bus slot.
//
// The slot starts empty; whoever fills it hands the bus's life to the container, which closes it
// at shutdown.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tarn/core/dyn/dyn.h"
#include "tarn/core/dyn/time_point.h"
#include "tarn/core/value/value.h"
#include "tarn/errors/error.h"

namespace tarn::eventbus {

// An event as a subscriber receives it.
struct Event {
  std::string ID;        // the event id
  std::string Topic;     // the topic as the publisher named it
  value::Value Payload;  // the payload text
  TimePoint Timestamp;   // when it was published
};

// A subscriber's handler. Handlers compare by identity, so the one given to Subscribe is the one
// Unsubscribe removes; copies of a handler stay the same handler.
class EventHandler {
 public:
  EventHandler() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, EventHandler> && std::is_invocable_v<F&, const Event&>)
      EventHandler(F fn)  // NOLINT(google-explicit-constructor)
      : fn_(std::make_shared<const std::function<void(const Event&)>>(std::move(fn))) {}

  explicit operator bool() const { return fn_ && *fn_; }
  void operator()(const Event& e) const {
    if (*this) (*fn_)(e);
  }
  friend bool operator==(const EventHandler& a, const EventHandler& b) { return a.fn_ == b.fn_; }

 private:
  std::shared_ptr<const std::function<void(const Event&)>> fn_;
};

class Eventbus {
 public:
  virtual ~Eventbus() = default;
  // Stops all consumers, flushes and closes the publisher.
  virtual Error Close() = 0;
  // Publishes one event.
  virtual Error Publish(std::stop_token ctx, std::string_view topic, const Dyn& payload) = 0;
  // Publishes one event without waiting for its delivery: done runs once with the outcome (no
  // error once the event is delivered), on a thread of the bus or, when the event is refused at
  // once, on the caller's. This default publishes on the calling thread.
  virtual void PublishAsync(std::string_view topic, const Dyn& payload,
                            std::function<void(Error)> done) {
    Error err = Publish({}, topic, payload);
    if (done) done(std::move(err));
  }
  // Adds a handler for a topic.
  virtual Error Subscribe(std::stop_token ctx, std::string_view topic, EventHandler handler) = 0;
  // Removes a handler from a topic.
  virtual Error Unsubscribe(std::stop_token ctx, std::string_view topic,
                            const EventHandler& handler) = 0;
};

// The process-wide event bus, or null (neither program sets one).
std::shared_ptr<Eventbus> GetEventbus();
// Puts bus in the slot (null empties it).
void SetEventbus(std::shared_ptr<Eventbus> bus);

}  // namespace tarn::eventbus
