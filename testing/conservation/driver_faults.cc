// The faults each step of a round meets, and how its calls go out under them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "tarn/errors/errors.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "testing/conservation/driver.h"
#include "testing/conservation/driver_calls.h"
#include "testing/support/eventually.h"
#include "testing/tarnctl/reports.h"

namespace conservation {

using namespace drive;
using tarn::Sprintf;
using tarn::testenv::Eventually;

void Driver::phase(const StepPlan& s, std::vector<Call*>& calls) {
  if (s.step != Step::kStart)
    path_.push_back(Sprintf("  %s: %s", StepName(s.step), FaultName(s.fault)));
  if (calls.empty()) return;
  const bool start = s.step == Step::kStart;
  const Fault f = s.fault;
  bool anyRefund = false;
  for (Call* c : calls) anyRefund = anyRefund || std::min(c->actual, c->b->cost) < c->b->cost;
  // The service and the call the fault meets: a start's cost; an item addition or removal; a
  // game-over's settlement; a settle's grant or refund.
  const bool items = s.step == Step::kRemove || s.step == Step::kAdd;
  fake_services::Recorder& udata = items ? static_cast<fake_services::Recorder&>(w_.items())
                                   : s.step == Step::kOver
                                       ? static_cast<fake_services::Recorder&>(w_.game())
                                       : static_cast<fake_services::Recorder&>(w_.udata());
  const std::string method = start                       ? kCost
                             : s.step == Step::kRemove   ? kRemove
                             : s.step == Step::kAdd      ? kAddItems
                             : s.step == Step::kOver     ? kSettlement
                             : s.step == Step::kResult   ? kWeapon
                             : f == Fault::kUdataRestart ? kGrant
                             : anyRefund && s.onRefund   ? kRefund
                                                         : kGrant;
  // Faults of a node meet the calls on one node: all of them go there, once it runs.
  const std::string target = w_.node(s.target).id;
  // And no step's calls meet a stop an earlier step left under way (a node stopping still serves,
  // and cuts the answers of what it made): every node runs before they go.
  bool away = false;
  for (size_t i = 0; i < w_.nodes(); ++i) away = away || !w_.node(i).live;
  if (NodeFault(f) || away) {
    if (tarn::Error err = w_.Ready()) {
      std::printf("conservation: node %s is not back: %s\n", target.c_str(), err.Text().c_str());
    }
  }
  std::vector<std::string> firstNode;
  std::string firstCalls;
  for (Call* c : calls) {
    firstNode.push_back(NodeFault(f)       ? target
                        : c->firstNode < 0 ? tarnctl::NodeOfRoom(c->b->room)
                                           : w_.node(c->firstNode).id);
    c->loseAnswer = f == Fault::kAnswerLost;
    c->broken = NodeFault(f) ? target : "";
    firstCalls += Sprintf(" %d@%s", c->b->uid, firstNode.back());
  }
  // Who makes a start is drawn; who goes on to the later steps is what the start's fault left,
  // which the machine's timing may decide: the path names their faults alone.
  if (start) {
    path_.push_back(Sprintf("  %s: %s on %s, first calls:%s", StepName(s.step), FaultName(f),
                            method, firstCalls));
  }

  std::vector<std::thread> first;
  auto launch = [&] {
    for (size_t i = 0; i < calls.size(); ++i) {
      first.emplace_back([this, c = calls[i], step = s.step, node = firstNode[i]] {
        attempt(*c, step, node);
        c->firstDone = true;
      });
    }
  };
  auto joinFirst = [&] {
    for (auto& t : first) t.join();
    first.clear();
  };
  auto done = [&] {
    int64_t n = 0;
    for (Call* c : calls) n += c->firstDone.load();
    return n;
  };
  // Every call is held by the service, or ended without reaching it.
  auto waitHeld = [&] {
    Eventually([&] { return udata.Holding(method) + done() >= static_cast<int64_t>(calls.size()); },
               kWait);
  };
  // Retried as a battle server would; one that gives up asks no more.
  auto retry = [&](const std::string& avoid, bool untilDoubt = false) {
    if (s.giveUp) return;
    std::vector<std::thread> ts;
    for (Call* c : calls) {
      ts.emplace_back(
          [this, c, step = s.step, avoid, untilDoubt] { untilFinal(*c, step, avoid, untilDoubt); });
    }
    for (auto& t : ts) t.join();
  };
  NodeProc* node = w_.NodeById(target);
  // The calls go out and wait in the service once it received them; `meanwhile` runs while they
  // wait, `released` once they went on, before their answers are waited for.
  auto whileHeld = [&](const std::function<void()>& meanwhile,
                       const std::function<void()>& released = {}) {
    udata.Hold(method);
    launch();
    waitHeld();
    meanwhile();
    udata.Release(method);
    if (released) released();
    joinFirst();
  };
  // The calls go out, nothing held, and are answered.
  auto unheld = [&] {
    launch();
    joinFirst();
  };
  // The service sees its callers gone before the calls go on: none applies.
  auto untilGivenUp = [&] { Eventually([&] { return udata.Holding(method) == 0; }, kWait); };

  // The node roads to Redis (the gate's is left alone).
  auto nodeRoads = [&](const std::function<void(tarn::testenv::Relay&)>& fn) {
    for (size_t i = 0; i < w_.nodes(); ++i) fn(w_.RedisRoad(w_.node(i)));
  };
  // A result's goods are decided from the room's record before any of its calls: the faults of
  // the road to Redis meet it before it is asked.
  const bool before = s.step == Step::kResult;
  switch (f) {
    case Fault::kNone:
    case Fault::kAnswerLost:
      unheld();
      break;
    case Fault::kRedisAwayAfterAnswer:
      // The node has the service's answer and cannot write it down: it keeps it, and writes it
      // once Redis takes connections again, a little after it answered.
      whileHeld([&] { nodeRoads([](tarn::testenv::Relay& r) { r.Refuse(); }); });
      std::this_thread::sleep_for(300ms);
      nodeRoads([](tarn::testenv::Relay& r) { r.Accept(); });
      // The records the nodes kept land before the round goes on: a later step's fault (a node
      // killed) would take one still in a node's memory with it, and its call out with it.
      untilRecorded(s.step, calls);
      break;
    case Fault::kRedisStall:
      if (!before) {
        whileHeld([&] { w_.ForEachRedisRoad([](tarn::testenv::Relay& r) { r.Stall(); }); });
      } else {
        w_.ForEachRedisRoad([](tarn::testenv::Relay& r) { r.Stall(); });
        unheld();
      }
      w_.ForEachRedisRoad([](tarn::testenv::Relay& r) { r.Flow(); });
      break;
    case Fault::kUdataLateDeadlineEqual:
      // The battle server gives each call the node's own deadline, and the service answers only
      // once its caller gave up: whatever is held in doubt, a slow service made.
      for (Call* c : calls) {
        c->deadline = kNodeCallTimeout;
        c->b->deadlineEqual.push_back(EntryKind(s.step));
      }
      [[fallthrough]];
    case Fault::kUdataLate:
      udata.SetLate(method, true);
      unheld();
      udata.SetLate(method, false);
      break;
    case Fault::kUdataRefused:
      for (Call* c : calls) c->refusing = true;
      w_.udataRelay().Refuse();
      unheld();
      w_.udataRelay().Accept();
      break;
    case Fault::kUdataCutBefore:
      whileHeld([&] {
        w_.udataRelay().Cut();
        untilGivenUp();
      });
      break;
    case Fault::kUdataCutAfter: {
      int64_t held = 0, applied = 0;
      whileHeld(
          [&] {
            held = udata.Holding(method);
            applied = udata.Applied(method);
            w_.udataRelay().HoldReplies();
          },
          [&] {
            Eventually([&] { return udata.Applied(method) >= applied + held; }, kWait);
            w_.udataRelay().CutClients();
            w_.udataRelay().Flow();
          });
      break;
    }
    case Fault::kUdataRestart:
      whileHeld([&] {
        w_.udataRelay().Refuse();
        untilGivenUp();
      });
      w_.udataRelay().Accept();
      break;
    case Fault::kUdataCode:
      // Refused once, then taken: a settle asked again makes what was refused.
      udata.SetCode(method, fake_services::kCodeNotEnough);
      unheld();
      udata.SetCode(method, 0);
      break;
    case Fault::kNodeKillBefore:
      whileHeld([&] {
        if (node) w_.Kill(*node);
        untilGivenUp();
      });
      if (node) w_.RestartLater(*node);
      break;
    case Fault::kNodeKillAfter: {
      const int64_t applied = udata.Applied(method);
      udata.SetLate(method, true);
      launch();
      Eventually(
          [&] {
            return udata.Applied(method) - applied + done() >= static_cast<int64_t>(calls.size());
          },
          kWait);
      if (node) w_.Kill(*node);
      udata.SetLate(method, false);
      joinFirst();
      if (node) w_.RestartLater(*node);
      break;
    }
    case Fault::kNodeStop:
      whileHeld([&] {
        if (node) w_.Terminate(*node);
      });
      if (node) w_.RestartLater(*node);
      break;
    case Fault::kNodePauseLease:
      whileHeld(
          [&] {
            if (node) w_.Pause(*node);
          },
          [&] {
            // The other node takes the calls over once the paused one's claims ran out.
            if (s.giveUp) std::this_thread::sleep_for(kLeaseOut);
            retry(target);
            if (node) w_.Resume(*node);
          });
      break;
    case Fault::kNodeRedisLapse:
    case Fault::kGiveBackRefused: {
      // The node has its answers but cannot write them down until the other node took its
      // claims over: a start's energy is given back (refused once, then owed and made when the
      // start is asked again), a settle's call held in doubt.
      tarn::testenv::Relay* road = node ? &w_.RedisRoad(*node) : nullptr;
      int64_t held = 0, applied = 0;
      whileHeld(
          [&] {
            held = udata.Holding(method);
            applied = udata.Applied(method);
            if (road) road->Stall();
          },
          [&] {
            Eventually([&] { return udata.Applied(method) >= applied + held; }, kWait);
            if (s.giveUp) std::this_thread::sleep_for(kLeaseOut);
            retry(target, true);
            if (f == Fault::kGiveBackRefused) {
              w_.udata().SetCode(kRefund, fake_services::kCodeNotEnough);
            }
            if (road) road->Flow();
          });
      w_.udata().SetCode(kRefund, 0);
      break;
    }
    case Fault::kRedisPauseBefore:
      w_.redis().Pause();
      unheld();
      w_.redis().Resume();
      break;
    case Fault::kRedisPauseDuring:
      whileHeld([&] { w_.redis().Pause(); });
      w_.redis().Resume();
      break;
    case Fault::kRedisCutReplies:
      whileHeld([&] { w_.ForEachRedisRoad([](tarn::testenv::Relay& r) { r.HoldReplies(); }); });
      w_.ForEachRedisRoad([](tarn::testenv::Relay& r) {
        r.Cut();
        r.Flow();
      });
      break;
    case Fault::kRedisRestartKeep:
    case Fault::kRedisRestartLose: {
      auto restart = [&] {
        if (tarn::Error err = w_.RestartRedis(f == Fault::kRedisRestartKeep)) {
          std::printf("conservation: Redis did not come back: %s\n", err.Text().c_str());
        }
      };
      if (before) {
        restart();
        unheld();
      } else {
        whileHeld(restart);
      }
      break;
    }
  }
  for (Call* c : calls) c->loseAnswer = false;
  retry("");
}

void Driver::untilRecorded(Step step, const std::vector<Call*>& calls) {
  auto [rc, err] = w_.redis().Client();
  if (err) return;
  std::vector<std::string> keys;
  for (const Call* c : calls) {
    keys.push_back(EntryKey(EntryKind(step), kServerHost, c->b->uid, c->b->room));
  }
  Eventually(
      [&] {
        return std::all_of(keys.begin(), keys.end(), [&](const std::string& k) {
          auto [fields, ferr] = rc->HGetAll(k);
          return !ferr && fields.count("out") == 0;
        });
      },
      kWait);
}

}  // namespace conservation
