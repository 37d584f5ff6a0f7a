/*
 * Feeds hand-built battles, applied calls and ledger listings to Check and CheckBalances, and
 * compares the findings with the rule each row is meant to break. Most tables are rows of Case:
 * Ran, Failed, Used or Added shapes the battle, Run turns the row into a CheckInput, and Expect
 * looks for the wanted text among the findings. The tests of a lost listing and of a result's
 * goods fill a CheckInput themselves, since a Case cannot carry what they need. Calls are tied to
 * battles by amount, so the rows depend on the fixed amounts 1600, 1590 and 10 and must change
 * with them.
 */
#include "testing/conservation/ledger_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace conservation {
namespace {

// The last test spells this id as a literal 7 inside an entry key, so the two must change
// together.
constexpr int64_t kUid = 7;
// The room the battles here run in. Rows about a call from elsewhere use a different room, which
// is what keeps that call off this battle's books.
constexpr char kRoom[] = "1_1_7_100";

// A battle of cost 1600 whose settle grants 1590 and gives 10 back.
Battle Ran(bool settled = true) {
  Battle b;
  b.uid = kUid;
  b.room = kRoom;
  b.cost = 1600;
  b.granted = 1590;
  b.started = true;
  // Stays true when settled is false. An unsettled battle is therefore one whose settle reached a
  // node, so a missing grant or refund has to be listed; with false here the settle would be the
  // server's to make and those rows would expect nothing.
  b.settleSent = true;
  b.settled = settled;
  return b;
}

// A battle whose start was not answered 0 and which sent no settle. It keeps cost 1600 and granted
// 1590, so an applied 1600 is still recognised as this battle's and not reported as matching no
// battle.
Battle Failed() {
  Battle b = Ran(false);
  b.started = false;
  b.settleSent = false;
  return b;
}

// Sets the flag for start and energy settle only. On Ran(false) it demands a settled end, and on
// Failed() it demands that nothing be listed. The battle is taken by value, so one kept in a
// variable is left as it was.
Battle Clean(Battle b) {
  b.clean = true;
  return b;
}

using Entry = std::optional<std::vector<Listed>>;  // none: the battle is not listed

// The tables fill this by position, so the order of the fields is part of every row. The fields
// after want have defaults, which lets a plain energy row stop there; a new field belongs at the
// end, with a default.
struct Case {
  std::string name;
  Battle battle;
  std::vector<int64_t> costs, grants, refunds;  // what the service applied for the player
  Entry listed;
  // Matched against Finding::what alone, so a number that appears only in detail cannot be asked
  // for here.
  std::string want;  // a part of a finding expected; empty: none at all
  std::vector<RogueCall> rogue = {};
  // The item counts the item service removed, and the rooms the game service settled.
  std::vector<int64_t> removals = {};
  std::vector<std::string> settlements = {};
  // The counts of the additions the item service made.
  std::vector<int64_t> additions = {};
};

// These three helpers cover the kinds a listed call can have. Doubt and Out accept the operation
// either applied or not, while Owed is contradicted as soon as the operation shows up among the
// applied calls.
Listed Doubt(const char* op, int64_t amount) { return {"doubt", op, amount}; }
Listed Owed(const char* op, int64_t amount) { return {"owed", op, amount}; }
Listed Out(const char* op, int64_t amount) { return {"out", op, amount}; }

// Checks the row as if its battle were the only one run. The input holds a pointer to c.battle, so
// the row must outlive the call to Check. serverHost and ownDoubts stay empty, so rows run this
// way cannot test which doubts are charged to the server.
std::vector<Finding> Run(const Case& c) {
  CheckInput in;
  in.battles = {&c.battle};
  // A battle whose listing Redis lost is left out of listed, so that its missing entries are not
  // findings; it stays in battles, where its answers and applied calls still count.
  if (!c.battle.lostData) in.listed = {&c.battle};
  in.rogue = c.rogue;
  in.applied.costs[kUid] = c.costs;
  in.applied.grants[kUid] = c.grants;
  in.applied.refunds[kUid] = c.refunds;
  in.applied.removals[kUid] = c.removals;
  in.applied.settlements[kUid] = c.settlements;
  in.applied.additions[kUid] = c.additions;
  // The key is created only for an engaged optional. An engaged but empty vector still creates it,
  // which is how a row says that an entry is listed yet holds nothing; nullopt says there is no
  // entry.
  if (c.listed) in.listing[{kUid, kRoom}] = *c.listed;
  return Check(in);
}

// An empty want demands no findings at all. A non-empty one is met by a single matching finding,
// and further findings in that row are let pass, so such a row does not prove that nothing else
// was reported. A failed row does not stop the later ones.
void Expect(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::vector<Finding> got = Run(c);
    std::string all;
    bool found = false;
    for (const Finding& f : got) {
      all += "\n  " + f.Text();
      // An empty want is found in any text, so found means something only in the branch where want
      // is not empty.
      found = found || f.what.find(c.want) != std::string::npos;
    }
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.name << ":" << all;
    } else {
      EXPECT_TRUE(found) << c.name << ": wanted \"" << c.want << "\", found:" << all;
    }
  }
}

TEST(ConservationCheck, WhatTheNodeAnsweredIsWhatWasApplied) {
  Battle lost = Ran();
  lost.lostData = true;
  // startEpoch stays 0, so the start was answered in one data generation and the settle in the
  // next. That gap is the point of the row: a settle answered 0 after the ledger had lost its
  // start is a finding even though the amounts balance.
  lost.settleEpoch = 1;
  Battle refused = Ran();
  // The books of this battle are otherwise those of a clean one, so the finding can come only from
  // this flag.
  refused.ownServerRefused = true;
  // The three lists are costs, grants and refunds. A give-back cancels one cost: costs 1600, 1600
  // with 1600 given back leave one taken, which is right, while a single 1600 given back leaves
  // none and breaks the answer 0. The refund is told from the give-back by amount, 1600 - 1590 =
  // 10 against 1600. An unknown 1234 matches no battle, but 900010 is the rogue call's own cost
  // and gets the finding about the room.
  Expect({
      {"a clean battle", Ran(), {1600}, {1590}, {10}, std::nullopt, ""},
      {"a cost taken twice",
       Ran(),
       {1600, 1600},
       {1590},
       {10},
       std::nullopt,
       "cost applied 2 times"},
      {"a cost given back and taken again",
       Ran(),
       {1600, 1600},
       {1590},
       {1600, 10},
       std::nullopt,
       ""},
      {"a start answered 0 whose cost was given back",
       Ran(),
       {1600},
       {1590},
       {1600, 10},
       std::nullopt,
       "the cost was answered 0 but not applied once"},
      {"a start answered 0 whose cost was never applied, listed in doubt",
       Ran(),
       {},
       {1590},
       {10},
       Entry{{Doubt("cost", 1600)}},
       "the cost was answered 0 but not applied once"},
      {"a start answered 0 and applied, yet listed in doubt",
       Ran(),
       {1600},
       {1590},
       {10},
       Entry{{Doubt("cost", 1600)}},
       "the cost was answered 0 but is listed"},
      {"a settle answered 0 whose refund is listed",
       Ran(),
       {1600},
       {1590},
       {10},
       Entry{{Doubt("refund", 10)}},
       "the refund was answered 0 but is listed"},
      {"a settle answered 0 that gave nothing back",
       Ran(),
       {1600},
       {1590},
       {},
       std::nullopt,
       "the refund was answered 0 but not applied once"},
      {"a refund given twice",
       Ran(),
       {1600},
       {1590},
       {10, 10},
       std::nullopt,
       "refund applied 2 times"},
      {"a refund of a start that took nothing",
       Failed(),
       {},
       {},
       {1600},
       std::nullopt,
       "more given back than was taken"},
      {"a settle success whose start went with Redis's data",
       lost,
       {1600},
       {1590},
       {10},
       std::nullopt,
       "whose start the ledger lost"},
      {"an amount no battle asked for",
       Ran(),
       {1600, 1234},
       {1590},
       {10},
       std::nullopt,
       "matches no battle"},
      {"a rogue server's cost",
       Ran(),
       {1600, 900010},
       {1590},
       {10},
       std::nullopt,
       "does not hold the room",
       {{kUid, "66_1_7_1", 900010, 0}}},
      {"the room's own server refused",
       refused,
       {1600},
       {1590},
       {10},
       std::nullopt,
       "own battle server"},
  });
}

TEST(ConservationCheck, EachDifferenceIsListedUnderItsOwnOperation) {
  // Each difference needs an entry of its own: with the grant in doubt and nothing applied, the
  // missing refund of 10 is still a finding until it is listed too. An amount is held to the
  // operation named beside it, so a refund listed as 1590 is wrong although 1590 is this battle's
  // grant. For an owed operation, being applied is the fault, even when it was applied just once.
  Expect({
      {"a start in doubt that took", Failed(), {1600}, {}, {}, Entry{{Doubt("cost", 1600)}}, ""},
      {"a start in doubt that took nothing",
       Failed(),
       {},
       {},
       {},
       Entry{{Doubt("cost", 1600)}},
       ""},
      {"a start whose call is still out, taken",
       Failed(),
       {1600},
       {},
       {},
       Entry{{Out("cost", 1600)}},
       ""},
      {"a start that failed and took, nothing listed",
       Failed(),
       {1600},
       {},
       {},
       std::nullopt,
       "the cost differs from a clean battle and is not listed under it"},
      {"a start that failed and took, listed under another operation",
       Failed(),
       {1600},
       {},
       {},
       Entry{{Doubt("grant", 1600)}},
       "the cost differs from a clean battle and is not listed under it"},
      {"a give-back owed, not made", Failed(), {1600}, {}, {}, Entry{{Owed("giveback", 1600)}}, ""},
      {"a give-back listed as owed but made",
       Failed(),
       {1600},
       {},
       {1600},
       Entry{{Owed("giveback", 1600)}},
       "an operation listed as owed was applied"},
      {"a refund owed behind a grant in doubt, not listed",
       Ran(false),
       {1600},
       {},
       {},
       Entry{{Doubt("grant", 1590)}},
       "the refund differs"},
      {"a refund owed behind a grant in doubt, listed",
       Ran(false),
       {1600},
       {},
       {},
       Entry{{Doubt("grant", 1590), Owed("refund", 10)}},
       ""},
      {"a refund applied once but listed as owed",
       Ran(false),
       {1600},
       {1590},
       {10},
       Entry{{Doubt("grant", 1590), Owed("refund", 10)}},
       "an operation listed as owed was applied"},
      {"a listed amount of another operation",
       Ran(false),
       {1600},
       {1590},
       {},
       Entry{{Owed("refund", 1590)}},
       "a listed amount is not its operation's"},
      {"an operation no battle makes",
       Failed(),
       {},
       {},
       {},
       Entry{{Doubt("bonus", 5)}},
       "an operation is listed that a battle does not make"},
      {"an entry listed with nothing in it",
       Failed(),
       {},
       {},
       {},
       Entry{std::vector<Listed>{}},
       "an entry is listed that holds nothing"},
  });
}

TEST(ConservationCheck, FaultsThatCannotReachTheServiceEndClean) {
  Battle neverSent = Failed();
  // The amount is the start's cost, which ties the refused connection to that call. The battle is
  // not marked clean, so the finding comes from this list and not from the rule for clean battles.
  neverSent.refusedAtConnect = {1600};
  // The clean flag tightens the rules. A failed start held in doubt passes in the test before this
  // one, but is a finding here. A battle with cost, grant and refund all applied still fails when
  // its settle was not answered 0.
  Expect({
      {"a clean battle", Clean(Ran()), {1600}, {1590}, {10}, std::nullopt, ""},
      {"a start refused by the service", Clean(Failed()), {}, {}, {}, std::nullopt, ""},
      {"a start held in doubt",
       Clean(Failed()),
       {},
       {},
       {},
       Entry{{Doubt("cost", 1600)}},
       "could not reach the service is listed"},
      {"a battle left unsettled",
       Clean(Ran(false)),
       {1600},
       {1590},
       {10},
       std::nullopt,
       "did not end settled"},
      {"a start that never got a connection held in doubt",
       neverSent,
       {},
       {},
       {},
       Entry{{Doubt("cost", 1600)}},
       "never got a connection is held in doubt"},
  });
}

// A battle Redis lost the listing of is not held to it; what it was answered still counts.
TEST(ConservationCheck, ABattleWhoseListingWentIsNotHeldToIt) {
  Battle b = Failed();
  b.lostData = true;
  CheckInput in;
  // The battle is deliberately not added to listed, as Run does for a battle with lostData.
  in.battles = {&b};
  in.applied.costs[kUid] = {1600};
  // A start that failed yet took 1600 with nothing listed would be a finding for a battle held to
  // its listing; here it must pass.
  EXPECT_TRUE(Check(in).empty());
  in.applied.costs[kUid] = {1600, 1600};
  // The second 1600 has no give-back against it, so the cost was applied twice, which needs no
  // listing to be seen. The exact count also shows that the missing entry is not reported beside
  // it.
  ASSERT_EQ(Check(in).size(), 1u);
}

TEST(ConservationCheck, BalancesFollowWhatWasApplied) {
  Applied a;
  a.costs[kUid] = {1600, 2700};
  a.refunds[kUid] = {10};
  // Grants take no part in the sum, and the balance may fall below zero: 1000 - 1600 - 2700 + 10 =
  // -3290.
  EXPECT_TRUE(CheckBalances({{kUid, 1000 - 1600 - 2700 + 10}}, 1000, a).empty());
  auto got = CheckBalances({{kUid, 1000}}, 1000, a);
  ASSERT_EQ(got.size(), 1u);
  // Looks in detail, because that is where the numbers of a finding are; the test stops before
  // this line if there is not exactly one finding to index.
  EXPECT_NE(got[0].detail.find("expected -3290"), std::string::npos) << got[0].Text();
}

}  // namespace
}  // namespace conservation

namespace conservation {
namespace {

// A battle that ran and settled its energy, then used 3 of its item (answered 0 that many times)
// and reported its game-over (answered 0 or not).
Battle Used(int answered, bool overSettled, bool overSent = true) {
  // Starts from a settled battle so that the energy books balance and cannot add findings of their
  // own.
  Battle b = Ran();
  b.items = 3;
  b.removesAnswered = answered;
  // True even when no removal was answered 0, so a removal applied beyond the answers has to be
  // explained by a listing.
  b.removeSent = true;
  b.overSent = overSent;
  b.overSettled = overSettled;
  return b;
}

// The battle with one of its goods' faults unable to reach the service.
Battle CleanAt(Battle b, bool Battle::*good) {
  // The pointer to member picks which flag is set, removeClean or overClean. The flags are
  // independent: a battle clean in its energy may still hold its removal in doubt.
  b.*good = true;
  return b;
}

// Fixes the energy lists to those of a settled battle, leaving only removals, settlements and the
// listing to vary. The empty braces hold the place of rogue, which comes before removals in Case.
Case Goods(std::string name, Battle b, std::vector<int64_t> removals,
           std::vector<std::string> settlements, Entry listed, std::string want) {
  return {std::move(name),
          std::move(b),
          {1600},
          {1590},
          {10},
          std::move(listed),
          std::move(want),
          {},
          std::move(removals),
          std::move(settlements)};
}

TEST(ConservationCheck, ItemsAndSettlementAreInTheSameBooks) {
  const std::string room = kRoom;
  // Removals are counted against answers: two answers of 0 need 3, 3 applied. One removal beyond
  // the answers passes if listed in doubt, and two do not pass even then. A removal is never owed,
  // while a settlement may be. A settlement is matched by room, so one for 1_1_7_999 leaves this
  // game-over without its own. A game-over that reached no node needs neither a settlement nor an
  // entry.
  Expect({
      Goods("a removal and a settlement answered 0, each applied once", Used(1, true), {3}, {room},
            std::nullopt, ""),
      Goods("a removal asked again after its answer was lost: two uses", Used(2, true), {3, 3},
            {room}, std::nullopt, ""),
      Goods("a removal answered 0 but not applied", Used(1, true), {}, {room}, std::nullopt,
            "an item removal answered 0 was not applied"),
      Goods("a removal applied beyond its answers, listed in doubt", Used(0, true), {3}, {room},
            Entry{{Doubt("remove", 3)}}, ""),
      Goods("a removal in doubt that removed nothing", Used(0, true), {}, {room},
            Entry{{Doubt("remove", 3)}}, ""),
      Goods("a removal applied beyond its answers, not listed", Used(0, true), {3}, {room},
            std::nullopt, "an item removal differs from what was answered"),
      Goods("two removals beyond the answers", Used(0, true), {3, 3}, {room},
            Entry{{Doubt("remove", 3)}}, "more item removals were applied"),
      Goods("a removal listed with another count", Used(0, true), {3}, {room},
            Entry{{Doubt("remove", 1)}}, "a listed amount is not its operation's"),
      Goods("a removal listed as owed", Used(0, true), {}, {room}, Entry{{Owed("remove", 3)}},
            "an item removal is listed as owed"),
      Goods("a game-over answered 0 that settled nothing", Used(1, true), {3}, {}, std::nullopt,
            "a game-over answered 0 did not apply its settlement once"),
      Goods("a settlement applied twice", Used(1, false), {3}, {room, room},
            Entry{{Doubt("pay", 1)}}, "the settlement applied 2 times"),
      Goods("a game-over answered 0 with its settlement listed", Used(1, true), {3}, {room},
            Entry{{Doubt("pay", 1)}}, "a game-over answered 0 has its settlement listed"),
      Goods("a settlement refused, owed", Used(1, false), {3}, {}, Entry{{Owed("pay", 1)}}, ""),
      Goods("a settlement made but listed as owed", Used(1, false), {3}, {room},
            Entry{{Owed("pay", 1)}}, "a settlement listed as owed was applied"),
      Goods("a settlement in doubt that was made", Used(1, false), {3}, {room},
            Entry{{Doubt("pay", 1)}}, ""),
      Goods("a settlement not made, not listed", Used(1, false), {3}, {}, std::nullopt,
            "a settlement not made is not listed"),
      Goods("a game-over that never reached a node", Used(1, false, false), {3}, {}, std::nullopt,
            ""),
      Goods("a clean game-over left unsettled", CleanAt(Used(1, false), &Battle::overClean), {3},
            {room}, std::nullopt,
            "a game-over whose faults could not reach the service did not end settled"),
      Goods("a clean settlement listed", CleanAt(Used(1, false), &Battle::overClean), {3}, {room},
            Entry{{Doubt("pay", 1)}}, "a settlement whose faults could not reach the service"),
      Goods("a clean removal listed", CleanAt(Used(0, true), &Battle::removeClean), {3}, {room},
            Entry{{Doubt("remove", 3)}},
            "an item removal whose faults could not reach the service"),
      Goods("energy clean, its removal in doubt", Clean(Used(0, true)), {3}, {room},
            Entry{{Doubt("remove", 3)}}, ""),
      Goods("a settlement in another room is not this battle's", Used(1, true), {3}, {"1_1_7_999"},
            std::nullopt, "did not apply its settlement once"),
  });
}

// A battle that ran and asked for an addition of 2 items: attempts made, those that may have
// made one, those a node the round did not break answered 0.
Battle Added(int attempts, int mayHaveMade, int answeredLive) {
  Battle b = Ran();
  // The count one addition gives, so a list of 2, 2 means the addition was made twice, not that
  // four were asked for.
  b.adds = 2;
  b.addAttempts = attempts;
  b.addsMayHaveMade = mayHaveMade;
  b.addsAnsweredLive = answeredLive;
  return b;
}

Case Adds(std::string name, Battle b, std::vector<int64_t> additions, std::string want,
          std::vector<RogueCall> rogue = {}) {
  Case c{std::move(name), std::move(b),    {1600},          {1590}, {10},
         std::nullopt,    std::move(want), std::move(rogue)};
  // Set by name because removals and settlements lie between rogue and additions in Case and
  // should keep their empty defaults.
  c.additions = std::move(additions);
  return c;
}

// An addition keeps no books: what it added lies between the attempts a live node answered 0 and
// those that may have made one, and a server that does not hold the room adds nothing.
TEST(ConservationCheck, AnAdditionLiesBetweenWhatWasAnsweredAndWhatWasTried) {
  // The number of applied additions must lie between the last and the middle argument of Added.
  // With Added(3, 2, 1) one or two would do, and 2, 2, 2 makes three, one too many. With Added(1,
  // 1, 0) none is also right. The rogue rows ask for 500001 with no cost or refund: asking is no
  // finding, only its being applied is.
  Expect({
      Adds("no addition asked, none made", Ran(), {}, ""),
      Adds("answered 0 and made once", Added(1, 1, 1), {2}, ""),
      Adds("an answer lost and asked again: both made", Added(2, 2, 2), {2, 2}, ""),
      Adds("an answer lost and asked again: one of the two never made", Added(2, 2, 2), {2},
           "an item addition a live node answered 0 was not made"),
      Adds("answered 0 by a live node, never made", Added(1, 1, 1), {},
           "an item addition a live node answered 0 was not made"),
      Adds("answered 0 by a node the round killed then, gone with it", Added(1, 1, 0), {}, ""),
      Adds("its outcome unknown, made", Added(2, 1, 0), {2}, ""),
      Adds("every attempt refused, nothing made", Added(3, 0, 0), {}, ""),
      Adds("every attempt refused, yet made", Added(3, 0, 0), {2},
           "an item addition every attempt of which was refused added items"),
      Adds("made once more than its attempts that may have made one", Added(3, 2, 1), {2, 2, 2},
           "more item additions were made than attempts that may have made one"),
      Adds("another battle's count is not this one's", Added(1, 1, 1), {3},
           "an applied call matches no battle"),
      Adds("a rogue server's addition made", Added(1, 1, 1), {2, 500001}, "does not hold the room",
           {{kUid, "66_1_7_1", 0, 0, 500001}}),
      Adds("a rogue server's addition refused", Added(1, 1, 1), {2}, "",
           {{kUid, "66_1_7_1", 0, 0, 500001}}),
  });
}

// A settle its server gave up on after an answer that said to ask again is the server's to make
// when nothing of it was applied; anything applied of it holds it to the books again.
TEST(ConservationCheck, ASettleLeftWithAnAskAgainIsTheServersToMake) {
  // settleSent is true and settleOnlyAskAgain keeps its default of true, so setting gaveUp is all
  // it takes to make the settle the server's to make.
  Battle gaveUp = Ran(false);
  gaveUp.gaveUp = true;
  // This copy and the next each differ from gaveUp in one flag, which shows that both flags are
  // needed for the exemption.
  Battle kept = gaveUp;
  kept.gaveUp = false;
  Battle doubted = gaveUp;
  doubted.settleOnlyAskAgain = false;
  // The exemption also needs nothing of the settle applied. Once the grant of 1590 is there, the
  // refund of 10 that did not follow is a difference that must be listed.
  Expect({
      {"given up after an ask-again, nothing applied", gaveUp, {1600}, {}, {}, std::nullopt, ""},
      {"given up after an ask-again, the grant applied",
       gaveUp,
       {1600},
       {1590},
       {},
       std::nullopt,
       "the refund differs from a clean battle and is not listed under it"},
      {"still asking, nothing applied",
       kept,
       {1600},
       {},
       {},
       std::nullopt,
       "the grant differs from a clean battle and is not listed under it"},
      {"given up after another answer, nothing applied",
       doubted,
       {1600},
       {},
       {},
       std::nullopt,
       "the grant differs from a clean battle and is not listed under it"},
  });
}

// A result's weapon and collection are made at most once, and once when it was answered 0; a
// doubt of a call whose server gave the node's own deadline is never the server's own.
TEST(ConservationCheck, AResultsGoodsAndASlowServicesDoubts) {
  // A local row type, because Case has no place for weapons, collections or the server's own
  // doubts.
  struct ResultCase {
    const char* name;
    bool made;                         // the result answered 0
    std::vector<std::string> weapons;  // the wIds made for the player
    std::vector<int64_t> collections;  // the unlock ids taken for the player
    bool charged;                      // its start's entry is in the server's own listing
    // In the rows, goods that belong to no battle here ("x" and 8) are expected to pass, unlike an
    // unknown cost, which is a finding.
    std::string want;
  } cases[] = {
      {"answered 0, each made once", true, {"w"}, {9}, false, ""},
      {"answered 0, no weapon", true, {}, {9}, false, "did not make its weapon once"},
      {"answered 0, no collection", true, {"w"}, {}, false, "did not make its collection once"},
      {"not answered 0, nothing made", false, {}, {}, false, ""},
      {"a weapon made twice", false, {"w", "w"}, {9}, false, "a result's weapon was made 2 times"},
      {"another battle's weapon", true, {"w", "x"}, {9, 8}, false, ""},
      {"a slow service's doubt charged",
       false,
       {},
       {},
       true,
       "a doubt a slow service made is charged to the battle server"},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed start with nothing applied keeps the energy books empty, so what is found comes
    // from the result or from the charged doubt.
    Battle b = Failed();
    b.weapon = "w";
    b.collection = 9;
    b.resultSent = true;
    b.resultMade = c.made;
    // Set in every row, so the rows that want nothing also show that a slow service's deadline is
    // no finding until the entry is in the server's own listing.
    b.deadlineEqual = {"battle_energy"};
    CheckInput in;
    in.battles = {&b};
    in.applied.weapons[kUid] = c.weapons;
    in.applied.collections[kUid] = c.collections;
    in.serverHost = "127.0.0.1";
    if (c.charged) in.ownDoubts.insert("battle_energy:{127.0.0.1}:7:" + std::string(kRoom));
    std::string all;
    bool found = false;
    for (const Finding& f : Check(in)) {
      all += "\n  " + f.Text();
      // The check for an empty want is needed because an empty string is found in any text.
      found = found || (!c.want.empty() && f.what.find(c.want) != std::string::npos);
    }
    if (c.want.empty()) {
      // Each finding adds at least its line break to the text, so an empty text means there were
      // no findings.
      EXPECT_TRUE(all.empty()) << all;
    } else {
      EXPECT_TRUE(found) << all;
    }
  }
}

}  // namespace
}  // namespace conservation
