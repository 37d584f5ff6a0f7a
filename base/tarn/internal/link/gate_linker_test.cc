/*
 * Checks GateLinker against a live Redis, which holds the user locations, and a recording net that
 * stands in for the gates. A location can reach the linker in three ways, and the tests play them
 * against each other: written to Redis by the locator, cached by the linker's own Bind, or carried
 * by a locator event. Each call is then judged by its returned error, by the operations the net
 * recorded and by what the cache holds afterwards. The net is shared with the linker, so its
 * fields are read and set under its mutex, and its log is cleared between the steps of a test that
 * counts operations.
 */
#include "tarn/internal/link/gate_linker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "tarn/core/redis/testing.h"
#include "tarn/encoding/registry.h"
#include "tarn/errors/errors.h"
#include "tarn/internal/link/linker_testing.h"
#include "tarn/internal/link/node_linker.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/packet/packet.h"
#include "testing/support/eventually.h"
#include "testing/support/services.h"

// Argument records are written with designated initializers that name only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarn::link {
namespace {

using namespace std::chrono_literals;
using testing::Net;
using testing::Op;
namespace rt = tarn::redis::testing;
using Kind = session::Kind;
// The values of Kind::Conn and Kind::User as the recorded operations hold them.
constexpr int kConn = 1, kUser = 2;

// The id doubles as the host of the endpoint, so gate g1 is dialled at g1:1 and every recorded
// operation tells which gate it went to.
registry::InstancePtr Gate(const std::string& id, const std::string& state = "work") {
  auto ins = std::make_shared<registry::ServiceInstance>();
  ins->ID = id;
  ins->Name = "gate";
  ins->Kind = "gate";
  ins->Alias = "gate";
  ins->State = state;
  ins->Endpoint = "drpc://" + id + ":1?is_secure=false";
  return ins;
}
// Must stay equal to the host and port in the endpoint that Gate writes: the net's users, failures
// and counts are keyed by it, and a mismatch would make those settings miss their gate.
std::string Peer(const std::string& id) { return id + ":1"; }

// The body is a byte sequence because PackBuffer passes those through neither encoded nor
// encrypted, so the same bytes can be expected in the packet.
cluster::MessagePtr Msg(std::string body) {
  auto m = std::make_shared<cluster::Message>();
  m->Seq = 3;
  m->Route = 8;
  m->Data = Dyn::ByteSeq(std::vector<uint8_t>(body.begin(), body.end()));
  return m;
}
// The client packet the linker should send for Msg(body).
std::string Packed(const std::string& body) {
  // Seq and Route must repeat the values set in Msg, or no expected frame would match.
  packet::Message m;
  m.Seq = 3;
  m.Route = 8;
  // Only a view of body, which lives until the packing below is done.
  m.Buffer = buffer::ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  auto [frame, err] = packet::GlobalPacker().PackMessage(m);
  EXPECT_FALSE(err);
  return std::string(frame.begin(), frame.end());
}

using testenv::Eventually;

// The GETs of keys under prefix that the test server serves while body runs. MONITOR sees the
// commands of every client; the keys tell this test's from those of the tests running beside it
// on the same server, which its command counters would add in.
int GetsUnder(const std::string& prefix, const std::function<void()>& body) {
  const std::string addr = rt::Addr();
  // The last colon parts host and port, whatever colons the host itself may hold.
  const size_t colon = addr.rfind(':');
  redisContext* mon =
      redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
  // hiredis returns null when it cannot allocate the context, and otherwise reports a failed
  // connect in err; in that second case the context still has to be freed.
  if (mon == nullptr || mon->err) {
    ADD_FAILURE() << "no connection to " << addr;
    if (mon) redisFree(mon);
    return -1;
  }
  // Five seconds without a line make redisGetReply fail, so a lost end mark fails the test instead
  // of hanging it.
  const timeval wait{5, 0};
  redisSetTimeout(mon, wait);
  // Reads the reply to MONITOR before body runs, so the server is already reporting when the first
  // counted command arrives.
  freeReplyObject(redisCommand(mon, "MONITOR"));
  body();
  const std::string end = prefix + "-end";
  // Sent after body has returned. The server reports commands in the order it runs them, so once
  // this line shows up, every GET that body waited for has been read.
  rt::Cli("ECHO " + end);
  int gets = 0;
  // Leaves the loop without the end mark only on a timeout or a broken connection; the -1 returned
  // then equals no expected count.
  for (void* r = nullptr; redisGetReply(mon, &r) == REDIS_OK; r = nullptr) {
    auto* reply = static_cast<redisReply*>(r);
    // A reply without text has a null str, which must not reach the string constructor.
    std::string line(reply->str ? reply->str : "", reply->str ? reply->len : 0);
    freeReplyObject(reply);
    if (line.find(end) != std::string::npos) {
      redisFree(mon);
      return gets;
    }
    // MONITOR prints each argument in quotes and the command as the client spelled it, hence both
    // spellings. The open quote before the prefix ties the match to the start of the key.
    for (const char* get : {"\"get\" \"", "\"GET\" \""}) {
      if (line.find(get + prefix) != std::string::npos) ++gets;
    }
  }
  ADD_FAILURE() << "the monitor stopped before the end mark";
  redisFree(mon);
  return -1;
}

// Gives each test a linker that knows three gates and a locator under a key prefix of its own. No
// watch runs unless a test starts one, so the cache changes only through the test's own calls.
class GateLinkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARN_REQUIRE_SERVICE(!rt::Addr().empty(), "TARN_TEST_REDIS_ADDR");
    // The process id keeps parallel runs apart and the counter keeps repeats within one process
    // apart, so locations left in Redis by one run are not found by another.
    static int run = 0;
    prefix_ = "tarn-linker-" + std::to_string(::getpid()) + "-" + std::to_string(++run) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    locator_ = locate::redis::NewLocator(
        {locate::redis::WithAddrs({rt::Addr()}), locate::redis::WithPrefix(prefix_)});
    Make(locator_);
  }
  // Replaces the linker by one on the given locator, which may be null. The options take
  // encryptor_ as it is now, so a test that wants encryption sets it before calling this.
  void Make(std::shared_ptr<locate::Locator> locator) {
    // The old linker ends here, before the new one exists, so the two never record into net_ side
    // by side.
    linker_.reset();
    auto opts = std::make_shared<Options>();
    opts->InsID = "node-1";
    opts->Locator = std::move(locator);
    encoding::Init();
    opts->Codec = encoding::Invoke("json");
    opts->Encryptor = encryptor_;
    opts_ = opts;
    linker_ = std::make_unique<GateLinker>(stop_.get_token(), opts,
                                           std::make_shared<testing::RecordingGateBuilder>(net_));
    // Fills the dispatcher by hand, where the instance watch would do it in a node. g3 is in state
    // "hang" so that the fan-out tests can show that the state does not matter.
    linker_->Dispatcher().ReplaceServices({Gate("g1"), Gate("g2"), Gate("g3", "hang")});
  }
  // Writes to Redis only and leaves the linker's cache alone, unlike the linker's own Bind. Called
  // after such a Bind, it makes the cached gate stale.
  void Locate(int64_t uid, const std::string& gid) {
    ASSERT_FALSE(locator_->BindGate(ctx_, uid, gid));
  }
  // Replaces the set of users the gate answers for. A user outside the set is a miss there, which
  // is what sends a call by user back to the locator.
  void Holds(const std::string& gid, std::set<int64_t> uids) {
    std::lock_guard l(net_.mu);
    net_.users[Peer(gid)] = std::move(uids);
  }

  std::stop_source stop_;
  // Has no stop source, so it never asks for a stop.
  std::stop_token ctx_;
  std::string prefix_;
  // Declared before linker_, so it is destroyed after it: the linker's builder and clients use the
  // net to the end.
  Net net_;
  std::shared_ptr<locate::Locator> locator_;
  std::shared_ptr<crypto::Encryptor> encryptor_;
  std::shared_ptr<const Options> opts_;
  // Last, so it is destroyed first, while the net, the options and the locator are still there.
  std::unique_ptr<GateLinker> linker_;
};

// Each case pairs one bad address with the exact error it gives, and the net must stay empty
// throughout. The cases leave the other fields valid where the order of the checks would otherwise
// blur which one spoke.
TEST_F(GateLinkerTest, AddressingErrorsComeBeforeAnySend) {
  struct Case {
    std::string name;
    std::function<Error(GateLinker&)> call;
    Error want;
  };
  std::stop_token ctx;
  const Case cases[] = {
      {"push conn without gate",
       [&](GateLinker& l) {
         return l.Push(ctx, {.GID = "", .Kind = Kind::Conn, .Target = 1, .Message = Msg("x")});
       },
       errors::ErrInvalidGID},
      {"push kind 3",
       [&](GateLinker& l) {
         // The gate is known, so only the kind can be at fault.
         return l.Push(ctx, {.GID = "g1", .Kind = Kind(3), .Target = 1, .Message = Msg("x")});
       },
       errors::ErrInvalidSessionKind},
      {"push by user without location",
       [&](GateLinker& l) {
         // Without a GID a push by user needs a location, and nothing bound 404.
         return l.Push(ctx, {.Kind = Kind::User, .Target = 404, .Message = Msg("x")});
       },
       errors::ErrNotFoundUserLocation},
      {"push to an unknown gate",
       [&](GateLinker& l) {
         // g9 was never given to the dispatcher, so the push fails while its endpoint is resolved.
         return l.Push(ctx, {.GID = "g9", .Kind = Kind::Conn, .Target = 1, .Message = Msg("x")});
       },
       errors::ErrNotFoundEndpoint},
      {"multicast without targets, even of kind 3",
       [&](GateLinker& l) { return l.Multicast(ctx, {.Kind = Kind(3), .Message = Msg("x")}); },
       errors::ErrReceiveTargetEmpty},
      {"subscribe without targets",
       [&](GateLinker& l) {
         return l.Subscribe(ctx, {.GID = "g1", .Kind = Kind::Conn, .Channel = "c"});
       },
       errors::ErrReceiveTargetEmpty},
      {"unsubscribe without targets",
       [&](GateLinker& l) { return l.Unsubscribe(ctx, {.Kind = Kind::User, .Channel = "c"}); },
       errors::ErrReceiveTargetEmpty},
      {"bind without gate", [&](GateLinker& l) { return l.Bind(ctx, "", 1, 2); },
       errors::ErrInvalidGID},
      {"disconnect conn without gate",
       [&](GateLinker& l) { return l.Disconnect(ctx, {.Kind = Kind::Conn, .Target = 1}); },
       errors::ErrInvalidGID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*linker_), c.want);
  }
  EXPECT_THAT(net_.Ops(), ::testing::IsEmpty());

  // With no locator at all, a look-up and a push that depends on one give the same error.
  Make(nullptr);
  EXPECT_EQ(linker_->Locate(ctx, 1).second, errors::ErrNotFoundLocator);
  EXPECT_EQ(linker_->Push(ctx, {.Kind = Kind::User, .Target = 1, .Message = Msg("x")}),
            errors::ErrNotFoundLocator);
}

// A given GID decides the gate; only without one is the user's location used.
TEST_F(GateLinkerTest, DirectAndByUserRoads) {
  Locate(7, "g2");
  ASSERT_FALSE(
      linker_->Push(ctx_, {.GID = "g1", .Kind = Kind::Conn, .Target = 11, .Message = Msg("a")}));
  // User 7 is located at g2, yet the push goes to the g1 it names: no look-up corrects a given
  // gate.
  ASSERT_FALSE(
      linker_->Push(ctx_, {.GID = "g1", .Kind = Kind::User, .Target = 7, .Message = Msg("b")}));
  ASSERT_FALSE(linker_->Push(ctx_, {.Kind = Kind::User, .Target = 7, .Message = Msg("c")}));
  ASSERT_FALSE(linker_->Multicast(
      ctx_, {.GID = "g1", .Kind = Kind::User, .Targets = {1, 2}, .Message = Msg("d")}));
  // Force shows in the record as the exclamation mark after "disconnect".
  ASSERT_FALSE(linker_->Disconnect(ctx_, {.Kind = Kind::User, .Target = 7, .Force = true}));
  EXPECT_THAT(net_.Ops(),
              ::testing::ElementsAre(Op{Peer("g1"), "push", kConn, {11}, Packed("a")},
                                     Op{Peer("g1"), "push", kUser, {7}, Packed("b")},
                                     Op{Peer("g2"), "push", kUser, {7}, Packed("c")},
                                     Op{Peer("g1"), "multicast", kUser, {1, 2}, Packed("d")},
                                     Op{Peer("g2"), "disconnect!", kUser, {7}, ""}));
  // Left by the push "c", the first call here that had to look user 7 up.
  EXPECT_EQ(linker_->Sources().Load(7), "g2");
}

// The outcomes of PushAsync calls, as they come.
struct Outcomes {
  // Outcomes arrive both on the calling thread and on the linker's look-up task.
  std::mutex mu;
  std::vector<std::pair<std::string, Error>> got;  // (body, outcome)
  // The function returned points back to this object, which must therefore live until the last
  // outcome has come.
  std::function<void(Error)> For(std::string body) {
    return [this, body](Error err) {
      std::lock_guard l(mu);
      got.emplace_back(body, std::move(err));
    };
  }
  size_t Size() {
    std::lock_guard l(mu);
    return got.size();
  }
  std::vector<std::pair<std::string, Error>> All() {
    std::lock_guard l(mu);
    // A copy made under the lock, so the caller can walk it while further outcomes arrive.
    return got;
  }
};

// A push that need not wait goes at once, its outcome given before PushAsync returns: a given gate,
// a cached user, a refusal. The pushes of a user not cached go once the look-up found the gate, in
// their order; a user the locator does not know gets "not found user's location".
TEST_F(GateLinkerTest, PushAsyncGoesAtOnceOrAfterItsLookUpInOrder) {
  Outcomes out;
  Locate(8, "g2");
  ASSERT_EQ(linker_->Locate(ctx_, 8).first, "g2");  // cached
  Locate(7, "g1");                                  // in Redis only
  linker_->PushAsync({.GID = "g1", .Kind = Kind::Conn, .Target = 11, .Message = Msg("a")},
                     out.For("a"));
  linker_->PushAsync({.Kind = Kind::User, .Target = 8, .Message = Msg("b")}, out.For("b"));
  linker_->PushAsync({.Kind = Kind::Conn, .Target = 11, .Message = Msg("x")}, out.For("x"));
  // Checked without waiting: a, b and x must already be in, in the order of the calls, which puts
  // x at index 2.
  ASSERT_EQ(out.Size(), 3u) << "an outcome known at once came later";
  EXPECT_EQ(out.All()[2].second, errors::ErrInvalidGID);

  for (const char* body : {"c", "d", "e"}) {
    linker_->PushAsync({.Kind = Kind::User, .Target = 7, .Message = Msg(body)}, out.For(body));
  }
  // Nothing bound 99, so this push waits for its look-up like the others and then fails without a
  // send.
  linker_->PushAsync({.Kind = Kind::User, .Target = 99, .Message = Msg("f")}, out.For("f"));
  // The three outcomes known at once and the four that waited for a look-up.
  ASSERT_TRUE(Eventually([&] { return out.Size() == 7; })) << out.Size();
  for (const auto& [body, err] : out.All()) {
    if (body == "x") continue;
    EXPECT_EQ(err, body == "f" ? errors::ErrNotFoundUserLocation : Error()) << body;
  }
  // An ordered match: c, d and e must leave in the order they were queued, and neither x nor f may
  // appear.
  EXPECT_THAT(net_.Ops(), ::testing::ElementsAre(Op{Peer("g1"), "push", kConn, {11}, Packed("a")},
                                                 Op{Peer("g2"), "push", kUser, {8}, Packed("b")},
                                                 Op{Peer("g1"), "push", kUser, {7}, Packed("c")},
                                                 Op{Peer("g1"), "push", kUser, {7}, Packed("d")},
                                                 Op{Peer("g1"), "push", kUser, {7}, Packed("e")}));
  EXPECT_EQ(linker_->Sources().Load(7), "g1");  // the look-up's answer is kept
}

// While the locator fails (nothing listens at its address), a user's pushes wait, up to the
// bound per user: one more is refused at once. Closing the linker ends every one that waits.
TEST_F(GateLinkerTest, PushAsyncWaitsWhileTheLocatorFailsWithinItsBound) {
  Make(locate::redis::NewLocator(
      {locate::redis::WithAddrs({"127.0.0.1:1"}), locate::redis::WithPrefix(prefix_)}));
  Outcomes out;
  // Fills the user's queue to exactly 256 waiting pushes, none of which has an outcome yet.
  for (size_t i = 0; i < GateLinker::kMaxWaitingPerUser; ++i) {
    linker_->PushAsync({.Kind = Kind::User, .Target = 7, .Message = Msg("w")}, out.For("w"));
  }
  linker_->PushAsync({.Kind = Kind::User, .Target = 7, .Message = Msg("over")}, out.For("over"));
  // The one outcome is that of the 257th push; the 256 before it still wait.
  ASSERT_EQ(out.Size(), 1u);
  EXPECT_EQ(out.All()[0].second.Text(), "link: too many pushes wait for their users' gates");
  // Several failed look-ups later, the pushes still wait.
  std::this_thread::sleep_for(3 * GateLinker::kLocateRetryPause);
  EXPECT_EQ(out.Size(), 1u);
  linker_->Close();
  // Close has given the waiting pushes their outcomes by the time it returns, so the total is 256
  // + 1 = 257 with no further wait.
  ASSERT_EQ(out.Size(), GateLinker::kMaxWaitingPerUser + 1);
  for (const auto& [body, err] : out.All()) {
    if (body == "w") {
      EXPECT_EQ(err, errors::ErrClientClosed);
    }
  }
  EXPECT_TRUE(net_.Ops().empty());
  Outcomes late;
  // After Close nothing would ever flush a queue, so the push is refused within the call.
  linker_->PushAsync({.Kind = Kind::User, .Target = 7, .Message = Msg("late")}, late.For("late"));
  ASSERT_EQ(late.Size(), 1u);
  EXPECT_EQ(late.All()[0].second, errors::ErrClientClosed);
}

// Covers the second try of a call by user: a miss at the cached gate leads to a fresh look-up, and
// the new gate is cached in place of the old.
TEST_F(GateLinkerTest, AStaleLocationIsLookedUpOnceMoreAndTriedAgain) {
  // The cache says g1 (from a bind); the user has since moved to g2.
  Holds("g2", {7});
  // The Bind caches g1 for user 7. It has to come before Locate, which then moves the user in
  // Redis behind the cache's back.
  ASSERT_FALSE(linker_->Bind(ctx_, "g1", 100, 7));
  Locate(7, "g2");
  // Drops the recorded bind, so that only the two getIP calls remain to be compared.
  net_.Clear();
  auto [ip, err] = linker_->GetIP(ctx_, {.Kind = Kind::User, .Target = 7});
  ASSERT_FALSE(err);
  EXPECT_EQ(ip, "10.0.0.7");
  // The same call twice: g1 does not hold user 7 and misses, then g2 answers.
  EXPECT_THAT(net_.Ops(), ::testing::ElementsAre(Op{Peer("g1"), "getIP", kUser, {7}, ""},
                                                 Op{Peer("g2"), "getIP", kUser, {7}, ""}));
  EXPECT_EQ(linker_->Sources().Load(7), "g2");
}

// What a miss means depends on the operation: a user found nowhere counts as unbound for Unbind
// and as offline for IsOnline.
TEST_F(GateLinkerTest, MissRules) {
  // Unbind: the first gate misses, the locator names the same gate: success, cache cleared.
  Locate(1, "g1");
  ASSERT_FALSE(linker_->Unbind(ctx_, 1));
  EXPECT_EQ(linker_->Sources().Load(1), "");
  // One operation only: the locator named g1 again, and asking the same gate twice would tell
  // nothing new.
  EXPECT_EQ(net_.Ops().size(), 1u);

  // Unbind: the first gate misses, the locator then names another gate, whose answer decides.
  net_.Clear();
  ASSERT_FALSE(linker_->Bind(ctx_, "g1", 5, 2));
  Locate(2, "g2");
  {
    std::lock_guard l(net_.mu);
    net_.fail[Peer("g2")] = errors::ErrConnectionClosed;
  }
  EXPECT_EQ(linker_->Unbind(ctx_, 2), errors::ErrConnectionClosed);
  // The failed second try leaves the cache as the second look-up set it, at g2 and no longer at
  // g1.
  EXPECT_EQ(linker_->Sources().Load(2), "g2");  // kept on error

  // IsOnline: both tries miss, at two gates: offline, no error.
  net_.Clear();
  {
    std::lock_guard l(net_.mu);
    net_.fail.clear();
  }
  ASSERT_FALSE(linker_->Bind(ctx_, "g1", 5, 3));
  Locate(3, "g2");
  auto [online, err] = linker_->IsOnline(ctx_, {.Kind = Kind::User, .Target = 3});
  EXPECT_FALSE(err);
  EXPECT_FALSE(online);
  auto ops = net_.Ops();
  // The bind that set up the stale entry, then one try at each gate, hence the indexes 1 and 2
  // below.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].peer, Peer("g1"));
  EXPECT_EQ(ops[2].peer, Peer("g2"));
}

TEST_F(GateLinkerTest, MulticastByUserIsBestEffort) {
  Locate(1, "g1");
  Locate(2, "g2");
  Locate(3, "g1");
  // 4 has no location. The four are looked up together, in one pipeline, once each.
  const int gets = GetsUnder(prefix_, [&] {
    // User 4 fails here and the call still succeeds, because at least one push got through.
    ASSERT_FALSE(linker_->Multicast(
        ctx_, {.Kind = Kind::User, .Targets = {1, 2, 3, 4}, .Message = Msg("m")}));
  });
  // One GET per target, so the user without a location is not looked up a second time.
  EXPECT_EQ(gets, 4);
  EXPECT_THAT(net_.Ops(),
              ::testing::UnorderedElementsAre(Op{Peer("g1"), "push", kUser, {1}, Packed("m")},
                                              Op{Peer("g2"), "push", kUser, {2}, Packed("m")},
                                              Op{Peer("g1"), "push", kUser, {3}, Packed("m")}));
  // All locations were cached by the one lookup.
  EXPECT_EQ(linker_->Sources().Load(3), "g1");

  // Every push fails: the first error.
  {
    std::lock_guard l(net_.mu);
    net_.unreachable = {Peer("g1"), Peer("g2")};
  }
  // Both users are cached by now, so the error comes from the sends and not from the look-up.
  EXPECT_EQ(linker_->Multicast(ctx_, {.Kind = Kind::User, .Targets = {1, 2}, .Message = Msg("m")}),
            errors::ErrServerClosed);
  // Both targets fail, each in its own way; the error reported is that of 4, the first in the
  // list.
  EXPECT_EQ(linker_->Multicast(ctx_, {.Kind = Kind::User, .Targets = {4, 1}, .Message = Msg("m")}),
            errors::ErrNotFoundUserLocation);
}

// Stricter than a multicast: one failed user fails the whole call, though the rest are still
// subscribed.
TEST_F(GateLinkerTest, SubscribeByUserFailsWhenOneUserFailsButStillServesTheOthers) {
  Locate(1, "g1");
  EXPECT_EQ(linker_->Subscribe(ctx_, {.Kind = Kind::User, .Targets = {404, 1}, .Channel = "ch"}),
            errors::ErrNotFoundUserLocation);
  EXPECT_THAT(net_.Ops(), ::testing::ElementsAre(Op{Peer("g1"), "subscribe", kUser, {1}, "ch"}));
  net_.Clear();
  // With a gate given, both targets travel in a single operation instead of one call per user.
  ASSERT_FALSE(linker_->Unsubscribe(
      ctx_, {.GID = "g2", .Kind = Kind::Conn, .Targets = {5, 6}, .Channel = "ch"}));
  EXPECT_THAT(net_.Ops(),
              ::testing::ElementsAre(Op{Peer("g2"), "unsubscribe", kConn, {5, 6}, "ch"}));
}

// Fan-outs go to every gate the dispatcher knows, and they fail only when every gate fails.
TEST_F(GateLinkerTest, BroadcastAndPublishReachEveryGateInAnyState) {
  ASSERT_FALSE(linker_->Broadcast(ctx_, {.Kind = Kind::Conn, .Message = Msg("b")}));
  ASSERT_FALSE(linker_->Publish(ctx_, {.Channel = "news", .Message = Msg("p")}));
  EXPECT_THAT(net_.Ops(), ::testing::UnorderedElementsAre(
                              Op{Peer("g1"), "broadcast", kConn, {}, Packed("b")},
                              Op{Peer("g2"), "broadcast", kConn, {}, Packed("b")},
                              Op{Peer("g3"), "broadcast", kConn, {}, Packed("b")},
                              Op{Peer("g1"), "publish", 0, {}, "news|" + Packed("p")},
                              Op{Peer("g2"), "publish", 0, {}, "news|" + Packed("p")},
                              Op{Peer("g3"), "publish", 0, {}, "news|" + Packed("p")}));

  // One gate down: the others still get it, and that is success.
  net_.Clear();
  {
    std::lock_guard l(net_.mu);
    // An unreachable gate records nothing, while a gate set to fail records the operation and then
    // returns its error.
    net_.unreachable = {Peer("g1")};
    net_.fail[Peer("g2")] = errors::ErrConnectionHanged;
  }
  ASSERT_FALSE(linker_->Broadcast(ctx_, {.Kind = Kind::User, .Message = Msg("b")}));
  // g2, which got the message and answered with an error, and g3, which took it; g1 left no trace.
  EXPECT_EQ(net_.Ops().size(), 2u);
  {
    std::lock_guard l(net_.mu);
    net_.fail[Peer("g3")] = errors::ErrConnectionHanged;
  }
  // Now all three gates fail, so there is an error to return. Which gate's error comes first is
  // not fixed, so either kind is accepted.
  Error err = linker_->Publish(ctx_, {.Channel = "news", .Message = Msg("p")});
  EXPECT_TRUE(err == errors::ErrServerClosed || err == errors::ErrConnectionHanged) << err.Text();

  // No gate known: success, nothing packed or sent.
  linker_->Dispatcher().ReplaceServices({});
  net_.Clear();
  // The null message shows that an empty gate list ends the call before any packing.
  EXPECT_FALSE(linker_->Broadcast(ctx_, {.Kind = Kind::User, .Message = nullptr}));
  EXPECT_THAT(net_.Ops(), ::testing::IsEmpty());
}

// The rule behind the cases: an error is returned only when the sum is 0 and some gate failed.
// With g1 at 2 and the other two down the result is 2 without an error; with g2 down and the
// others at 0 it is an error.
TEST_F(GateLinkerTest, StatSums) {
  struct Case {
    std::string name;
    std::map<std::string, int64_t> counts;
    std::set<std::string> down;
    int64_t want;
    bool wantErr;
  };
  const Case cases[] = {
      {"all answer", {{"g1", 2}, {"g2", 3}, {"g3", 4}}, {}, 9, false},
      {"some fail, total above 0", {{"g1", 2}}, {"g2", "g3"}, 2, false},
      {"all fail", {}, {"g1", "g2", "g3"}, 0, true},
      {"all answer 0", {}, {}, 0, false},
      {"zero and failures", {}, {"g2"}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(net_.mu);
      // A gate without an entry counts 0, so clearing both maps keeps one case from leaking into
      // the next.
      net_.stat.clear();
      net_.fail.clear();
      for (auto& [g, n] : c.counts) net_.stat[Peer(g)] = n;
      for (auto& g : c.down) net_.fail[Peer(g)] = errors::ErrConnectionClosed;
    }
    auto [n, err] = linker_->Stat(ctx_, Kind::Conn);
    EXPECT_EQ(n, c.want);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr);
  }
}

// Fixes the order of packing: values are encoded by the codec and then encrypted, while raw bytes
// skip both steps.
TEST_F(GateLinkerTest, PackBuffer) {
  // Applying the same mask twice restores the input, which is why Decrypt can simply call Encrypt.
  struct Xor final : crypto::Encryptor {
    [[nodiscard]] std::pair<crypto::ByteVec, Error> Encrypt(crypto::ByteSpan d) const override {
      crypto::ByteVec out(d.begin(), d.end());
      for (auto& b : out) b ^= 0x5a;
      return {out, nullptr};
    }
    [[nodiscard]] std::pair<crypto::ByteVec, Error> Decrypt(crypto::ByteSpan d) const override {
      return Encrypt(d);
    }
    std::string Name() const override { return "xor"; }
  };
  encryptor_ = std::make_shared<Xor>();
  // The linker made by SetUp has no encryptor; a new one is needed to pick this one up.
  Make(locator_);

  auto bytes = Dyn::ByteSeq({1, 2, 3});
  // Encryption is asked for and still the three bytes come back unchanged.
  EXPECT_EQ(linker_->PackBuffer(bytes, true).first, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(linker_->PackBuffer(Dyn(), true).first.empty());
  auto [plain, perr] = linker_->PackBuffer(Dyn(std::string("hi")), false);
  ASSERT_FALSE(perr);
  // The JSON form of the string, quotes included, so four bytes for "hi".
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "\"hi\"");
  auto [enc, eerr] = linker_->PackBuffer(Dyn(std::string("hi")), true);
  ASSERT_FALSE(eerr);
  // Encrypting the plain result gives the same bytes, so the encryptor saw the encoded form.
  EXPECT_EQ(enc, Xor().Encrypt(plain).first);

  // Pushes pack encrypted.
  Locate(1, "g1");
  // Carries a string rather than the bytes of Msg, since a byte sequence would pass the encryptor
  // by and prove nothing.
  auto m = std::make_shared<cluster::Message>(
      cluster::Message{.Seq = 3, .Route = 8, .Data = Dyn(std::string("hi"))});
  ASSERT_FALSE(linker_->Push(ctx_, {.Kind = Kind::User, .Target = 1, .Message = m}));
  auto encBody = std::string(enc.begin(), enc.end());
  EXPECT_THAT(net_.Ops(),
              ::testing::ElementsAre(Op{Peer("g1"), "push", kUser, {1}, Packed(encBody)}));
}

// Many users' gates in one call, in their order, on the single server and on the cluster
// (where the keys lie in many slots). The parameter names the variable holding the addresses.
class LocateGates : public ::testing::TestWithParam<const char*> {};

TEST_P(LocateGates, AnswersInOrder) {
  const std::string v = testenv::ServiceAddr(GetParam());
  TARN_REQUIRE_SERVICE(!v.empty(), GetParam());
  std::vector<std::string> addrs;
  std::stringstream in(v);
  // The variable may list several addresses, separated by commas, as a cluster needs.
  for (std::string a; std::getline(in, a, ',');) addrs.push_back(a);
  auto loc = locate::redis::NewLocator(
      {locate::redis::WithAddrs(addrs),
       locate::redis::WithPrefix("tarn-linker-many-" + std::to_string(::getpid()))});
  // A cluster just started may still be spreading its slot map.
  ASSERT_TRUE(Eventually([&] { return !loc->BindGate(std::stop_token(), 1, "g1"); }));
  std::vector<int64_t> uids;
  std::vector<std::string> want;
  // Every third user stays unbound and the rest spread over g0 to g6, so a shifted or shortened
  // answer cannot match. For example 8 gives g1, 9 gives an empty string and 10 gives g3.
  for (int64_t uid = 1; uid <= 60; ++uid) {
    uids.push_back(uid);
    if (uid % 3 == 0) {
      want.push_back("");  // never bound
      continue;
    }
    want.push_back("g" + std::to_string(uid % 7));
    Error berr = loc->BindGate(std::stop_token(), uid, want.back());
    ASSERT_FALSE(berr) << berr.Text();
  }
  auto [got, err] = loc->LocateGates(std::stop_token(), uids);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got, want);
  // No users give an empty list and no error.
  auto [none, nerr] = loc->LocateGates(std::stop_token(), {});
  EXPECT_FALSE(nerr);
  EXPECT_TRUE(none.empty());
}

INSTANTIATE_TEST_SUITE_P(Redis, LocateGates,
                         ::testing::Values("TARN_TEST_REDIS_ADDR", "TARN_TEST_REDIS_CLUSTER_ADDRS"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // The index follows the order of the values above, so the first is the
                           // single server.
                           return info.index == 0 ? std::string("Server") : std::string("Cluster");
                         });

// The cache must follow the events alone: no call asks the linker to locate user 21.
TEST_F(GateLinkerTest, CacheFollowsLocatorEvents) {
  linker_->WatchUserLocate();
  // The watcher's subscription is sent, not confirmed: wait until Redis counts it.
  ASSERT_TRUE(Eventually([&] {
    // The count is the last line of the output, so the text ends in a newline, 1 and a newline
    // once the one watcher is subscribed.
    return rt::Cli("PUBSUB NUMSUB " + prefix_ + ":locate:cluster:gate:event").ends_with("\n1\n");
  }));
  // Binds made by another process (another locator on the same Redis).
  auto other = locate::redis::NewLocator(
      {locate::redis::WithAddrs({rt::Addr()}), locate::redis::WithPrefix(prefix_)});
  ASSERT_FALSE(other->BindGate(ctx_, 21, "g2"));
  EXPECT_TRUE(Eventually([&] { return linker_->Sources().Load(21) == "g2"; }));
  ASSERT_FALSE(other->UnbindGate(ctx_, 21, "g2"));
  EXPECT_TRUE(Eventually([&] { return linker_->Sources().Load(21).empty(); }));

  // An unbinding event removes the entry whatever gate it names (published by hand).
  ASSERT_FALSE(linker_->Bind(ctx_, "g1", 1, 22));
  rt::Cli("PUBLISH " + prefix_ + ":locate:cluster:gate:event " +
          "'{\"uid\":22,\"type\":3,\"insID\":\"g9\",\"insKind\":\"gate\",\"insName\":\"\"}'");
  EXPECT_TRUE(Eventually([&] { return linker_->Sources().Load(22).empty(); }));
}

TEST_F(GateLinkerTest, CloseEndsTheLocationWatchesOfBothLinkersAndClosesTheirBuilders) {
  // Shares the locator and the net with linker_, so closes counts the builders of both.
  NodeLinker node(stop_.get_token(), opts_, std::make_shared<testing::RecordingNodeBuilder>(net_));
  auto subscribers = [&](const std::string& kind) {
    std::string out = rt::Cli("PUBSUB NUMSUB " + prefix_ + ":locate:cluster:" + kind + ":event");
    // Cuts out the last line with its newline. The search starts before the final newline: in
    // "chan\n1\n", of size 7, it starts at 5 and finds the newline at 4, leaving "1\n".
    return out.substr(out.rfind('\n', out.size() - 2) + 1);
  };
  linker_->WatchUserLocate();
  node.WatchUserLocate();
  ASSERT_TRUE(Eventually([&] { return subscribers("gate") == "1\n"; }));
  ASSERT_TRUE(Eventually([&] { return subscribers("node") == "1\n"; }));

  linker_->Close();
  node.Close();
  // Closed means joined: the subscriptions are gone, not just asked to end.
  EXPECT_TRUE(Eventually([&] { return subscribers("gate") == "0\n"; }));
  EXPECT_TRUE(Eventually([&] { return subscribers("node") == "0\n"; }));
  {
    std::lock_guard l(net_.mu);
    // One for each builder; the second Close calls further down are made after this count.
    EXPECT_EQ(net_.closes, 2);
  }

  // Watching again after the close opens nothing (and is not fatal); a second close is harmless.
  linker_->WatchUserLocate();
  node.WatchUserLocate();
  EXPECT_EQ(subscribers("gate"), "0\n");
  EXPECT_EQ(subscribers("node"), "0\n");
  linker_->Close();
  node.Close();

  // Binds made elsewhere no longer reach the caches.
  auto other = locate::redis::NewLocator(
      {locate::redis::WithAddrs({rt::Addr()}), locate::redis::WithPrefix(prefix_)});
  // The other locator still writes to Redis and publishes, but neither linker follows the events
  // any more, so the bindings must not show up in either cache.
  ASSERT_FALSE(other->BindGate(ctx_, 41, "g2"));
  ASSERT_FALSE(other->BindNode(ctx_, 41, "battle", "b"));
  EXPECT_EQ(linker_->Sources().Load(41), "");
  EXPECT_EQ(node.Cached(41, "battle"), "");
}

}  // namespace
}  // namespace tarn::link
