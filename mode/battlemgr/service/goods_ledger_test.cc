// The energy ledger's scripts answer positional arrays: each is decoded once, into a typed claim.
#include "mode/battlemgr/service/goods_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>

namespace battlemgr::service {
namespace {

// Builds by hand the reply a claim script would give, a positional array of texts, so the decoders
// run with no Redis. Numbers go in as text too, because the claim decoders parse them from
// strings. An empty list gives an array with no elements, which is itself one of the cases below.
redis::Reply Array(std::initializer_list<std::string> items) {
  redis::Reply r;
  r.type = redis::Reply::Type::Array;
  for (const std::string& s : items) {
    redis::Reply e;
    e.type = redis::Reply::Type::String;
    e.str = s;
    r.elements.push_back(e);
  }
  return r;
}

// An integer reply, the shape a holder's move answers with. The claim test also uses it as a reply
// that is not an array.
redis::Reply Integer(int64_t n) {
  redis::Reply r;
  r.type = redis::Reply::Type::Integer;
  r.integer = n;
  return r;
}

// A start's claim is told apart by the first text, and the rest of the array must fit that text.
// The table checks the result alone; the claims decoded after it check the fields filled in.
TEST(GoodsLedgerDecode, ClaimPreCost) {
  struct Case {
    const char* name;
    redis::Reply reply;
    ClaimResult want;
  };
  // A doubt answer has five places: the kind, the calls in doubt, those newly in doubt, the
  // message, the calls owed. The first list here ends in a space and the second does not, and both
  // must decode.
  const Case cases[] = {
      {"claimed", Array({"claimed"}), ClaimResult::kClaimed},
      {"busy", Array({"busy"}), ClaimResult::kBusy},
      {"taken", Array({"taken", "pre"}), ClaimResult::kTaken},
      {"doubt", Array({"doubt", "cost=10 ", "cost=10", "", ""}), ClaimResult::kDoubt},
      // What no script answers is never read as a claim.
      {"empty", Array({}), ClaimResult::kBadReply},
      {"unknown kind", Array({"precost"}), ClaimResult::kBadReply},
      {"not an array", Integer(1), ClaimResult::kBadReply},
      {"settle's answer", Array({"done", "0", ""}), ClaimResult::kBadReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeClaimPreCost(c.reply).result, c.want);
  }
  // The state is handed on as the script gave it, so a start can tell an energy already in its
  // settle from one merely taken.
  Claim taken = DecodeClaimPreCost(Array({"taken", "settle"}));
  EXPECT_EQ(taken.state, "settle");
  Claim doubt = DecodeClaimPreCost(Array({"doubt", "cost=10 ", "cost=10", "", ""}));
  EXPECT_EQ(doubt.doubts, (std::map<std::string, int64_t>{{"cost", 10}}));
  EXPECT_EQ(doubt.newDoubts, (std::map<std::string, int64_t>{{"cost", 10}}));
  // A start given back after a takeover, its give-back refused: owed.
  Claim owed = DecodeClaimPreCost(Array({"doubt", "", "", "", "giveback=10 "}));
  // An owed call alone is enough for kDoubt: the list of doubts is empty here, yet the claim must
  // not read as free to make.
  ASSERT_EQ(owed.result, ClaimResult::kDoubt);
  EXPECT_TRUE(owed.doubts.empty());
  EXPECT_EQ(owed.owed, (std::map<std::string, int64_t>{{"giveback", 10}}));
}

TEST(GoodsLedgerDecode, ClaimSettle) {
  // The nine places are the kind, what was found, pre, give, actual, the grant's answer, the
  // refund's answer, the doubts and the new doubts. Here pre and give are both 10 and actual is 4,
  // and "0|20|ok" is a kept grant answer with code 0 and energy 20.
  Claim c = DecodeClaimSettle(
      Array({"claimed", "settle", "10", "10", "4", "0|20|ok", "", "grant=4 ", "grant=4"}));
  ASSERT_EQ(c.result, ClaimResult::kClaimed);
  EXPECT_EQ(c.found, "settle");
  EXPECT_EQ(c.pre, 10);
  EXPECT_EQ(c.give, 10);
  EXPECT_EQ(c.actual, 4);
  // Stops the test before the lines below dereference an empty optional.
  ASSERT_TRUE(c.grant);
  EXPECT_EQ(c.grant->code, 0);
  EXPECT_EQ(c.grant->energy, 20);
  EXPECT_EQ(c.grant->msg, "ok");
  // The empty text in the refund's place means that no answer was kept, which differs from an
  // answer with code 0.
  EXPECT_FALSE(c.refund);
  EXPECT_EQ(c.doubts, (std::map<std::string, int64_t>{{"grant", 4}}));
  EXPECT_EQ(c.newDoubts, (std::map<std::string, int64_t>{{"grant", 4}}));

  // A claim cut short is no claim: the settle would make calls on numbers it never got.
  EXPECT_EQ(DecodeClaimSettle(Array({"claimed", "pre", "10"})).result, ClaimResult::kBadReply);

  // The code comes as text and may be negative, so "-2" must decode to -2 and not be refused.
  Claim done = DecodeClaimSettle(Array({"done", "-2", "room_id=r udata refund failed"}));
  ASSERT_EQ(done.result, ClaimResult::kDone);
  EXPECT_EQ(done.code, -2);
  EXPECT_EQ(done.msg, "room_id=r udata refund failed");

  // Both calls are in doubt but neither newly, so newDoubts stays empty and the caller does not
  // log and count them a second time.
  Claim doubt = DecodeClaimSettle(Array({"doubt", "grant=4 refund=6 ", "", "the answer", ""}));
  ASSERT_EQ(doubt.result, ClaimResult::kDoubt);
  EXPECT_EQ(doubt.doubts, (std::map<std::string, int64_t>{{"grant", 4}, {"refund", 6}}));
  EXPECT_TRUE(doubt.newDoubts.empty());
  EXPECT_TRUE(doubt.owed.empty());
  EXPECT_EQ(doubt.msg, "the answer");
  EXPECT_EQ(DoubtText(doubt.doubts), "grant=4 refund=6");
  // A grant in doubt, the refund never sent: owed beside it.
  Claim owed = DecodeClaimSettle(Array({"doubt", "grant=4 ", "", "", "refund=6 "}));
  ASSERT_EQ(owed.result, ClaimResult::kDoubt);
  EXPECT_EQ(owed.owed, (std::map<std::string, int64_t>{{"refund", 6}}));

  // The start's own answer is not the settle's.
  EXPECT_EQ(DecodeClaimSettle(Array({"taken", "pre"})).result, ClaimResult::kBadReply);
}

// An answer of a shape no script sends is an error, never an outcome: a short or long array, an
// element that is no text, a number or a doubt list that does not read as one.
TEST(GoodsLedgerDecode, AnswersOfTheWrongShapeAreErrors) {
  struct Case {
    const char* name;
    redis::Reply reply;
  };
  // Has the right length and a valid kind, but its second element is an array, so only a check of
  // each element's type can refuse it.
  redis::Reply nested = Array({"taken", "pre"});
  nested.elements[1] = Array({"pre"});
  const Case starts[] = {
      {"taken without its state", Array({"taken"})},
      {"no longer an answer", Array({"stranger", "10.0.0.9"})},
      {"doubt without its lists", Array({"doubt"})},
      {"claimed with more", Array({"claimed", "x"})},
      {"busy with more", Array({"busy", "x"})},
      {"state not a text", nested},
      {"doubt list not one", Array({"doubt", "cost=ten ", "", "", ""})},
      {"doubt of no call", Array({"doubt", "bogus=1 ", "", "", ""})},
      {"owed list not one", Array({"doubt", "", "", "", "refund"})},
      {"doubt without what it owes", Array({"doubt", "cost=10 ", "cost=10", ""})},
  };
  for (const Case& c : starts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeClaimPreCost(c.reply).result, ClaimResult::kBadReply);
  }
  // The lengths are exact in both directions: a claim of ten places is refused like one of three,
  // and a doubt of six like one of three. A kept answer of "0" fails because it lacks the bars
  // that separate code, energy and message.
  const Case settles[] = {
      {"done without its answer", Array({"done"})},
      {"done without its message", Array({"done", "0"})},
      {"done, code no number", Array({"done", "zero", ""})},
      {"claimed with one more", Array({"claimed", "pre", "10", "10", "4", "", "", "", "", "x"})},
      {"claimed, pre no number", Array({"claimed", "pre", "ten", "10", "4", "", "", "", ""})},
      {"claimed, answer not one", Array({"claimed", "pre", "10", "10", "4", "0", "", "", ""})},
      {"doubt without its message", Array({"doubt", "grant=4 ", ""})},
      {"doubt with one more", Array({"doubt", "grant=4 ", "", "", "", ""})},
  };
  for (const Case& c : settles) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeClaimSettle(c.reply).result, ClaimResult::kBadReply);
  }
}

TEST(GoodsLedgerDecode, AnswersAndHolderMoves) {
  struct Case {
    std::string text;
    // valid is what Decode returns; present is whether it filled the optional. The empty text is
    // valid but not present, so the two are checked apart.
    bool valid, present;
    int32_t code, energy;
    std::string msg;
  };
  const Case cases[] = {
      {"", true, false, 0, 0, ""},
      {"0|16|", true, true, 0, 16, ""},
      {"5|0|a|b", true, true, 5, 0, "a|b"},  // the message keeps its bars
      // What Encode never writes is no answer.
      {"-3", false, false, 0, 0, ""},
      {"0|x|", false, false, 0, 0, ""},
      {"|16|", false, false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh for each case, so a text that Decode refuses must leave it empty.
    std::optional<EnergyAnswer> a;
    ASSERT_EQ(EnergyAnswer::Decode(c.text, &a), c.valid);
    ASSERT_EQ(a.has_value(), c.present);
    if (!a) continue;
    EXPECT_EQ(a->code, c.code);
    EXPECT_EQ(a->energy, c.energy);
    EXPECT_EQ(a->msg, c.msg);
    // Encoding and decoding again must give the same message. For "5|0|a|b" only the first two
    // bars separate fields, so "a|b" comes back whole.
    std::optional<EnergyAnswer> again;
    ASSERT_TRUE(EnergyAnswer::Decode(a->Encode(), &again));
    EXPECT_EQ(again->msg, c.msg);
  }
  // A holder's move answers with a bare integer from 0 to 3, and 0 means taken over, not success.
  // Any other number, such as 7, must not pass for an outcome.
  EXPECT_EQ(DecodeHolder(Integer(1)), HolderResult::kDone);
  EXPECT_EQ(DecodeHolder(Integer(0)), HolderResult::kTakenOver);
  EXPECT_EQ(DecodeHolder(Integer(2)), HolderResult::kLapsed);
  EXPECT_EQ(DecodeHolder(Integer(3)), HolderResult::kResolved);
  EXPECT_EQ(DecodeHolder(Integer(7)), HolderResult::kBadReply);
  EXPECT_EQ(DecodeHolder(Array({})), HolderResult::kBadReply);  // not a move's answer
  // The text follows the ledger's own order of calls, not the map's: sorted by key, giveback would
  // come before refund. A name that is no call of the ledger, like "bogus", is left out.
  EXPECT_EQ(DoubtText({{"refund", 6}, {"giveback", 3}, {"cost", 10}, {"bogus", 1}}),
            "cost=10 refund=6 giveback=3");
}

}  // namespace
}  // namespace battlemgr::service
