// The goods ledger's table against a real Redis: every row, from an entry built in its state with
// its guard holding, moved by its move; then the same move sent again by the same holder, as after
// an answer that was lost. Each must land where its row says, answer what it says, list what it
// says and give back what it says; the repeat must answer the row's `again` and change nothing.
// The same runs on a Redis Cluster: an entry and its listings share a slot.
#include "mode/battlemgr/service/ledger_machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/redis/redis.h"
#include "mode/battlemgr/service/goods_ledger.h"
#include "mode/battlemgr/testing/fixture.h"
#include "tarn/core/redis/redis.h"
#include "testing/support/log.h"
#include "testing/support/services.h"

namespace battlemgr::service::ledger {
namespace {

using Fields = std::map<std::string, std::string>;

constexpr char kFar[] = "99999999999999";  // a lease that runs long past the test
constexpr char kGone[] = "1";              // one that ran out long ago
constexpr char kOther[] = "another-holder";

Kind KindOf(Move m) {
  for (Kind k : {Kind::kEnergy, Kind::kItems, Kind::kSettle}) {
    for (Move x : MovesOf(k)) {
      if (x == m) return k;
    }
  }
  return Kind::kEnergy;
}

// The call a holder's move is about, and what its fixture holds out or in doubt.
const char* OpOf(Move m, State from) {
  switch (m) {
    case Move::kRemove:
    case Move::kRemoved:
    case Move::kRemoveNone:
    case Move::kRemoveDoubt:
    case Move::kRemoveUnseen:
      return "remove";
    case Move::kPay:
    case Move::kPaid:
    case Move::kUnpaid:
    case Move::kPayDoubt:
      return "pay";
    case Move::kDoubt:
      return from == State::kSettle ? "grant" : from == State::kGiveBack ? "giveback" : "cost";
    default:
      return from == State::kGiveBack ? "giveback" : "cost";
  }
}

// The arguments the move is sent with (pre_taken decides the settle's).
std::vector<std::string> ArgsOf(const Row& r) {
  const State from = r.anyState ? State::kVoid : r.from;
  switch (r.move) {
    case Move::kStart:
    case Move::kCostUnseen:
    case Move::kCostMade:
      return {"10"};
    case Move::kCostNone:
    case Move::kRemoveNone:
    case Move::kUnpaid:
      return {"refused"};
    case Move::kSettle:
      return r.guard == Guard::kPreTaken || from != State::kNone
                 ? std::vector<std::string>{"10", "4"}
                 : std::vector<std::string>{"0", "0"};
    case Move::kBeginCall:
      return {"grant", "4"};
    case Move::kAnswer:
      return {"grant", "0|14|"};
    case Move::kDoubt:
      return {OpOf(r.move, from), from == State::kSettle ? "4" : "10", "own"};
    case Move::kFinish:
      return {"0", ""};
    case Move::kRemove:
    case Move::kRemoveUnseen:
    case Move::kRemoved:
      return {"1", "10000x1"};
    case Move::kRemoveDoubt:
    case Move::kPayDoubt:
      return {"own"};
    case Move::kPaid:
      return {"display"};
    case Move::kResolve:
      switch (r.guard) {
        case Guard::kResolveOwes:
          return {"refund", "none", "test"};
        case Guard::kResolveVoids:
          return {"cost", "none", "test"};
        case Guard::kResolveSettles:
          return {"grant", "made", "test"};
        case Guard::kResolveUnpaid:
          return {"pay", "none", "test"};
        default:
          return {"cost", "made", "test"};
      }
    default:
      return {};
  }
}

// An entry in `from` with the row's guard holding for the holder of token (none for kNone).
Fields FixtureOf(const Row& r, const std::string& token) {
  const State from = r.anyState ? State::kVoid : r.from;
  const std::string op = OpOf(r.move, from);
  Fields f;
  switch (from) {
    case State::kNone:
      return f;
    case State::kVoid:
      f = {{"state", "void"}};
      // A settlement is void only once refused or never sent: owed.
      if (op == "pay") f["owed_pay"] = "1";
      break;
    case State::kOut:
      f = {{"state", "out"},
           {"out", op},
           {"out_amount", op == "remove" ? "1" : "10"},
           {"lease", kFar},
           {"pre", "10"}};
      if (op == "remove") f["out_items"] = "10000x1";
      break;
    case State::kPre:
      f = {{"state", "pre"}, {"pre", "10"}};
      // A settle's finish leaves pre only with calls owed.
      if (r.move == Move::kFinish) f["owed_grant"] = "4";
      break;
    case State::kSettle:
      f = {{"state", "settle"}, {"pre", "10"},    {"give", "10"},
           {"actual", "4"},     {"found", "pre"}, {"lease", kFar}};
      break;
    case State::kDone:
      f = {{"state", "done"}, {"code", "0"}, {"msg", ""}, {"display", "kept"}};
      break;
    case State::kDoubt:
      f = {{"state", "doubt"},
           {"doubt_" + op, op == "remove" || op == "pay" ? "1" : "10"},
           {"pre", "10"}};
      break;
    case State::kGiveBack:
      f = {{"state", "giveback"},
           {"out", "giveback"},
           {"out_amount", "10"},
           {"lease", kFar},
           {"pre", "10"}};
      break;
  }
  f["token"] = kOther;
  switch (r.guard) {
    case Guard::kAny:
    case Guard::kPreTaken:
    case Guard::kLive:
      break;
    case Guard::kOwn:
      f["token"] = token;
      break;
    case Guard::kLapsed:
      f["lease"] = kGone;
      if (from == State::kSettle) {
        f["out"] = "grant";
        f["out_amount"] = "4";
      }
      break;
    case Guard::kMineLapsed:
      f["token"] = token;
      f["lapsed"] = "1";
      break;
    case Guard::kOwes:
      f.erase("doubt_cost");
      f["doubt_refund"] = "6";
      f["owed_grant"] = "4";
      f["pre"] = "10";
      f["give"] = "10";
      f["actual"] = "4";
      break;
    case Guard::kSameDoubt:
      f["token"] = token;
      break;
    case Guard::kOpIsOut:
      f["token"] = token;
      break;
    case Guard::kOwedGiveBack:
      f["token"] = token;
      f.erase("doubt_cost");
      f["owed_giveback"] = "10";
      break;
    case Guard::kHasDoubts:
      f["token"] = token;
      f["doubt_grant"] = "4";
      f["refund"] = "0|16|";
      break;
    case Guard::kHasOwed:
      f["token"] = token;
      f["grant"] = "0|10|";
      break;
    case Guard::kOwesGiveBack:
      f.erase("doubt_cost");
      f["owed_giveback"] = "10";
      break;
    case Guard::kOwnBehind:
      f["token"] = token;
      f["doubt_remove"] = "2";
      f["doubt_items"] = "10000x2";
      break;
    case Guard::kMadeMine:
      f["token"] = token;
      f["made_by"] = token + " ";
      break;
    case Guard::kDroppedMine:
      f["token"] = token;
      f["dropped_by"] = token + " ";
      break;
    case Guard::kMadeHere:
      f["made_by"] = token + " ";
      break;
    case Guard::kUnseenHere:
      f["unseen_by"] = token + " ";
      break;
    case Guard::kResolvedMine:
      f["resolved_by"] = token;
      f.erase("doubt_cost");
      if (from == State::kDoubt) f["doubt_grant"] = "4";
      break;
    case Guard::kResolveKeeps:
      f["doubt_grant"] = "4";
      break;
    case Guard::kResolveCost:
    case Guard::kResolveVoids:
      break;
    case Guard::kResolveOwes:
      f.erase("doubt_cost");
      f["doubt_refund"] = "6";
      break;
    case Guard::kResolveSettles:
      f.erase("doubt_cost");
      f["doubt_grant"] = "4";
      f["refund"] = "0|16|";
      break;
    case Guard::kResolveUnpaid:
      f.erase("doubt_cost");
      f["doubt_pay"] = "1";
      break;
  }
  // The settle's own finish with both answers in: done.
  if (r.move == Move::kFinish && r.from == State::kSettle && r.guard == Guard::kOwn) {
    f["grant"] = "0|10|";
    f["refund"] = "0|16|";
  }
  return f;
}

// Listed as the scripts list: a call out, a settle under way, or anything in doubt or owed.
bool ListedFields(const Fields& f) {
  if (f.empty()) return false;
  const std::string& st = f.at("state");
  if (st == "out" || st == "giveback" || st == "settle" || st == "doubt") return true;
  for (const auto& [k, v] : f) {
    if (k == "out" || k.rfind("doubt_", 0) == 0 || k.rfind("owed_", 0) == 0) return true;
  }
  return false;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a script answered, as the table names answers.
std::string AnswerOf(const redis::Reply& r) {
  if (r.type == redis::Reply::Type::Integer) {
    switch (r.integer) {
      case 0:
        return Name(Answer::kTakenOver);
      case 1:
        return Name(Answer::kHeld);
      case 2:
        return Name(Answer::kLapsed);
      case 3:
        return Name(Answer::kResolved);
    }
  }
  if (r.type == redis::Reply::Type::Array && !r.elements.empty()) return r.elements[0].str;
  return "?";
}

// The table checks where each move lands, not how fast a Redis shared with the rest of the suite
// answers: a client that waits as long as a busy machine may take.
std::shared_ptr<redis::Client> Patient(redis::Config cfg) {
  cfg.DialTimeout = cfg.ReadTimeout = cfg.WriteTimeout = std::chrono::seconds(30);
  auto [h, err] = redis::NewInstance(cfg);
  EXPECT_FALSE(err) << err.Text();
  return err ? nullptr : std::make_shared<redis::Client>(h, std::stop_token{});
}

// The suite's Redis, patient (none when the services are not there, the test skipped).
std::shared_ptr<redis::Client> SharedRedis() {
  if (!fixture::RequireEtcdAndRedis()) return nullptr;
  redis::Config cfg;
  cfg.Addrs = {tarn::testenv::RedisAddr()};
  auto rc = Patient(cfg);
  EXPECT_TRUE(rc);
  return rc;
}

class LedgerTable : public ::testing::Test {
 protected:
  void Run(const std::shared_ptr<redis::Client>& rc, const std::string& where);

  Fields Entry(redis::Client& rc, const std::string& key) {
    auto [f, err] = rc.HGetAll(key);
    EXPECT_FALSE(err) << err.Text();
    return Fields(f.begin(), f.end());
  }
  bool In(redis::Client& rc, const std::string& set, const std::string& key) {
    auto [r, err] = rc.Do({"ZSCORE", set, key});
    return !err && r.type == redis::Reply::Type::String;
  }
};

std::string Describe(const Row& r) {
  std::ostringstream o;
  o << Name(r.move) << " from " << (r.anyState ? "*" : Name(r.from)) << " [" << Name(r.guard)
    << "]";
  return o.str();
}

void LedgerTable::Run(const std::shared_ptr<redis::Client>& rc, const std::string& where) {
  const std::string host = "10.99.0." + std::to_string(::getpid() % 250) + "-" + where;
  int n = 0;
  // Every row, and for a move's last row every state no other row of the move takes.
  std::vector<Row> cases;
  for (const Row& r : Rows()) {
    if (!r.anyState) {
      cases.push_back(r);
      continue;
    }
    const Kind k = KindOf(r.move);
    for (State s : StatesOf(k)) {
      bool taken = false;
      for (const Row& x : Rows()) taken = taken || (x.move == r.move && !x.anyState && x.from == s);
      if (taken) continue;
      Row c = r;
      c.anyState = false;
      c.from = s;
      c.to = s;
      cases.push_back(c);
    }
  }
  for (const Row& r : cases) {
    SCOPED_TRACE(where + ": " + Describe(r));
    const Kind kind = KindOf(r.move);
    Ledger holder(rc, 7000 + (++n), "table-" + std::to_string(::getpid()), host, kind);
    const std::string& key = holder.Key();
    const std::string list = Ledger::ServerDoubtIndex(host), own = Ledger::OwnDoubtIndex(host);
    ASSERT_FALSE(rc->Do({"DEL", key}).second);
    ASSERT_FALSE(rc->Do({"ZREM", list, key}).second);
    ASSERT_FALSE(rc->Do({"ZREM", own, key}).second);
    // As after Redis lost its data: the host is no longer in the set of hosts with listings.
    ASSERT_FALSE(rc->Do({"ZREM", kDoubtHosts, host}).second);
    const Fields before = FixtureOf(r, holder.Token());
    if (!before.empty()) {
      redis::Argv hset{"HSET", key};
      for (const auto& [k, v] : before) {
        hset.push_back(k);
        hset.push_back(v);
      }
      ASSERT_FALSE(rc->Do(hset).second);
      if (ListedFields(before)) {
        ASSERT_FALSE(rc->Do({"ZADD", list, std::to_string(NowMs()), key}).second);
      }
    }
    const bool listedBefore = ListedFields(before);

    auto [first, err] = holder.Step(r.move, ArgsOf(r));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(AnswerOf(first), Name(r.answer));
    const Fields after = Entry(*rc, key);
    const std::string state = after.count("state") ? after.at("state") : "none";
    EXPECT_EQ(state, r.stays ? (before.empty() ? "none" : before.at("state")) : Name(r.to));
    const bool listed = In(*rc, list, key);
    EXPECT_EQ(listed, r.answer == Answer::kTakenOver ? listedBefore : r.listed);
    EXPECT_EQ(listed, ListedFields(after)) << "the listing and the entry disagree";
    if (listed) {
      EXPECT_TRUE(In(*rc, kDoubtHosts, host)) << "listed where nobody looks";
    }
    EXPECT_EQ(In(*rc, own, key), listed && (std::string(r.effect) == "no_record" ||
                                            std::string(r.effect) == "doubt_op"));
    // A listed entry is kept for reconciliation, the rest for a day (a row that writes nothing
    // leaves the fixture's keeping as it was).
    if (!after.empty() && (!r.stays || std::string(r.effect) != "")) {
      auto [ttl, terr] = rc->Do({"TTL", key});
      ASSERT_FALSE(terr);
      if (listed) {
        EXPECT_GT(ttl.integer, 24 * 3600);
      } else if (!r.stays) {
        EXPECT_LE(ttl.integer, 24 * 3600);
      }
    }
    // What it gives back or owes.
    const std::string gives = r.gives;
    if (gives == "refund") {
      EXPECT_EQ(std::stoi(after.at("give")) - std::stoi(after.at("actual")), 6);
    } else if (gives == "cost") {
      EXPECT_EQ(after.at("out"), "giveback");
      EXPECT_EQ(after.at("out_amount"), "10");
    } else if (gives == "giveback") {
      EXPECT_EQ(after.at("owed_giveback"), "10");
    } else if (gives == "pay") {
      EXPECT_EQ(after.at("owed_pay"), "1");
    }

    // The answer was lost: the holder sends the same move again.
    auto [again, aerr] = holder.Step(r.move, ArgsOf(r));
    ASSERT_FALSE(aerr) << aerr.Text();
    EXPECT_EQ(AnswerOf(again), Name(r.again)) << "sent again";
    Fields afterAgain = Entry(*rc, key);
    afterAgain.erase("lease");
    Fields once = after;
    once.erase("lease");
    EXPECT_EQ(afterAgain, once) << "sent again, it changed the entry";
    EXPECT_EQ(In(*rc, list, key), listed) << "sent again, it changed the listing";
    // A claim that found doubts anew finds them anew again: the caller logs what it missed.
    if (r.answer == Answer::kDoubt && std::string(r.effect) == "lapse") {
      ASSERT_EQ(first.elements.size(), 5u);
      ASSERT_EQ(again.elements.size(), 5u);
      EXPECT_FALSE(first.elements[2].str.empty());
      EXPECT_EQ(again.elements[2].str, first.elements[2].str);
    }
    ASSERT_FALSE(rc->Do({"DEL", key}).second);
    ASSERT_FALSE(rc->Do({"ZREM", list, key}).second);
    ASSERT_FALSE(rc->Do({"ZREM", own, key}).second);
  }
}

// Every move of every kind has a row from each of the kind's states, and answers only what the
// C++ side reads of it.
TEST(LedgerTableShape, EveryStateHasARowForEveryMove) {
  for (Kind k : {Kind::kEnergy, Kind::kItems, Kind::kSettle}) {
    for (Move m : MovesOf(k)) {
      for (State s : StatesOf(k)) {
        bool covered = false;
        for (const Row& r : Rows()) {
          covered =
              covered || (r.move == m && (r.anyState || (r.from == s && r.guard == Guard::kAny)));
        }
        // Claims have no default row: their guarded rows cover the state whole (own, live,
        // lapsed), or an unguarded one does.
        if (!covered) {
          std::set<Guard> guards;
          for (const Row& r : Rows()) {
            if (r.move == m && !r.anyState && r.from == s) guards.insert(r.guard);
          }
          covered = guards.count(Guard::kLive) && guards.count(Guard::kLapsed);
        }
        EXPECT_TRUE(covered) << Name(m) << " from " << Name(s);
      }
    }
  }
  // Rows name only states of their move's kind.
  for (const Row& r : Rows()) {
    if (r.anyState) continue;
    const auto states = StatesOf(KindOf(r.move));
    EXPECT_NE(std::find(states.begin(), states.end(), r.from), states.end()) << Describe(r);
    if (!r.stays) {
      EXPECT_NE(std::find(states.begin(), states.end(), r.to), states.end()) << Describe(r);
    }
  }
}

// A removal made, its claim released, and answered in doubt only afterwards (its battle server's
// wait ended first): a removal asked again on another node may claim the entry before that doubt
// lands. Whatever the later claim has done by then, the first removal is held in doubt and
// listed, and the later claim's own moves keep it so.
TEST_F(LedgerTable, ARemovalAnsweredInDoubtAfterALaterClaimIsHeldInDoubt) {
  auto rc = SharedRedis();
  if (!rc) return;
  const std::string host = "10.98.0." + std::to_string(::getpid() % 250);
  struct Case {
    const char* name;
    // The later claim's moves before the first removal's doubt lands, and after.
    std::vector<Move> before, after;
  };
  const Case cases[] = {
      {"the later removal made", {Move::kRemove, Move::kRemoved}, {}},
      {"the later removal out", {Move::kRemove}, {Move::kRemoved}},
      {"the later removal refused", {Move::kRemove}, {Move::kRemoveNone}},
      {"the later removal in doubt", {Move::kRemove, Move::kRemoveDoubt}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = "race-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    Ledger first(rc, 7100, room, host, Kind::kItems);
    Ledger later(rc, 7100, room, host, Kind::kItems);
    ASSERT_FALSE(rc->Do({"DEL", first.Key()}).second);
    auto step = [&](Ledger& l, Move m) {
      auto [r, err] =
          l.Step(m, m == Move::kRemoveNone    ? std::vector<std::string>{"refused"}
                    : m == Move::kRemoveDoubt ? std::vector<std::string>{"outage"}
                                              : std::vector<std::string>{"1", "10000x1"});
      EXPECT_FALSE(err) << err.Text();
      return AnswerOf(r);
    };
    EXPECT_EQ(step(first, Move::kRemove), Name(Answer::kClaimed));
    EXPECT_EQ(step(first, Move::kRemoved), Name(Answer::kHeld));
    for (Move m : c.before) step(later, m);
    // The first removal's doubt lands, and again (its answer lost).
    EXPECT_EQ(step(first, Move::kRemoveUnseen), Name(Answer::kHeld));
    EXPECT_EQ(step(first, Move::kRemoveUnseen), Name(Answer::kHeld));
    for (Move m : c.after) step(later, m);
    auto [f, err] = rc->HGetAll(first.Key());
    ASSERT_FALSE(err);
    EXPECT_EQ(f["state"], "doubt");
    EXPECT_NE(f["doubt_remove"], "");
    auto [score, serr] = rc->Do({"ZSCORE", Ledger::ServerDoubtIndex(host), first.Key()});
    EXPECT_TRUE(!serr && score.type == redis::Reply::Type::String) << "in doubt, listed nowhere";
    // Nothing more is removed until it is reconciled.
    Ledger third(rc, 7100, room, host, Kind::kItems);
    EXPECT_EQ(step(third, Move::kRemove), Name(Answer::kDoubt));
    ASSERT_FALSE(rc->Do({"DEL", first.Key()}).second);
    ASSERT_FALSE(rc->Do({"ZREM", Ledger::ServerDoubtIndex(host), first.Key()}).second);
  }
}

// A start that saw its cost made, whose claim another took over while the record was kept (the
// cost held in doubt), resolves it as what it saw: taken. The settle then gives back what the
// battle did not use.
TEST_F(LedgerTable, AKeptCostTakenOverIsResolvedAsTaken) {
  auto rc = SharedRedis();
  if (!rc) return;
  const std::string host = "10.94.0." + std::to_string(::getpid() % 250);
  const std::string room = "kept-" + std::to_string(::getpid());
  Ledger start(rc, 7300, room, host);
  ASSERT_EQ(start.ClaimPreCost(10).first.result, ClaimResult::kClaimed);
  ASSERT_FALSE(rc->Do({"HSET", start.Key(), "lease", "1"}).second);
  Ledger takeover(rc, 7300, room, host);
  EXPECT_EQ(takeover.ClaimSettle(10, 4).first.result, ClaimResult::kDoubt);
  EXPECT_EQ(start.RecordPreCost(10).first, HolderResult::kLapsed);
  EXPECT_EQ(start.Resolve(kOpCost, true, "test").first, HolderResult::kDone);
  Ledger settle(rc, 7300, room, host);
  auto [c, err] = settle.ClaimSettle(10, 4);
  ASSERT_FALSE(err);
  EXPECT_EQ(c.result, ClaimResult::kClaimed);
  EXPECT_EQ(c.give - c.actual, 6);
  ASSERT_FALSE(rc->Do({"DEL", start.Key()}).second);
}

// An entry listed past its keeping is not dropped silently: the node's sweep logs it with what it
// holds, then takes it out of its listing.
TEST_F(LedgerTable, AnEntryThatLapsesUnresolvedIsLogged) {
  auto rc = SharedRedis();
  if (!rc) return;
  const std::string host = "10.96.0." + std::to_string(::getpid() % 250);
  Ledger l(rc, 7200, "lapsed-" + std::to_string(::getpid()), host);
  ASSERT_EQ(l.ClaimPreCost(10).first.result, ClaimResult::kClaimed);
  ASSERT_EQ(l.Doubt(kOpCost, 10).first, HolderResult::kDone);
  const std::string list = Ledger::ServerDoubtIndex(host);
  ASSERT_FALSE(rc->Do({"ZADD", list, "1000", l.Key()}).second);  // listed in 1970
  tarn::testenv::LogCapture logs;
  EXPECT_GE(SweepLapsedDoubts(*rc), 1);
  size_t lines = 0;
  for (const auto& m : logs.Messages("error")) {
    lines += m.find("lapsed unresolved") != std::string::npos &&
             m.find(l.Key()) != std::string::npos && m.find("doubt_cost=10") != std::string::npos;
  }
  EXPECT_EQ(lines, 1u);
  auto [score, err] = rc->Do({"ZSCORE", list, l.Key()});
  EXPECT_FALSE(!err && score.type == redis::Reply::Type::String) << "still listed";
  EXPECT_EQ(SweepLapsedDoubts(*rc), 0) << "logged twice";
  ASSERT_FALSE(rc->Do({"DEL", l.Key()}).second);
}

TEST_F(LedgerTable, EveryRowAndItsRepeatOnRedis) {
  auto rc = SharedRedis();
  if (!rc) return;
  Run(rc, "single");
}

TEST_F(LedgerTable, EveryRowAndItsRepeatOnARedisCluster) {
  const std::string addrs = tarn::testenv::RedisClusterAddrs();
  if (addrs.empty()) {
    if (tarn::testenv::ServicesRequired()) FAIL() << "no Redis Cluster";
    GTEST_SKIP() << "no Redis Cluster";
  }
  redis::Config cfg;
  std::istringstream in(addrs);
  for (std::string a; std::getline(in, a, ',');) cfg.Addrs.push_back(a);
  auto rc = Patient(cfg);
  ASSERT_TRUE(rc);
  // The entry and its listings in one slot, whatever the host.
  const std::string key = Ledger::EntryKey(Kind::kItems, "10.1.2.3", 1, "r");
  EXPECT_EQ(tarn::redis::KeySlot(key), tarn::redis::KeySlot(Ledger::ServerDoubtIndex("10.1.2.3")));
  EXPECT_EQ(tarn::redis::KeySlot(key), tarn::redis::KeySlot(Ledger::OwnDoubtIndex("10.1.2.3")));
  Run(rc, "cluster");
}

}  // namespace
}  // namespace battlemgr::service::ledger
