#include "testing/conservation/driver.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>
#include <utility>

#include "cs_battle_mgr.pb.h"
#include "ss_battle.grpc.pb.h"
#include "ss_game.pb.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "testing/conservation/driver_calls.h"
#include "testing/conservation/node_calls.h"
#include "testing/support/eventually.h"
#include "testing/tarnctl/reports.h"

namespace conservation {

using namespace std::chrono_literals;
using tarn::Sprintf;
using tarn::testenv::Eventually;
using namespace drive;

Driver::Driver(World& w, DriverOptions o) : w_(w), o_(std::move(o)) {}
Driver::~Driver() = default;

tarn::Error Driver::Run() {
  const Plan plan = MakePlan(o_.plan);
  for (int64_t uid = kFirstUid; uid < kFirstUid + kPlayers; ++uid)
    w_.items().SetItem(uid, kItem, kBag);
  std::printf("conservation: seed %llu, %zu rounds; drawn: %s\n",
              static_cast<unsigned long long>(o_.plan.seed), plan.rounds.size(),
              plan.Counts().c_str());
  std::fflush(stdout);
  for (const RoundPlan& r : plan.rounds) {
    path_.push_back(r.Text());
    if (tarn::Error err = round(r)) return err;
    // A few joins fail when the machine is slow; a run joining none checks nothing.
    if (joinsFailed_ > 5 && joinsFailed_ * 2 > static_cast<int>(battles_.size())) {
      return tarn::errors::New(Sprintf("%d joins failed, %d made", joinsFailed_, battles_.size()));
    }
  }
  // Once more over the whole run: calls that applied late, and the listing of every battle that
  // Redis did not lose since.
  std::vector<const Battle*> listed;
  for (size_t i = 0; i < battles_.size(); ++i) {
    if (!battles_[i]->lostData && joinedIn_[i] == w_.Epoch()) listed.push_back(battles_[i].get());
  }
  check(listed);
  // A run whose battles all failed on their way checked nothing of a battle that ran.
  if (std::none_of(battles_.begin(), battles_.end(), [](const auto& b) { return b->settled; })) {
    return tarn::errors::New("no battle was settled: the run checked no battle that ran");
  }
  return metEnough(plan);
}

tarn::Error Driver::metEnough(const Plan& plan) const {
  std::string short_;
  const std::pair<const char*, std::pair<const std::map<Fault, int>*, const std::map<Fault, int>*>>
      steps[] = {
          {"starts", {&plan.starts, &starts_}},          {"item additions", {&plan.adds, &adds_}},
          {"item removals", {&plan.removes, &removes_}}, {"game-overs", {&plan.overs, &overs_}},
          {"results", {&plan.results, &results_}},       {"settles", {&plan.settles, &settles_}}};
  for (const auto& [name, maps] : steps) {
    for (const auto& [f, drawn] : *maps.first) {
      const int met = maps.second->count(f) ? maps.second->at(f) : 0;
      if (met < std::min(drawn, o_.plan.cycles)) {
        short_ += Sprintf(" %s met by %s %d times, drawn %d;", FaultName(f), name, met, drawn);
      }
    }
  }
  if (o_.plan.rogue && plan.rogueRounds > 0 && strangerLogins_ == 0) {
    short_ += " no stranger's login was made;";
  }
  if (short_.empty()) return nullptr;
  return tarn::errors::New("the run drew faults it did not meet enough:" + short_);
}

const char* Driver::StepName(Step s) {
  switch (s) {
    case Step::kStart:
      return "start";
    case Step::kAdd:
      return "item addition";
    case Step::kRemove:
      return "item removal";
    case Step::kOver:
      return "game-over";
    case Step::kResult:
      return "result";
    case Step::kSettle:
      return "settle";
  }
  return "?";
}

std::string Driver::Summary() const {
  int started = 0, settled = 0, clean = 0, addsAnswered = 0;
  for (const auto& b : battles_) {
    started += b->started;
    settled += b->settled;
    clean += b->clean + b->removeClean + b->overClean;
    addsAnswered += b->addsAnsweredLive;
  }
  auto list = [](const std::map<Fault, int>& m) {
    std::string s;
    for (const auto& [f, n] : m) s += Sprintf(" %s=%d", FaultName(f), n);
    return s;
  };
  return Sprintf(
      "seed %d: %d battles (%d started, %d settled, %d clean goods, %d given back, %d item "
      "additions made, %d answered 0 by a live node, %d joins failed); "
      "faults met by starts:%s; by item additions:%s; by item removals:%s; by game-overs:%s; by "
      "results:%s; by settles:%s; gave up in %d rounds, rogue server in %d rounds (%d stranger "
      "logins); %d clean goods made unknown by a node's wait running out; %d findings",
      o_.plan.seed, battles_.size(), started, settled, clean, givenBack_, added_, addsAnswered,
      joinsFailed_, list(starts_), list(adds_), list(removes_), list(overs_), list(results_),
      list(settles_), giveUpRounds_, rogueRounds_, strangerLogins_, waitsRanOut_.load(),
      findings_.size());
}

tarn::Error Driver::round(const RoundPlan& r) {
  if (tarn::Error err = w_.Ready()) return err;
  if (r.rogue) {
    ++rogueRounds_;
    // A rogue that could not register makes calls that are refused as anyone's: the round goes on.
    if (tarn::Error err = w_.RegisterRogue()) {
      std::printf("conservation: %s\n", err.Text().c_str());
    }
    rogueClaims(r.slots[0].uid);
  }
  giveUpRounds_ += r.giveUp;

  // Joins: deliveries one at a time, the waits for the rooms side by side.
  const size_t m = r.slots.size();
  std::vector<std::unique_ptr<Battle>> joined(m);
  {
    std::vector<std::thread> ts;
    for (size_t i = 0; i < m; ++i) {
      ts.emplace_back([&, i] {
        joined[i] = join(r.slots[i].uid);
        // The battle that starts clean carries the round's faults to every later step: its join
        // is tried again (a few times, whatever the machine's pace) rather than lost.
        for (int again = 0; !joined[i] && r.slots[i].cleanStart && again < 3; ++again) {
          joined[i] = join(r.slots[i].uid);
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  std::vector<Battle*> round;
  std::vector<std::unique_ptr<Call>> calls;
  for (size_t i = 0; i < m; ++i) {
    const SlotPlan& p = r.slots[i];
    if (!joined[i]) {
      ++joinsFailed_;
      continue;
    }
    Battle* b = joined[i].get();
    b->cost = p.cost;
    b->granted = std::min(p.actual, p.cost);
    const Fault startFault = p.cleanStart ? Fault::kNone : r.start;
    b->clean = NodeSeesOutcome(startFault) && NodeSeesOutcome(r.settle) && !r.giveUp;
    b->removeClean = NodeSeesOutcome(r.remove) && !r.giveUp;
    b->overClean = NodeSeesOutcome(r.over) && !r.giveUp;
    b->gaveUp = r.giveUp;
    b->story = Sprintf(
        "start under %s, item addition under %s, item removal under %s, game-over under %s, "
        "result under %s, settle under %s%s",
        FaultName(startFault), FaultName(r.add), FaultName(r.remove), FaultName(r.over),
        FaultName(r.result), FaultName(r.settle), r.giveUp ? ", server gives up" : "");
    auto c = std::make_unique<Call>();
    c->b = b;
    c->cleanStart = p.cleanStart;
    c->actual = p.actual;
    c->firstNode = p.startNode;
    c->rng.seed(p.startSeed);
    c->epoch = w_.Epoch();
    round.push_back(b);
    calls.push_back(std::move(c));
    battles_.push_back(std::move(joined[i]));
    joinedIn_.push_back(w_.Epoch());
  }
  std::string who;
  for (Battle* b : round) who += Sprintf(" %d@%s", b->uid, tarnctl::NodeOfRoom(b->room));
  path_.push_back("  joined:" + who);
  auto nodeOf = [&](const Battle& b) { return w_.NodeById(tarnctl::NodeOfRoom(b.room)); };
  for (Battle* b : round) {
    if (NodeProc* n = nodeOf(*b)) {
      int32_t code = 0;
      tarn::IgnoreBestEffort(tarnctl::ReportRoomInfo(Report(n->addr2, *b), 2, &code));
    }
  }
  if (r.rogue && !round.empty()) {
    rogueMadeUp(round.back()->uid);
    strangerLogins(round);
  }

  const int epoch = w_.Epoch();
  std::vector<Call*> clean, starts;
  for (auto& c : calls) (c->cleanStart ? clean : starts).push_back(c.get());
  phase({Step::kStart, Fault::kNone, r.startTarget, false, false}, clean);
  if (!starts.empty()) ++starts_[r.start];
  phase({Step::kStart, r.start, r.startTarget, false, r.giveUp}, starts);

  if (r.rogue) {
    for (Battle* b : round) {
      if (!b->started) continue;
      rogueOnLiveRoom(*b);
      break;
    }
  }
  // The slot of each call: joined battles keep the plan's order.
  std::vector<const SlotPlan*> slotOf;
  for (size_t slot = 0; auto& c : calls) {
    while (r.slots[slot].uid != c->b->uid) ++slot;
    slotOf.push_back(&r.slots[slot++]);
  }
  // A battle that ran gains an item and uses another, its game-over is reported, then its result
  // with a weapon and a collection: each a step of its own.
  std::vector<std::unique_ptr<Call>> goodsCalls;
  for (Step step : {Step::kAdd, Step::kRemove, Step::kOver, Step::kResult}) {
    std::vector<Call*> goods;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (!calls[i]->seen) continue;
      auto g = std::make_unique<Call>();
      g->b = calls[i]->b;
      g->b->items = slotOf[i]->items;
      g->rng.seed(step == Step::kRemove ? slotOf[i]->removeSeed
                  : step == Step::kAdd  ? slotOf[i]->addSeed
                                        : slotOf[i]->overSeed);
      g->epoch = calls[i]->epoch;
      if (step == Step::kAdd) {
        // Sent to the room's node while the room is live.
        g->homeOnly = true;
        g->b->adds = slotOf[i]->adds;
      }
      if (step == Step::kResult) {
        g->homeOnly = true;
        g->b->weapon = "w-" + g->b->room;
        g->b->collection = 700000 + slotOf[i]->items;
      }
      goods.push_back(g.get());
      goodsCalls.push_back(std::move(g));
    }
    const Fault f = step == Step::kAdd      ? r.add
                    : step == Step::kRemove ? r.remove
                    : step == Step::kOver   ? r.over
                                            : r.result;
    if (!goods.empty()) {
      ++(step == Step::kAdd      ? adds_
         : step == Step::kRemove ? removes_
         : step == Step::kOver   ? overs_
                                 : results_)[f];
    }
    phase({step, f, r.startTarget, false, r.giveUp}, goods);
    if (step == Step::kAdd) untilAdded(goods);
  }
  std::vector<std::unique_ptr<Call>> settleCalls;
  std::vector<Call*> settles;
  for (size_t i = 0; i < calls.size(); ++i) {
    auto& c = calls[i];
    Battle* b = c->b;
    const SlotPlan& p = *slotOf[i];
    if (!c->seen && !p.settleAnyway) continue;
    auto s = std::make_unique<Call>();
    s->b = b;
    s->actual = c->actual;
    s->firstNode = p.settleNode;
    s->rng.seed(p.settleSeed);
    s->epoch = c->epoch;
    settles.push_back(s.get());
    settleCalls.push_back(std::move(s));
  }
  if (!settles.empty()) ++settles_[r.settle];
  phase({Step::kSettle, r.settle, r.settleTarget, r.settleFaultOnRefund, r.giveUp}, settles);
  for (Battle* b : round) {
    if (NodeProc* n = nodeOf(*b)) {
      int32_t code = 0;
      tarn::IgnoreBestEffort(tarnctl::ReportResult(Report(n->addr2, *b), true, &code));
    }
  }
  if (w_.Epoch() != epoch) {
    for (Battle* b : round) b->lostData = true;
  }
  // A server that gave up asks nothing more: what its calls left is listed once every claim's
  // lease ran out.
  if (r.giveUp) std::this_thread::sleep_for(kLeaseOut);

  const size_t before = findings_.size();
  std::vector<const Battle*> listed;
  for (Battle* b : round) {
    if (!b->lostData) listed.push_back(b);
  }
  check(listed);
  if (std::getenv("TARN_CONSERVATION_STORIES")) {
    for (Battle* b : round)
      std::printf("%s\n", Sprintf("conservation:   %d %s: %s", b->uid, b->room, b->story).c_str());
  }
  who.clear();
  for (Battle* b : round) who += Sprintf(" %d%s", b->uid, b->started ? "" : "(not started)");
  std::printf("%s\n", Sprintf("conservation: round %d: %d of %d joined:%s; start: %s, settle: "
                              "%s%s%s; %d findings",
                              r.number, round.size(), m, who, FaultName(r.start),
                              FaultName(r.settle), r.giveUp ? ", server gives up" : "",
                              r.rogue ? ", rogue server" : "", findings_.size() - before)
                          .c_str());
  std::fflush(stdout);
  return nullptr;
}

std::unique_ptr<Battle> Driver::join(int64_t uid) {
  auto& gate = w_.gate();
  auto failed = [&](const std::string& why) {
    std::printf("conservation: join of %lld failed: %s\n", static_cast<long long>(uid),
                why.c_str());
    return nullptr;
  };
  // Pushes an earlier battle of the player left are no answer to this join.
  for (uint16_t seq : {201, 204, 260, 261, 262}) {
    while (!gate.WaitPush(uid, seq, 0ms).second) {
    }
  }
  const std::string node = gate.NodeFor(uid);
  if (node.empty()) return failed("no node in etcd");
  if (tarn::Error err = w_.BindToGate(uid)) return failed(err.Text());
  {
    static std::mutex gateMu;  // one delivery through the gate at a time
    std::lock_guard l(gateMu);
    tarnctl::JoinOptions jo;
    jo.gameMode = 2;
    jo.lv = kLevel;
    const std::string req = tarnctl::TestGate::JoinReq(uid, jo, 1, 1);
    // The gate's connection to a node that was killed or paused is found dead at its first use,
    // and dropped: the next delivery dials anew.
    tarn::Error err = gate.Deliver(uid, 101, req, node);
    if (err) err = gate.Deliver(uid, 101, req, node);
    if (err) return failed(err.Text());
  }
  auto [made, merr] = gate.WaitPush(uid, 201, kWait);
  if (merr) return failed(merr.Text());
  pb::CSJoinMatcRoomhRes res;
  if (!res.ParseFromString(made.body) || res.code() != 0) {
    return failed(Sprintf("201 with code %d", res.code()));
  }
  // The room's start pushes 204 with its address, or 201 with an error code.
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    auto [enter, eerr] = gate.WaitPush(uid, 204, 100ms);
    pb::CSNotifyEnterBattleRes e;
    if (!eerr && e.ParseFromString(enter.body) && e.room_id() == res.room_id()) {
      auto b = std::make_unique<Battle>();
      b->uid = uid;
      b->room = res.room_id();
      return b;
    }
    if (!gate.WaitPush(uid, 201, 0ms).second) return failed("the room's start failed");
  }
  return failed("no 204 for room " + res.room_id());
}

bool Driver::attempt(Call& c, Step step, const std::string& nodeId) {
  NodeProc* n = w_.NodeById(nodeId);
  if (n == nullptr) return false;
  Battle& b = *c.b;
  Answer a;
  const auto began = std::chrono::steady_clock::now();
  const std::chrono::milliseconds deadline = std::exchange(c.deadline, kCallDeadline);
  switch (step) {
    case Step::kStart:
      a = StartCost(n->addr2, b.uid, b.room, b.cost, deadline);
      break;
    case Step::kAdd:
      a = AddItems(n->addr2, b.uid, b.room, b.adds, deadline);
      break;
    case Step::kRemove:
      a = RemoveItems(n->addr2, b.uid, b.room, b.items, deadline);
      break;
    case Step::kOver: {
      tarnctl::RoomReport report = Report(n->addr2, b);
      report.timeout = deadline;
      int32_t code = 0;
      tarn::Error err = tarnctl::ReportGameOver(report, true, &code);
      a = {!err, code, err ? err.Text() : ""};
      break;
    }
    case Step::kResult:
      a = Result(n->addr2, b);
      break;
    case Step::kSettle:
      a = SettleEnergy(n->addr2, b.uid, b.room, b.cost, c.actual, deadline);
      break;
  }
  const auto took = std::chrono::steady_clock::now() - began;
  const int epoch = w_.Epoch();
  std::lock_guard l(c.mu);
  const bool lost = c.loseAnswer && a.answered;
  if (lost) c.loseAnswer = false;
  b.story += Sprintf("; %s@%s: %s%s", StepName(step), nodeId, a.Text(), lost ? " (lost)" : "");
  const bool connected = a.answered || std::none_of(std::begin(kNoConnection),
                                                    std::end(kNoConnection), [&](const char* s) {
                                                      return a.message.find(s) != std::string::npos;
                                                    });
  if (step == Step::kSettle && connected) b.settleSent = true;
  if (step == Step::kAdd) {
    // An attempt may have made one unless the node's refusal reached the battle server; one
    // answered 0 (lost or not) was sent, and made unless its node went right then.
    ++b.addAttempts;
    if (!a.answered || lost || a.code == 0 || a.code == kOutcomeUnknown) ++b.addsMayHaveMade;
    if (a.answered && a.code == 0 && nodeId != c.broken) ++b.addsAnsweredLive;
  }
  if (step == Step::kResult && connected) b.resultSent = true;
  // A settle's answer that says anything but "nothing made, ask again".
  if (step == Step::kSettle && a.answered &&
      ((a.code != -1 && a.code != -2) || a.message.find(kInDoubt) != std::string::npos)) {
    b.settleOnlyAskAgain = false;
  }
  if (step == Step::kRemove && connected) b.removeSent = true;
  // A game-over the goods rule refused (-1), or of a room the node does not hold (5: it started
  // again since, and the room went with its memory), settles nobody and is owed nothing: the node
  // did not reach the ledger.
  if (step == Step::kOver && connected &&
      !(a.answered && (a.code == kRefusedByRule || a.code == kRoomNotFound))) {
    b.overSent = true;
  }
  if (!a.answered) return false;
  // A success counts whenever it comes, lost or not: the ledger went by it.
  if (a.code == 0) {
    if (step == Step::kStart && !b.started) {
      b.started = true;
      b.startEpoch = epoch;
    }
    if (step == Step::kSettle && !b.settled) {
      b.settled = true;
      b.settleEpoch = epoch;
    }
    // Each removal answered 0 is a use of the item, a repeat of one whose answer was lost too.
    if (step == Step::kRemove) ++b.removesAnswered;
    if (step == Step::kOver) b.overSettled = true;
    if (step == Step::kResult) b.resultMade = true;
  }
  // The battle server never saw it: it asks again.
  if (lost) return false;
  if (a.code == 0) {
    c.seen = true;
    c.final = true;
    return true;
  }
  const bool doubt = a.code == kOutcomeUnknown || a.message.find(kInDoubt) != std::string::npos;
  if (doubt && step != Step::kAdd && took >= kNodeWaitFloor &&
      std::any_of(std::begin(kNodeWaitEnded), std::end(kNodeWaitEnded),
                  [&](const char* s) { return a.message.find(s) != std::string::npos; })) {
    bool& clean = step == Step::kRemove ? b.removeClean
                  : step == Step::kOver ? b.overClean
                                        : b.clean;
    if (clean) {
      clean = false;
      b.story += " (the node's wait ran out: not clean)";
      ++waitsRanOut_;
    }
  }
  // A start held in doubt whose call, as the node's answer says, never got a connection: the
  // call never went out. (A call that went out on a connection cut meanwhile fails otherwise.)
  if (step == Step::kStart && c.refusing && doubt &&
      std::any_of(std::begin(kNoConnection), std::end(kNoConnection),
                  [&](const char* s) { return a.message.find(s) != std::string::npos; })) {
    b.refusedAtConnect.push_back(b.cost);
  }
  if (c.final) return true;
  const auto now = std::chrono::steady_clock::now();
  if (a.Text() != c.last) c.sameSince = now;
  c.last = a.Text();
  if (a.code > 0) {
    c.final = true;  // the service's own refusal
  } else if (a.message.find(kStranger) != std::string::npos) {
    // The room's own node (which matched the room) knows its server: its refusal is final.
    if (nodeId == tarnctl::NodeOfRoom(b.room) && ++c.strangers >= 2) {
      c.final = true;
      // Not after Redis lost the room's binding with its data.
      b.ownServerRefused = epoch == c.epoch;
    }
  } else if (doubt) {
    c.final = ++c.doubts >= 2;
  }
  // An answer that does not change over several seconds of retries is the node's last word.
  c.final = c.final || now - c.sameSince >= kSameFor;
  return true;
}

void Driver::untilFinal(Call& c, Step step, const std::string& avoid, bool untilDoubt) {
  const auto end = std::chrono::steady_clock::now() + kStepBound;
  const std::string home = tarnctl::NodeOfRoom(c.b->room);
  for (int n = 1; std::chrono::steady_clock::now() < end; ++n) {
    {
      std::lock_guard l(c.mu);
      if (c.final || (untilDoubt && c.doubts > 0)) return;
    }
    // The room's node, or now and then another: a room's calls may reach any node.
    std::string to = Coin(c.rng, 30) ? w_.node(c.rng() % w_.nodes()).id : home;
    for (size_t i = 0; to == avoid && i < w_.nodes(); ++i) to = w_.node(i).id;
    if (c.homeOnly) to = home;
    NodeProc* p = w_.NodeById(to);
    if (p && p->live) attempt(c, step, to);
    // Looking for the first doubt, it comes as soon as a claim ran out: asked often.
    const auto pause = untilDoubt ? 100ms : std::min<std::chrono::milliseconds>(n * 200ms, 1000ms);
    std::this_thread::sleep_for(pause);
  }
}

void Driver::rogueClaims(int64_t victim) {
  NodeProc* n = w_.NodeById(w_.gate().NodeFor(victim));
  if (n == nullptr) return;
  const std::string addr = w_.RogueAddr(*n);
  // The victim's coming rooms on that node, as its ids are made: the next few seconds'.
  const int64_t now = std::time(nullptr);
  for (int64_t t = now; t < now + 4; ++t) {
    Battle fake;
    fake.uid = victim;
    fake.room = Sprintf("%d_%s_%d_%d", kServerId, n->id, victim, t);
    int32_t code = 0;
    tarn::IgnoreBestEffort(tarnctl::ReportRoomInfo(Report(addr, fake), 2, &code));
    const int32_t cost = RogueCost(++rogueSeq_[victim]);
    StartCost(addr, victim, fake.room, cost);
    rogue_.push_back({victim, fake.room, cost, 0});
  }
}

void Driver::rogueMadeUp(int64_t victim) {
  NodeProc* n = w_.NodeById(w_.gate().NodeFor(victim));
  if (n == nullptr) return;
  const std::string addr = w_.RogueAddr(*n);
  Battle fake;
  fake.uid = victim;
  fake.room = Sprintf("%d_%s_%d_%d", kRogueServerId, n->id, victim, std::time(nullptr));
  int32_t code = 0;
  tarn::IgnoreBestEffort(tarnctl::ReportRoomInfo(Report(addr, fake), 2, &code));
  const int32_t seq = ++rogueSeq_[victim];
  const int32_t cost = RogueCost(seq), refund = RogueRefund(seq);
  StartCost(addr, victim, fake.room, cost);
  SettleEnergy(addr, victim, fake.room, cost, cost - refund);
  rogue_.push_back({victim, fake.room, cost, refund});
}

void Driver::rogueOnLiveRoom(const Battle& b) {
  NodeProc* n = w_.NodeById(tarnctl::NodeOfRoom(b.room));
  if (n == nullptr) return;
  const std::string addr = w_.RogueAddr(*n);
  const int32_t seq = ++rogueSeq_[b.uid];
  const int32_t cost = RogueCost(seq), refund = RogueRefund(seq), adds = RogueAdds(seq);
  StartCost(addr, b.uid, b.room, cost);
  SettleEnergy(addr, b.uid, b.room, b.cost, b.cost - refund);
  AddItems(addr, b.uid, b.room, adds);
  rogue_.push_back({b.uid, b.room, cost, refund, adds});
}

void Driver::strangerLogins(const std::vector<Battle*>& round) {
  // The room's battle server is asked to drop it, if at all, before the login is answered.
  auto drops = [&](const std::string& room) {
    int n = 0;
    for (const auto& rm : w_.battle().Removes()) n += rm.room_id() == room;
    return n;
  };
  auto finding = [&](const char* what, const Battle& b, const std::string& addr) {
    const Finding f{what, b.uid, b.room, addr};
    if (!seen_.insert(f.Text()).second) return;
    std::printf("conservation: FINDING %s\n", f.Text().c_str());
    findings_.push_back(f);
  };
  for (Battle* b : round) {
    for (size_t i = 0; i < w_.nodes(); ++i) {
      NodeProc& n = w_.node(i);
      if (!n.live) continue;
      for (const std::string& addr : {w_.RogueAddr(n), w_.RogueMeshAddr(n)}) {
        ++strangerLogins_;
        const int before = drops(b->room);
        const Answer a = UserLogin(addr, b->uid);
        b->story += Sprintf("; a stranger's login@%s: %s", n.id, a.Text());
        if (a.answered && a.code == 0) {
          finding("a stranger's SSOnUserLogin was answered 0", *b, addr);
        }
        if (drops(b->room) > before) {
          finding("a stranger's SSOnUserLogin had the room's battle server drop it", *b, addr);
        }
      }
    }
  }
}

std::map<int64_t, std::vector<int64_t>> Driver::additions() {
  std::map<int64_t, std::vector<int64_t>> out;
  for (const auto& r : w_.items().AppliedRequests<pb::OpItemReq>(kAddItems)) {
    for (const auto& op : r.oplist()) {
      if (op.op() == kOpAdd && op.item_id() == kAddedItem) out[r.uid()].push_back(op.item_num());
    }
  }
  return out;
}

void Driver::untilAdded(const std::vector<Call*>& calls) {
  Eventually(
      [&] {
        auto added = additions();
        return std::all_of(calls.begin(), calls.end(), [&](const Call* c) {
          const auto& got = added[c->b->uid];
          return std::count(got.begin(), got.end(), c->b->adds) >= c->b->addsAnsweredLive;
        });
      },
      kWait);
}

void Driver::check(const std::vector<const Battle*>& listed) {
  auto& udata = w_.udata();
  CheckInput in;
  for (const auto& b : battles_) in.battles.push_back(b.get());
  in.rogue = rogue_;
  in.listed = listed;
  std::vector<Finding> found;
  for (auto [svc, m] : {std::pair<fake_services::Recorder*, const char*>{&udata, kCost},
                        {&udata, kGrant},
                        {&udata, kRefund},
                        {&w_.items(), kRemove},
                        {&w_.game(), kSettlement}}) {
    if (svc->Applied(m) > static_cast<int64_t>(fake_services::Recorder::kMaxRecorded)) {
      found.push_back({"the service's record of applied calls overflowed", 0, "", m});
    }
  }
  for (const auto& r : w_.items().AppliedRequests<pb::OpItemReq>(kRemove)) {
    for (const auto& op : r.oplist()) {
      if (op.op() == kOpRemove && op.item_id() == kItem) {
        in.applied.removals[r.uid()].push_back(op.item_num());
      }
    }
  }
  in.applied.additions = additions();
  for (const auto& r : w_.game().AppliedRequests<pb::SSSettleMainlineBattleReq>(kSettlement)) {
    in.applied.settlements[r.uid()].push_back(r.room_id());
  }
  for (const auto& r : udata.AppliedRequests<pb::SSCostEnergyNoRewardReq>(kCost)) {
    in.applied.costs[r.uid()].push_back(r.cost());
  }
  for (const auto& r : udata.AppliedRequests<pb::SSGrantEnergyRewardReq>(kGrant)) {
    in.applied.grants[r.uid()].push_back(r.actual_cost());
  }
  for (const auto& r : udata.AppliedRequests<pb::SSOpUdataReq>(kRefund)) {
    in.applied.refunds[r.uid()].push_back(r.op_value());
  }
  for (const auto& r : udata.AppliedRequests<pb::SSUpdateWeaponInfoReq>(kWeapon)) {
    for (const auto& [wid, w] : r.weaponinfo()) in.applied.weapons[r.uid()].push_back(wid);
  }
  for (const auto& r :
       w_.collections().AppliedRequests<pb::SSUpdateBattleCollectionsReq>(kCollections)) {
    for (const auto& [id, c] : r.unlock_collec_list()) {
      in.applied.collections[r.uid()].push_back(id);
    }
  }
  auto [rc, cerr] = w_.redis().Client();
  in.serverHost = kServerHost;
  if (cerr) {
    found.push_back({"the ledger could not be read", 0, "", cerr.Text()});
  } else {
    auto [listing, lerr] = ReadListing(*rc);
    if (lerr) found.push_back({"the ledger could not be read", 0, "", lerr.Text()});
    in.listing = std::move(listing);
    // What the battle server's own calls are charged with.
    auto [own, oerr] = rc->ZRange(std::string("battle_doubt_own:{") + kServerHost + "}", 0, -1);
    if (oerr) found.push_back({"the ledger could not be read", 0, "", oerr.Text()});
    in.ownDoubts.insert(own.begin(), own.end());
  }
  for (auto& f : Check(in)) found.push_back(std::move(f));
  added_ = 0;
  for (const auto& b : battles_) {
    if (b->adds > 0)
      added_ += std::count(in.applied.additions[b->uid].begin(), in.applied.additions[b->uid].end(),
                           b->adds);
  }
  // Starts whose energy was given back: the path a takeover of a start that took it goes.
  givenBack_ = 0;
  for (const auto& b : battles_) {
    const auto& back = in.applied.refunds[b->uid];
    givenBack_ += std::count(back.begin(), back.end(), b->cost);
  }
  std::map<int64_t, int64_t> energy;
  for (const auto& b : battles_) energy[b->uid] = udata.Energy(b->uid);
  for (const auto& r : rogue_) energy[r.uid] = udata.Energy(r.uid);
  for (auto& f : CheckBalances(energy, kStartEnergy, in.applied)) found.push_back(std::move(f));
  for (auto& f : found) {
    if (!seen_.insert(f.Text()).second) continue;
    std::printf("conservation: FINDING %s\n", f.Text().c_str());
    findings_.push_back(std::move(f));
  }
  std::fflush(stdout);
}

}  // namespace conservation
