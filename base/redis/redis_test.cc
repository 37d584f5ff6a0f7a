#include "redis/redis.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "tarn/errors/teardown.h"
#include "tarn/etc/etc.h"
#include "tarn/log/log.h"
#include "testing/support/log.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"
#include "testing/support/settings.h"
#include "testing/support/shell.h"

namespace redis {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::Le;
using ::testing::StartsWith;

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// redis-cli against one address, without its last line end; -c follows the cluster's redirects.
std::string Cli(const std::string& addr, const std::string& args, bool cluster = false) {
  size_t colon = addr.rfind(':');
  std::string out = tarn::testenv::Shell("redis-cli " + std::string(cluster ? "-c " : "") + "-h " +
                                         addr.substr(0, colon) + " -p " + addr.substr(colon + 1) +
                                         " " + args + " 2>&1");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Target {
  const char* name;
  const char* env;
};

// The facade against the single server and against the three-master cluster.
class FacadeTest : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    addrs_ = Split(tarn::testenv::ServiceAddr(GetParam().env));
    TARN_REQUIRE_SERVICE(!addrs_.empty(), GetParam().env);
    cluster_ = addrs_.size() > 1;
    Config cfg;
    cfg.Addrs = addrs_;
    cfg.MinIdleConns = 2;
    cfg.HealthCheckInterval = Duration::zero();
    auto [h, err] = NewInstance(cfg);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(h->IsCluster(), cluster_);
    client_ = std::make_shared<Client>(h, std::stop_token());
  }

  std::string Key(const std::string& name) {
    return "game_redis_test:" + std::to_string(::getpid()) + ":" + name;
  }
  std::string Raw(const std::string& args) { return Cli(addrs_[0], args, cluster_); }
  // What is left of a key's expiry: a loaded run may find a second or more of it gone.
  int64_t Left(const std::string& unit, const std::string& key) {
    return std::stoll(Raw(unit + " '" + key + "'"));
  }

  std::vector<std::string> addrs_;
  bool cluster_ = false;
  std::shared_ptr<Client> client_;
};

INSTANTIATE_TEST_SUITE_P(Redis, FacadeTest,
                         ::testing::Values(Target{"Single", "TARN_TEST_REDIS_ADDR"},
                                           Target{"Cluster", "TARN_TEST_REDIS_CLUSTER_ADDRS"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FacadeTest, SetStoresTextsAsTheyAreAndOtherValuesAsStandardJSON) {
  struct Case {
    const char* name;
    std::function<Error(Client&, const std::string&)> set;
    std::string stored;
  };
  const Case cases[] = {
      {"text", [](Client& c, const std::string& k) { return c.Set(k, "abc"); }, "abc"},
      {"text with markup",
       [](Client& c, const std::string& k) { return c.Set(k, std::string("a<b>&c")); }, "a<b>&c"},
      {"integer", [](Client& c, const std::string& k) { return c.Set(k, 5); }, "5"},
      {"float", [](Client& c, const std::string& k) { return c.Set(k, 2.5); }, "2.5"},
      {"boolean", [](Client& c, const std::string& k) { return c.Set(k, true); }, "true"},
      {"bytes",
       [](Client& c, const std::string& k) {
         return c.Set(k, tarn::Bytes{'h', 'i', '!'});
       },
       "\"aGkh\""},
      {"map",
       [](Client& c, const std::string& k) {
         return c.Set(k, std::map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 3}});
       },
       R"({"a":1,"b":2,"c":3})"},
      {"map with markup",
       [](Client& c, const std::string& k) {
         return c.Set(k, std::map<std::string, std::string>{{"k", "<&>"}});
       },
       R"({"k":"\u003c\u0026\u003e"})"},
      {"list",
       [](Client& c, const std::string& k) {
         return c.Set(k, std::vector<int>{1, 2});
       },
       "[1,2]"},
      {"dynamic text",
       [](Client& c, const std::string& k) { return c.Set(k, tarn::Dyn::Text("t<")); }, "t<"},
      {"dynamic map",
       [](Client& c, const std::string& k) {
         return c.Set(k,
                      tarn::Dyn::Map(tarn::DynMap{{tarn::Dyn::Text("z"), tarn::Dyn::Int(1)},
                                                  {tarn::Dyn::Text("a"), tarn::Dyn::Text("x")}}));
       },
       R"({"a":"x","z":1})"},
  };
  for (const auto& c : cases) {
    std::string k = Key(std::string("set:") + c.name);
    ASSERT_FALSE(c.set(*client_, k)) << c.name;
    auto [got, err] = client_->Get(k);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(got, c.stored) << c.name;
    // redis-cli as a second opinion on what the server holds, with no expiry.
    EXPECT_EQ(Raw("--no-raw STRLEN '" + k + "'"), "(integer) " + std::to_string(c.stored.size()))
        << c.name;
    EXPECT_EQ(Raw("TTL '" + k + "'"), "-1") << c.name;
    tarn::IgnoreOnTeardown(client_->Delete(k));
  }

  std::string k = Key("ttl");
  ASSERT_FALSE(client_->Set(k, "v", 10s));
  EXPECT_THAT(Left("TTL", k), AllOf(Gt(0), Le(10)));
  ASSERT_FALSE(client_->Set(k, "v", 1500ms));
  EXPECT_THAT(Left("PTTL", k), AllOf(Gt(0), Le(1500)));

  // A value that has no JSON form is refused and nothing is written.
  Error err = client_->Set(k + ":nan", std::nan(""));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("序列化值失败: "));
  EXPECT_EQ(Raw("EXISTS " + k + ":nan"), "0");
  tarn::IgnoreOnTeardown(client_->Delete(k));
}

TEST_P(FacadeTest, MissingKeysAndFields) {
  std::string k = Key("missing");
  auto [v, gerr] = client_->Get(k);
  EXPECT_EQ(gerr, tarn::redis::ErrNil());
  EXPECT_EQ(v, "");

  std::map<std::string, int> dest{{"kept", 1}};
  EXPECT_EQ(client_->GetJSON(k, &dest), tarn::redis::ErrNil());
  EXPECT_EQ(dest, (std::map<std::string, int>{{"kept", 1}}));

  auto [exists, eerr] = client_->Exists(k);
  EXPECT_FALSE(exists);
  EXPECT_FALSE(eerr);

  std::string h = Key("hash");
  ASSERT_FALSE(client_->HSet(h, "a", 1));
  auto [m, merr] = client_->HMGet(h, {"a", "b"});
  ASSERT_FALSE(merr);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  auto [hv, herr] = client_->HGet(h, "b");
  EXPECT_EQ(herr, tarn::redis::ErrNil());
  tarn::IgnoreOnTeardown(client_->Delete(h));
}

TEST_P(FacadeTest, CommandsReachTheServer) {
  std::string k = Key("cmds");
  // JSON written by Set reads back through GetJSON.
  ASSERT_FALSE(client_->Set(k + ":json", std::map<std::string, int>{{"x", 7}}));
  std::map<std::string, int> back;
  ASSERT_FALSE(client_->GetJSON(k + ":json", &back));
  EXPECT_EQ(back, (std::map<std::string, int>{{"x", 7}}));
  auto [yes, xerr] = client_->Exists(k + ":json");
  EXPECT_TRUE(yes);
  ASSERT_FALSE(client_->Expire(k + ":json", 100s));
  EXPECT_THAT(Left("TTL", k + ":json"), AllOf(Gt(0), Le(100)));
  ASSERT_FALSE(client_->Delete(k + ":json"));
  EXPECT_EQ(Raw("EXISTS " + k + ":json"), "0");

  EXPECT_EQ(client_->Incr(k + ":n").first, 1);
  EXPECT_EQ(client_->Incr(k + ":n").first, 2);
  EXPECT_EQ(client_->Decr(k + ":n").first, 1);

  ASSERT_FALSE(client_->LPush(k + ":l", "a", 2, 3.5));
  EXPECT_EQ(client_->LLen(k + ":l").first, 3);
  EXPECT_EQ(client_->RPop(k + ":l").first, "a");

  ASSERT_FALSE(client_->SAdd(k + ":s", "m1", 42));
  EXPECT_TRUE(client_->SIsMember(k + ":s", 42).first);
  ASSERT_FALSE(client_->SRem(k + ":s", 42));
  EXPECT_FALSE(client_->SIsMember(k + ":s", 42).first);

  ASSERT_FALSE(client_->HMSet(k + ":h", std::map<std::string, int64_t>{{"f1", 1}, {"f2", 2}}));
  ASSERT_FALSE(client_->HSet(k + ":h", "f3", "three"));
  auto [all, aerr] = client_->HGetAll(k + ":h");
  ASSERT_FALSE(aerr);
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"f1", "1"}, {"f2", "2"}, {"f3", "three"}}));
  ASSERT_FALSE(client_->HDel(k + ":h", "f1", "f2"));
  EXPECT_EQ(client_->HGetAll(k + ":h").first.size(), 1u);

  ASSERT_FALSE(client_->ZAdd(k + ":z", 2, "b"));
  ASSERT_FALSE(client_->ZAdd(k + ":z", 1.5, "a"));
  ASSERT_FALSE(client_->ZAdd(k + ":z", 3, "c"));
  EXPECT_EQ(client_->ZRange(k + ":z", 0, -1).first, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(client_->ZRevRange(k + ":z", 0, 1).first, (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(client_->ZScore(k + ":z", "a").first, 1.5);
  EXPECT_EQ(client_->ZRank(k + ":z", "c").first, 2);
  EXPECT_EQ(client_->ZRevRank(k + ":z", "c").first, 0);
  ASSERT_FALSE(client_->ZRem(k + ":z", "a", "b"));
  EXPECT_EQ(client_->ZRange(k + ":z", 0, -1).first, (std::vector<std::string>{"c"}));
  EXPECT_EQ(client_->ZRank(k + ":z", "a").second, tarn::redis::ErrNil());

  // A command the server refuses comes back with the server's own text.
  auto [r, werr] = client_->Do({"INCR", k + ":h"});
  EXPECT_THAT(werr.Text(), StartsWith("WRONGTYPE"));
  for (const char* s : {":n", ":l", ":s", ":h", ":z"})
    tarn::IgnoreOnTeardown(client_->Delete(k + s));
}

// A time to live that is not whole seconds travels in milliseconds: as seconds, 500 ms would be
// EXPIRE 0, which deletes the key.
TEST_P(FacadeTest, ExpireKeepsTimesThatAreNotWholeSeconds) {
  struct Case {
    Duration ttl;
    int64_t minMs, maxMs;  // the PTTL the server reports right after
  } cases[] = {
      {500ms, 1, 500},
      {1500ms, 1001, 1500},
      {100s, 99'001, 100'000},
  };
  for (bool pipelined : {false, true}) {
    for (const auto& c : cases) {
      const std::string k = Key("ttl:" + std::to_string(c.ttl.count()));
      ASSERT_FALSE(client_->Set(k, "v"));
      const auto start = std::chrono::steady_clock::now();
      if (pipelined) {
        ASSERT_FALSE(client_->Pipeline([&](Pipeline& p) {
          p.Expire(k, c.ttl);
          return Error();
        }));
      } else {
        ASSERT_FALSE(client_->Expire(k, c.ttl));
      }
      const int64_t pttl = std::stoll(Raw("PTTL " + k));
      // A loaded machine may take long to ask: what is left is less by what the asking took, and
      // a key whose whole time passed meanwhile is gone, but never before it.
      const int64_t tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      const std::string what = std::to_string(c.ttl.count()) + (pipelined ? " pipelined" : "") +
                               ", asked after " + std::to_string(tookMs) + " ms";
      if (pttl == -2) {
        EXPECT_GE(tookMs, c.maxMs) << what << ": gone before its time";
      } else {
        EXPECT_GE(pttl, c.minMs - tookMs) << what;
        EXPECT_LE(pttl, c.maxMs) << what;
      }
      tarn::IgnoreOnTeardown(client_->Delete(k));
    }
  }
}

TEST_P(FacadeTest, TransactionsPipelinesAndScripts) {
  std::string k = Key("{tx}");
  Error err = client_->Tx([&](Tx& tx) -> Error {
    auto [r, e] = tx.Do({"SET", k + ":a", "1"});
    if (e) return e;
    auto [replies, perr] = tx.TxPipelined([&](Pipeline& p) {
      p.Do({"INCR", k + ":a"});
      p.Set(k + ":b", "x", 50s);
      return Error();
    });
    if (perr) return perr;
    EXPECT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].integer, 2);
    return nullptr;
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Raw("GET '" + k + ":a'"), "2");
  EXPECT_THAT(Left("TTL", k + ":b"), AllOf(Gt(0), Le(50)));

  // A failing function discards what it queued.
  Error mine = tarn::NewTextError("mine");
  EXPECT_EQ(client_->Pipeline([&](Pipeline& p) {
    p.Set(Key("discarded"), "x");
    return mine;
  }),
            mine);
  EXPECT_EQ(Raw("EXISTS " + Key("discarded")), "0");

  // Keys over every node, answered in the order given.
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) keys.push_back(Key("pipe:" + std::to_string(i)));
  ASSERT_FALSE(client_->Pipeline([&](Pipeline& p) {
    for (size_t i = 0; i < keys.size(); ++i) p.Set(keys[i], std::to_string(i));
    return Error();
  }));
  auto [replies, perr] = client_->PipelineExec([&](Pipeline& p) {
    for (const auto& key : keys) p.Do({"GET", key});
    p.Do({"GET", Key("pipe:none")});
  });
  ASSERT_EQ(replies.size(), keys.size() + 1);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(replies[i].str, std::to_string(i));
  EXPECT_TRUE(replies.back().IsNil());

  auto [ev, everr] = client_->Eval("return {KEYS[1], ARGV[1], ARGV[2]}", {k + ":a"}, "v", 7);
  ASSERT_FALSE(everr) << everr.Text();
  ASSERT_EQ(ev.elements.size(), 3u);
  EXPECT_EQ(ev.elements[0].str, k + ":a");
  EXPECT_EQ(ev.elements[2].str, "7");
  for (const auto& key : keys) tarn::IgnoreOnTeardown(client_->Delete(key));
  tarn::IgnoreOnTeardown(client_->Delete(k + ":a"));
  tarn::IgnoreOnTeardown(client_->Delete(k + ":b"));
}

TEST_P(FacadeTest, PublishReachesASubscriber) {
  std::string ch = Key("channel");
  std::stop_source stop;
  auto [sub, serr] = client_->Subscribe(stop.get_token(), {ch});
  ASSERT_FALSE(serr) << serr.Text();
  auto [confirm, cerr] = sub->Receive(stop.get_token(), 3s);
  ASSERT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(confirm.Kind, "subscribe");
  // Published on another node of a cluster: the cluster carries it over (the count is only of
  // the receiving node's own subscribers there).
  std::string count = Cli(addrs_.back(), "PUBLISH " + ch + " from-cli");
  if (!cluster_) {
    EXPECT_EQ(count, "1");
  }
  auto [m, merr] = sub->Receive(stop.get_token(), 3s);
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_EQ(m.Channel, ch);
  EXPECT_EQ(m.Payload, "from-cli");
  auto [n, perr] = client_->Publish(ch, 42);
  ASSERT_FALSE(perr);
  if (!cluster_) {
    EXPECT_EQ(n, 1);
  }
  EXPECT_EQ(sub->Receive(stop.get_token(), 3s).first.Payload, "42");
  tarn::IgnoreOnTeardown(sub->Close());
  EXPECT_TRUE(client_->PubSub());
}

// Every PUBLISH goes to one master (that of slot 0), which passes the messages on in the order
// it took them, whatever their channels: a subscriber there is counted by each of them, on the
// cluster too (a publish sent anywhere else would count no subscriber there).
TEST_P(FacadeTest, PublishesAllGoToOneNodeInOrder) {
  std::string ch = Key("ordered");
  for (int i = 0; tarn::redis::KeySlot(ch) != 0; ++i) ch = Key("ordered-" + std::to_string(i));
  std::stop_source stop;
  auto [sub, serr] = client_->Subscribe(stop.get_token(), {ch});
  ASSERT_FALSE(serr) << serr.Text();
  ASSERT_EQ(sub->Receive(stop.get_token(), 3s).first.Kind, "subscribe");
  for (int i = 0; i < 12; ++i) {
    auto [n, perr] = client_->Publish(ch, i);
    ASSERT_FALSE(perr) << perr.Text();
    EXPECT_EQ(n, 1) << i;
  }
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(sub->Receive(stop.get_token(), 3s).first.Payload, std::to_string(i));
  }
  tarn::IgnoreOnTeardown(sub->Close());
}

TEST_P(FacadeTest, CloseLeavesTheSharedHandleOpen) {
  Client other(client_->GetClient(), std::stop_token());
  ASSERT_FALSE(client_->Close());
  EXPECT_EQ(client_->Get(Key("x")).second, tarn::redis::ErrClosed());
  EXPECT_FALSE(other.Set(Key("after-close"), "ok"));
  EXPECT_EQ(other.Get(Key("after-close")).first, "ok");
  tarn::IgnoreOnTeardown(other.Delete(Key("after-close")));
}

TEST_P(FacadeTest, IdleConnectionsAreDialledAhead) {
  auto& h = client_->GetClient();
  size_t nodes = cluster_ ? 3 : 1;
  for (int i = 0; i < 200 && h->Stats().IdleConns < 2 * nodes; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  tarn::redis::PoolStats s = h->Stats();
  EXPECT_GE(s.IdleConns, 2 * nodes);
  EXPECT_GE(s.TotalConns, s.IdleConns);
  EXPECT_FALSE(h->Ping(std::stop_token(), 1s));
}

// ---- cluster only -----------------------------------------------------------------------------

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addrs_ = Split(tarn::testenv::RedisClusterAddrs());
    TARN_REQUIRE_SERVICE(addrs_.size() >= 3, "TARN_TEST_REDIS_CLUSTER_ADDRS");
    Config cfg;
    cfg.Addrs = addrs_;
    cfg.HealthCheckInterval = Duration::zero();
    auto [h, err] = NewInstance(cfg);
    ASSERT_FALSE(err) << err.Text();
    handle_ = h;
    client_ = std::make_shared<Client>(h, std::stop_token());
  }
  std::string Key(const std::string& name) {
    return "game_redis_cluster_test:" + std::to_string(::getpid()) + ":" + name;
  }
  // The address of the master that owns a slot, by the cluster's own account.
  std::string Owner(int slot) {
    std::string nodes = Cli(addrs_[0], "CLUSTER NODES");
    std::stringstream in(nodes);
    for (std::string line; std::getline(in, line);) {
      std::stringstream f(line);
      std::string id, addr, flags, master, ping, pong, epoch, state, range;
      f >> id >> addr >> flags >> master >> ping >> pong >> epoch >> state;
      while (f >> range) {
        if (range.front() == '[') continue;
        size_t dash = range.find('-');
        int from = std::stoi(range.substr(0, dash));
        int to = dash == std::string::npos ? from : std::stoi(range.substr(dash + 1));
        if (slot >= from && slot <= to) return addr.substr(0, addr.find('@'));
      }
    }
    return "";
  }
  std::string NodeID(const std::string& addr) { return Cli(addr, "CLUSTER MYID"); }
  // Moves every key of the slot from one master to the other, as a reshard does: other tests
  // share the cluster, and a key of theirs left behind would keep the slot where it was.
  void MoveSlotKeys(int slot, const std::string& from, const std::string& to) {
    const size_t colon = to.rfind(':');
    const std::string dest = to.substr(0, colon) + " " + to.substr(colon + 1);
    for (int round = 0; round < 100; ++round) {
      std::stringstream keys(Cli(from, "CLUSTER GETKEYSINSLOT " + std::to_string(slot) + " 100"));
      bool any = false;
      for (std::string key; std::getline(keys, key);) {
        if (key.empty()) continue;
        any = true;
        const std::string out = Cli(from, "MIGRATE " + dest + " '" + key + "' 0 5000");
        ASSERT_TRUE(out == "OK" || out == "NOKEY") << key << ": " << out;
      }
      if (!any) return;
    }
    FAIL() << "slot " << slot << " still holds keys on " << from;
  }

  std::vector<std::string> addrs_;
  Handle handle_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClusterTest, KeysSpreadOverEveryMaster) {
  std::set<std::string> owners;
  for (int i = 0; i < 60; ++i) {
    std::string k = Key("spread:" + std::to_string(i));
    ASSERT_FALSE(client_->Set(k, i));
    std::string owner = Owner(tarn::redis::KeySlot(k));
    owners.insert(owner);
    // The key is on the master that owns its slot, read there without redirects.
    EXPECT_EQ(Cli(owner, "GET " + k), std::to_string(i)) << k;
  }
  EXPECT_EQ(owners.size(), 3u);
  for (int i = 0; i < 60; ++i)
    tarn::IgnoreOnTeardown(client_->Delete(Key("spread:" + std::to_string(i))));
}

TEST_F(ClusterTest, SlotsFollowTheRedisRules) {
  // Redis's own CLUSTER KEYSLOT as the second opinion, hash tags included.
  for (const char* k : {"foo", "{user1000}.following", "{user1000}.followers", "a{}b", "{}x{y}",
                        "x{y", "{a}{b}", "123456789"}) {
    EXPECT_EQ(std::to_string(tarn::redis::KeySlot(k)),
              Cli(addrs_[0], "CLUSTER KEYSLOT '" + std::string(k) + "'"))
        << k;
  }
  EXPECT_EQ(tarn::redis::KeySlot("123456789"), 0x31C3 % 16384);
}

TEST_F(ClusterTest, KeysOverSeveralSlotsAreRefusedForScriptsAndTransactions) {
  std::string a = Key("a"), b = Key("b");
  ASSERT_NE(tarn::redis::KeySlot(a), tarn::redis::KeySlot(b));
  auto [r, err] = client_->Eval("return 1", {a, b});
  EXPECT_EQ(err, tarn::redis::ErrCrossSlot());
  EXPECT_EQ(err.Text(), "CROSSSLOT Keys in request don't hash to the same slot");
  auto [tx, terr] = handle_->TxPipeline(std::stop_token(), {{"SET", a, "1"}, {"SET", b, "1"}});
  EXPECT_EQ(terr, tarn::redis::ErrCrossSlot());
  EXPECT_EQ(Cli(addrs_[0], "EXISTS " + a, true), "0");
  Error txerr = client_->Tx([&](Tx& t) -> Error {
    if (auto [x, e] = t.Do({"SET", a, "1"}); e) return e;
    return t.Do({"SET", b, "1"}).second;
  });
  EXPECT_EQ(txerr, tarn::redis::ErrCrossSlot());
  // One hash tag keeps them together.
  auto [ok, oerr] = client_->Eval("return redis.call('MSET', KEYS[1], 'x', KEYS[2], 'y')",
                                  {Key("{t}a"), Key("{t}b")});
  EXPECT_EQ(Key("{t}a").find("{t}") != std::string::npos, true);
  // The tag sits inside the key: both keys share slot of "t".
  EXPECT_FALSE(oerr) << oerr.Text();
  tarn::IgnoreOnTeardown(client_->Delete(a));
  tarn::IgnoreOnTeardown(client_->Delete(Key("{t}a")));
  tarn::IgnoreOnTeardown(client_->Delete(Key("{t}b")));
}

// Moves one slot from its master to another the way redis-cli --cluster reshard does.
TEST_F(ClusterTest, FollowsAskDuringAndMovedAfterASlotMigration) {
  std::string k = Key("migrating");
  ASSERT_FALSE(client_->Set(k, "before"));
  int slot = tarn::redis::KeySlot(k);
  std::string from = Owner(slot);
  std::string to;
  for (const auto& a : addrs_) {
    if (a != from) to = a;
  }
  ASSERT_FALSE(from.empty());
  std::string s = std::to_string(slot);
  std::string fromID = NodeID(from), toID = NodeID(to);
  ASSERT_EQ(Cli(to, "CLUSTER SETSLOT " + s + " IMPORTING " + fromID), "OK");
  ASSERT_EQ(Cli(from, "CLUSTER SETSLOT " + s + " MIGRATING " + toID), "OK");
  ASSERT_NO_FATAL_FAILURE(MoveSlotKeys(slot, from, to));
  // Mid-migration: the old master answers ASK for the moved key; the client follows it.
  auto [mid, merr] = client_->Get(k);
  EXPECT_FALSE(merr) << merr.Text();
  EXPECT_EQ(mid, "before");

  for (const auto& a : addrs_) {
    ASSERT_EQ(Cli(a, "CLUSTER SETSLOT " + s + " NODE " + toID), "OK") << a;
  }
  // The client's map still names the old master: its MOVED is followed and the map read again.
  auto [after, aerr] = client_->Get(k);
  EXPECT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(after, "before");
  ASSERT_FALSE(client_->Set(k, "after"));
  EXPECT_EQ(Cli(to, "GET " + k), "after");

  // Put the slot back where it was.
  ASSERT_EQ(Cli(from, "CLUSTER SETSLOT " + s + " IMPORTING " + toID), "OK");
  ASSERT_EQ(Cli(to, "CLUSTER SETSLOT " + s + " MIGRATING " + fromID), "OK");
  ASSERT_NO_FATAL_FAILURE(MoveSlotKeys(slot, to, from));
  for (const auto& a : addrs_) {
    ASSERT_EQ(Cli(a, "CLUSTER SETSLOT " + s + " NODE " + fromID), "OK") << a;
  }
  EXPECT_EQ(client_->Get(k).first, "after");
  tarn::IgnoreOnTeardown(client_->Delete(k));
}

// A master restarts: pooled connections to it break, the client reads the slot map again and
// carries on.
TEST_F(ClusterTest, CarriesOnAfterTheMastersRestart) {
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) {
    keys.push_back(Key("restart:" + std::to_string(i)));
    ASSERT_FALSE(client_->Set(keys.back(), "v"));
  }
  ASSERT_EQ(std::system(("bash " + tarn::testenv::SourceDir() +
                         "/testing/service_ctl restart redis-cluster >/dev/null 2>&1")
                            .c_str()),
            0);
  for (const auto& k : keys) {
    // The test cluster keeps no data over a restart: a missing key, not a broken connection.
    auto [v, err] = client_->Get(k);
    EXPECT_TRUE(!err || err == tarn::redis::ErrNil()) << k << ": " << err.Text();
    ASSERT_FALSE(client_->Set(k, "again")) << k;
    EXPECT_EQ(client_->Get(k).first, "again");
    tarn::IgnoreOnTeardown(client_->Delete(k));
  }
}

// ---- health check ------------------------------------------------------------------------------

// Answers every read with +PONG, or with an error once told to fail; counts what it was sent.
class FakeServer {
 public:
  FakeServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    accept_ = std::thread([this] { Accept(); });
  }
  ~FakeServer() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  const std::string& addr() const { return addr_; }
  int reads() const { return reads_; }
  int open() const { return open_; }
  void Fail() { fail_ = true; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++open_;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    char buf[512];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::recv(c, buf, sizeof buf, 0) <= 0) break;
      ++reads_;
      const char* answer = fail_ ? "-ERR down\r\n" : "+PONG\r\n";
      ::send(c, answer, std::strlen(answer), MSG_NOSIGNAL);
    }
    ::close(c);
    --open_;
  }
  int fd_;
  std::string addr_;
  std::atomic<bool> stop_{false}, fail_{false};
  std::atomic<int> reads_{0}, open_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;  // only the accept thread adds, joined after it ends
};

TEST(HealthCheck, PingsOnEveryTickLogsFailuresAndStopsWithTheHandle) {
  tarn::testenv::LogCapture capture("info");
  {
    FakeServer server;
    Config cfg;
    cfg.Addrs = {server.addr()};
    cfg.MinIdleConns = 0;
    cfg.HealthCheckInterval = Duration::zero();
    auto [quiet, qerr] = NewInstance(cfg);
    ASSERT_FALSE(qerr) << qerr.Text();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(server.reads(), 1);  // the PING at creation alone
    quiet.reset();

    cfg.HealthCheckInterval = 20ms;
    auto [h, err] = NewInstance(cfg);
    ASSERT_FALSE(err) << err.Text();
    for (int i = 0; i < 200 && server.reads() < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(server.reads(), 4);
    server.Fail();
    auto failed = [&] {
      for (const auto& l : capture.Messages()) {
        if (l == "Redis健康检查失败: ERR down") return true;
      }
      return false;
    };
    for (int i = 0; i < 200 && !failed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(failed());
    // The handle stays in use after a failed check.
    EXPECT_EQ(h->Do(std::stop_token(), {"PING"}).second.Text(), "ERR down");
    h.reset();  // the health task stops with the handle
    // A PING written just before may still be read: count from when the server has seen every
    // connection of the handle close.
    for (int i = 0; i < 200 && server.open() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.open(), 0);
    int after = server.reads();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.reads(), after);
  }
  tarn::log::SetLogger(nullptr);
}

// ---- the process-wide instance ----------------------------------------------------------------

class InstanceTest : public ::testing::Test {
 protected:
  void Settings(const std::string& json) { settings_.Write("etc.json", json); }
  tarn::testenv::TempSettings settings_;
};

TEST_F(InstanceTest, FailuresCarryTheirTexts) {
  Config none;
  EXPECT_EQ(NewInstance(none).second.Text(), "Redis地址不能为空");

  Config unreachable;
  unreachable.Addrs = {"127.0.0.1:1"};
  unreachable.DialTimeout = 500ms;
  unreachable.MaxRetries = 0;
  auto [h, err] = NewInstance(unreachable);
  EXPECT_FALSE(h);
  EXPECT_THAT(err.Text(), StartsWith("连接Redis失败: "));
  // A client that cannot even be built fails the same way.
  Config portless;
  portless.Addrs = {"127.0.0.1"};
  EXPECT_EQ(NewInstance(portless).second.Text(),
            "连接Redis失败: redis: address without port: 127.0.0.1");

  Config tls = unreachable;
  tls.CertFile = "/nonexistent/c.pem";
  tls.KeyFile = "/nonexistent/c.key";
  tls.CaFile = "/nonexistent/ca.pem";
  EXPECT_EQ(NewInstance(tls).second.Text(),
            "创建TLS配置失败: open /nonexistent/c.pem: no such file or directory");
  // With only two of the three files the connection is plain: the failure is the dial's.
  tls.CaFile.clear();
  EXPECT_THAT(NewInstance(tls).second.Text(), StartsWith("连接Redis失败: "));
}

TEST_F(InstanceTest, SettingsAreReadUnderThePrefix) {
  Settings(R"({"redis": {"default": {"addrs": ["127.0.0.1:7000", "127.0.0.1:7001"], "db": 2,
      "password": "pw", "poolSize": 10, "minIdleConns": 0, "dialTimeout": "250ms",
      "healthCheckInterval": "0s", "enableMonitoring": true},
      "addrs": "127.0.0.1:6379"}})");
  Config c = ReadConfig(kDefaultPrefix);
  EXPECT_EQ(c.Addrs, (std::vector<std::string>{"127.0.0.1:7000", "127.0.0.1:7001"}));
  EXPECT_EQ(c.DB, 2);
  EXPECT_EQ(c.Password, "pw");
  EXPECT_EQ(c.PoolSize, 10);
  EXPECT_EQ(c.MinIdleConns, 0);
  EXPECT_EQ(c.MaxRetries, 3);
  EXPECT_EQ(c.DialTimeout, 250ms);
  EXPECT_EQ(c.ReadTimeout, 1s);
  EXPECT_EQ(c.HealthCheckInterval, Duration::zero());
  EXPECT_TRUE(c.EnableMonitoring);
  // A single text is not a list.
  EXPECT_TRUE(ReadConfig(kFallbackPrefix).Addrs.empty());
}

// A server named under the default prefix that does not answer (Redis away at the start), with no
// fallback named: the failure is the server's, in the lines and for the caller, never an address
// said to be unset. A fallback prefix that names no server leaves the primary's failure as the
// reason; one whose own server fails is the reason.
TEST_F(InstanceTest, ANamedServerAwayIsTheFailureWhenNoFallbackIsNamed) {
  struct Case {
    const char* name;
    std::string settings;
    std::string last;  // how the returned error begins
  };
  const std::string away =
      R"("addrs": ["127.0.0.1:1"], "dialTimeout": "500ms", "maxRetries": 0,
         "healthCheckInterval": "0s")";
  const Case cases[] = {
      {"no fallback", R"({"redis": {"default": {)" + away + "}}}", "连接Redis失败: "},
      {"a fallback away too",
       R"({"redis": {"default": {)" + away + R"(}, "addrs": ["127.0.0.1:2"], "dialTimeout": "500ms",
          "maxRetries": 0, "healthCheckInterval": "0s"}})",
       "连接Redis失败: "},
      {"a fallback that does not build",
       R"({"redis": {"default": {)" + away + R"(}, "addrs": ["127.0.0.1"]}})",
       "连接Redis失败: redis: address without port: 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn::testenv::LogCapture capture("info");
    Settings(c.settings);
    auto [h, err] = Instance();
    EXPECT_FALSE(h);
    EXPECT_THAT(err.Text(), StartsWith(c.last));
    auto lines = capture.Messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith("获取Redis实例失败: default, 错误: 连接Redis失败: "));
    EXPECT_EQ(lines[1], "创建Redis实例失败，无法进行降级: " + err.Text());
    auto [rc, rerr] = NewRedisClient();
    EXPECT_FALSE(rc);
    EXPECT_THAT(rerr.Text(), StartsWith("连接Redis失败: "));
    EXPECT_THAT(rerr.Text(), ::testing::Not(HasSubstr("Redis地址不能为空")));
    tarn::log::SetLogger(nullptr);
  }
}

// Runs last in this binary: it fills the process-wide factory.
TEST_F(InstanceTest, OneFallbackForManyConcurrentFirstCalls) {
  std::string addr = tarn::testenv::RedisAddr();
  TARN_REQUIRE_SERVICE(!addr.empty(), "TARN_TEST_REDIS_ADDR");
  tarn::testenv::LogCapture capture("info");
  // Neither prefix names a server: the error comes back and the process carries on.
  Settings(R"({"redis": {"healthCheckInterval": "0s"}})");
  auto [none, nerr] = Instance();
  EXPECT_FALSE(none);
  EXPECT_EQ(nerr.Text(), "Redis地址不能为空");
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{"获取Redis实例失败: default, 错误: Redis地址不能为空",
                                      "创建Redis实例失败，无法进行降级: Redis地址不能为空"}));
  EXPECT_TRUE(NewRedisClient().second);

  // Only the fallback prefix names a server.
  Settings(R"({"redis": {"addrs": [")" + addr + R"("], "healthCheckInterval": "0s",
      "minIdleConns": 0}})");
  size_t before = capture.Messages().size();
  std::vector<std::thread> callers;
  std::vector<Handle> got(50);
  std::vector<Error> errs(50);
  for (int i = 0; i < 50; ++i) {
    callers.emplace_back([&, i] { std::tie(got[i], errs[i]) = Instance(); });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(errs[i]) << errs[i].Text();
    EXPECT_EQ(got[i], got[0]);
  }
  // A later call still tries the primary first, then gets the same fallback.
  auto [again, aerr] = Instance();
  EXPECT_EQ(again, got[0]);
  auto [rc, rerr] = NewRedisClient();
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(rc->GetClient(), got[0]);
  // Another name builds from the same default settings, fails the same way, and shares the
  // one fallback.
  EXPECT_EQ(Instance("other").first, got[0]);

  auto lines = capture.Messages();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  tarn::log::SetLogger(nullptr);
  // Every call that met the failed primary logged it.
  EXPECT_EQ(lines.size(), 53u);
  for (const auto& l : lines) {
    EXPECT_THAT(l, ::testing::AnyOf("获取Redis实例失败: default, 错误: Redis地址不能为空",
                                    "获取Redis实例失败: other, 错误: Redis地址不能为空"));
  }
}

}  // namespace
}  // namespace redis
