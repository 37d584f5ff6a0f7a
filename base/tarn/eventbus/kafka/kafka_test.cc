#include "tarn/eventbus/kafka/kafka.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "tarn/encoding/json/json.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/etc.h"
#include "tarn/task/task.h"
#include "tarn/utils/xcall/xcall.h"
#include "testing/kafka_mock/mock_process.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"
#include "testing/support/settings.h"
#include "testing/support/shell.h"

namespace tarn::eventbus::kafka {
namespace {

TEST(KafkaTopics, NamesAndEnvironmentPrefixes) {
  EXPECT_EQ(TopicName("tarn:eventbus", "battle_event"), "tarn.eventbus.battle_event");
  EXPECT_EQ(TopicName("", "battle_event"), "battle_event");
  EXPECT_EQ(TopicName("a:b:c", "t"), "a.b.c.t");

  struct Case {
    std::string prefix;
    int64_t env;
    std::string ip;
    std::string want;
  };
  const Case cases[] = {
      {"tarn:eventbus", 2, "192.168.1.7", "tarn7:eventbus"},
      {"tarn:eventbus", 1, "10.0.0.23", "tarn23:eventbus"},
      {"tarn:eventbus", 1, "", "tarn42:eventbus"},  // no private address: the random marker
      {"a:b:c", 2, "192.168.1.7", "a:b:c"},
      {"plain", 2, "192.168.1.7", "plain"},
      {"tarn:eventbus", 0, "192.168.1.7", "tarn:eventbus"},
      {"tarn:eventbus", 3, "192.168.1.7", "tarn:eventbus"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrefixForEnv(c.prefix, c.env, c.ip, 42), c.want) << c.prefix << " " << c.env;
  }
}

struct Score {
  std::string Name;
  int64_t Points = 0;
};
TARN_RECORD(Score, TARN_FIELD(Name, R"(json:"name")"), TARN_FIELD(Points, R"(json:"points")"))

TEST(KafkaEnvelope, GoldenText) {
  auto [text, err] = EncodeEnvelope("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "battle_event",
                                    Dyn::Text("a<b>&\"c"), 1700000000123456789);
  ASSERT_FALSE(err);
  EXPECT_EQ(text, R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","topic":"battle_event",)"
                  R"("payload":"a<b>&\"c","timestamp":1700000000123456789})");

  auto [rec, err2] = EncodeEnvelope("x", "t", Dyn(Score{"ann", 7}), 0);
  ASSERT_FALSE(err2);
  EXPECT_EQ(rec,
            R"({"id":"x","topic":"t","payload":"{\"name\":\"ann\",\"points\":7}","timestamp":0})");
}

// Handler bookkeeping needs no broker: readers connect lazily (nothing listens on port 1).
TEST(KafkaSubscribers, ConsumerLivesWhileItHasHandlers) {
  testenv::LogCapture logs;
  auto bus = NewEventbus({WithAddrs({"127.0.0.1:1"}), WithPrefix("p")});
  EventHandler a = [](const Event&) {}, b = [](const Event&) {};
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const auto& m : logs.Messages("info")) n += m == text;
    return n;
  };
  ASSERT_FALSE(bus->Subscribe({}, "t", a));
  EXPECT_FALSE(bus->Unsubscribe({}, "t", b));  // never subscribed: a keeps the consumer
  ASSERT_FALSE(bus->Subscribe({}, "t", b));
  EXPECT_EQ(count("created new consumer for topic: p.t"), 1);
  EXPECT_EQ(count("added handler for topic: p.t"), 1);

  EXPECT_FALSE(bus->Unsubscribe({}, "t", a));
  EXPECT_FALSE(bus->Unsubscribe({}, "t", b));      // the last one: the consumer goes
  EXPECT_FALSE(bus->Unsubscribe({}, "other", a));  // a topic without consumer is no error
  ASSERT_FALSE(bus->Subscribe({}, "t", a));
  EXPECT_EQ(count("created new consumer for topic: p.t"), 2);
  EXPECT_FALSE(bus->Close());
  EXPECT_TRUE(bus->Publish({}, "t", Dyn::Text("late")));
  EXPECT_TRUE(bus->Subscribe({}, "t", a));
}

// The settings reach the options in one step; unset keys keep their defaults.
TEST(KafkaOptions, SettingsReplaceDefaults) {
  testenv::LogCapture logs;
  {
    testenv::TempSettings settings("etc.yaml",
                                   "eventbus:\n  kafka:\n    addrs: [\"127.0.0.1:1\"]\n"
                                   "    prefix: \"p\"\n    writeTimeout: 5\n    groupID: \"g\"\n"
                                   "    consumerMaxWait: \"250ms\"\n");
    auto bus = NewEventbus();
    EXPECT_FALSE(bus->Close());
  }
  EXPECT_EQ(logs.Messages("info").at(0),
            "Eventbus created with options: {Addrs:[127.0.0.1:1] Prefix:p AutoCreateTopic:false "
            "BatchSize:100 WriteTimeout:5 MaxAttempts:3 GroupID:g ConsumerMaxWait:250 "
            "Async:false}");
}

TEST(KafkaSubscribers, ParentContextEndsConsumers) {
  testenv::LogCapture logs;
  std::stop_source parent;
  auto bus =
      NewEventbus({WithAddrs({"127.0.0.1:1"}), WithPrefix("p"), WithContext(parent.get_token())});
  ASSERT_FALSE(bus->Subscribe({}, "t", [](const Event&) {}));
  parent.request_stop();
  bool exited = false;
  for (int i = 0; i < 100 && !exited; ++i) {
    for (const auto& m : logs.Messages("warn")) {
      exited = exited || m.rfind("kafka consumer reader exited: topic=p.t", 0) == 0;
    }
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(exited);
  tarn::IgnoreOnTeardown(bus->Close());
}

// ---- against the Kafka mock (TARN_TEST_KAFKA_ADDR, topics made through TARN_TEST_KAFKA_TOPICS)

// Asks the mock to create a topic and waits (bounded) until it has.
bool MakeTopic(const std::string& topic) {
  std::string control = testenv::KafkaTopicsFile();
  std::ofstream(control, std::ios::app) << topic << "\n";
  for (int i = 0; i < 100; ++i) {
    std::ifstream done(control + ".done");
    std::string line;
    while (std::getline(done, line)) {
      if (line == topic) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class KafkaMock : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = testenv::KafkaAddr();
    TARN_REQUIRE_SERVICE(!addr_.empty() && !testenv::KafkaTopicsFile().empty(),
                         "TARN_TEST_KAFKA_ADDR");
    prefix_ = "t" + std::to_string(getpid()) + ":" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  std::string Kafka(const std::string& topic) const { return TopicName(prefix_, topic); }

  // The group's committed offset of partition 0, or -1.
  int64_t Committed(const std::string& kafkaTopic, const std::string& group) {
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    conf->set("bootstrap.servers", addr_, err);
    conf->set("group.id", group, err);
    std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
    if (!c) return -1;
    std::vector<RdKafka::TopicPartition*> parts{RdKafka::TopicPartition::create(kafkaTopic, 0)};
    int64_t off = -1;
    if (c->committed(parts, 5000) == RdKafka::ERR_NO_ERROR) off = parts[0]->offset();
    RdKafka::TopicPartition::destroy(parts);
    c->close();
    return off;
  }

  std::string addr_, prefix_;
};

TEST_F(KafkaMock, PublishedEventsAreReadBackByKcat) {
  ASSERT_TRUE(MakeTopic(Kafka("battle_event")));
  auto bus = NewEventbus({WithAddrs({addr_}), WithPrefix(prefix_)});
  ASSERT_FALSE(bus->Publish({}, "battle_event", Dyn::Text("first")));
  ASSERT_FALSE(bus->Publish({}, "battle_event", Dyn(Score{"ann", 7})));
  ASSERT_FALSE(bus->Close());

  std::string out =
      testenv::Shell("timeout 20 kcat -q -b " + addr_ + " -C -t " + Kafka("battle_event") +
                     " -o beginning -c 2 -e -f '%s\\n' 2>/dev/null");
  std::vector<Envelope> got;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    Envelope e;
    ASSERT_FALSE(json::Unmarshal(out.substr(start, nl - start), &e)) << out;
    got.push_back(e);
  }
  ASSERT_EQ(got.size(), 2u) << out;
  EXPECT_EQ(got[0].Payload, "first");
  EXPECT_EQ(got[1].Payload, R"({"name":"ann","points":7})");
  for (const auto& e : got) {
    EXPECT_EQ(e.Topic, "battle_event");
    EXPECT_EQ(e.ID.size(), 36u);
    EXPECT_GT(e.Timestamp, 1600000000000000000);
  }
  EXPECT_NE(got[0].ID, got[1].ID);
}

TEST_F(KafkaMock, FailedSlowAndUndecodableMessagesAreStillCommitted) {
  testenv::LogCapture logs;
  std::string kt = Kafka("jobs");
  ASSERT_TRUE(MakeTopic(kt));
  std::string group = "g-" + prefix_;
  auto bus =
      NewEventbus({WithAddrs({addr_}), WithPrefix(prefix_), WithGroupID(group), [](Options& o) {
                     // Far wider than a failure's record takes (its stack, symbolized by a
                     // sanitizer build on a loaded machine can take seconds): only the handler
                     // that never returns by itself meets it.
                     o.DispatchLimit = std::chrono::seconds(10);
                     o.SlowHandler = std::chrono::milliseconds(100);
                   }});
  for (const char* p : {"ok", "fail", "sleep", "lag"}) {
    ASSERT_FALSE(bus->Publish({}, "jobs", Dyn::Text(p)));
  }
  // A value that is no envelope, written by another client.
  testenv::Shell("printf 'not an envelope\\n' | timeout 20 kcat -q -b " + addr_ + " -P -t " + kt +
                 " 2>/dev/null");

  std::mutex mu;
  std::vector<std::string> seen;
  // "sleep" holds its handler until every message is committed (past the limit however long the
  // others took), and is let go before the close.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EventHandler handler = [&, released](const Event& e) {
    std::string p = e.Payload.String();
    {
      std::lock_guard lk(mu);
      seen.push_back(p);
    }
    if (p == "fail") throw std::runtime_error("handler failed");
    if (p == "sleep") released.wait_for(std::chrono::seconds(60));
    if (p == "lag") std::this_thread::sleep_for(std::chrono::milliseconds(150));  // only slow
  };
  ASSERT_FALSE(bus->Subscribe({}, "jobs", handler));
  ASSERT_FALSE(bus->Subscribe({}, "jobs", handler));  // the same handler is added once

  int64_t off = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (off != 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    off = Committed(kt, group);
  }
  EXPECT_EQ(off, 5) << "every message is committed, whatever its handler did";
  release.set_value();
  ASSERT_FALSE(bus->Close());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"ok", "fail", "sleep", "lag"}));
  }

  std::map<std::string, int> results;
  int added = 0, slow = 0, timeoutText = 0;
  for (const auto& r : logs.Records()) {
    // The limit is written as a duration.
    if (r.message.rfind("kafka message handler timeout", 0) == 0 &&
        r.message.ends_with(" timeout=10s")) {
      ++timeoutText;
    }
    if (auto at = r.message.find("dispatch_result="); at != std::string::npos) {
      std::string rest = r.message.substr(at + 16);
      results[rest.substr(0, rest.find(' '))]++;
    }
    if (r.message == "added handler for topic: " + kt) ++added;
    if (r.message.rfind("kafka event handler slow:", 0) == 0) ++slow;
  }
  EXPECT_EQ(results,
            (std::map<std::string, int>{{"success", 2}, {"failed_skip", 2}, {"timeout_skip", 1}}));
  EXPECT_EQ(added, 1);
  EXPECT_GE(slow, 1);
  EXPECT_EQ(timeoutText, 1);
}

// A handler may stop its own consumer: its dispatch is given up at the limit, not waited for.
TEST_F(KafkaMock, AHandlerMayUnsubscribeItself) {
  ASSERT_TRUE(MakeTopic(Kafka("once")));
  auto bus = NewEventbus({WithAddrs({addr_}), WithPrefix(prefix_), WithGroupID("g-" + prefix_),
                          [](Options& o) { o.DispatchLimit = std::chrono::milliseconds(300); }});
  ASSERT_FALSE(bus->Publish({}, "once", Dyn::Text("x")));
  std::promise<Error> unsubscribed;
  auto done = unsubscribed.get_future();
  std::atomic<int> calls{0};
  EventHandler handler;
  handler = [&](const Event&) {
    if (calls++ == 0) unsubscribed.set_value(bus->Unsubscribe({}, "once", handler));
  };
  ASSERT_FALSE(bus->Subscribe({}, "once", handler));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_FALSE(bus->Close());
  EXPECT_EQ(calls.load(), 1);
}

// Dispatches run on the process's task pool, which reuses its threads, and a handler's failure is
// logged with its own text whatever was thrown.
TEST_F(KafkaMock, DispatchesRunOnThePoolAndFailuresKeepTheirText) {
  testenv::LogCapture logs;
  auto pool = task::NewPool({task::WithMaxThreads(8)});
  task::SetPool(pool);
  std::string kt = Kafka("pooled");
  ASSERT_TRUE(MakeTopic(kt));
  constexpr int kMessages = 40;
  {
    auto pub = NewEventbus({WithAddrs({addr_}), WithPrefix(prefix_),
                            [](Options& o) { o.WriteTimeout = std::chrono::milliseconds(0); }});
    ASSERT_FALSE(pub->Publish({}, "pooled", Dyn::Text("error")));
    ASSERT_FALSE(pub->Publish({}, "pooled", Dyn::Text("panic")));
    for (int i = 2; i < kMessages; ++i) ASSERT_FALSE(pub->Publish({}, "pooled", Dyn::Text("ok")));
    ASSERT_FALSE(pub->Close());
  }

  std::mutex mu;
  std::set<pid_t> threads;
  int handled = 0;
  auto bus = NewEventbus({WithAddrs({addr_}), WithPrefix(prefix_), WithGroupID("g-" + prefix_)});
  ASSERT_FALSE(bus->Subscribe({}, "pooled", [&](const Event& e) {
    {
      std::lock_guard lk(mu);
      threads.insert(gettid());
      ++handled;
    }
    if (e.Payload.String() == "error") throw errors::New("boom from an error");
    if (e.Payload.String() == "panic") throw xcall::Panic(std::string("boom from a value"));
  }));
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(mu);
      if (handled == kMessages) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(bus->Close());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(handled, kMessages);
    EXPECT_LE(threads.size(), 4u) << "a thread per message";
  }
  EXPECT_GE(pool->Workers(), 1);
  EXPECT_LE(pool->Threads(), 4);
  task::SetPool(nullptr);

  std::vector<std::string> panics;
  for (const auto& m : logs.Messages("error")) {
    if (m.rfind("kafka event handler panic:", 0) == 0) panics.push_back(m);
  }
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_NE(panics[0].find(" err=boom from an error stack="), std::string::npos) << panics[0];
  EXPECT_NE(panics[1].find(" err=boom from a value stack="), std::string::npos) << panics[1];
  for (const auto& p : panics) {
    EXPECT_GT(p.size() - p.find(" stack="), 20u) << "the stack is written: " << p;
  }
}

// ---- against a broker of the test's own: taken down, brought back at the same address, hung

class OwnBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kafka_.Start());
    ASSERT_TRUE(kafka_.Topic(TopicName("own", "t")));
  }

  // A bus on the broker, its connection and the topic's metadata made by a first event.
  std::shared_ptr<Eventbus> Bus(std::function<void(Options&)> tune = nullptr) {
    auto bus = NewEventbus({WithAddrs({kafka_.Addr()}), WithPrefix("own"), std::move(tune)});
    EXPECT_FALSE(bus->Publish({}, "t", Dyn::Text("warm")));
    return bus;
  }

  // Messages in the topic, read by kcat from the beginning.
  int Count() {
    std::string out = testenv::Shell("timeout 20 kcat -q -b " + kafka_.Addr() + " -C -t " +
                                     TopicName("own", "t") + " -o beginning -e -f 'x\\n' 2>&1");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }

  // Collects the outcomes of asynchronous publishes.
  struct Outcomes {
    std::mutex mu;
    std::vector<Error> got;
    std::function<void(Error)> Add() {
      return [this](Error err) {
        std::lock_guard lk(mu);
        got.push_back(std::move(err));
      };
    }
    size_t Size() {
      std::lock_guard lk(mu);
      return got.size();
    }
    // How many outcomes hold no error, and how many an error whose text has part.
    std::pair<int, int> Tally(const std::string& part) {
      std::lock_guard lk(mu);
      int ok = 0, matching = 0;
      for (const Error& e : got) {
        if (!e) ++ok;
        if (e && e.Text().find(part) != std::string::npos) ++matching;
      }
      return {ok, matching};
    }
  };

  static int Lines(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }

  testenv::MockProcess kafka_{testenv::BuildPath(TARN_KAFKA_MOCK_PROGRAM)};
};

// An outage costs queue room, not publishing speed: every event is handed over at once, those past
// the queue's bound are refused at once with their reason, and the broker that comes back at the
// same address receives the rest.
TEST_F(OwnBroker, OutageCostsQueueRoomAndTheBacklogArrivesLater) {
  testenv::LogCapture logs;
  auto bus = Bus([](Options& o) { o.QueueSize = 50; });
  ASSERT_TRUE(kafka_.Down());
  Outcomes out;
  for (int i = 0; i < 60; ++i) bus->PublishAsync("t", Dyn::Int(i), out.Add());
  EXPECT_EQ(out.Size(), 10u) << "only the events past the bound are answered at once";
  EXPECT_EQ(out.Tally("Queue full").second, 10);
  EXPECT_EQ(Lines(logs.Messages("error"), "failed to publish message to topic t:"), 10);
  ASSERT_TRUE(kafka_.Up());
  ASSERT_TRUE(testenv::Eventually([&] { return out.Size() == 60; }, std::chrono::seconds(60)));
  EXPECT_EQ(out.Tally("").first, 50);
  EXPECT_EQ(Count(), 51);
  EXPECT_FALSE(bus->Close());
  EXPECT_EQ(Lines(logs.Messages("info"),
                  "kafka publisher closed: 61 published, 51 delivered, 10 "
                  "failed"),
            1);
}

// A hung broker makes no event fail: a synchronous publish waits it out, and nothing is
// written twice once the broker answers again.
TEST_F(OwnBroker, HungBrokerFailsNothingAndGetsEachEventOnce) {
  testenv::LogCapture logs;
  auto bus = Bus();
  kafka_.Hang();
  Outcomes out;
  for (int i = 0; i < 20; ++i) bus->PublishAsync("t", Dyn::Int(i), out.Add());
  auto sync = std::async(std::launch::async, [&] { return bus->Publish({}, "t", Dyn::Text("s")); });
  EXPECT_EQ(sync.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the publish waits for its delivery report";
  kafka_.Resume();
  EXPECT_FALSE(sync.get());
  ASSERT_TRUE(testenv::Eventually([&] { return out.Size() == 20; }, std::chrono::seconds(60)));
  EXPECT_EQ(out.Tally("").first, 20);
  EXPECT_EQ(Count(), 22);
  EXPECT_FALSE(bus->Close());
  EXPECT_EQ(Lines(logs.Messages("error"), "failed to publish"), 0);
}

// Close sends within its bound; each event still queued then is reported as failed, and the close
// says how many were dropped and why.
TEST_F(OwnBroker, CloseDropsWhatItCannotSendAndSaysHowMany) {
  testenv::LogCapture logs;
  auto bus = Bus([](Options& o) { o.CloseTimeout = std::chrono::milliseconds(200); });
  ASSERT_TRUE(kafka_.Down());
  Outcomes out;
  for (int i = 0; i < 5; ++i) bus->PublishAsync("t", Dyn::Int(i), out.Add());
  EXPECT_TRUE(bus->Close());
  EXPECT_EQ(out.Size(), 5u);
  EXPECT_EQ(out.Tally("Purged").second, 5);
  auto errors = logs.Messages("error");
  EXPECT_EQ(Lines(errors,
                  "kafka publisher closed: 5 events not delivered within 200ms were "
                  "dropped (last broker error: "),
            1)
      << ::testing::PrintToString(errors);
  EXPECT_EQ(Lines(errors, "failed to publish message to topic t:"), 5);
  EXPECT_TRUE(bus->Publish({}, "t", Dyn::Text("late")));
}

}  // namespace
}  // namespace tarn::eventbus::kafka
