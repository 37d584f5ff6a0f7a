// The two hand-overs of BattleMgrApi against a real node loop and real user actors: where the
// body runs, what the reply holds, and that no caller waits for a loop or an actor that will not
// run its work.
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "cfg_data/cfg_data.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "tarn/cluster/node/on_loop.h"
#include "tarn/cluster/node/testing.h"
#include "testing/support/log.h"
#include "testing/support/paths.h"

namespace battlemgr::service {
namespace {

namespace node = tarn::cluster::node;
using namespace std::chrono_literals;

using fixture::Count;

class HandOver : public ::testing::Test {
 protected:
  // The loop starts in each test.
  void SetUp() override {
    w_ = std::make_unique<fixture::LocalBattle>(fixture::NodeSpec{.id = "bm-handover"},
                                                fixture::BattleSpec{.users = true, .api = true},
                                                /*startLoop=*/false);
    node_ = &w_->node.node();
    users_ = w_->battle.usersPtr();
    rpc_ = &w_->battle.api();
    rpc_->ActorWait = 200ms;
  }
  void TearDown() override {
    users_.reset();
    w_.reset();
  }
  node::Proxy* proxy() { return &node_->GetProxy(); }

  tarn::testenv::LogCapture logs_;
  std::unique_ptr<fixture::LocalBattle> w_;
  node::Node* node_ = nullptr;
  std::shared_ptr<UserMgr> users_;
  BattleMgrRpc* rpc_ = nullptr;
};

TEST_F(HandOver, LoopRunsTheBodyOnTheLoopAndReturnsItsReply) {
  node_->StartLoopForTest();
  pb::SSCommonRes res;
  bool onLoop = false;
  rpc_->RunOnLoop(nullptr, &res, [&](pb::SSCommonRes& r) {
    onLoop = node::OnDispatchLoop(proxy());
    r.set_code(5);
    r.set_message("房间不存在");
  });
  EXPECT_TRUE(onLoop);
  EXPECT_EQ(res.code(), 5);
  EXPECT_EQ(res.message(), "房间不存在");
  EXPECT_FALSE(node::OnDispatchLoop(proxy()));
}

// An asynchronous-RPC request or an in-process call made on the loop runs the body in place:
// posting it and waiting would hold the loop for ever.
TEST_F(HandOver, LoopRunsInPlaceWhenAlreadyOnTheLoop) {
  node_->StartLoopForTest();
  std::promise<int32_t> got;
  proxy()->Invoke([&] {
    pb::SSCommonRes res;
    rpc_->RunOnLoop(nullptr, &res, [](pb::SSCommonRes& r) { r.set_code(7); });
    got.set_value(res.code());
  });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
}

// A body that fails still releases its caller, and never with a success: a failure code it had
// written stays, a reply it left at 0 answers -2 "call failed". In place on the loop too.
TEST_F(HandOver, LoopBodyFailureIsNeverASuccess) {
  node_->StartLoopForTest();
  struct Case {
    const char* name;
    int32_t written;  // the code the body wrote before it threw
    int32_t code;
    const char* message;
  };
  for (const Case& c :
       {Case{"wrote a failure", 3, 3, "half"}, Case{"wrote 0", 0, -2, "call failed"},
        Case{"wrote nothing", -100, -2, "call failed"}}) {
    SCOPED_TRACE(c.name);
    auto failing = [&c](pb::SSCommonRes& r) {
      if (c.written != -100) {
        r.set_code(c.written);
        r.set_message("half");
      }
      throw std::runtime_error("boom");
    };
    pb::SSCommonRes res;
    rpc_->RunOnLoop(nullptr, &res, failing);
    EXPECT_EQ(res.code(), c.code);
    EXPECT_EQ(res.message(), c.message);

    std::promise<pb::SSCommonRes> got;
    proxy()->Invoke([&] {
      pb::SSCommonRes inPlace;
      rpc_->RunOnLoop(nullptr, &inPlace, failing);
      got.set_value(inPlace);
    });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    pb::SSCommonRes inPlace = f.get();
    EXPECT_EQ(inPlace.code(), c.code);
    EXPECT_EQ(inPlace.message(), c.message);
  }
}

// A call made before the node started waits in the loop's queue, then completes.
TEST_F(HandOver, LoopCallBeforeStartCompletesOnceTheLoopRuns) {
  auto fut = std::async(std::launch::async, [&] {
    pb::SSCommonRes res;
    rpc_->RunOnLoop(nullptr, &res, [](pb::SSCommonRes& r) { r.set_code(11); });
    return res.code();
  });
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  node_->StartLoopForTest();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 11);
}

// After the node's loop has closed a call answers -1 at once; a call already queued when the loop
// closes is released with -1 too, and its body never runs.
TEST_F(HandOver, LoopClosedAnswersMinusOne) {
  node_->StartLoopForTest();
  std::latch release(1);
  std::atomic<bool> blocking{false};
  proxy()->Invoke([&] {
    blocking = true;
    release.wait();
  });
  ASSERT_TRUE(node::testing::Eventually([&] { return blocking.load(); }));
  std::atomic<bool> ran{false};
  auto queued = std::async(std::launch::async, [&] {
    pb::SSCommonRes res;
    rpc_->RunOnLoop(nullptr, &res, [&](pb::SSCommonRes&) { ran = true; });
    return res;
  });
  ASSERT_TRUE(node::testing::Eventually([&] { return node_->WaitCount() >= 2; }));
  ASSERT_FALSE(node_->SetState(tarn::cluster::State::Hang));
  auto destroy = std::async(std::launch::async, [&] { node_->Destroy(); });
  ASSERT_TRUE(
      node::testing::Eventually([&] { return node_->GetState() == tarn::cluster::State::Shut; }));
  // Destroy closes the queues after stopping the servers: then a post is dropped at once (its
  // function destroyed, not queued behind the blocked piece).
  auto refused = [&] {
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<void> mark(nullptr, [dropped](void*) { *dropped = true; });
    proxy()->Invoke([mark] {});
    mark.reset();
    return dropped->load();
  };
  ASSERT_TRUE(node::testing::Eventually(refused));
  release.count_down();
  ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
  pb::SSCommonRes res = queued.get();
  EXPECT_EQ(res.code(), -1);
  EXPECT_EQ(res.message(), "node is closing");
  EXPECT_FALSE(ran.load());
  destroy.get();

  pb::SSCommonRes late;
  auto t0 = std::chrono::steady_clock::now();
  rpc_->RunOnLoop(nullptr, &late, [&](pb::SSCommonRes&) { ran = true; });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(late.code(), -1);
  EXPECT_EQ(late.message(), "node is closing");
  EXPECT_FALSE(ran.load());
}

// With the loop held, a call waits until its deadline (LoopWait for a call that brings none) and
// answers 4 "deadline exceeded". A body the loop had not begun never runs, unless it finishes
// what the call began (Late::kRuns): that one runs once the loop is free.
TEST_F(HandOver, LoopDeadlineAnswersFourAndDropsTheBodyNotBegun) {
  node_->StartLoopForTest();
  rpc_->LoopWait = 200ms;
  struct Case {
    const char* name;
    BattleMgrRpc::Late late;
    bool viaDeadline;  // the call's own deadline, else a call without one
    bool runsLater;
  };
  for (const Case& c : {Case{"dropped, call's deadline", BattleMgrRpc::Late::kDropped, true, false},
                        Case{"dropped, LoopWait", BattleMgrRpc::Late::kDropped, false, false},
                        Case{"runs, call's deadline", BattleMgrRpc::Late::kRuns, true, true}}) {
    SCOPED_TRACE(c.name);
    std::latch release(1);
    std::atomic<bool> holding{false};
    proxy()->Invoke([&] {
      holding = true;
      release.wait();
    });
    ASSERT_TRUE(node::testing::Eventually([&] { return holding.load(); }));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    pb::SSCommonRes res;
    auto body = [ran](pb::SSCommonRes& r) {
      *ran = true;
      r.set_code(9);
    };
    auto t0 = std::chrono::steady_clock::now();
    if (c.viaDeadline) {
      RunOnDispatchLoop(proxy(), &res, body, std::chrono::system_clock::now() + 200ms, c.late);
    } else {
      rpc_->RunOnLoop(nullptr, &res, body, c.late);
    }
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(res.code(), 4);
    EXPECT_EQ(res.message(), "deadline exceeded");
    release.count_down();
    // Whatever the loop still had to run has run once a function posted after it has.
    std::promise<void> after;
    proxy()->Invoke([&] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ran->load(), c.runsLater);
    EXPECT_EQ(res.code(), 4) << "a late body wrote the reply already sent";
  }
}

// A body the loop began before the deadline may still use what the caller lent it (request,
// reply, outcomes): the call returns only once it ended, with its reply.
TEST_F(HandOver, LoopBodyBegunBeforeTheDeadlineIsWaitedFor) {
  node_->StartLoopForTest();
  std::latch began(1);
  std::latch release(1);
  std::atomic<bool> returned{false};
  pb::SSCommonRes res;
  std::thread caller([&] {
    RunOnDispatchLoop(
        proxy(), &res,
        [&](pb::SSCommonRes& r) {
          began.count_down();
          release.wait();
          r.set_code(9);
        },
        std::chrono::system_clock::now() + 100ms);
    returned = true;
  });
  began.wait();
  std::this_thread::sleep_for(300ms);  // the deadline has passed while the body runs
  EXPECT_FALSE(returned.load()) << "the call returned while its body still ran";
  release.count_down();
  caller.join();
  EXPECT_EQ(res.code(), 9);
}

TEST_F(HandOver, ActorRunsTheBodyInTheUsersActor) {
  node_->StartLoopForTest();
  ASSERT_TRUE(users_->GetUser(5001));
  pb::SSOnUserLoginReq req;
  req.set_uid(5001);
  pb::SSCommonRes res;
  std::thread::id bodyThread;
  rpc_->RunInUserActor<pb::SSOnUserLoginReq>(
      5001, req, &res, [&](const pb::SSOnUserLoginReq& q, pb::SSCommonRes& r) {
        bodyThread = std::this_thread::get_id();
        r.set_code(static_cast<int32_t>(q.uid() % 100));
        r.set_message("done");
      });
  EXPECT_EQ(res.code(), 1);
  EXPECT_EQ(res.message(), "done");
  EXPECT_NE(bodyThread, std::this_thread::get_id());
}

// Work the actor never started within the wait answers -1 "actor busy" and never runs later.
TEST_F(HandOver, ActorBusyAnswersMinusOneAndDropsTheWork) {
  node_->StartLoopForTest();
  ASSERT_TRUE(users_->GetUser(5002));
  std::latch release(1);
  std::atomic<bool> holding{false};
  auto holder = std::async(std::launch::async, [&] {
    return users_->InvokeUserActor(5002, 10s, [&] {
      holding = true;
      release.wait();
    });
  });
  ASSERT_TRUE(node::testing::Eventually([&] { return holding.load(); }));
  std::atomic<bool> ran{false};
  pb::SSCommonRes res;
  rpc_->RunInUserActor<pb::SSOnUserLoginReq>(5002, pb::SSOnUserLoginReq{}, &res,
                                             [&](const pb::SSOnUserLoginReq&, pb::SSCommonRes& r) {
                                               ran = true;
                                               r.set_code(9);
                                             });
  EXPECT_EQ(res.code(), -1);
  EXPECT_EQ(res.message(), "actor busy");
  release.count_down();
  EXPECT_EQ(holder.get(), ActorRun::kDone);
  // The actor drains its queue in order: a marker after the dropped work shows it was skipped.
  EXPECT_EQ(users_->InvokeUserActor(5002, 5s, [] {}), ActorRun::kDone);
  EXPECT_FALSE(ran.load());
}

// Work that started but outlived the wait: its outcome is not known, so the reply is -1 "actor
// timeout", and the late result goes nowhere (the caller's reply and request are gone by then;
// the sanitizer would see a write into them).
TEST_F(HandOver, ActorLateResultNeverReachesTheSentReply) {
  node_->StartLoopForTest();
  ASSERT_TRUE(users_->GetUser(5003));
  std::latch release(1);
  std::atomic<bool> started{false}, finished{false};
  auto res = std::make_unique<pb::SSCommonRes>();
  {
    auto req = std::make_unique<pb::SSOnUserLoginReq>();
    req->set_uid(5003);
    rpc_->RunInUserActor<pb::SSOnUserLoginReq>(
        5003, *req, res.get(), [&](const pb::SSOnUserLoginReq& q, pb::SSCommonRes& r) {
          started = true;
          release.wait();
          r.set_code(static_cast<int32_t>(q.uid()));
          finished = true;
        });
  }
  EXPECT_TRUE(started.load());
  EXPECT_EQ(res->code(), -1);
  EXPECT_EQ(res->message(), "actor timeout");
  res.reset();
  release.count_down();
  EXPECT_TRUE(node::testing::Eventually([&] { return finished.load(); }));
}

// Without an actor the body runs on the caller.
TEST_F(HandOver, ActorMissingRunsTheBodyHere) {
  node_->StartLoopForTest();
  pb::SSCommonRes res;
  std::thread::id bodyThread;
  rpc_->RunInUserActor<pb::SSOnUserLoginReq>(5999, pb::SSOnUserLoginReq{}, &res,
                                             [&](const pb::SSOnUserLoginReq&, pb::SSCommonRes& r) {
                                               bodyThread = std::this_thread::get_id();
                                               r.set_code(4);
                                             });
  EXPECT_EQ(res.code(), 4);
  EXPECT_EQ(bodyThread, std::this_thread::get_id());
  EXPECT_EQ(Count(logs_, "actor not found uid=5999"), 1);
}

// An item addition goes out without waiting for the item service; one that could not be sent at
// all (no item service found: here no RPC manager knows of one) is not answered 0.
TEST(ItemAddition, NotSentIsNotAnsweredZero) {
  cfg_data::LoadItemrCfg(tarn::testenv::SourceDir() + "/jsoncfg/Item.json");
  tarn::testenv::LogCapture logs;
  fixture::LocalBattle w(fixture::NodeSpec{.id = "bm-items-unsent"},
                         fixture::BattleSpec{.users = true, .liveRooms = true, .api = true});
  const int64_t uid = 5101;
  auto room = std::make_shared<S_RoomInfo>();
  room->RoomId = "room-5101";
  room->Players[uid] = std::make_shared<pb::RoomPlayer>();
  w.mgr().RoomMgr->AddRoom(room->RoomId, room);
  w.battle.users().GetUser(uid)->SetRoom(room->RoomId, 0);
  pb::SSBattleUpdateItemReq req;
  req.set_uid(uid);
  req.set_room_id(room->RoomId);
  (*req.mutable_items())[10000] = 3;
  req.set_op_type(1);
  pb::SSCommonRes res;
  ::grpc::ServerContext ctx;
  ASSERT_TRUE(w.battle.api().SSBattleUpdateItem(&ctx, &req, &res).ok());
  EXPECT_NE(res.code(), 0) << res.message();
  EXPECT_EQ(Count(logs, "AsyncRPCCallNoWait ok "), 0);
}

}  // namespace
}  // namespace battlemgr::service
