// A small node program as a process: SIGTERM (the close waits for the wait count, the destroy
// removes the etcd record and closes the link port, and the process ends within the container's
// bound), and the node's identity at its start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tarn/cluster/cluster.h"
#include "tarn/errors/teardown.h"
#include "tarn/registry/etcd/etcd.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/eventually.h"
#include "testing/support/paths.h"
#include "testing/support/relay.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace tarn::cluster::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool PortOpen(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  ::inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// Where the program finds etcd and Redis ("" for the run's own).
struct Peers {
  std::string etcd, redis;
};

// The node program of a test, under ns: its settings (node id `id`, none when empty; where it
// finds its peers; the stop's bound), its output and its process. With a gate, the program runs
// once that file exists; arg, when given, is one more argument.
class Child {
 public:
  Child(const std::string& ns, const std::string& id, const std::string& tag,
        const std::string& gate = "", const Peers& peers = {}, const std::string& bound = "10s",
        const std::string& arg = "")
      : dir_(fs::temp_directory_path() / (ns + "-" + tag)) {
    const std::string etcd = peers.etcd.empty() ? testenv::EtcdAddr() : peers.etcd;
    const std::string redis = peers.redis.empty() ? testenv::RedisAddr() : peers.redis;
    fs::create_directories(dir_ / "etc");
    const std::string idSetting = id.empty() ? "" : R"("id": ")" + id + R"(", )";
    std::ofstream(dir_ / "etc" / "etc.json") << R"({
    "shutdownMaxWaitTime": ")" << bound << R"(",
    "log": {"terminals": ["console"]},
    "cluster": {"node": {)" << idSetting << R"("name": "battle", "addr": "127.0.0.1:0"}},
    "registry": {"etcd": {"addrs": [")" << etcd
                                             << R"("], "retryInterval": "2s",
                          "namespace": ")" << ns
                                             << R"("}},
    "locate": {"redis": {"addrs": [")" << redis
                                             << R"("],
                         "prefix": ")" << ns << R"("}}
  })";
    std::string etcArg = (dir_ / "etc").string();
    std::string out = (dir_ / "out").string();
    const std::string child = tarn::testenv::BuildPath(TARN_NODE_CHILD);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) ::_exit(127);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      while (!gate.empty() && ::access(gate.c_str(), F_OK) != 0) ::usleep(200);
      if (arg.empty()) {
        ::execl(child.c_str(), child.c_str(), "--etc", etcArg.c_str(), nullptr);
      } else {
        ::execl(child.c_str(), child.c_str(), "--etc", etcArg.c_str(), arg.c_str(), nullptr);
      }
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && status_ == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool started() const { return pid_ > 0; }
  // Its exit status once it has ended within bound; -1 when it has not (it then runs on).
  int Wait(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (status_ == -1) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) break;
      status_ = -1;
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  bool Signal(int sig) { return ::kill(pid_, sig) == 0; }
  std::string Output() const {
    std::ifstream in(dir_ / "out");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The link address of the node record id registers in "work" under ns ("" when none does within
// a while).
std::string WorkingLink(registry::Registry& reg, const std::string& id) {
  std::string link;
  for (int i = 0; i < 1000 && link.empty(); ++i) {
    auto [list, err] = reg.Services({}, "node");
    for (const auto& ins : list) {
      if (ins->ID == id && ins->State == "work") {
        link = ins->Endpoint.substr(std::string("drpc://").size());
        link = link.substr(0, link.find('?'));
      }
    }
    if (link.empty()) std::this_thread::sleep_for(20ms);
  }
  return link;
}

std::shared_ptr<registry::etcd::EtcdRegistry> Registry(const std::string& ns) {
  return registry::etcd::NewRegistry(
      {registry::etcd::WithAddrs({testenv::EtcdAddr()}), registry::etcd::WithNamespace(ns)});
}

std::string RedisCli(const std::string& args) {
  const std::string addr = testenv::RedisAddr();
  const size_t colon = addr.rfind(':');
  return testenv::Shell("redis-cli -h " + addr.substr(0, colon) + " -p " + addr.substr(colon + 1) +
                        " " + args + " 2>&1");
}

// How many times part occurs in text.
int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class NodeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARN_REQUIRE_SERVICE(!testenv::EtcdAddr().empty(), "TARN_TEST_ETCD_ADDR");
    TARN_REQUIRE_SERVICE(!testenv::RedisAddr().empty(), "TARN_TEST_REDIS_ADDR");
    ns_ = "node-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
          "-" + std::to_string(::getpid());
    reg_ = Registry(ns_);
  }
  void TearDown() override {
    if (reg_) tarn::IgnoreOnTeardown(reg_->Close());
  }
  std::string ns_;
  std::shared_ptr<registry::etcd::EtcdRegistry> reg_;
};

TEST_F(NodeProcessTest, SigtermClosesWaitsDeregistersAndEnds) {
  Child node(ns_, "child-1", "a");
  ASSERT_TRUE(node.started());
  std::string link = WorkingLink(*reg_, "child-1");
  ASSERT_FALSE(link.empty()) << "the node never registered";
  EXPECT_TRUE(PortOpen(link));
  std::this_thread::sleep_for(200ms);  // the re-arming job runs a few times

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(node.Signal(SIGTERM));
  int status = node.Wait(15s);
  ASSERT_NE(status, -1) << "the node did not end";
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The close waited only for the bound user (unbound by the close hook), not the job armed
  // before the start, so it ended well inside the container's bound.
  EXPECT_LT(took, 8s);
  auto [list, err] = reg_->Services({}, "node");
  EXPECT_FALSE(err);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(PortOpen(link));
  std::string text = node.Output();
  EXPECT_EQ(text.find("failed"), std::string::npos) << text;
}

// A stop that overran its bound (a close hook that never returns) leaves the node's threads
// running: the program ends then with status 0, without the exit destroying what they use.
TEST_F(NodeProcessTest, AStopThatOverranEndsWithoutDestroyingWhatTheNodeUses) {
  Child node(ns_, "child-1", "overrun", "", {}, "2s", "--close-hangs");
  ASSERT_TRUE(node.started());
  ASSERT_FALSE(WorkingLink(*reg_, "child-1").empty()) << "the node never registered";
  ASSERT_TRUE(node.Signal(SIGTERM));
  const int status = node.Wait(30s);
  ASSERT_NE(status, -1) << "the node did not end\n" << node.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Output();
  const std::string out = node.Output();
  EXPECT_EQ(Occurrences(out, "still running at the end of the shutdown bound 2s"), 1) << out;
  EXPECT_EQ(Occurrences(out, "exit destroyed what the node uses"), 0) << out;
}

// One process per node id. A second process under the id of a live node (a double start, a
// restart that overlaps the run before) would take the first's bindings for what an earlier run
// left and remove them: it does not start, and the first's bindings and record stay.
TEST_F(NodeProcessTest, ASecondProcessUnderALiveNodesIdDoesNotStart) {
  Child first(ns_, "child-1", "first");
  ASSERT_TRUE(first.started());
  const std::string link = WorkingLink(*reg_, "child-1");
  ASSERT_FALSE(link.empty()) << "the node never registered";
  auto bound = [&](int uid) {
    std::string v =
        RedisCli("HGET " + ns_ + ":locate:user:" + std::to_string(uid) + ":node battle");
    return v.substr(0, v.find('\n'));
  };
  // User 42 is bound by the first's start hook; user 43 as the first's too.
  ASSERT_TRUE(testenv::Eventually([&] { return bound(42) == "child-1"; }));
  RedisCli("HSET " + ns_ + ":locate:user:43:node battle child-1");

  Child second(ns_, "child-1", "second");
  ASSERT_TRUE(second.started());
  int status = second.Wait(60s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n"
                                                                             << second.Output();
  EXPECT_EQ(Occurrences(second.Output(), "node id child-1 is held by a live node"), 1)
      << second.Output();
  EXPECT_EQ(bound(42), "child-1");
  EXPECT_EQ(bound(43), "child-1");
  EXPECT_EQ(WorkingLink(*reg_, "child-1"), link);

  ASSERT_TRUE(first.Signal(SIGTERM));
  status = first.Wait(15s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << first.Output();
  RedisCli("DEL " + ns_ + ":locate:user:43:node");
}

// Two processes started at the same instant under one id (a double start) both find the id free
// when they look: exactly one of them starts, the other stops naming the id, every time.
TEST_F(NodeProcessTest, OfTwoProcessesStartedAtOnceUnderOneIdOneStarts) {
  const fs::path gate = fs::temp_directory_path() / (ns_ + "-go");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    fs::remove(gate);
    Child a(ns_, "child-1", "a" + std::to_string(round), gate);
    Child b(ns_, "child-1", "b" + std::to_string(round), gate);
    ASSERT_TRUE(a.started() && b.started());
    std::ofstream{gate};
    ASSERT_FALSE(WorkingLink(*reg_, "child-1").empty()) << "neither registered";
    // The one that lost stops soon; one that has not after a while runs on.
    Child* ended = nullptr;
    for (int i = 0; i < 6000 && !ended; ++i) {
      if (a.Wait(0ms) != -1) ended = &a;
      if (b.Wait(0ms) != -1) ended = &b;
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(ended, nullptr) << "both started\n" << a.Output() << "\n" << b.Output();
    Child& winner = ended == &a ? b : a;
    const int status = ended->Wait(0ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ended->Output();
    EXPECT_EQ(Occurrences(ended->Output(), "node id child-1 is held by a live node"), 1)
        << ended->Output();
    EXPECT_EQ(winner.Wait(0ms), -1) << winner.Output();
    EXPECT_FALSE(WorkingLink(*reg_, "child-1").empty());
    ASSERT_TRUE(winner.Signal(SIGTERM));
    const int wstatus = winner.Wait(15s);
    EXPECT_TRUE(wstatus != -1 && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
        << winner.Output();
    if (HasFailure()) break;
  }
  fs::remove(gate);
}

// A node without an id takes a new one each run: what an earlier run left bound to its id can
// never be reclaimed, and its start says so, once.
TEST_F(NodeProcessTest, ANodeWithoutAnIdSaysItsReclaimCannotRun) {
  Child node(ns_, "", "noid");
  ASSERT_TRUE(node.started());
  ASSERT_TRUE(testenv::Eventually([&] {
    auto [list, err] = reg_->Services({}, "node");
    return !err && list.size() == 1 && list[0]->State == "work";
  })) << node.Output();
  auto [list, err] = reg_->Services({}, "node");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->ID.size(), 36u);  // a time-based UUID
  const std::string out = node.Output();
  EXPECT_EQ(
      Occurrences(out, "etc.cluster.node.id is not set: this run's id " + list[0]->ID + " is new"),
      1)
      << out;
  ASSERT_TRUE(node.Signal(SIGTERM));
  const int status = node.Wait(15s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << node.Output();
}

// Every list a watcher of the "node" records under ns yields, on a thread of its own: whether the
// record of id was ever there, in any state.
class RecordWitness {
 public:
  RecordWitness(registry::Registry& reg, const std::string& id) : id_(id) {
    auto [w, err] = reg.Watch({}, "node");
    EXPECT_FALSE(err);
    w_ = w;
    if (!w_) return;
    thread_ = std::jthread([this] {
      while (true) {
        auto [list, err] = w_->Next();
        if (err) return;
        for (const auto& ins : list) {
          if (ins->ID == id_) seen_ = true;
        }
      }
    });
  }
  ~RecordWitness() {
    if (w_) tarn::IgnoreOnTeardown(w_->Stop());
  }
  bool Seen() const { return seen_; }

 private:
  std::string id_;
  std::shared_ptr<registry::Watcher> w_;
  std::atomic<bool> seen_{false};
  std::jthread thread_;
};

// A node whose Redis is away when it starts waits for it, unregistered: no gate is pointed at it
// meanwhile. Away is a Redis that refuses connections, or one that takes them and never answers
// (stopped, hung). Once Redis is back it opens its watches, registers as "work" and serves; a
// SIGTERM then stops it as any other.
TEST_F(NodeProcessTest, ARedisAwayAtTheStartIsWaitedForAndTheRecordFollowsTheOpens) {
  struct Case {
    const char* name;
    void (testenv::Relay::*away)();
    bool (*back)(testenv::Relay&);
  };
  const Case cases[] = {
      {"refused", &testenv::Relay::Refuse, [](testenv::Relay& r) { return r.Accept(); }},
      {"never answering", &testenv::Relay::Stall,
       [](testenv::Relay& r) {
         r.Flow();
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::Relay redis({.upstream = testenv::RedisAddr()});
    ASSERT_TRUE(redis.Start());
    (redis.*c.away)();
    RecordWitness witness(*reg_, "child-1");
    Child node(ns_, "child-1",
               std::string("away-") + (c.away == &testenv::Relay::Stall ? "s" : "r"), "",
               {.etcd = "", .redis = redis.Addr()});
    ASSERT_TRUE(node.started());
    // It says it waits, and waits: still running, never registered.
    ASSERT_TRUE(testenv::Eventually([&] {
      return node.Output().find("user locate event watch failed") != std::string::npos;
    })) << node.Output();
    ASSERT_TRUE(testenv::Eventually([&] {
      return Occurrences(node.Output(), "the start tries again every") == 1 || node.Wait(0ms) != -1;
    })) << node.Output();
    EXPECT_EQ(node.Wait(0ms), -1) << node.Output();
    EXPECT_FALSE(witness.Seen());

    ASSERT_TRUE(c.back(redis));
    EXPECT_FALSE(WorkingLink(*reg_, "child-1").empty()) << node.Output();
    EXPECT_TRUE(testenv::Eventually([&] {
      std::string v = RedisCli("HGET " + ns_ + ":locate:user:42:node battle");
      return v.substr(0, v.find('\n')) == "child-1";
    })) << node.Output();
    EXPECT_EQ(Occurrences(node.Output(), "the node's watches are open after"), 1) << node.Output();

    ASSERT_TRUE(node.Signal(SIGTERM));
    const int status = node.Wait(15s);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << node.Output();
    RedisCli("DEL " + ns_ + ":locate:user:42:node");
  }
}

// A SIGTERM while the start waits on Redis, or on an etcd that stopped answering late in the
// start, is a stop like any other: the process ends with status 0 within its bound, and no record
// of it is left (none was written).
TEST_F(NodeProcessTest, ASigtermWhileTheStartWaitsOnAPeerIsACleanStop) {
  struct Case {
    const char* name;
    bool etcdStalls;  // after the start's claim, before the watches of the node records
  };
  for (const Case& c : {Case{"Redis away", false}, Case{"etcd stalled late", true}}) {
    SCOPED_TRACE(c.name);
    testenv::Relay redis({.upstream = testenv::RedisAddr()});
    testenv::Relay etcd({.upstream = testenv::EtcdAddr()});
    ASSERT_TRUE(redis.Start() && etcd.Start());
    redis.Refuse();
    RecordWitness witness(*reg_, "child-1");
    Child node(ns_, "child-1", std::string("sig-") + (c.etcdStalls ? "etcd" : "redis"), "",
               {.etcd = etcd.Addr(), .redis = redis.Addr()});
    ASSERT_TRUE(node.started());
    ASSERT_TRUE(testenv::Eventually([&] {
      return node.Output().find("the start tries again every") != std::string::npos ||
             node.Wait(0ms) != -1;
    })) << node.Output();
    ASSERT_EQ(node.Wait(0ms), -1) << node.Output();
    if (c.etcdStalls) {
      // Redis comes back while etcd no longer answers: the start opens the gate locations' watch
      // and waits on the gate records' one.
      etcd.Stall();
      ASSERT_TRUE(redis.Accept());
      ASSERT_TRUE(testenv::Eventually([&] {
        std::string n = RedisCli("PUBSUB NUMSUB " + ns_ + ":locate:cluster:gate:event");
        return n.find("\n1") != std::string::npos;
      })) << node.Output();
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(node.Signal(SIGTERM));
    const int status = node.Wait(20s);
    ASSERT_NE(status, -1) << "no end after SIGTERM\n" << node.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s) << node.Output();
    EXPECT_NE(node.Output().find("a stop was asked while it started"), std::string::npos)
        << node.Output();
    etcd.Flow();
    EXPECT_FALSE(witness.Seen());
    auto [list, err] = reg_->Services({}, "node");
    EXPECT_FALSE(err);
    EXPECT_TRUE(list.empty());
    if (HasFailure()) break;
  }
}

// The reply code of a client packet of route 2 that a gate delivers on d (seq), or -1 when no
// answer came.
int DeliverCode(testing::linkgate::Dialer& d, uint64_t seq) {
  if (d.Heartbeat() || d.Deliver(seq, 11, 42, testing::linkgate::ClientPacket(2, 7, {'x'}))) {
    return -1;
  }
  for (;;) {
    auto [f, err] = d.Read();
    if (err) return -1;
    if (f.route == 15 && f.seq == seq) return testing::linkgate::U16(f.bytes, 14);
  }
}

// A node cut from etcd past its lease, while another process starts under its id: the first stops
// serving before the other can have the id (the other's start removes what it takes for an
// earlier run's bindings, the first's players among them, and binds its own under the same id),
// and once the road is back and it finds its record the other's, it ends as a second start does,
// leaving the bindings and the record to the other. Never two processes serve the id.
TEST_F(NodeProcessTest, ANodeCutFromTheRegistryPastItsLeaseServesNothingWhileAnotherTakesItsId) {
  testing::linkgate::Gate gate;
  ASSERT_FALSE(gate.Start());
  ASSERT_FALSE(gate.Register(*reg_, "gate-1"));
  testenv::Relay etcd({.upstream = testenv::EtcdAddr()});
  ASSERT_TRUE(etcd.Start());
  Child first(ns_, "child-1", "first", "", {.etcd = etcd.Addr(), .redis = ""});
  ASSERT_TRUE(first.started());
  const std::string link = WorkingLink(*reg_, "child-1");
  ASSERT_FALSE(link.empty()) << first.Output();
  auto bound = [&](int uid) {
    std::string v =
        RedisCli("HGET " + ns_ + ":locate:user:" + std::to_string(uid) + ":node battle");
    return v.substr(0, v.find('\n'));
  };
  ASSERT_TRUE(testenv::Eventually([&] { return bound(42) == "child-1"; }));
  auto [d, derr] = testing::linkgate::Dialer::Dial(link);
  ASSERT_FALSE(derr);
  auto [code, herr] = d->Handshake(cluster::Kind::Gate, "gate-1");
  ASSERT_FALSE(herr);
  ASSERT_EQ(code, 0);
  uint64_t seq = 100;
  ASSERT_EQ(DeliverCode(*d, ++seq), 0);

  etcd.Stall();
  Child second(ns_, "child-1", "second");
  ASSERT_TRUE(second.started());
  std::string taken;
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        taken = WorkingLink(*reg_, "child-1");
        return (!taken.empty() && taken != link) || second.Wait(0ms) != -1;
      },
      60s))
      << second.Output();
  ASSERT_EQ(second.Wait(0ms), -1) << second.Output();
  // The other serves the id now, with the first's player bound to it: the first takes nothing.
  EXPECT_TRUE(testenv::Eventually([&] { return bound(42) == "child-1"; }));
  EXPECT_NE(DeliverCode(*d, ++seq), 0) << first.Output();
  EXPECT_EQ(Occurrences(first.Output(), "record lapsed unrenewed"), 1) << first.Output();

  etcd.Flow();
  const int status = first.Wait(60s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << first.Output();
  EXPECT_EQ(Occurrences(first.Output(), "node id child-1 is held by a live node"), 1)
      << first.Output();
  EXPECT_EQ(bound(42), "child-1");
  EXPECT_EQ(WorkingLink(*reg_, "child-1"), taken);
  ASSERT_TRUE(second.Signal(SIGTERM));
  const int sstatus = second.Wait(15s);
  EXPECT_TRUE(sstatus != -1 && WIFEXITED(sstatus) && WEXITSTATUS(sstatus) == 0) << second.Output();
  gate.Stop();
}

}  // namespace
}  // namespace tarn::cluster::node
