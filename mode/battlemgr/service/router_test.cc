// Users, their actors, client route 2 and the match rooms on a recording node, with a fake battle
// server on 127.0.0.1. No RPC manager runs here, so the players' peer calls fail at once and
// rooms start with an empty user list (room_start_test.cc covers the filled one).
#include "mode/battlemgr/service/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "cs_battle_mgr.pb.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "mode/battlemgr/testing/join.h"
#include "ss_battle.pb.h"
#include "tarn/cluster/node/testing.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/errors.h"
#include "tarn/utils/xtime/xtime.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/support/log.h"
#include "utils/func/http.h"

namespace battlemgr::service {
namespace {

namespace node = tarn::cluster::node;
using namespace std::chrono_literals;
using node::testing::Eventually;

constexpr int64_t kStart = 1797249600;

// A recording proxy that also keeps each pushed message.
class PushProxy : public node::testing::RecordingProxy {
 public:
  using RecordingProxy::RecordingProxy;
  struct Pushed {
    tarn::session::Kind kind{};
    int64_t target = 0;
    int32_t route = 0, seq = 0;
    std::string bytes;  // the protobuf message
  };
  // Pushes of this seq fail, as to a user no gate can reach (0: none).
  std::atomic<int32_t> failSeq{0};
  tarn::Error Push(std::stop_token st, const tarn::cluster::PushArgs& a) override {
    if (a.Message->Seq == failSeq.load()) return tarn::errors::New("not found session");
    Pushed p{a.Kind, a.Target, a.Message->Route, a.Message->Seq, {}};
    if (const auto* m = tarn::proto::MessageOf(a.Message->Data)) p.bytes = m->SerializeAsString();
    {
      std::lock_guard l(mu_);
      pushes_.push_back(std::move(p));
    }
    return RecordingProxy::Push(st, a);
  }
  std::vector<Pushed> Pushes() {
    std::lock_guard l(mu_);
    return pushes_;
  }
  // A locator this slow to bind.
  std::atomic<int> bindDelayMs{0};
  tarn::Error linkBindNode(std::stop_token st, int64_t uid, const std::string& name,
                           const std::string& nid) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(bindDelayMs.load()));
    return RecordingProxy::linkBindNode(st, uid, name, nid);
  }
  // Bindings asked for, and those that have ended (recorded, their outcome handed on).
  std::atomic<int> bindsAsked{0}, bindsEnded{0};
  void linkBindNodeAsync(int64_t uid, const std::string& name, const std::string& nid,
                         std::function<void(tarn::Error)> then) override {
    ++bindsAsked;
    RecordingProxy::linkBindNodeAsync(uid, name, nid,
                                      [this, then = std::move(then)](tarn::Error err) {
                                        if (then) then(std::move(err));
                                        ++bindsEnded;
                                      });
  }

 private:
  std::mutex mu_;
  std::vector<Pushed> pushes_;
};

template <class M>
M As(const PushProxy::Pushed& p) {
  M m;
  m.ParseFromString(p.bytes);
  return m;
}

class BattleNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(battle_.Start());
    fixture::NodeSpec n{.codec = "proto",
                        .grpc = true,
                        .proxy =
                            [this](node::Node* n) {
                              auto p = std::make_unique<PushProxy>(n);
                              proxy_ = p.get();
                              return p;
                            },
                        .clock = &timers_};
    w_ = std::make_unique<fixture::LocalBattle>(n, fixture::BattleSpec{.clock = &clock_,
                                                                       .globalProxy = true,
                                                                       .users = true,
                                                                       .matchRooms = true,
                                                                       .liveRooms = live_,
                                                                       .router = true,
                                                                       .api = live_});
    node_ = &w_->node.node();
    mgr_ = &w_->mgr();
    users_ = w_->battle.usersPtr();
  }

  void TearDown() override {
    users_.reset();
    if (w_) {
      EXPECT_FALSE(w_->Close());
    }
    w_.reset();
    battle_.Stop();
  }

  // A battle server at the fake: ServerId 7, client-facing 127.0.0.1:7001.
  void Register() { fixture::AddBattle(*mgr_, {.grpcAddr = battle_.Addr()}); }

  // A route-2 request from uid's gate connection (cid = uid).
  void Send(int64_t uid, int32_t seq, const google::protobuf::Message& body) {
    auto bytes = std::make_shared<const std::string>(body.SerializeAsString());
    node_->deliver("gate-1", "", "", uid, uid, seq, kBattleRoute,
                   {bytes, tarn::buffer::ByteSpan(reinterpret_cast<const uint8_t*>(bytes->data()),
                                                  bytes->size())});
  }

  // The pushes of one seq (replies go to the connection, pushes to the user).
  std::vector<PushProxy::Pushed> Seq(int32_t seq) {
    std::vector<PushProxy::Pushed> out;
    for (auto& p : proxy_->Pushes()) {
      if (p.seq == seq && p.route == kBattleRoute) out.push_back(p);
    }
    return out;
  }
  // Waits for the n-th push of seq and returns it.
  PushProxy::Pushed Await(int32_t seq, size_t n = 1) {
    EXPECT_TRUE(Eventually([&] { return Seq(seq).size() >= n; })) << "seq " << seq;
    auto got = Seq(seq);
    return got.size() >= n ? got[n - 1] : PushProxy::Pushed{};
  }
  // Runs fn on the dispatch loop and waits: the loop has served everything posted before it.
  void Drain() {
    std::atomic<bool> done{false};
    node_->GetProxy().Invoke([&] { done = true; });
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
  }
  // Waits until no more than `left` pieces of work run off the loop and the loop has applied what
  // the others posted (a start's outcome, a removal's end that lets a held start go on, which may
  // begin more work): what began before has ended and shows.
  void Settle(int left = 0) {
    EXPECT_TRUE(Eventually([&] {
      if (mgr_->router->WorkInFlight() > left) return false;
      Drain();
      return mgr_->router->WorkInFlight() <= left;
    }));
  }

  // A solo room of uid, stored and not started, whose battle store is being fetched and never
  // arrives.
  std::string RoomAwaitingItsStore(int64_t uid) {
    MatchRoomPtr room = mgr_->MatchMgr->FindOneMatchRoom(uid, 5, 2, "");
    EXPECT_NE(room, nullptr);
    if (!room) return "";
    auto l = mgr_->MatchMgr->WriteLock();
    room->Players[uid] = RoomPlayer{uid, 100, 1};
    room->StoreFetch = std::make_shared<PendingStore>();
    return room->RoomId;
  }
  // Starts the room on the dispatch loop, as its armed start does when due, and waits until the
  // loop has served it.
  void StartOnLoop(const std::string& roomId) {
    node_->GetProxy().Invoke([this, roomId] { mgr_->router->NotifyEnterBattle(0, roomId); });
    Drain();
  }

  pb::CSJoinMatcRoomhRes Join(int64_t uid, int32_t teamMode, int32_t maxUser = 0,
                              int32_t seq = 101) {
    size_t before = Seq(201).size();
    Send(uid, seq, fixture::JoinRequest(uid, {.teamMode = teamMode, .maxUser = maxUser}));
    return As<pb::CSJoinMatcRoomhRes>(Await(201, before + 1));
  }
  pb::CSJoinTeamMatchRoomRes JoinTeam(int64_t uid, const std::string& roomId) {
    pb::CSJoinTeamMatchRoomReq req;
    req.set_uid(uid);
    req.set_room_id(roomId);
    size_t before = Seq(207).size();
    Send(uid, 107, req);
    return As<pb::CSJoinTeamMatchRoomRes>(Await(207, before + 1));
  }

  // Live rooms and a BattleMgrApi of the test's (called in-process) besides (set before SetUp).
  bool live_ = false;
  tarn::testenv::LogCapture logs_;
  // The node's timers follow timers_, which moves only when a test advances it: a room's start,
  // armed a second ahead, begins as the test moves that second on. clock_ is the service base's
  // wall clock (room ids carry its second), which starts do not move.
  tarn::xtime::ManualClock timers_;
  tarn::xtime::ManualClock clock_{tarn::xtime::SysTime(std::chrono::seconds(kStart))};
  fake_battle::FakeBattle battle_;
  PushProxy* proxy_ = nullptr;
  std::unique_ptr<fixture::LocalBattle> w_;
  node::Node* node_ = nullptr;
  BattleMgr* mgr_ = nullptr;
  std::shared_ptr<UserMgr> users_;
};

// ---- users and actors ----

TEST_F(BattleNode, GetUserMakesOneRecordAndOneActor) {
  UserInfoPtr a = users_->GetUser(42);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(users_->GetUser(42), a);
  EXPECT_EQ(users_->GetOnlineCount(), 1);
  auto [actor, ok] = battlemgrActorRegistry().Lookup(42);
  ASSERT_TRUE(ok);
  EXPECT_EQ(actor->User, a);
  auto [nodeActor, found] = node_->GetProxy().GetActor(kUserActorKind, "42");
  EXPECT_TRUE(found);
  // Bound under the node's name and the mode name (on a task).
  auto binds = [&](const char* op) {
    int n = 0;
    for (const auto& s : proxy_->Sends()) n += s.op == op && s.target == 42;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return binds("bindNode") == 2; }));

  EXPECT_EQ(users_->GetUser(0), nullptr);
  EXPECT_EQ(users_->FindUser(43), nullptr);
  EXPECT_EQ(users_->GetOnlineCount(), 1);
}

// A new user's bindings are made off the loop; its replies wait for them, in order, so its next
// request is routed here.
TEST_F(BattleNode, ANewUsersRepliesFollowItsBindingsInOrder) {
  proxy_->bindDelayMs = 1000;
  pb::CSBattleListReq list;
  auto ops = [&] {
    std::vector<std::string> order;
    for (const auto& s : proxy_->Sends()) {
      if (s.target == 4242 && (s.op == "bindNode" || s.op == "push")) order.push_back(s.op);
    }
    return order;
  };
  Send(4242, 105, list);
  Send(4242, 1105, list);
  Drain();
  // The loop served both without waiting for the locator: the bindings are still under way.
  EXPECT_EQ(ops(), std::vector<std::string>{}) << "the loop waited for the bindings";
  Await(205, 2);
  EXPECT_EQ(ops(), (std::vector<std::string>{"bindNode", "bindNode", "push", "push"}));
  // Once bound, replies go out at once.
  Send(4242, 105, list);
  Await(205, 3);
}

// Removing a user whose binding is still being made leaves nothing bound: the unbinding waits
// for the binding (or the binding is dropped before it began).
TEST_F(BattleNode, ARemovalDuringTheBindingLeavesNothingBound) {
  proxy_->bindDelayMs = 100;
  for (int64_t uid : {4301, 4302, 4303}) {
    ASSERT_NE(users_->GetUser(uid), nullptr);
    users_->RemoveUser(uid);
  }
  proxy_->bindDelayMs = 0;
  // Every release has ended, each after the binding it waited for (three slow bindings one after
  // the other outlast a fixed wait); then every binding asked for ends, and a stray one shows.
  EXPECT_EQ(users_->WaitReleases(std::chrono::steady_clock::now() + 20s), 0u);
  ASSERT_TRUE(Eventually([&] { return proxy_->bindsEnded == proxy_->bindsAsked; }));
  for (int64_t uid : {4301, 4302, 4303}) {
    int bound = 0, last = 0;
    for (const auto& s : proxy_->Sends()) {
      if (s.target != uid) continue;
      if (s.op == "bindNode") ++bound, last = 1;
      if (s.op == "unbindNode") --bound, last = 2;
    }
    EXPECT_EQ(bound, 0) << uid;
    EXPECT_NE(last, 1) << uid;  // never a binding after the unbinding
  }
}

TEST_F(BattleNode, ConcurrentFirstLookUpsShareOneRecord) {
  std::vector<UserInfoPtr> got(8);
  std::vector<std::jthread> ts;
  for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = users_->GetUser(77); });
  ts.clear();
  for (const auto& u : got) EXPECT_EQ(u, got[0]);
  EXPECT_EQ(users_->GetOnlineCount(), 1);
  EXPECT_TRUE(battlemgrActorRegistry().Lookup(77).second);
}

TEST_F(BattleNode, RemovedUserLosesItsActorAndComesBackFresh) {
  UserInfoPtr a = users_->GetUser(50);
  a->SetRoom("7_bm1_50_1", 1);
  auto first = battlemgrActorRegistry().Lookup(50).first;
  ASSERT_NE(first, nullptr);
  users_->RemoveUser(50);
  EXPECT_FALSE(users_->IsExist(50));
  EXPECT_FALSE(battlemgrActorRegistry().Lookup(50).second);
  EXPECT_FALSE(node_->GetProxy().GetActor(kUserActorKind, "50").second);

  UserInfoPtr b = users_->GetUser(50);
  ASSERT_NE(b, a);
  EXPECT_EQ(b->Room(), (std::pair<std::string, int32_t>{"", 0}));
  auto second = battlemgrActorRegistry().Lookup(50).first;
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->User, b);
}

// The service base's sweep removes users long offline; their actors go with them, so the actor
// registry never holds more than the users held.
TEST_F(BattleNode, TheSweepEndsTheActorsOfTheUsersItRemoves) {
  const size_t before = battlemgrActorRegistry().Len();
  for (int64_t uid = 5001; uid <= 5020; ++uid) ASSERT_NE(users_->GetUser(uid), nullptr);
  EXPECT_EQ(battlemgrActorRegistry().Len(), before + 20);
  clock_.Advance(24h + 1s);
  mgr_->checkUserState();
  for (int64_t uid = 5001; uid <= 5020; ++uid) {
    EXPECT_FALSE(users_->IsExist(uid)) << uid;
    EXPECT_FALSE(battlemgrActorRegistry().Lookup(uid).second) << uid;
  }
  EXPECT_EQ(battlemgrActorRegistry().Len(), before);
}

// The service base's own look-ups (its database queue here) find users; they never make one.
TEST(BattleUsers, TheServiceBaseMakesNoUser) {
  tarn::testenv::LogCapture logs;
  auto queue = std::make_shared<base_admin::MgrDBChan>(10);
  fixture::LocalBattle w(
      {.id = "bm-db"},
      {.bus = std::make_shared<fixture::RecordingBus>(), .users = true, .dbQueue = queue});
  ASSERT_TRUE(queue->TryPush({4711, tarn::Dyn(int64_t{1})}));
  ASSERT_TRUE(Eventually([&] {
    return fixture::Count(logs, "user 4711 not found") +
               fixture::Count(logs, "UpdateDBInfo uid 4711") >
           0;
  }));
  EXPECT_TRUE(fixture::Logged(logs, "error", "user 4711 not found"));
  EXPECT_FALSE(w.battle.users().IsExist(4711));
  EXPECT_FALSE(battlemgrActorRegistry().Lookup(4711).second);
}

TEST_F(BattleNode, NotifyBattleErrorReachesOnlyThatServersUsers) {
  users_->GetUser(1)->SetRoom("r1", 2);
  users_->GetUser(2)->SetRoom("r2", 3);
  users_->GetUser(3);
  users_->NotifyBattleError(2);
  auto got = Seq(262);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, 1);
  auto msg = As<pb::CSNotifyBattleErrorRes>(got[0]);
  EXPECT_EQ(msg.room_id(), "r1");
  EXPECT_EQ(msg.code(), -17);
  EXPECT_EQ(users_->GetUser(1)->Room(), (std::pair<std::string, int32_t>{"r1", 2}));

  users_->NotifyBattleError(9);
  EXPECT_EQ(Seq(262).size(), 1u);
  auto info = logs_.Messages("info");
  EXPECT_NE(std::find(info.begin(), info.end(), "NotifyBattleError svrid 9 over"), info.end());
  EXPECT_EQ(users_->SvridPlaying()[2], std::vector<int64_t>{1});
}

TEST_F(BattleNode, HandOverToTheActor) {
  users_->GetUser(60);
  std::atomic<int> ran{0};
  EXPECT_EQ(users_->InvokeUserActor(60, 2s, [&] { ++ran; }), ActorRun::kDone);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(users_->InvokeUserActor(61, 1s, [&] { ++ran; }), ActorRun::kNoActor);
  EXPECT_EQ(ran.load(), 1);

  // A body that holds the actor: the next hand-overs never start and are dropped.
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  auto hold = [&] {
    holding = true;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  {
    std::jthread holder([&] { EXPECT_EQ(users_->InvokeUserActor(60, 5s, hold), ActorRun::kDone); });
    ASSERT_TRUE(Eventually([&] { return holding.load(); }));
    EXPECT_EQ(users_->InvokeUserActor(60, 50ms, [&] { ++ran; }), ActorRun::kBusy);
    EXPECT_EQ(users_->InvokeUserActor(60, 50ms, [&] { ++ran; }), ActorRun::kBusy);
    release = true;
  }
  // Queued before this one, the dropped work would have run first.
  std::atomic<bool> after{false};
  EXPECT_EQ(users_->InvokeUserActor(60, 2s, [&] { after = true; }), ActorRun::kDone);
  EXPECT_TRUE(after.load());
  EXPECT_EQ(ran.load(), 1);

  // Removing the user ends its actor without waiting for the body that runs.
  release = false;
  holding = false;
  std::jthread holder([&] { users_->InvokeUserActor(60, 5s, hold); });
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  users_->RemoveUser(60);
  // A removal that waited for the body would wait for ever (it is released only below).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(node_->GetProxy().GetActor(kUserActorKind, "60").second);
  EXPECT_FALSE(battlemgrActorRegistry().Lookup(60).second);
  release = true;
}

// ---- route 2 ----

TEST_F(BattleNode, SoloJoinAnswersThenStartsARoomOneSecondLater) {
  Register();
  auto res = Join(1001, 1);
  EXPECT_EQ(res.code(), 0);
  EXPECT_EQ(res.room_id(), "7_bm1_1001_" + std::to_string(kStart));
  auto reply = Seq(201)[0];
  EXPECT_EQ(reply.kind, tarn::session::Kind::Conn);
  EXPECT_EQ(reply.target, 1001);  // the sending connection
  EXPECT_EQ(users_->GetUser(1001)->Room(), (std::pair<std::string, int32_t>{res.room_id(), 1}));

  // Not a moment before its second.
  timers_.Advance(kRoomStartDelay - 1ms);
  Settle();
  EXPECT_EQ(battle_.Calls("SSCreateRoom"), 0);
  EXPECT_TRUE(Seq(204).empty());
  timers_.Advance(1ms);
  auto enter = As<pb::CSNotifyEnterBattleRes>(Await(204));
  EXPECT_EQ(enter.room_id(), res.room_id());
  EXPECT_EQ(enter.addr(), "127.0.0.1:7001");
  EXPECT_EQ(Seq(204)[0].kind, tarn::session::Kind::User);
  EXPECT_EQ(Seq(204)[0].target, 1001);

  auto creates = battle_.Creates();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].room_id(), res.room_id());
  EXPECT_EQ(creates[0].level_id(), 5);
  EXPECT_EQ(creates[0].level_lv(), 2);
  EXPECT_EQ(creates[0].max_user(), 1);
  EXPECT_EQ(creates[0].team_mode(), 1);
  EXPECT_EQ(creates[0].battle_store(), "");  // no web URL: the store fetch failed
  EXPECT_EQ(creates[0].userlist_size(), 0);  // no peer services here
  auto entered = [&] {
    auto info = logs_.Messages("info");
    return std::count_if(info.begin(), info.end(), [](const std::string& m) {
      return m.rfind("BattleEnterEvent: Topic battle_enter_event", 0) == 0;
    });
  };
  EXPECT_TRUE(Eventually([&] { return entered() == 1; }));
  Drain();
  auto room = mgr_->MatchMgr->MatchRoomSnapshot(res.room_id());
  ASSERT_TRUE(room);
  EXPECT_EQ(room->Status, 3);

  // A reconnect gets the room's address again; an unknown room sends nothing.
  mgr_->router->NotifyReconnectEnterBattle(1001, res.room_id());
  mgr_->router->NotifyReconnectEnterBattle(1001, "nope");
  ASSERT_EQ(Seq(204).size(), 2u);
  EXPECT_EQ(As<pb::CSNotifyEnterBattleRes>(Seq(204)[1]).addr(), "127.0.0.1:7001");
}

// Starts armed a moment apart wait behind one timer: each still starts a second after its own
// join (not with the one before it), in the order they were armed, and none is lost.
TEST_F(BattleNode, SoloJoinsAMomentApartEachStartASecondAfterTheirOwn) {
  Register();
  auto first = Join(1011, 1);
  timers_.Advance(400ms);
  auto second = Join(1012, 1);
  ASSERT_NE(first.room_id(), second.room_id());
  timers_.Advance(600ms);  // the first's second
  Await(204);
  Settle();
  EXPECT_EQ(Seq(204).size(), 1u);
  EXPECT_EQ(battle_.Calls("SSCreateRoom"), 1);
  timers_.Advance(400ms - 1ms);
  Settle();
  EXPECT_EQ(Seq(204).size(), 1u) << "the second started before its own second";
  timers_.Advance(1ms);
  Await(204, 2);
  auto starts = Seq(204);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].target, 1011);
  EXPECT_EQ(As<pb::CSNotifyEnterBattleRes>(starts[0]).room_id(), first.room_id());
  EXPECT_EQ(starts[1].target, 1012);
  EXPECT_EQ(As<pb::CSNotifyEnterBattleRes>(starts[1]).room_id(), second.room_id());
}

TEST_F(BattleNode, ARoomStartsOnceAndAGMSeqIsTheSameRequest) {
  Register();
  auto first = Join(1001, 1);
  // Same user, same server, same second: the same room, not started twice. Seq 1101 is 101.
  auto second = Join(1001, 1, 0, 1101);
  EXPECT_EQ(second.code(), 0);
  EXPECT_EQ(second.room_id(), first.room_id());
  // A start armed twice would be due with the first and begin with it.
  timers_.Advance(kRoomStartDelay);
  Await(204);
  Settle();
  EXPECT_EQ(battle_.Calls("SSCreateRoom"), 1);
  EXPECT_EQ(Seq(204).size(), 1u);
  // The started room asked for again: still no second start. Another player's room, armed
  // after it, starts no sooner than a start this join would have armed.
  Join(1001, 1);
  const std::string other = Join(1002, 1).room_id();
  timers_.Advance(kRoomStartDelay);
  EXPECT_EQ(As<pb::CSNotifyEnterBattleRes>(Await(204, 2)).room_id(), other);
  Settle();
  EXPECT_EQ(battle_.Calls("SSCreateRoom"), 2);
  EXPECT_EQ(Seq(204).size(), 2u);
}

// A re-join asks the battle server to drop the user's previous room off the loop: a slow battle
// server holds up no other work. When the previous room is the one joined again (same creator,
// same second), its start waits for the removal's answer, so the battle server never drops a room
// it has just made.
TEST_F(BattleNode, ARejoinsRoomRemovalRunsOffTheLoopBeforeTheRoomsStart) {
  Register();
  auto first = Join(1001, 1);
  ASSERT_EQ(first.code(), 0);
  const int64_t removes = battle_.Calls("SSRemoveRoom");
  battle_.Hold("SSRemoveRoom");
  Send(1001, 101, fixture::JoinRequest(1001));
  EXPECT_EQ(As<pb::CSJoinMatcRoomhRes>(Await(201, 2)).room_id(), first.room_id());
  // Answered while the battle server holds the removal.
  ASSERT_TRUE(Eventually([&] { return battle_.Holding("SSRemoveRoom") == 1; }));
  EXPECT_EQ(battle_.Calls("SSRemoveRoom"), removes);

  // The room's start falls due meanwhile and waits for the removal: another player's room,
  // armed after it, starts; this one does not.
  const std::string other = Join(1002, 1).room_id();
  timers_.Advance(kRoomStartDelay);
  EXPECT_EQ(As<pb::CSNotifyEnterBattleRes>(Await(204)).room_id(), other);
  Settle(/*left=*/1);  // the removal
  ASSERT_EQ(battle_.Creates().size(), 1u);
  EXPECT_EQ(battle_.Creates()[0].room_id(), other);
  battle_.Release("SSRemoveRoom");

  EXPECT_EQ(As<pb::CSNotifyEnterBattleRes>(Await(204, 2)).room_id(), first.room_id());
  ASSERT_EQ(battle_.Removes().size(), static_cast<size_t>(removes + 1));
  EXPECT_EQ(battle_.Removes().back().room_id(), first.room_id());
  auto msgs = logs_.Messages();
  auto at = [&](const std::string& prefix) {
    return std::find_if(msgs.begin(), msgs.end(),
                        [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }) -
           msgs.begin();
  };
  EXPECT_LT(at("NotifyBattleRemoveRoom reply"), at("BattleCreateRoom: " + first.room_id()));
  EXPECT_LT(at("BattleCreateRoom: " + first.room_id()), static_cast<long>(msgs.size()));
}

// Starts waiting for battle stores that never arrive, armed a while apart: one timer serves them
// all, and each goes on without a store one web deadline (and a second of slack) after its own
// start, not at the first's.
TEST_F(BattleNode, StoreWaitsEndEachAtItsOwnDeadline) {
  Register();
  const std::chrono::nanoseconds wait = func::WebClientOptionsFromSettings().timeout + 1s;
  const std::vector<std::string> ids = {RoomAwaitingItsStore(8121), RoomAwaitingItsStore(8122),
                                        RoomAwaitingItsStore(8123)};
  std::vector<std::shared_ptr<PendingStore>> stores;
  for (const auto& id : ids) stores.push_back(mgr_->MatchMgr->GetMatchRoom(id)->StoreFetch);
  auto ended = [&] {
    return std::count_if(stores.begin(), stores.end(), [](auto& s) { return s->Settled(); });
  };
  constexpr auto kApart = 400ms;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) timers_.Advance(kApart);
    StartOnLoop(ids[i]);
  }
  // The clock stands 2 * kApart after the first start.
  timers_.Advance(wait - 2 * kApart - 1ms);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    Drain();
    EXPECT_EQ(ended(), static_cast<long>(i)) << "a wait ended before its deadline";
    timers_.Advance(1ms);  // its deadline
    ASSERT_TRUE(Eventually([&] { return stores[i]->Settled(); }));
    if (i + 1 < ids.size()) timers_.Advance(kApart - 1ms);
  }
  // Each start went on without a store (the starts run side by side: their rooms are made in
  // any order).
  Settle();
  std::vector<std::string> made;
  for (const auto& c : battle_.Creates()) {
    made.push_back(c.room_id());
    EXPECT_EQ(c.battle_store(), "") << c.room_id();
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, ids);
}

TEST_F(BattleNode, TeamRoomFillsThenStarts) {
  Register();
  auto created = Join(1001, 2);
  ASSERT_EQ(created.code(), 0);
  const std::string id = created.room_id();
  auto room = mgr_->MatchMgr->MatchRoomSnapshot(id);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->MaxUser, 3);  // max_user 0 keeps 1, which a team room turns into 3

  auto j2 = JoinTeam(1002, id);
  EXPECT_EQ(j2.code(), 0);
  EXPECT_EQ(j2.room_id(), id);
  EXPECT_EQ(j2.uid(), 1002);
  auto upd = Await(260);
  EXPECT_EQ(upd.target, 1001);  // everybody but the joiner
  auto u = As<pb::CSUpdateTeamMatchRoomRes>(upd);
  EXPECT_EQ(u.op(), 0);
  EXPECT_EQ(u.room_info().users_size(), 2);
  EXPECT_EQ(u.room_info().room_id(), id);
  EXPECT_EQ(battle_.Calls("SSCreateRoom"), 0);

  JoinTeam(1003, id);
  pb::CSBattleTeamMatchListReq list;
  list.set_uid(1004);
  Send(1004, 106, list);
  auto listed = As<pb::CSBattleTeamMatchListRes>(Await(206));
  EXPECT_EQ(listed.uid(), 1004);
  ASSERT_EQ(listed.room_list_size(), 1);
  EXPECT_EQ(listed.room_list(0).users_size(), 3);
  EXPECT_EQ(listed.room_list(0).creator(), 1001);

  EXPECT_EQ(JoinTeam(1004, id).code(), -1);  // full
  timers_.Advance(kRoomStartDelay);
  Await(204, 3);
  std::vector<int64_t> entered;
  for (const auto& p : Seq(204)) entered.push_back(p.target);
  std::sort(entered.begin(), entered.end());
  EXPECT_EQ(entered, (std::vector<int64_t>{1001, 1002, 1003}));
  ASSERT_EQ(battle_.Creates().size(), 1u);
  EXPECT_EQ(battle_.Creates()[0].team_mode(), 2);
  EXPECT_EQ(battle_.Creates()[0].max_user(), 3);
}

TEST_F(BattleNode, DeletingATeamRoomTellsTheOthersAndClearsEveryone) {
  Register();
  const std::string id = Join(1001, 2).room_id();
  JoinTeam(1002, id);
  Await(260);  // the join's own update goes out right after its reply
  size_t pushes = Seq(260).size();
  pb::CSDeleteTeamMatchRoomReq del;
  del.set_uid(1002);
  del.set_room_id(id);
  Send(1002, 108, del);
  auto res = As<pb::CSDeleteTeamMatchRoomRes>(Await(208));
  EXPECT_EQ(res.code(), 0);
  EXPECT_EQ(res.room_id(), id);
  auto upd = Await(260, pushes + 1);
  EXPECT_EQ(upd.target, 1001);
  EXPECT_EQ(As<pb::CSUpdateTeamMatchRoomRes>(upd).op(), 2);
  EXPECT_FALSE(mgr_->MatchMgr->MatchRoomSnapshot(id));
  for (int64_t uid : {1001, 1002}) {
    EXPECT_EQ(users_->GetUser(uid)->Room(), (std::pair<std::string, int32_t>{"", 0})) << uid;
  }
}

TEST_F(BattleNode, AFailedCreationSendsMinusOneToEveryPlayerAndDropsThem) {
  Register();
  battle_.knobs.createCode = 5;
  const std::string id = Join(1001, 2, 2).room_id();
  EXPECT_EQ(JoinTeam(1002, id).code(), 0);
  timers_.Advance(kRoomStartDelay);
  Await(201, 3);  // the join reply, then one push per player
  ASSERT_TRUE(Eventually([&] { return !mgr_->MatchMgr->MatchRoomSnapshot(id); }));
  std::vector<int64_t> told;
  for (const auto& p : Seq(201)) {
    auto m = As<pb::CSJoinMatcRoomhRes>(p);
    if (p.kind != tarn::session::Kind::User) continue;
    EXPECT_EQ(m.code(), -1);
    EXPECT_EQ(m.room_id(), id);
    told.push_back(p.target);
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<int64_t>{1001, 1002}));
  Drain();
  EXPECT_FALSE(users_->IsExist(1001));
  EXPECT_FALSE(users_->IsExist(1002));
  EXPECT_FALSE(battlemgrActorRegistry().Lookup(1001).second);
  EXPECT_TRUE(Seq(204).empty());
}

TEST_F(BattleNode, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    bool server;
    int64_t bodyUid;
    int32_t teamMode;
    int32_t want;
  };
  const Case cases[] = {
      {"no battle server", false, 2001, 1, -18},
      {"team mode 3", true, 2001, 3, -1},
      {"uid of another user", true, 2002, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.server && mgr_->BattleList().empty()) Register();
    size_t before = Seq(201).size();
    Send(2001, 101, fixture::JoinRequest(c.bodyUid, {.teamMode = c.teamMode}));
    auto res = As<pb::CSJoinMatcRoomhRes>(Await(201, before + 1));
    EXPECT_EQ(res.code(), c.want);
    EXPECT_EQ(res.room_id(), "");
    EXPECT_TRUE(mgr_->MatchMgr->GetAllMatchRoom().empty());
    EXPECT_EQ(users_->GetUser(2001)->GetRoomId(), "");
  }
  // 106 for another uid: the empty reply.
  pb::CSBattleTeamMatchListReq list;
  list.set_uid(2002);
  Send(2001, 106, list);
  auto listed = As<pb::CSBattleTeamMatchListRes>(Await(206));
  EXPECT_EQ(listed.uid(), 0);
  EXPECT_EQ(listed.room_list_size(), 0);
  // 102 without a room, 108 for another uid: -1.
  pb::CSMatchRoomReadyReq ready;
  ready.set_uid(2001);
  Send(2001, 102, ready);
  EXPECT_EQ(As<pb::CSMatchRoomReadyRes>(Await(202)).code(), -1);
  pb::CSDeleteTeamMatchRoomReq del;
  del.set_uid(2002);
  Send(2001, 108, del);
  EXPECT_EQ(As<pb::CSDeleteTeamMatchRoomRes>(Await(208)).code(), -1);
}

TEST_F(BattleNode, JoiningASoloRoomAsATeamIsRefused) {
  Register();
  // Within the second before the solo room starts.
  const std::string id = Join(1001, 1).room_id();
  auto res = JoinTeam(1002, id);
  EXPECT_EQ(res.code(), -1);
  EXPECT_EQ(users_->GetUser(1002)->GetRoomId(), "");
  auto room = mgr_->MatchMgr->MatchRoomSnapshot(id);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->Players.size(), 1u);
}

// A client's refused request writes its error line as it stands, without the stack that the
// node's own failures carry: one line each in a log a person reads.
TEST_F(BattleNode, RefusedClientRequestsLogOneLineWithoutAStack) {
  tarn::testenv::LogCapture logs("info", "error");
  Register();
  const std::string team = Join(1001, 2).room_id();
  ASSERT_FALSE(team.empty());
  const std::string other = Join(1002, 2).room_id();
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(Join(2001, 3).code(), -1);
  EXPECT_EQ(JoinTeam(2002, "9_101_404").code(), -1);
  EXPECT_EQ(JoinTeam(1002, team).code(), -1);
  // A team room of two, full once its second player is in.
  const std::string pair = Join(1005, 2, 2).room_id();
  ASSERT_FALSE(pair.empty());
  EXPECT_EQ(JoinTeam(1006, pair).code(), 0);
  EXPECT_EQ(JoinTeam(2005, pair).code(), -1);
  pb::CSDeleteTeamMatchRoomReq del;
  del.set_uid(2003);
  del.set_room_id(team);
  Send(2003, 108, del);
  EXPECT_EQ(As<pb::CSDeleteTeamMatchRoomRes>(Await(208)).code(), -1);
  pb::CSBattleListReq list;
  Send(0, 105, list);     // no user: no reply
  Send(2004, 105, list);  // served after it on the same loop
  Await(205);

  const std::string refused[] = {
      "invalid team mode: 3",  "room not found: 9_101_404", "user already in room: " + other,
      "room is full: " + pair, "user not in room: ",        "invalid uid: uid=0"};
  const auto records = logs.Records();
  for (const std::string& line : refused) {
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const auto& r) { return r.level == "error" && r.message == line; });
    ASSERT_NE(it, records.end()) << line;
    EXPECT_EQ(it->frames, 0u) << line;
  }
  // Nor does anything else a refusal writes (the join's broadcast finds no room to tell).
  for (const auto& r : records) EXPECT_EQ(r.frames, 0u) << r.level << ": " << r.message;
}

TEST_F(BattleNode, UnknownSeqsAndUserZeroGetNoReply) {
  Register();
  pb::CSBattleListReq req;
  Send(0, 105, req);      // no user: dropped, nobody made
  Send(3001, 103, req);   // enter battle: not handled here
  Send(3001, 1103, req);  // its GM form likewise
  Send(3001, 105, req);   // served after them on the same loop
  auto list = As<pb::CSBattleListRes>(Await(205));
  ASSERT_EQ(list.svr_addr_size(), 1);
  EXPECT_EQ(list.svr_addr(0), "127.0.0.1:7001");
  EXPECT_EQ(Seq(205).size(), 1u);
  EXPECT_TRUE(Seq(203).empty());
  EXPECT_FALSE(users_->IsExist(0));
  auto warns = logs_.Messages("warn");
  EXPECT_EQ(std::count(warns.begin(), warns.end(), "unknown seq: 103"), 2);
  auto errs = logs_.Messages("error");
  EXPECT_NE(std::find(errs.begin(), errs.end(), "invalid uid: uid=0"), errs.end());
}

TEST_F(BattleNode, AUserWithoutAnActorIsStillServed) {
  users_->GetUser(3101);
  ASSERT_TRUE(node_->GetProxy().Kill(kUserActorKind, "3101"));
  ASSERT_FALSE(battlemgrActorRegistry().Lookup(3101).second);
  pb::CSBattleListReq req;
  Send(3101, 105, req);
  Await(205);
  auto warns = logs_.Messages("warn");
  EXPECT_TRUE(std::any_of(warns.begin(), warns.end(), [](const std::string& m) {
    return m.rfind("[BattleMgrRouter] dispatch to actor failed: seq=105, uid=3101", 0) == 0;
  }));
}

TEST_F(BattleNode, ReadyMarksAPlayerOfTheUsersRoom) {
  Register();
  const std::string id = Join(1001, 2).room_id();
  pb::CSMatchRoomReadyReq ready;
  ready.set_uid(1001);
  Send(1001, 102, ready);
  EXPECT_EQ(As<pb::CSMatchRoomReadyRes>(Await(202)).code(), 0);
  EXPECT_EQ(mgr_->MatchMgr->MatchRoomSnapshot(id)->Players.at(1001).ready, 1);
}

// ---- the manager's close ----

// The node's close waits for every timer armed on it. A closed manager stops the router's (the
// second before a room's start, the end of a start's wait for its battle store): nothing it armed
// holds the node.
TEST_F(BattleNode, AClosedManagerLeavesNoTimerHoldingTheNode) {
  Register();
  Join(1001, 1);  // its room's start is due a second later
  StartOnLoop(RoomAwaitingItsStore(1002));
  ASSERT_EQ(timers_.Pending(), 2u);            // the start's second and the store wait's end
  EXPECT_EQ(mgr_->router->WorkInFlight(), 1);  // the start waiting for its store

  ASSERT_FALSE(w_->battle.Close());
  EXPECT_EQ(mgr_->router->WorkInFlight(), 0);
  EXPECT_TRUE(Eventually([&] { return node_->WaitCount() == 0; })) << node_->WaitCount();
  // Timers left armed would hold the node's close in the tear-down for ever.
  timers_.Advance(24h);
}

// A player told of a room (201 {code 0} to its join, or 207) is told when the room is undone, on
// every path that drops it without a player asking: 201 {room_id, -1} to each player, whatever the
// player's record says by then.
TEST_F(BattleNode, EveryPlayerToldOfARoomIsToldWhenItIsUndone) {
  Register();
  struct Case {
    const char* name;
    std::vector<int64_t> players;
    std::function<std::string()> undo;  // makes the room, undoes it, answers its id
  };
  auto startFails = [&](const std::string& id) {
    battle_.knobs.createCode = 5;
    const int64_t created = battle_.Calls("SSCreateRoom");
    timers_.Advance(kRoomStartDelay);
    // The timer's start reaches the loop on its own time: the failing answer stays until the
    // battle server has given it.
    EXPECT_TRUE(Eventually([&] { return battle_.Calls("SSCreateRoom") > created; }));
    Settle();
    battle_.knobs.createCode = 0;
    return id;
  };
  const Case cases[] = {
      {"a failed start, to a player that kept its earlier room",
       {2101},
       [&] {
         users_->GetUser(2101)->SetRoom("7_bm1_2101_1", 1);
         return startFails(Join(2101, 1).room_id());
       }},
      {"a failed start, to a player gone from memory",
       {2201, 2202},
       [&] {
         const std::string id = Join(2201, 2, 2).room_id();
         EXPECT_EQ(JoinTeam(2202, id).code(), 0);
         Drain();
         users_->RemoveUser(2202);
         return startFails(id);
       }},
      {"a start that could tell its player nowhere to go",
       {2301},
       [&] {
         proxy_->failSeq = pb::CS_NOTIFY_ENTER_BATTLE_RES;
         const std::string id = Join(2301, 1).room_id();
         timers_.Advance(kRoomStartDelay);
         Settle();
         EXPECT_TRUE(Eventually([&] { return !mgr_->MatchMgr->MatchRoomSnapshot(id); }));
         proxy_->failSeq = 0;
         return id;
       }},
      {"a team room that expired",
       {2401, 2402},
       [&] {
         const std::string id = Join(2401, 2).room_id();
         EXPECT_EQ(JoinTeam(2402, id).code(), 0);
         Drain();
         EXPECT_EQ(mgr_->MatchMgr->RemoveExpiredMatchRooms(kStart + kMatchRoomMaxAge + 1), 1);
         return id;
       }},
      {"a room dropped with its battle server",
       {2501},
       [&] {
         const std::string id = Join(2501, 2).room_id();
         mgr_->MatchMgr->RemoveErrorMatchRoom(1);
         return id;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.undo();
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(mgr_->MatchMgr->MatchRoomSnapshot(id));
    auto undone = [&] {
      std::vector<int64_t> told;
      for (const auto& p : Seq(201)) {
        auto m = As<pb::CSJoinMatcRoomhRes>(p);
        if (p.kind == tarn::session::Kind::User && m.room_id() == id) {
          EXPECT_EQ(m.code(), -1);
          told.push_back(p.target);
        }
      }
      std::sort(told.begin(), told.end());
      return told;
    };
    EXPECT_TRUE(Eventually([&] { return undone() == c.players; }))
        << ::testing::PrintToString(undone());
  }
  EXPECT_TRUE(Seq(204).empty());
}

// ---- a player's rooms ----

// A battle node whose battle server reports its rooms (in-process, as the game's nodes may).
class PlayerRoomsNode : public BattleNode {
 protected:
  PlayerRoomsNode() { live_ = true; }

  void Report(const std::string& roomId, int64_t uid) {
    pb::SSSyncRoomInfoReq req;
    req.set_room_id(roomId);
    req.set_status(2);
    req.add_players()->set_uid(uid);
    pb::SSCommonRes res;
    w_->battle.api().SyncRoomInfoFrom("", req, &res);
    EXPECT_EQ(res.code(), 0) << res.message();
  }
  void Result(const std::string& roomId, int64_t uid) {
    pb::SSSyncRoomResultInfoReq req;
    req.set_room_id(roomId);
    req.add_players()->set_uid(uid);
    pb::SSCommonRes res;
    w_->battle.api().SyncRoomResultInfoFrom("", req, &res);
    EXPECT_EQ(res.code(), 0) << res.message();
  }
  void Dropped(const std::string& roomId) {
    pb::SSBattleRemoveRoomReq req;
    req.set_room_id(roomId);
    pb::SSCommonRes res;
    EXPECT_TRUE(w_->battle.api().SSBattleRemoveRoom(nullptr, &req, &res).ok());
    EXPECT_EQ(res.code(), 0) << res.message();
  }
};

// In a started room, a player asks for another. Whatever ends the older room before the new one
// has started (its result and its removal 3 s later, its battle server dropping it) leaves him in
// the new room and on the node: its start tells him where to go, as it tells any player.
TEST_F(PlayerRoomsNode, AnOlderRoomsEndLeavesThePlayerToHisNewRoom) {
  Register();
  // Another battle server, which fails.
  fake_battle::FakeBattle failing;
  ASSERT_FALSE(failing.Start());
  auto other = fixture::AddBattle(
      *mgr_, {.serverId = 8, .grpcAddr = failing.Addr(), .svrAddr = "127.0.0.1:7008"});
  ASSERT_TRUE(other);
  mgr_->CleanRoomsOnFailure();
  struct Case {
    const char* name;
    int64_t uid;
    std::string olderAt;  // the older room's battle server
    std::function<void(const std::string& older, int64_t uid)> end;
  } cases[] = {
      {"its result, its removal 3 s later", 3101, "127.0.0.1:7001",
       [&](const std::string& older, int64_t uid) { Result(older, uid); }},
      {"its battle server drops it", 3102, "127.0.0.1:7001",
       [&](const std::string& older, int64_t) { Dropped(older); }},
      {"its battle server fails", 3103, "127.0.0.1:7008",
       [&](const std::string&, int64_t) {
         mgr_->cleanupUnavailableBattleRooms(8, other->SvrId, failing.Addr());
       }},
  };
  auto joinAt = [&](int64_t uid, const std::string& at) {
    pb::CSJoinMatcRoomhReq req = fixture::JoinRequest(uid);
    req.set_ip(at);
    const size_t before = Seq(201).size();
    Send(uid, 101, req);
    return As<pb::CSJoinMatcRoomhRes>(Await(201, before + 1)).room_id();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t told = Seq(204).size();
    const std::string older = joinAt(c.uid, c.olderAt);
    timers_.Advance(kRoomStartDelay);
    Await(204, told + 1);
    Report(older, c.uid);
    Settle();

    clock_.Advance(1s);  // a room of another second
    battle_.Hold("SSCreateRoom");
    const std::string newer = joinAt(c.uid, "127.0.0.1:7001");
    ASSERT_NE(newer, older);
    c.end(older, c.uid);
    timers_.Advance(kRoomStartDelay);
    ASSERT_TRUE(Eventually([&] { return battle_.Holding("SSCreateRoom") == 1; }));
    timers_.Advance(kGameOverRemoveDelay);
    EXPECT_TRUE(Eventually([&] { return !mgr_->RoomMgr->GetRoom(older); }));
    Drain();
    UserInfoPtr user = users_->FindUser(c.uid);
    EXPECT_TRUE(user) << "the older room's end took the player off the node";
    EXPECT_EQ(user ? user->GetRoomId() : "", newer);

    battle_.Release("SSCreateRoom");
    EXPECT_TRUE(Eventually([&] { return Seq(204).size() >= told + 2; }))
        << "the new room's start told him nothing";
    Settle();
    std::vector<PushProxy::Pushed> enter = Seq(204);
    ASSERT_EQ(enter.size(), told + 2);
    EXPECT_EQ(enter.back().target, c.uid);
    EXPECT_EQ(As<pb::CSNotifyEnterBattleRes>(enter.back()).room_id(), newer);
    EXPECT_TRUE(mgr_->MatchMgr->MatchRoomSnapshot(newer));
  }
  EXPECT_EQ(fixture::Count(logs_, "room start told nobody"), 0);
}

// ---- match rooms ----

TEST_F(BattleNode, OldMatchRoomsExpireAndReleaseTheirPlayers) {
  Register();
  const std::string id = Join(1001, 2).room_id();
  JoinTeam(1002, id);
  Drain();
  EXPECT_EQ(mgr_->MatchMgr->RemoveExpiredMatchRooms(kStart + kMatchRoomMaxAge), 0);
  users_->GetUser(1002)->SetRoomId("another");  // moved on: keeps its room
  EXPECT_EQ(mgr_->MatchMgr->RemoveExpiredMatchRooms(kStart + kMatchRoomMaxAge + 1), 1);
  EXPECT_FALSE(mgr_->MatchMgr->MatchRoomSnapshot(id));
  EXPECT_EQ(users_->GetUser(1001)->Room(), (std::pair<std::string, int32_t>{"", 0}));
  EXPECT_EQ(users_->GetUser(1002)->GetRoomId(), "another");
}

// A team room dropped with its battle server leaves its players in no room: they may join
// another one.
TEST_F(BattleNode, PlayersOfAMatchRoomDroppedWithItsServerAreFree) {
  Register();
  const std::string id = Join(1001, 2).room_id();
  ASSERT_EQ(JoinTeam(1002, id).code(), 0);
  users_->GetUser(1003)->SetRoom("elsewhere", 4);  // not a player of the room: untouched
  mgr_->MatchMgr->RemoveErrorMatchRoom(1);
  EXPECT_FALSE(mgr_->MatchMgr->MatchRoomSnapshot(id));
  for (int64_t uid : {1001, 1002}) {
    EXPECT_EQ(users_->GetUser(uid)->Room(), (std::pair<std::string, int32_t>{"", 0})) << uid;
  }
  EXPECT_EQ(users_->GetUser(1003)->Room(), (std::pair<std::string, int32_t>{"elsewhere", 4}));
  const std::string other = Join(1004, 2).room_id();
  EXPECT_EQ(JoinTeam(1002, other).code(), 0);
}

TEST_F(BattleNode, RemoveErrorMatchRoomDropsOnlyThatServersRooms) {
  auto& rooms = *mgr_->MatchMgr;
  for (auto [id, svr] : {std::pair{"a", 1}, {"b", 2}, {"c", 1}}) {
    auto r = std::make_shared<S_MatchInfo>();
    r->RoomId = id;
    r->SvrId = svr;
    rooms.AddMatchRoom(id, r);
  }
  rooms.RemoveErrorMatchRoom(1);
  auto left = rooms.GetAllMatchRoom();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.count("b"));
  rooms.RemoveMatchRoom("b");
  rooms.RemoveMatchRoom("b");  // absent: ignored
  EXPECT_TRUE(rooms.GetAllMatchRoom().empty());
}

}  // namespace
}  // namespace battlemgr::service
