#include "tarn/eventbus/kafka/kafka.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "tarn/component/component.h"
#include "tarn/core/net/net.h"
#include "tarn/core/stack/stack.h"
#include "tarn/core/value/value.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/flag/flag.h"
#include "tarn/log/libraries/libraries.h"
#include "tarn/log/log.h"
#include "tarn/task/task.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xconv/xconv.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xrand/xrand.h"
#include "tarn/utils/xtime/xtime.h"
#include "tarn/utils/xuuid/xuuid.h"

namespace tarn::eventbus::kafka {

std::string TopicName(const std::string& prefix, const std::string& topic) {
  if (prefix.empty()) return topic;
  std::string p = prefix;
  for (char& c : p) {
    if (c == ':') c = '.';
  }
  return p + "." + topic;
}

std::string PrefixForEnv(const std::string& prefix, int64_t sEnv, const std::string& privateIP,
                         int32_t random) {
  if (sEnv != 1 && sEnv != 2) return prefix;
  std::string marker = std::to_string(random);
  if (!privateIP.empty() && privateIP.find(':') == std::string::npos) {
    marker = privateIP.substr(privateIP.rfind('.') + 1);
  }
  size_t colon = prefix.find(':');
  if (colon == std::string::npos || prefix.find(':', colon + 1) != std::string::npos) return prefix;
  return prefix.substr(0, colon) + marker + prefix.substr(colon);
}

std::pair<std::string, Error> EncodeEnvelope(const std::string& id, const std::string& topic,
                                             const Dyn& payload, int64_t unixNano) {
  Envelope e{id, topic, xconv::String(payload), unixNano};
  return json::Marshal(e);
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// GCC 12 warns that the string concatenation below may copy overlapping memory (-Wrestrict); it
// cannot, the warning is a known false positive of that compiler's string inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string Brackets(const std::vector<std::string>& v) { return "[" + Join(v, " ") + "]"; }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::string Describe(const Options& o) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return Sprintf(
      "{Addrs:%s Prefix:%s AutoCreateTopic:%s BatchSize:%d WriteTimeout:%d MaxAttempts:%d "
      "GroupID:%s ConsumerMaxWait:%d Async:%s}",
      Brackets(o.Addrs), o.Prefix, b(o.AutoCreateTopic), o.BatchSize, o.WriteTimeout.count(),
      o.MaxAttempts, o.GroupID, o.ConsumerMaxWait.count(), b(o.Async));
}

std::string TimeText(int64_t ns) {
  if (ns == 0) return "never";
  TimePoint t = xtime::UnixNano(ns);
  return xconv::String(Dyn::Time(t));
}

// Sets a configuration property; a refused one is a construction error.
Error Set(RdKafka::Conf* c, const std::string& k, const std::string& v) {
  std::string err;
  if (c->set(k, v, err) != RdKafka::Conf::CONF_OK) return NewTextError(k + ": " + err);
  return nullptr;
}

// One event on its way to the broker; its delivery report (or a refusal at once) finishes it.
struct Pending {
  std::string topic;  // as the publisher named it
  bool retried = false;
  std::function<void(Error)> done;
};

// The failure in flight, for the "err=%v stack=%s" of the panic lines (call only inside a catch
// block): an error keeps its own text and stack; anything else gets the stack of the boundary.
struct Caught {
  std::string err;
  std::string stack;
};

Caught CaughtFailure() {
  xcall::Failure f = xcall::CurrentFailure();
  Caught c;
  c.err = f.err ? Sprintf("%v", f.err) : f.value;
  const stack::Stack* s = errors::Stack(f.err);
  c.stack = s ? s->String() : stack::Callers(1, stack::Depth::Full)->String();
  return c;
}

bool UnknownTopic(RdKafka::ErrorCode e) {
  return e == RdKafka::ERR_UNKNOWN_TOPIC_OR_PART || e == RdKafka::ERR__UNKNOWN_TOPIC;
}

Error KafkaError(RdKafka::ErrorCode e) {
  return NewTextError(Sprintf("[%d] %s", static_cast<int>(e), RdKafka::err2str(e)));
}

// A failed delivery whose request may still have reached the broker says so: such an event can
// be there all the same.
Error DeliveryError(RdKafka::ErrorCode e, RdKafka::Message::Status st) {
  if (st == RdKafka::Message::MSG_STATUS_NOT_PERSISTED) return KafkaError(e);
  return NewTextError(
      Sprintf("[%d] %s (the broker may have it)", static_cast<int>(e), RdKafka::err2str(e)));
}

struct Stats {
  std::atomic<int64_t> lastRead{0}, lastPartition{0}, lastOffset{0}, reads{0};
  std::atomic<int64_t> lastDispatch{0}, dispatches{0}, dispatchFails{0};
  std::atomic<int64_t> inflight{0}, handlerDone{0}, lastHandlerStart{0}, lastHandlerEnd{0};
  std::atomic<int64_t> commits{0}, commitFails{0};
};

// librdkafka's own log lines and errors, which it would write to the standard error itself: to the
// logger, within the libraries' line limits (a broker away logs on every attempt).
class LibraryLines : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& e) override {
    switch (e.type()) {
      case RdKafka::Event::EVENT_ERROR: {
        std::string text = RdKafka::err2str(e.err()) + ": " + e.str();
        log::libraries::Line("kafka", log::kWarnLevel, "error", text);
        Failed(text);
        break;
      }
      case RdKafka::Event::EVENT_LOG: {
        const log::Level& level =
            e.severity() <= RdKafka::Event::EVENT_SEVERITY_ERROR     ? log::kErrorLevel
            : e.severity() == RdKafka::Event::EVENT_SEVERITY_WARNING ? log::kWarnLevel
                                                                     : log::kDebugLevel;
        log::libraries::Line("kafka", level, e.fac(), e.str());
        break;
      }
      default:
        break;
    }
  }

 private:
  // An error the library reported.
  virtual void Failed(const std::string&) {}
};

class Consumer;
// The consumer whose dispatch the calling thread runs, if any.
thread_local const Consumer* tl_dispatching = nullptr;

// One subscribed Kafka topic. Lock order: Eventbus::mu_ before Consumer::mu_.
class Consumer : public std::enable_shared_from_this<Consumer> {
 public:
  Consumer(const Options& o, std::string kafkaTopic) : opts_(o), topic_(std::move(kafkaTopic)) {}
  ~Consumer() { Stop(); }

  bool Add(const EventHandler& h) {
    std::unique_lock lk(mu_);
    for (const auto& x : handlers_) {
      if (x == h) return false;
    }
    handlers_.push_back(h);
    return true;
  }
  // Removes every copy of h; true when none remain.
  bool Remove(const EventHandler& h) {
    std::unique_lock lk(mu_);
    std::erase(handlers_, h);
    return handlers_.empty();
  }

  Error Start() {
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"bootstrap.servers", Join(opts_.Addrs, ",")},
             {"group.id", opts_.GroupID},
             {"enable.auto.commit", "false"},
             {"auto.offset.reset", "earliest"},
             {"fetch.min.bytes", "10000"},
             {"fetch.max.bytes", "10000000"},
             {"fetch.wait.max.ms", std::to_string(opts_.ConsumerMaxWait.count())},
             {"allow.auto.create.topics", "false"}}) {
      if (Error err = Set(conf.get(), k, v)) return err;
    }
    std::string errstr;
    if (conf->set("event_cb", static_cast<RdKafka::EventCb*>(&lines_), errstr) !=
        RdKafka::Conf::CONF_OK) {
      return NewTextError(errstr);
    }
    reader_.reset(RdKafka::KafkaConsumer::create(conf.get(), errstr));
    if (!reader_) return NewTextError(errstr);
    if (auto e = reader_->subscribe({topic_}); e != RdKafka::ERR_NO_ERROR) return KafkaError(e);
    log::Infof(
        "kafka consumer reader started: topic=%s groupID=%s brokers=%v "
        "mode=fetch_handle_commit",
        topic_, opts_.GroupID, Brackets(opts_.Addrs));
    stats_ = std::jthread([this](std::stop_token st) { StatsLoop(st); });
    fetch_ = std::jthread([this](std::stop_token st) { FetchLoop(st); });
    // The bus's parent context ends the consumer as Close would.
    parentStop_.emplace(opts_.Ctx, [this] {
      fetch_.request_stop();
      stats_.request_stop();
    });
    return nullptr;
  }

  // Ends both tasks and waits for them and for dispatches that outlived their limit. A handler
  // may stop its own consumer (by unsubscribing or closing the bus): its dispatch is not waited
  // for, and the fetch task gives it up at the dispatch limit.
  void Stop() {
    parentStop_.reset();
    fetch_.request_stop();
    stats_.request_stop();
    if (fetch_.joinable()) fetch_.join();
    if (stats_.joinable()) stats_.join();
    int64_t own = tl_dispatching == this ? 1 : 0;
    std::unique_lock lk(dispatchMu_);
    dispatchCv_.wait(lk, [this, own] { return dispatching_ <= own; });
  }

  const Stats& stats() const { return *stats_data_; }

 private:
  bool Pause(std::stop_token& st, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, st, d, [] { return false; });
    return !st.stop_requested();
  }

  void StatsLoop(std::stop_token st) {
    while (Pause(st, opts_.StatsEvery)) {
      const Stats& s = *stats_data_;
      log::Infof(
          "kafka consumer heartbeat: topic=%s groupID=%s partition=%d offset=%d read_count=%d "
          "dispatch_count=%d dispatch_fail_count=%d commit_count=%d commit_fail_count=%d "
          "handler_done_count=%d inflight_handlers=%d last_read=%s last_dispatch=%s "
          "last_handler_start=%s last_handler_done=%s",
          topic_, opts_.GroupID, s.lastPartition.load(), s.lastOffset.load(), s.reads.load(),
          s.dispatches.load(), s.dispatchFails.load(), s.commits.load(), s.commitFails.load(),
          s.handlerDone.load(), s.inflight.load(), TimeText(s.lastRead.load()),
          TimeText(s.lastDispatch.load()), TimeText(s.lastHandlerStart.load()),
          TimeText(s.lastHandlerEnd.load()));
    }
  }

  void FetchLoop(std::stop_token st) {
    try {
      while (!st.stop_requested()) {
        std::unique_ptr<RdKafka::Message> m(reader_->consume(100));
        if (!m || m->err() == RdKafka::ERR__TIMED_OUT || m->err() == RdKafka::ERR__PARTITION_EOF) {
          continue;
        }
        if (m->err() != RdKafka::ERR_NO_ERROR) {
          log::Errorf("failed to read kafka message: topic=%s groupID=%s brokers=%v err=%v", topic_,
                      opts_.GroupID, Brackets(opts_.Addrs), m->errstr());
          if (!Pause(st, opts_.RetryPause)) break;
          continue;
        }
        Stats& s = *stats_data_;
        s.lastRead = NowNano();
        s.lastPartition = m->partition();
        s.lastOffset = m->offset();
        s.reads++;
        const char* result = DispatchWithLimit(*m);
        auto e = reader_->commitSync(m.get());
        if (e == RdKafka::ERR_NO_ERROR) {
          int64_t n = ++s.commits;
          log::Debugf(
              "kafka message committed: topic=%s groupID=%s partition=%d offset=%d "
              "dispatch_result=%s commit_count=%d",
              topic_, opts_.GroupID, m->partition(), m->offset(), result, n);
          continue;
        }
        s.commitFails++;
        if (st.stop_requested()) {
          log::Warnf("kafka commit stopped: topic=%s groupID=%s partition=%d offset=%d err=%v",
                     topic_, opts_.GroupID, m->partition(), m->offset(), RdKafka::err2str(e));
          break;
        }
        log::Errorf(
            "failed to commit kafka message: topic=%s groupID=%s partition=%d offset=%d "
            "dispatch_result=%s err=%v",
            topic_, opts_.GroupID, m->partition(), m->offset(), result, RdKafka::err2str(e));
        if (!Pause(st, opts_.RetryPause)) break;
      }
      log::Warnf("kafka consumer stopped: topic=%s groupID=%s err=%v", topic_, opts_.GroupID,
                 "context canceled");
    } catch (...) {
      log::Errorf("kafka consumer reader panic: topic=%s groupID=%s err=%v", topic_, opts_.GroupID,
                  CaughtFailure().err);
    }
    if (auto e = reader_->close(); e != RdKafka::ERR_NO_ERROR) {
      log::Errorf("failed to close kafka reader for topic %s: %v", topic_, RdKafka::err2str(e));
    }
    log::Warnf("kafka consumer reader exited: topic=%s groupID=%s ctxErr=%v", topic_, opts_.GroupID,
               st.stop_requested() ? "context canceled" : "<nil>");
  }

  // Dispatches on a task of the process's pool; past the limit the message is given up (the task
  // runs on, and the consumer waits for it when it stops).
  const char* DispatchWithLimit(const RdKafka::Message& m) {
    auto data = std::make_shared<std::string>(static_cast<const char*>(m.payload()), m.len());
    int32_t partition = m.partition();
    int64_t offset = m.offset();
    auto result = std::make_shared<std::promise<bool>>();
    auto fut = result->get_future();
    {
      std::lock_guard lk(dispatchMu_);
      ++dispatching_;
    }
    task::AddTask([self = shared_from_this(), data, partition, offset, result] {
      bool ok = false;
      tl_dispatching = self.get();
      try {
        ok = self->Dispatch(*data, partition, offset);
      } catch (...) {
        Caught c = CaughtFailure();
        self->stats_data_->dispatchFails++;
        log::Errorf(
            "kafka event dispatch panic: kafka_topic=%s partition=%d offset=%d err=%v "
            "stack=%s",
            self->topic_, partition, offset, c.err, c.stack);
      }
      tl_dispatching = nullptr;
      result->set_value(ok);
      std::lock_guard lk(self->dispatchMu_);
      if (--self->dispatching_ == 0) self->dispatchCv_.notify_all();
    });
    const char* out;
    if (fut.wait_for(opts_.DispatchLimit) == std::future_status::timeout) {
      stats_data_->dispatchFails++;
      log::Errorf(
          "kafka message handler timeout, message will be committed and skipped: "
          "topic=%s groupID=%s partition=%d offset=%d timeout=%s",
          topic_, opts_.GroupID, partition, offset, xfmt::DurationString(opts_.DispatchLimit));
      out = "timeout_skip";
    } else if (!fut.get()) {
      log::Errorf(
          "kafka message handler failed, message will be committed and skipped: "
          "topic=%s groupID=%s partition=%d offset=%d",
          topic_, opts_.GroupID, partition, offset);
      out = "failed_skip";
    } else {
      out = "success";
    }
    return out;
  }

  bool Dispatch(const std::string& data, int32_t partition, int64_t offset) {
    Stats& s = *stats_data_;
    Envelope env;
    if (Error err = json::Unmarshal(data, &env)) {
      log::Errorf("invalid kafka event data: topic=%s partition=%d offset=%d err=%v", topic_,
                  partition, offset, err);
      s.dispatchFails++;
      return false;
    }
    s.lastDispatch = NowNano();
    std::vector<EventHandler> hs;
    {
      std::shared_lock lk(mu_);
      hs = handlers_;
    }
    if (hs.empty()) {
      log::Errorf(
          "kafka event has no handlers: kafka_topic=%s event_topic=%s event_id=%s "
          "partition=%d offset=%d",
          topic_, env.Topic, env.ID, partition, offset);
      s.dispatchFails++;
      return false;
    }
    int64_t n = ++s.dispatches;
    Event ev{env.ID, env.Topic, value::Value(Dyn::Text(env.Payload)),
             xtime::UnixNano(env.Timestamp)};
    for (size_t i = 0; i < hs.size(); ++i) {
      if (!RunHandler(hs[i], static_cast<int>(i), ev, partition, offset)) {
        s.dispatchFails++;
        log::Errorf(
            "kafka event dispatch failed: kafka_topic=%s event_topic=%s event_id=%s "
            "partition=%d offset=%d handler=%d dispatch_count=%d",
            topic_, env.Topic, env.ID, partition, offset, i, n);
        return false;
      }
    }
    log::Debugf(
        "kafka event dispatched successfully: kafka_topic=%s event_topic=%s event_id=%s "
        "partition=%d offset=%d handlers=%d dispatch_count=%d",
        topic_, env.Topic, env.ID, partition, offset, hs.size(), n);
    return true;
  }

  bool RunHandler(const EventHandler& h, int index, const Event& ev, int32_t partition,
                  int64_t offset) {
    Stats& s = *stats_data_;
    s.inflight++;
    s.lastHandlerStart = NowNano();
    auto start = Clock::now();
    std::optional<Caught> failed;
    try {
      h(ev);
    } catch (...) {
      failed = CaughtFailure();
    }
    s.inflight--;
    s.handlerDone++;
    s.lastHandlerEnd = NowNano();
    if (failed) {
      log::Errorf(
          "kafka event handler panic: kafka_topic=%s event_topic=%s event_id=%s "
          "partition=%d offset=%d handler=%d err=%v stack=%s",
          topic_, ev.Topic, ev.ID, partition, offset, index, failed->err, failed->stack);
      return false;
    }
    auto cost = Clock::now() - start;
    if (cost >= opts_.SlowHandler) {
      log::Errorf(
          "kafka event handler slow: kafka_topic=%s event_topic=%s event_id=%s "
          "partition=%d offset=%d handler=%d cost=%s",
          topic_, ev.Topic, ev.ID, partition, offset, index,
          xfmt::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(cost)));
    }
    return true;
  }

  Options opts_;
  std::string topic_;
  std::shared_mutex mu_;
  std::vector<EventHandler> handlers_;
  std::shared_ptr<Stats> stats_data_ = std::make_shared<Stats>();
  LibraryLines lines_;  // before reader_, which reports to it until it goes
  std::unique_ptr<RdKafka::KafkaConsumer> reader_;
  std::mutex dispatchMu_;
  std::condition_variable dispatchCv_;  // dispatching_ reached 0
  int64_t dispatching_ = 0;             // dispatch tasks not yet done, late ones included
  std::jthread stats_, fetch_;
  std::optional<std::stop_callback<std::function<void()>>> parentStop_;  // after the tasks
};

// Hears librdkafka's own delivery reports, and keeps the last error to say why events could not
// be delivered; its log lines and errors go to the logger as LibraryLines's do.
class Reports final : public LibraryLines, public RdKafka::DeliveryReportCb {
 public:
  explicit Reports(std::function<void(RdKafka::Message&)> delivered)
      : delivered_(std::move(delivered)) {}

  void dr_cb(RdKafka::Message& m) override { delivered_(m); }

  std::string LastError() const {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  void Failed(const std::string& text) override {
    std::lock_guard lk(mu_);
    last_ = text;
  }

  std::function<void(RdKafka::Message&)> delivered_;
  mutable std::mutex mu_;
  std::string last_;
};

class KafkaEventbus final : public Eventbus {
 public:
  explicit KafkaEventbus(Options o) : opts_(std::move(o)) {
    log::Infof("Eventbus created with options: %+v", Describe(opts_));
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"bootstrap.servers", Join(opts_.Addrs, ",")},
             {"acks", "all"},
             // Retries after a lost request never write an event twice or out of order.
             {"enable.idempotence", "true"},
             {"batch.num.messages", std::to_string(std::max<int64_t>(1, opts_.BatchSize))},
             {"linger.ms", std::to_string(std::max<int64_t>(0, opts_.WriteTimeout.count()))},
             {"message.send.max.retries",
              std::to_string(std::max<int64_t>(1, opts_.MaxAttempts - 1))},
             {"message.timeout.ms",
              std::to_string(std::max<int64_t>(1, opts_.DeliveryTimeout.count()))},
             {"queue.buffering.max.messages",
              std::to_string(std::clamp<int64_t>(opts_.QueueSize, 1, 10000000))},
             {"topic.metadata.propagation.max.ms", "1000"},
             {"allow.auto.create.topics", "false"}}) {
      if ((err_ = Set(conf.get(), k, v))) return;
    }
    std::string errstr;
    if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(&reports_), errstr) !=
            RdKafka::Conf::CONF_OK ||
        conf->set("event_cb", static_cast<RdKafka::EventCb*>(&reports_), errstr) !=
            RdKafka::Conf::CONF_OK) {
      err_ = NewTextError(errstr);
      return;
    }
    producer_.reset(RdKafka::Producer::create(conf.get(), errstr));
    if (!producer_) {
      err_ = NewTextError(errstr);
      return;
    }
    poller_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) producer_->poll(50);
    });
    if (int64_t env = flag::Int("s_env", 0); env == 1 || env == 2) {
      int32_t random = xrand::Int32(1, 100);
      auto [ip, ipErr] = net::PrivateIP();
      std::string before = opts_.Prefix;
      opts_.Prefix = PrefixForEnv(opts_.Prefix, env, ipErr ? "" : ip, random);
      if (opts_.Prefix != before) log::Infof("Eventbus prefix set to %s", opts_.Prefix);
    }
  }

  ~KafkaEventbus() override { IgnoreOnTeardown(Close()); }

  // Waits for the event's delivery report unless the bus is asynchronous. The caller's context
  // may end the wait sooner; the event then stays queued and its report is still logged.
  Error Publish(std::stop_token ctx, std::string_view topic, const Dyn& payload) override {
    if (opts_.Async) return Send(topic, payload, nullptr);
    auto result = std::make_shared<std::promise<Error>>();
    auto fut = result->get_future();
    // Send hands every outcome, a refusal too, to the callback, and logs a failure.
    IgnoreLogged(Send(topic, payload, [result](Error err) { result->set_value(std::move(err)); }));
    while (fut.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) {
      if (ctx.stop_requested()) return NewTextError("publish: context canceled before delivery");
    }
    return fut.get();
  }

  void PublishAsync(std::string_view topic, const Dyn& payload,
                    std::function<void(Error)> done) override {
    IgnoreLogged(Send(topic, payload, std::move(done)));
  }

  Error Subscribe(std::stop_token, std::string_view topic, EventHandler handler) override {
    std::string kt = TopicName(opts_.Prefix, std::string(topic));
    std::lock_guard lk(mu_);
    if (closed_) return NewTextError("eventbus closed");
    if (auto it = consumers_.find(kt); it != consumers_.end()) {
      it->second->Add(handler);
      log::Infof("added handler for topic: %s", kt);
      return nullptr;
    }
    auto c = std::make_shared<Consumer>(opts_, kt);
    c->Add(handler);
    log::Infof("created new consumer for topic: %s", kt);
    if (Error err = c->Start()) return err;
    consumers_.emplace(kt, c);
    return nullptr;
  }

  Error Unsubscribe(std::stop_token, std::string_view topic, const EventHandler& handler) override {
    std::string kt = TopicName(opts_.Prefix, std::string(topic));
    std::shared_ptr<Consumer> gone;
    {
      std::lock_guard lk(mu_);
      log::Infof("unsubscribing handler for topic: %s", kt);
      auto it = consumers_.find(kt);
      if (it == consumers_.end()) return nullptr;
      if (it->second->Remove(handler)) {
        gone = it->second;
        consumers_.erase(it);
      }
    }
    if (gone) gone->Stop();  // outside the lock: it waits for the fetch task
    return nullptr;
  }

  // Sends what is queued within the close bound, and within the close deadline of a stop under
  // way (the container's: the events' reports must be logged before the logger goes); what is
  // left then is dropped, and each dropped event gets its failure report like any other.
  Error Close() override {
    std::map<std::string, std::shared_ptr<Consumer>> cs;
    {
      std::unique_lock lk(mu_);
      if (closed_) return nullptr;
      closed_ = true;
      // A publish that got past the closed check finishes handing its event over first.
      sendersDone_.wait(lk, [this] { return senders_ == 0; });
      cs.swap(consumers_);
    }
    for (auto& [_, c] : cs) c->Stop();
    if (!producer_) return err_;
    poller_.request_stop();
    if (poller_.joinable()) poller_.join();
    // Of what a stop leaves, a fifth (at most 200 ms) is kept for the dropped events' reports.
    const component::Deadline stopBy = component::CloseDeadline();
    auto reports = std::chrono::milliseconds(1000);
    auto flushFor = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.CloseTimeout);
    if (stopBy) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          component::Within(std::chrono::hours(1), stopBy));
      reports = std::min(reports, std::min(left / 5, std::chrono::milliseconds(200)));
      flushFor = std::min(flushFor, left - reports);
    }
    auto e = producer_->flush(static_cast<int>(flushFor.count()));
    int64_t left = producer_->outq_len();
    if (left > 0) {
      producer_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
      // The purged events' reports: those of events still queued are ready at once (served
      // whatever time is left), one of a request still out may wait, so that wait is bounded.
      producer_->poll(0);
      auto end = Clock::now() + reports;
      while (producer_->outq_len() > 0 && Clock::now() < end) producer_->poll(50);
    }
    int64_t sent = sent_.load(), delivered = delivered_.load(), failed = failed_.load();
    if (left > 0) {
      std::string why = reports_.LastError();
      log::Errorf(
          "kafka publisher closed: %d events not delivered within %s were dropped (last broker "
          "error: %s); %d published, %d delivered, %d failed",
          left, xfmt::DurationString(flushFor), why.empty() ? "none" : why, sent, delivered,
          failed);
    } else {
      log::Infof("kafka publisher closed: %d published, %d delivered, %d failed", sent, delivered,
                 failed);
    }
    if (e != RdKafka::ERR_NO_ERROR) {
      Error err = KafkaError(e);
      log::Errorf("failed to close kafka writer: %v", err);
      return err;
    }
    return nullptr;
  }

 private:
  // Hands one event to the publisher's queue; done runs with its outcome. The error of an event
  // refused at once is also returned.
  Error Send(std::string_view topic, const Dyn& payload, std::function<void(Error)> done) {
    auto p = std::make_unique<Pending>();
    p->topic = std::string(topic);
    p->done = std::move(done);
    if (err_) return Finish(std::move(p), err_, false);
    auto [value, eerr] = EncodeEnvelope(xuuid::UUID(), p->topic, payload, NowNano());
    if (eerr) return Finish(std::move(p), eerr, false);
    bool closed;
    {
      std::lock_guard lk(mu_);
      closed = closed_;  // the publisher no longer delivers once closed
      if (!closed) ++senders_;
    }
    if (closed) return Finish(std::move(p), NewTextError("eventbus closed"), false);
    sent_++;
    Error refused = Produce(std::move(p), value);
    std::lock_guard lk(mu_);
    if (--senders_ == 0) sendersDone_.notify_all();
    return refused;
  }

  Error Produce(std::unique_ptr<Pending> p, std::string_view value) {
    std::string kt = TopicName(opts_.Prefix, p->topic);
    Pending* raw = p.get();
    auto e = producer_->produce(kt, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                                const_cast<char*>(value.data()), value.size(), nullptr, 0,
                                NowNano() / 1000000, nullptr, raw);
    if (e == RdKafka::ERR_NO_ERROR) {
      p.release();  // the delivery report owns it now
      return nullptr;
    }
    return Failed(std::move(p), e, RdKafka::Message::MSG_STATUS_NOT_PERSISTED, value);
  }

  // The report of one event.
  void Delivered(RdKafka::Message& m) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(m.msg_opaque()));
    if (!p) return;
    if (m.err() == RdKafka::ERR_NO_ERROR) {
      delivered_++;
      IgnoreCannotFail(Finish(std::move(p), nullptr, false));
      return;
    }
    IgnoreLogged(Failed(std::move(p), m.err(), m.status(),
                        std::string_view(static_cast<const char*>(m.payload()), m.len())));
  }

  // A missing topic is created once when the settings ask for it, and the event sent again.
  Error Failed(std::unique_ptr<Pending> p, RdKafka::ErrorCode e, RdKafka::Message::Status st,
               std::string_view value) {
    if (UnknownTopic(e) && opts_.AutoCreateTopic && !p->retried) {
      std::string kt = TopicName(opts_.Prefix, p->topic);
      log::Warnf("Topic %s does not exist, attempting to create it", kt);
      if (Error cerr = CreateTopic(kt)) {
        log::Errorf("Failed to create topic %s: %v", kt, cerr);
      } else {
        log::Infof("Topic %s created successfully, retrying publish", kt);
        p->retried = true;
        return Produce(std::move(p), value);
      }
    }
    return Finish(std::move(p), DeliveryError(e, st), true);
  }

  Error Finish(std::unique_ptr<Pending> p, Error err, bool count) {
    if (err) {
      if (count) failed_++;
      log::Errorf("failed to publish message to topic %s: %v", p->topic, err);
    }
    if (p->done) xcall::Call([&] { p->done(err); });
    return err;
  }

  // Creates a missing topic with one partition and one replica through the admin API.
  Error CreateTopic(const std::string& kt) {
    if (opts_.Addrs.empty()) return NewTextError("no kafka broker configured");
    // A topic that already has partitions needs no creating.
    {
      std::string errstr;
      std::unique_ptr<RdKafka::Topic> t(
          RdKafka::Topic::create(producer_.get(), kt, nullptr, errstr));
      RdKafka::Metadata* raw = nullptr;
      if (t && producer_->metadata(false, t.get(), &raw, 5000) == RdKafka::ERR_NO_ERROR) {
        std::unique_ptr<RdKafka::Metadata> md(raw);
        for (const auto* tm : *md->topics()) {
          if (tm->topic() == kt && tm->err() == RdKafka::ERR_NO_ERROR &&
              !tm->partitions()->empty()) {
            return nullptr;
          }
        }
      }
    }
    rd_kafka_t* rk = producer_->c_ptr();
    char errstr[512];
    rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(kt.c_str(), 1, 1, errstr, sizeof errstr);
    if (!nt) return NewTextError(errstr);
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
    rd_kafka_AdminOptions_t* ao = rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS);
    rd_kafka_AdminOptions_set_request_timeout(ao, 5000, errstr, sizeof errstr);
    rd_kafka_CreateTopics(rk, &nt, 1, ao, q);
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 10000);
    Error out;
    if (!ev) {
      out = NewTextError("create topic timed out");
    } else if (rd_kafka_event_error(ev)) {
      out = NewTextError(rd_kafka_event_error_string(ev));
    } else {
      const rd_kafka_CreateTopics_result_t* res = rd_kafka_event_CreateTopics_result(ev);
      size_t n = 0;
      const rd_kafka_topic_result_t** trs = rd_kafka_CreateTopics_result_topics(res, &n);
      for (size_t i = 0; i < n; ++i) {
        auto e = rd_kafka_topic_result_error(trs[i]);
        if (e && e != RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) {
          out = NewTextError(rd_kafka_topic_result_error_string(trs[i]));
        }
      }
    }
    if (ev) rd_kafka_event_destroy(ev);
    rd_kafka_AdminOptions_destroy(ao);
    rd_kafka_queue_destroy(q);
    rd_kafka_NewTopic_destroy(nt);
    return out;
  }

  Options opts_;
  Error err_;
  Reports reports_{[this](RdKafka::Message& m) { Delivered(m); }};
  std::unique_ptr<RdKafka::Producer> producer_;
  std::jthread poller_;
  std::atomic<int64_t> sent_{0}, delivered_{0}, failed_{0};
  std::mutex mu_;
  std::condition_variable sendersDone_;  // senders_ reached 0
  int64_t senders_ = 0;                  // Send calls handing an event over
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Consumer>> consumers_;
};

}  // namespace

Option WithAddrs(std::vector<std::string> addrs) {
  return [a = std::move(addrs)](Options& o) { o.Addrs = a; };
}
Option WithPrefix(std::string prefix) {
  return [p = std::move(prefix)](Options& o) { o.Prefix = p; };
}
Option WithGroupID(std::string group) {
  return [g = std::move(group)](Options& o) { o.GroupID = g; };
}
Option WithAutoCreateTopic(bool on) {
  return [on](Options& o) { o.AutoCreateTopic = on; };
}
Option WithAsync(bool on) {
  return [on](Options& o) { o.Async = on; };
}
Option WithContext(std::stop_token ctx) {
  return [ctx](Options& o) { o.Ctx = ctx; };
}

std::shared_ptr<Eventbus> NewEventbus(std::vector<Option> opts) {
  Options o;
  etc::ReadInto("etc.eventbus.kafka", &o);
  for (const auto& f : opts) {
    if (f) f(o);
  }
  return std::make_shared<KafkaEventbus>(std::move(o));
}

}  // namespace tarn::eventbus::kafka
