#include "testing/conservation/plan.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <random>

#include "tarn/utils/xfmt/xfmt.h"

namespace conservation {

using tarn::Sprintf;

namespace {

// A round's battles: one to three meet its start's fault, one starts clean.
constexpr int kMaxFaulted = 3;

const std::vector<Fault> kAll = {
    Fault::kNone,
    Fault::kUdataLate,
    Fault::kUdataRefused,
    Fault::kUdataCutBefore,
    Fault::kUdataCutAfter,
    Fault::kUdataRestart,
    Fault::kUdataCode,
    Fault::kNodeKillBefore,
    Fault::kNodeKillAfter,
    Fault::kNodeStop,
    Fault::kNodePauseLease,
    Fault::kNodeRedisLapse,
    Fault::kRedisPauseBefore,
    Fault::kRedisPauseDuring,
    Fault::kRedisStall,
    Fault::kRedisCutReplies,
    Fault::kRedisRestartKeep,
    Fault::kRedisRestartLose,
    Fault::kAnswerLost,
    Fault::kRedisAwayAfterAnswer,
    Fault::kUdataLateDeadlineEqual,
    Fault::kGiveBackRefused,
};

bool Coin(std::mt19937_64& rng, int percent) { return static_cast<int>(rng() % 100) < percent; }

// Draws each of its cards once before any again, in an order the seed shuffles.
template <class T>
class Deck {
 public:
  explicit Deck(std::vector<T> cards) : cards_(std::move(cards)) {}
  T Draw(std::mt19937_64& rng) {
    if (left_.empty()) {
      left_ = cards_;
      std::shuffle(left_.begin(), left_.end(), rng);
    }
    T c = left_.back();
    left_.pop_back();
    ++drawn_;
    return c;
  }
  // Every card was drawn at least n times.
  bool Through(int n) const { return drawn_ >= n * static_cast<int>(cards_.size()); }

 private:
  std::vector<T> cards_, left_;
  int drawn_ = 0;
};

// Faults that show what the node makes of a call asked again: the answer lost, or a claim taken
// over by the other node.
bool AsksAgain(Fault f) {
  return f == Fault::kAnswerLost || f == Fault::kNodeRedisLapse || f == Fault::kGiveBackRefused;
}

std::string Node(int index) { return index < 0 ? "home" : std::to_string(index + 1); }

}  // namespace

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kUdataLate:
      return "udata-late";
    case Fault::kUdataRefused:
      return "udata-refused";
    case Fault::kUdataCutBefore:
      return "udata-cut-before-apply";
    case Fault::kUdataCutAfter:
      return "udata-cut-after-apply";
    case Fault::kUdataRestart:
      return "udata-restart";
    case Fault::kUdataCode:
      return "udata-refuses-with-code";
    case Fault::kNodeKillBefore:
      return "node-killed-before-apply";
    case Fault::kNodeKillAfter:
      return "node-killed-after-apply";
    case Fault::kNodeStop:
      return "node-stopped-mid-call";
    case Fault::kNodePauseLease:
      return "node-paused-past-lease";
    case Fault::kNodeRedisLapse:
      return "node-redis-road-stalled-past-lease";
    case Fault::kRedisPauseBefore:
      return "redis-paused-before-calls";
    case Fault::kRedisPauseDuring:
      return "redis-paused-during-call";
    case Fault::kRedisStall:
      return "redis-road-stalled";
    case Fault::kRedisCutReplies:
      return "redis-replies-cut";
    case Fault::kRedisRestartKeep:
      return "redis-restart-with-data";
    case Fault::kRedisRestartLose:
      return "redis-restart-without-data";
    case Fault::kAnswerLost:
      return "answer-lost-asked-again";
    case Fault::kRedisAwayAfterAnswer:
      return "redis-away-after-answer";
    case Fault::kUdataLateDeadlineEqual:
      return "udata-late-server-deadline-equal";
    case Fault::kGiveBackRefused:
      return "giveback-refused-once";
  }
  return "?";
}

bool FaultByName(const std::string& name, Fault* f) {
  for (Fault each : kAll) {
    if (name == FaultName(each)) {
      *f = each;
      return true;
    }
  }
  return false;
}

const std::vector<Fault>& AllFaults() { return kAll; }

bool MeetsAnyService(Fault f) {
  return f != Fault::kUdataRefused && f != Fault::kUdataCutBefore && f != Fault::kUdataCutAfter &&
         f != Fault::kUdataRestart && f != Fault::kNodeRedisLapse && f != Fault::kGiveBackRefused;
}

bool NodeSeesOutcome(Fault f) {
  return f == Fault::kNone || f == Fault::kUdataRefused || f == Fault::kUdataCode ||
         f == Fault::kAnswerLost || f == Fault::kRedisAwayAfterAnswer;
}

bool Meets(Step s, Fault f) {
  switch (s) {
    case Step::kStart:
      return true;
    case Step::kSettle:
      return f != Fault::kGiveBackRefused;
    case Step::kAdd:
      // An addition goes over the link to the item service's node, which nobody waits for: an
      // answer lost, the nodes (killed once it applied, stopped or paused while the service holds
      // it) and Redis (the node's records and its locator) meet it. Not the faults that wait for
      // the service to see its caller give up (a call over the link has no caller to lose), nor
      // those that wait for a doubt or a record an addition never leaves.
      return f == Fault::kNone || f == Fault::kAnswerLost || f == Fault::kNodeKillAfter ||
             f == Fault::kNodeStop || f == Fault::kNodePauseLease ||
             f == Fault::kRedisPauseBefore || f == Fault::kRedisPauseDuring ||
             f == Fault::kRedisStall || f == Fault::kRedisCutReplies ||
             f == Fault::kRedisRestartKeep || f == Fault::kRedisRestartLose;
    case Step::kRemove:
    case Step::kOver:
      return MeetsAnyService(f);
    case Step::kResult:
      // A result's goods are decided from the room's record: the faults of the road to it, and
      // an answer lost. (Its weapon and collection calls are only logged when they fail.)
      return f == Fault::kNone || f == Fault::kRedisPauseBefore || f == Fault::kRedisStall ||
             f == Fault::kRedisRestartLose || f == Fault::kAnswerLost;
  }
  return false;
}

std::string RoundPlan::Text() const {
  std::string s = Sprintf(
      "round %d: start %s@%s, addition %s, removal %s, game-over %s, result %s, settle "
      "%s@%s%s%s%s:",
      number, FaultName(start), Node(startTarget), FaultName(add), FaultName(remove),
      FaultName(over), FaultName(result), FaultName(settle), Node(settleTarget),
      settleFaultOnRefund ? " on the refund" : "", giveUp ? ", gives up" : "",
      rogue ? ", rogue server" : "");
  for (const SlotPlan& p : slots) {
    s += Sprintf(" [%d cost %d actual %d items %d adds %d first %s/%s%s%s seeds %x/%x/%x/%x/%x]",
                 p.uid, p.cost, p.actual, p.items, p.adds, Node(p.startNode), Node(p.settleNode),
                 p.cleanStart ? " starts clean" : "", p.settleAnyway ? " settles anyway" : "",
                 p.startSeed, p.settleSeed, p.removeSeed, p.overSeed, p.addSeed);
  }
  return s;
}

std::string Plan::Counts() const {
  auto list = [](const std::map<Fault, int>& m) {
    std::string s;
    for (const auto& [f, n] : m) s += Sprintf(" %s=%d", FaultName(f), n);
    return s;
  };
  return Sprintf(
      "starts:%s; item additions:%s; item removals:%s; game-overs:%s; results:%s; settles:%s; "
      "gives up in %d rounds; rogue server in %d rounds",
      list(starts), list(adds), list(removes), list(overs), list(results), list(settles),
      giveUpRounds, rogueRounds);
}

Plan MakePlan(const PlanOptions& o) {
  std::mt19937_64 rng(o.seed);
  auto faults = [&](Step step) {
    std::vector<Fault> out;
    for (Fault f : kAll) {
      if (Meets(step, f) && (o.only.empty() || o.only.count(f))) out.push_back(f);
    }
    if (out.empty()) out.push_back(Fault::kNone);
    return out;
  };
  Deck<Fault> startDeck(faults(Step::kStart)), settleDeck(faults(Step::kSettle));
  Deck<Fault> removeDeck(faults(Step::kRemove)), overDeck(faults(Step::kOver));
  Deck<Fault> resultDeck(faults(Step::kResult)), addDeck(faults(Step::kAdd));
  Deck<bool> giveUpDeck({true, false, false, false});
  Deck<bool> rogueDeck({true, false, false, false, false});

  Plan plan;
  std::map<int64_t, int> battlesOf;                // per player: battles drawn
  std::map<int64_t, std::deque<int32_t>> refunds;  // per player: refunds not used yet
  int battles = 0;
  for (int number = 1; battles < o.battles || !startDeck.Through(o.cycles) ||
                       !settleDeck.Through(o.cycles) || !removeDeck.Through(o.cycles) ||
                       !overDeck.Through(o.cycles) || !resultDeck.Through(o.cycles) ||
                       !addDeck.Through(o.cycles) || (o.rogue && !rogueDeck.Through(o.cycles));
       ++number) {
    RoundPlan r;
    r.number = number;
    std::vector<int64_t> pool(kPlayers);
    std::iota(pool.begin(), pool.end(), kFirstUid);
    std::shuffle(pool.begin(), pool.end(), rng);
    pool.resize(2 + rng() % kMaxFaulted);
    r.start = startDeck.Draw(rng);
    r.settle = settleDeck.Draw(rng);
    r.remove = removeDeck.Draw(rng);
    r.over = overDeck.Draw(rng);
    r.result = resultDeck.Draw(rng);
    r.add = addDeck.Draw(rng);
    r.settleFaultOnRefund = Coin(rng, 50);
    r.startTarget = static_cast<int>(rng() % kNodes);
    r.settleTarget = static_cast<int>(rng() % kNodes);
    // A server that gives up never asks again: not in a round whose faults are there to make it.
    r.giveUp = giveUpDeck.Draw(rng) && !AsksAgain(r.start) && !AsksAgain(r.settle) &&
               !AsksAgain(r.remove) && !AsksAgain(r.over) && !AsksAgain(r.result) &&
               !AsksAgain(r.add);
    r.rogue = rogueDeck.Draw(rng) && o.rogue;
    for (int64_t uid : pool) {
      std::mt19937_64 d(rng());
      SlotPlan p;
      p.uid = uid;
      p.cleanStart = uid == pool.back();
      // Amounts unique among the player's battles: the k-th start costs 1000 * k + 500 to 999,
      // its refund is 1 to 499 (none used twice for the player), and a give-back is the cost
      // again. A rogue server's takings and refunds lie outside all of them.
      const int k = ++battlesOf[uid];
      p.cost = 1000 * k + 500 + static_cast<int32_t>(d() % 500);
      auto& left = refunds[uid];
      if (left.empty()) {
        for (int32_t v = 1; v < 500; ++v) left.push_back(v);
        std::shuffle(left.begin(), left.end(), d);
      }
      // The battle that starts clean always gives something back: the settle's fault meets a
      // refund in every round.
      const int shape = p.cleanStart ? 2 : static_cast<int>(d() % 10);
      if (shape == 0) {
        p.actual = p.cost + 5;  // above the cost: the node clamps it
      } else if (shape == 1) {
        p.actual = p.cost;  // nothing to give back
      } else {
        p.actual = p.cost - left.front();
        left.pop_front();
      }
      // The room's own node, or now and then another: a room's calls may reach any node.
      p.startNode = Coin(d, 30) ? static_cast<int>(d() % kNodes) : -1;
      p.settleNode = Coin(d, 30) ? static_cast<int>(d() % kNodes) : -1;
      // Most servers settle only a battle that ran; some settle whatever the start was answered.
      p.settleAnyway = Coin(d, 15);
      p.startSeed = d();
      p.settleSeed = d();
      p.items = k;  // one item, a count of its own
      p.removeSeed = d();
      p.overSeed = d();
      p.adds = k;  // one item of another kind, a count of its own too
      p.addSeed = d();
      r.slots.push_back(p);
    }
    battles += static_cast<int>(r.slots.size());
    ++plan.starts[r.start];
    ++plan.settles[r.settle];
    ++plan.removes[r.remove];
    ++plan.overs[r.over];
    ++plan.results[r.result];
    ++plan.adds[r.add];
    plan.giveUpRounds += r.giveUp;
    plan.rogueRounds += r.rogue;
    plan.rounds.push_back(std::move(r));
  }
  return plan;
}

}  // namespace conservation
