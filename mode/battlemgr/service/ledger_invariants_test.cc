// The goods ledger against rules that do not come from its table: many random runs of holders
// (starts, settles, removals, settlements) that follow the node's protocol on a real Redis, with
// a world of services that applies or refuses each call (its answer seen or lost), answers lost
// and moves sent again, holders that stall until their lease runs out and another claims the
// entry, and battle servers that ask again after an answer of "not made" or "not known". After
// every step what the world applied is held against what the entry says:
//   - each operation is applied at most once (a battle's grant and refund, a settlement, each
//     removal asked for; a start's cost again only once the last was given back);
//   - nothing owed was applied; nothing is given back beyond what was taken;
//   - an entry is listed exactly while it has a call out, or holds anything in doubt or owed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/redis/redis.h"
#include "mode/battlemgr/service/goods_ledger.h"
#include "mode/battlemgr/service/ledger_machine.h"
#include "mode/battlemgr/testing/fixture.h"
#include "testing/support/services.h"

namespace battlemgr::service {
namespace {

using ledger::Kind;
using ledger::Move;
using Fields = std::map<std::string, std::string>;

// What the services applied to one entry's player, by the world's own count.
struct World {
  int costs = 0, costTotal = 0;  // a start's cost
  int givebacks = 0, givebackTotal = 0;
  int grants = 0;
  int refunds = 0, refundTotal = 0;
  int pays = 0;
  std::map<int, int> removals;  // request -> times applied
};

// What the runs drew, each of which the rules must meet often enough to be tried.
struct Draws {
  int givenBack = 0;     // a start taken over (or owing one) set out to give its energy back
  int lapsed = 0;        // a claim found another's lease run out with its call out
  int owed = 0;          // an entry owed a call
  int askedAgain = 0;    // a removal asked again after its outcome was answered not known
  int settledAfter = 0;  // a settle claimed after a give-back
};

// How a call to a service ends, as the holder sees it.
enum class Outcome { kMadeSeen, kRefused, kNotSent, kUnknownMade, kUnknownNone };

class Walk {
 public:
  Walk(std::shared_ptr<redis::Client> rc, Kind kind, std::string host, std::string room,
       uint32_t seed, Draws* draws)
      : rc_(std::move(rc)),
        kind_(kind),
        host_(std::move(host)),
        room_(std::move(room)),
        rnd_(seed),
        draws_(draws) {}

  // One run: holders come one after another or side by side; returns false at the first rule
  // broken (with what broke it in *why).
  bool Run(int steps, std::string* why);

 private:
  struct Holder {
    std::unique_ptr<Ledger> ledger;
    int phase = 0;
    int request = 0;  // removals: the battle server's request it serves
    Move pending = Move::kStart;
    std::vector<std::string> args;
    std::vector<std::string> ops;  // a settle's calls still to make
    int give = 0, actual = 0;
    bool done = false;
    bool unseenLate = false;  // a removal made after its battle server's wait ended
  };

  Outcome outcome() {
    std::uniform_int_distribution<int> d(0, 4);
    return static_cast<Outcome>(d(rnd_));
  }
  bool chance(int percent) { return std::uniform_int_distribution<int>(1, 100)(rnd_) <= percent; }
  static bool made(Outcome o) { return o == Outcome::kMadeSeen || o == Outcome::kUnknownMade; }
  static bool unknown(Outcome o) {
    return o == Outcome::kUnknownMade || o == Outcome::kUnknownNone;
  }

  redis::Reply send(Holder& h, Move m, std::vector<std::string> args) {
    auto [r, err] = h.ledger->Step(m, args);
    EXPECT_FALSE(err) << err.Text();
    // The answer may be lost: the same holder sends the same move again.
    if (chance(20)) {
      auto [again, aerr] = h.ledger->Step(m, args);
      EXPECT_FALSE(aerr) << aerr.Text();
    }
    return r;
  }
  static bool held(const redis::Reply& r) {
    return r.type == redis::Reply::Type::Integer && (r.integer == 1 || r.integer == 3);
  }
  static int answerInt(const redis::Reply& r) {
    return r.type == redis::Reply::Type::Integer ? static_cast<int>(r.integer) : -1;
  }

  void stepEnergyStart(Holder& h);
  void stepEnergySettle(Holder& h);
  void stepGiveBack(Holder& h);
  void stepRemoval(Holder& h);
  void stepPay(Holder& h);
  bool check(std::string* why);
  Fields entry();

  std::shared_ptr<redis::Client> rc_;
  Kind kind_;
  std::string host_, room_;
  std::mt19937 rnd_;
  Draws* draws_;
  World w_;
  int nextRequest_ = 0;
  // Removal requests answered in doubt or made: never asked again.
  std::set<int> answeredDoubt_, answeredMade_;
  std::set<int> answeredNone_;  // answered "not made": the battle server may ask again
  std::vector<Holder> holders_;
  std::string key_;
};

Fields Walk::entry() {
  auto [f, err] = rc_->HGetAll(key_);
  EXPECT_FALSE(err);
  return Fields(f.begin(), f.end());
}

// The start of a battle: claim, the cost's call, its record; a record that finds its claim
// taken over gives the energy back; a claim that finds a give-back owed makes it.
void Walk::stepEnergyStart(Holder& h) {
  switch (h.phase) {
    case 0: {
      auto [r, err] = h.ledger->Step(Move::kStart, {"10"});
      ASSERT_FALSE(err);
      Claim c = DecodeClaimPreCost(r);
      if (c.result == ClaimResult::kClaimed) {
        h.phase = 1;
      } else if (c.result == ClaimResult::kDoubt && c.doubts.empty() && c.owed.count(kOpGiveBack)) {
        h.phase = 10;
      } else {
        h.done = true;
      }
      return;
    }
    case 1: {
      const Outcome o = outcome();
      if (made(o)) {
        ++w_.costs;
        w_.costTotal += 10;
      }
      h.phase = 2;
      if (o == Outcome::kMadeSeen) {
        h.pending = Move::kCostMade;
        h.args = {"10"};
      } else if (unknown(o)) {
        h.pending = Move::kDoubt;
        h.args = {kOpCost, "10", "outage"};
      } else {
        h.pending = Move::kCostNone;
        h.args = {"refused"};
      }
      return;
    }
    case 2: {
      const redis::Reply r = send(h, h.pending, h.args);
      // Its claim was taken over while the cost was out, which was made: give it back.
      if (h.pending == Move::kCostMade && answerInt(r) == 2) {
        ++draws_->lapsed;
        h.phase = 10;
        return;
      }
      h.done = true;
      return;
    }
    default:
      stepGiveBack(h);
  }
}

void Walk::stepGiveBack(Holder& h) {
  switch (h.phase) {
    case 10: {
      ++draws_->givenBack;
      const redis::Reply r = send(h, Move::kGiveBack, {});
      h.phase = held(r) ? 11 : 99;
      h.done = !held(r);
      return;
    }
    case 11: {
      const Outcome o = outcome();
      if (made(o)) {
        ++w_.givebacks;
        w_.givebackTotal += 10;
      }
      h.phase = 12;
      if (o == Outcome::kMadeSeen) {
        h.pending = Move::kGivenBack;
        h.args = {};
      } else if (unknown(o)) {
        h.pending = Move::kDoubt;
        h.args = {kOpGiveBack, "10", "outage"};
      } else {
        h.pending = Move::kOweGiveBack;
        h.args = {};
      }
      return;
    }
    default:
      send(h, h.pending, h.args);
      h.done = true;
  }
}

// A settle: claim, each call it still owes (begun, made, its outcome kept), its finish.
void Walk::stepEnergySettle(Holder& h) {
  if (h.phase == 0) {
    auto [r, err] = h.ledger->Step(Move::kSettle, {"10", "4"});
    ASSERT_FALSE(err);
    Claim c = DecodeClaimSettle(r);
    if (w_.givebacks > 0) ++draws_->settledAfter;
    if (c.result != ClaimResult::kClaimed) {
      h.done = true;
      return;
    }
    h.give = c.give;
    h.actual = c.actual;
    if (!c.grant && !c.doubts.count(kOpGrant)) h.ops.push_back(kOpGrant);
    if (c.give > c.actual && !c.refund && !c.doubts.count(kOpRefund)) h.ops.push_back(kOpRefund);
    h.phase = 1;
    return;
  }
  if (h.ops.empty()) {
    send(h, Move::kFinish, {"0", ""});
    h.done = true;
    return;
  }
  const std::string op = h.ops.front();
  const int amount = op == kOpGrant ? h.actual : h.give - h.actual;
  if (h.phase == 1) {
    const redis::Reply r = send(h, Move::kBeginCall, {op, std::to_string(amount)});
    if (!held(r)) {
      h.done = true;
      return;
    }
    h.phase = 2;
    return;
  }
  const Outcome o = outcome();
  if (made(o)) {
    if (op == kOpGrant) {
      ++w_.grants;
    } else {
      ++w_.refunds;
      w_.refundTotal += amount;
    }
  }
  redis::Reply r;
  if (o == Outcome::kMadeSeen) {
    r = send(h, Move::kAnswer, {op, "0|0|"});
  } else if (unknown(o)) {
    r = send(h, Move::kDoubt, {op, std::to_string(amount), "outage"});
  } else {
    r = send(h, Move::kNotSent, {});
  }
  h.ops.erase(h.ops.begin());
  h.phase = 1;
  if (!held(r)) h.done = true;
}

// A removal the battle server asked for: claim, the item service's call, its record; one whose
// battle server's wait ended before it was made is answered in doubt.
void Walk::stepRemoval(Holder& h) {
  switch (h.phase) {
    case 0: {
      auto [r, err] = h.ledger->Step(Move::kRemove, {"1", "10000x1"});
      ASSERT_FALSE(err);
      Claim c = DecodeClaimOut(r, Move::kRemove);
      if (c.result == ClaimResult::kClaimed) {
        h.phase = 1;
      } else {
        // Not made; asked again later by the battle server unless answered in doubt.
        if (c.result == ClaimResult::kDoubt) {
          answeredDoubt_.insert(h.request);
        } else {
          answeredNone_.insert(h.request);
        }
        h.done = true;
      }
      return;
    }
    case 1: {
      const Outcome o = outcome();
      if (made(o)) ++w_.removals[h.request];
      h.phase = 2;
      if (o == Outcome::kMadeSeen && chance(30)) {
        // Its wait ended before it was made: answered in doubt, and its entry says so.
        h.pending = Move::kRemoveUnseen;
        h.args = {"1", "10000x1"};
        h.unseenLate = true;
      } else if (o == Outcome::kMadeSeen) {
        h.pending = Move::kRemoved;
        h.args = {"1", "10000x1"};
      } else if (unknown(o)) {
        h.pending = Move::kRemoveDoubt;
        h.args = {"outage"};
      } else {
        h.pending = Move::kRemoveNone;
        h.args = {"refused"};
      }
      if (unknown(o) || h.unseenLate) answeredDoubt_.insert(h.request);
      if (o == Outcome::kMadeSeen && !h.unseenLate) answeredMade_.insert(h.request);
      if (o == Outcome::kRefused || o == Outcome::kNotSent) answeredNone_.insert(h.request);
      return;
    }
    default:
      send(h, h.pending, h.args);
      h.done = true;
  }
}

// A player's game-over settlement: claim, the game service's call, its record.
void Walk::stepPay(Holder& h) {
  switch (h.phase) {
    case 0: {
      auto [r, err] = h.ledger->Step(Move::kPay, {});
      ASSERT_FALSE(err);
      Claim c = DecodeClaimOut(r, Move::kPay);
      h.phase = 1;
      h.done = c.result != ClaimResult::kClaimed;
      return;
    }
    case 1: {
      const Outcome o = outcome();
      if (made(o)) ++w_.pays;
      h.phase = 2;
      if (o == Outcome::kMadeSeen) {
        h.pending = Move::kPaid;
        h.args = {"shown"};
      } else if (unknown(o)) {
        h.pending = Move::kPayDoubt;
        h.args = {"outage"};
      } else {
        h.pending = Move::kUnpaid;
        h.args = {"refused"};
      }
      return;
    }
    default:
      send(h, h.pending, h.args);
      h.done = true;
  }
}

bool Walk::check(std::string* why) {
  const Fields e = entry();
  auto has = [&](const char* f) { return e.count(f) > 0; };
  for (const auto& [k, v] : e) draws_->owed += k.rfind("owed_", 0) == 0;
  auto fail = [&](const std::string& what) {
    std::string fields;
    for (const auto& [k, v] : e) fields += " " + k + "=" + v;
    *why = what + "; entry:" + fields;
    return false;
  };
  if (w_.grants > 1) return fail("a grant made twice");
  if (w_.refunds > 1) return fail("a refund made twice");
  if (w_.pays > 1) return fail("a player settled twice");
  if (w_.costs > w_.givebacks + 1) return fail("a start's cost taken again before it went back");
  if (w_.givebacks > w_.costs) return fail("given back more often than taken");
  if (w_.refundTotal + w_.givebackTotal > w_.costTotal) return fail("given back beyond the taken");
  for (const auto& [request, n] : w_.removals) {
    if (n > 1) return fail("a removal made twice: request " + std::to_string(request));
  }
  if (has("owed_grant") && w_.grants > 0) return fail("an owed grant was made");
  if (has("owed_refund") && w_.refunds > 0) return fail("an owed refund was made");
  if (has("owed_pay") && w_.pays > 0) return fail("an owed settlement was made");
  if (has("owed_giveback") && w_.givebackTotal >= w_.costTotal) {
    return fail("an owed give-back was made");
  }
  // Listed exactly while something is out, in doubt or owed.
  bool should = false;
  for (const auto& [k, v] : e) {
    if (k == "out" || k.rfind("doubt_", 0) == 0 || k.rfind("owed_", 0) == 0) should = true;
    if (k == "state" && (v == "out" || v == "giveback" || v == "settle" || v == "doubt")) {
      should = true;
    }
  }
  auto [score, serr] = rc_->Do({"ZSCORE", Ledger::ServerDoubtIndex(host_), key_});
  const bool listed = !serr && score.type == redis::Reply::Type::String;
  if (listed != should) return fail(listed ? "listed with nothing out" : "not listed");
  return true;
}

bool Walk::Run(int steps, std::string* why) {
  key_ = Ledger::EntryKey(kind_, host_, 9000, room_);
  EXPECT_FALSE(rc_->Do({"DEL", key_}).second);
  EXPECT_FALSE(rc_->Do({"ZREM", Ledger::ServerDoubtIndex(host_), key_}).second);
  for (int i = 0; i < steps; ++i) {
    // A new holder comes (a call reaching some node), up to three side by side.
    holders_.erase(
        std::remove_if(holders_.begin(), holders_.end(), [](const Holder& h) { return h.done; }),
        holders_.end());
    if (holders_.size() < 3 && (holders_.empty() || chance(35))) {
      Holder h;
      h.ledger = std::make_unique<Ledger>(rc_, 9000, room_, host_, kind_);
      if (kind_ == Kind::kEnergy) {
        h.phase = chance(65) ? 0 : 100;  // 100: a settle
      } else if (kind_ == Kind::kItems) {
        // The battle server asks again for a removal not answered in doubt, or a new one.
        // Asked again once its last answer said it was not made, or that its outcome is not
        // known (which asking again must not make); a call the battle server gave up on before
        // any answer is of unknown outcome to it, and its own to make again.
        h.request = nextRequest_;
        const bool again = answeredNone_.count(h.request) || answeredDoubt_.count(h.request);
        if (!again || chance(40)) {
          h.request = ++nextRequest_;
        } else if (answeredDoubt_.count(h.request)) {
          ++draws_->askedAgain;
        }
        answeredNone_.erase(h.request);
        answeredDoubt_.erase(h.request);
      }
      holders_.push_back(std::move(h));
    }
    // Time passes: a lease runs out (its holder stalled).
    if (chance(kind_ == Kind::kEnergy ? 30 : 15)) (void)rc_->Do({"HSET", key_, "lease", "1"});
    Holder& h = holders_[std::uniform_int_distribution<size_t>(0, holders_.size() - 1)(rnd_)];
    if (kind_ == Kind::kEnergy) {
      if (h.phase >= 100) {
        h.phase -= 100;
        h.request = -1;  // marks a settle
      }
      if (h.request == -1) {
        stepEnergySettle(h);
      } else {
        stepEnergyStart(h);
      }
    } else if (kind_ == Kind::kItems) {
      stepRemoval(h);
    } else {
      stepPay(h);
    }
    if (::testing::Test::HasFatalFailure()) return false;
    if (!check(why)) return false;
  }
  return true;
}

std::shared_ptr<redis::Client> Client() {
  redis::Config cfg;
  cfg.Addrs = {tarn::testenv::RedisAddr()};
  cfg.DialTimeout = cfg.ReadTimeout = cfg.WriteTimeout = std::chrono::seconds(30);
  auto [h, err] = redis::NewInstance(cfg);
  EXPECT_FALSE(err) << err.Text();
  return err ? nullptr : std::make_shared<redis::Client>(h, std::stop_token{});
}

int RunsOf(Kind k) { return k == Kind::kEnergy ? 400 : 150; }

TEST(LedgerInvariants, RandomRunsKeepTheRules) {
  if (!fixture::RequireEtcdAndRedis()) return;
  auto rc = Client();
  ASSERT_TRUE(rc);
  const std::string host = "10.95.0." + std::to_string(::getpid() % 250);
  const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
  Draws d;
  for (Kind kind : {Kind::kEnergy, Kind::kItems, Kind::kSettle}) {
    for (int run = 0; run < (RunsOf(kind)); ++run) {
      const uint32_t s = seed + static_cast<uint32_t>(run);
      Walk walk(rc, kind, host, "inv-" + std::to_string(::getpid()) + "-" + std::to_string(run), s,
                &d);
      std::string why;
      ASSERT_TRUE(walk.Run(40, &why))
          << "kind " << static_cast<int>(kind) << " seed " << s << ": " << why;
    }
  }
  // The draw, whatever the machine's load (it counts steps, not time): each kind often enough.
  std::printf(
      "drawn: given back %d, lapsed %d, owed %d, asked again in doubt %d, settled after "
      "a give-back %d\n",
      d.givenBack, d.lapsed, d.owed, d.askedAgain, d.settledAfter);
  EXPECT_GE(d.givenBack, 5);
  EXPECT_GE(d.lapsed, 5);
  EXPECT_GE(d.owed, 20);
  EXPECT_GE(d.askedAgain, 20);
  EXPECT_GE(d.settledAfter, 5);
}

}  // namespace
}  // namespace battlemgr::service
