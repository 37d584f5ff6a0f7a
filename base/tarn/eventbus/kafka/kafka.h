// The event bus on Kafka: each event travels as a JSON envelope {id, topic, payload, timestamp}
// in the Kafka topic named by the prefix and the event topic. Subscribers read through a
// consumer group, one message at a time, and every message is committed whatever its handlers
// did, so one bad message never blocks its partition.
//
// Publishing goes through librdkafka's own queue: an event is handed over at once and its
// delivery report says whether the broker has it. Only a report that says so counts an event as
// failed, and each failure is logged with its reason; Close flushes within a bound and logs what
// it had to drop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/eventbus/eventbus.h"

namespace tarn::eventbus::kafka {

// The bus's options; the tagged ones are read from etc.eventbus.kafka.<tag> (etc::ReadInto), the
// member initialisers being their defaults.
struct Options {
  std::vector<std::string> Addrs = {"127.0.0.1:9092"};
  std::string Prefix = "tarn:eventbus";
  bool AutoCreateTopic = false;
  int64_t BatchSize = 100;
  std::chrono::milliseconds WriteTimeout{100};  // a number in the settings counts milliseconds
  int64_t MaxAttempts = 3;
  std::string GroupID = "vq_group";
  std::chrono::milliseconds ConsumerMaxWait{100};
  bool Async = false;
  std::stop_token Ctx;  // parent context: never ends by default

  // Limits of the consumer; tests shorten them.
  std::chrono::milliseconds DispatchLimit{5000};  // a message's dispatch, then it is skipped
  std::chrono::milliseconds SlowHandler{3000};    // a handler this slow is logged
  std::chrono::milliseconds StatsEvery{30000};    // the consumer heartbeat
  std::chrono::milliseconds RetryPause{1000};     // after a failed fetch or commit
  // The publisher's queue: the most events waiting for delivery (etc:"queueSize"); an event
  // published while it is full is refused at once. A broker outage costs memory up to this
  // bound, and publishing goes on at full speed.
  int64_t QueueSize = 100000;
  // How long an event may wait for its delivery, retries included (etc:"deliveryTimeout",
  // milliseconds); a broker back within it receives the backlog.
  std::chrono::milliseconds DeliveryTimeout{300000};
  // How long Close waits for the queue to drain (etc:"closeTimeout", milliseconds); what is
  // still queued then is dropped, counted and logged.
  std::chrono::milliseconds CloseTimeout{5000};
};

TARN_RECORD(Options, TARN_FIELD(Addrs, R"(etc:"addrs")"), TARN_FIELD(Prefix, R"(etc:"prefix")"),
            TARN_FIELD(AutoCreateTopic, R"(etc:"autoCreateTopic")"),
            TARN_FIELD(BatchSize, R"(etc:"batchSize")"),
            TARN_FIELD(WriteTimeout, R"(etc:"writeTimeout")"),
            TARN_FIELD(MaxAttempts, R"(etc:"maxAttempts")"),
            TARN_FIELD(GroupID, R"(etc:"groupID")"),
            TARN_FIELD(ConsumerMaxWait, R"(etc:"consumerMaxWait")"),
            TARN_FIELD(Async, R"(etc:"async")"),
            TARN_FIELD(QueueSize, R"(etc:"queueSize,positive")"),
            TARN_FIELD(DeliveryTimeout, R"(etc:"deliveryTimeout,positive")"),
            TARN_FIELD(CloseTimeout, R"(etc:"closeTimeout,positive")"))

using Option = std::function<void(Options&)>;
Option WithAddrs(std::vector<std::string> addrs);
Option WithPrefix(std::string prefix);
Option WithGroupID(std::string group);
Option WithAutoCreateTopic(bool on);
Option WithAsync(bool on);
Option WithContext(std::stop_token ctx);

// The envelope of one event.
struct Envelope {
  std::string ID;
  std::string Topic;
  std::string Payload;
  int64_t Timestamp = 0;
};
TARN_RECORD(Envelope, TARN_FIELD(ID, R"(json:"id")"), TARN_FIELD(Topic, R"(json:"topic")"),
            TARN_FIELD(Payload, R"(json:"payload")"), TARN_FIELD(Timestamp, R"(json:"timestamp")"))

// The Kafka topic of an event topic: the prefix with ":" as ".", then "." and the topic.
std::string TopicName(const std::string& prefix, const std::string& topic);
// The prefix in environment sEnv: with 1 or 2, a two-part prefix gets the marker (the last
// number of the private IPv4 address, else random, 1 to 100) after its first part.
std::string PrefixForEnv(const std::string& prefix, int64_t sEnv, const std::string& privateIP,
                         int32_t random);
// The envelope's JSON, written by the framework codec; the payload becomes text first.
[[nodiscard]] std::pair<std::string, Error> EncodeEnvelope(const std::string& id,
                                                           const std::string& topic,
                                                           const Dyn& payload, int64_t unixNano);

// Never fails: the construction error of the publisher is returned by Publish.
std::shared_ptr<Eventbus> NewEventbus(std::vector<Option> opts = {});

}  // namespace tarn::eventbus::kafka
