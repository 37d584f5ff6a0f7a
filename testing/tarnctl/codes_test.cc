// The codes tarnctl prints beside a reply: the number, a name and the reason.
#include "testing/tarnctl/codes.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnctl {
namespace {

// Each row runs through one of three lookups and must give the number, the name if there is one,
// then a parenthesised reason. The same number can differ by reply: -1 is BadRequest for a login
// but REQ_ARGS_ERROR for a battle node. The 1 << 40 row needs the full 64 bits, since cut to 32
// bits it would print as 0.
TEST(Codes, NameAndReasonBesideTheNumber) {
  struct Case {
    std::function<std::string(int64_t)> text;
    int64_t code;
    std::string starts;  // number and name
    std::string reason;  // a piece of the reason
  } cases[] = {
      {LoginCode, 0, "0 OK (", "logged in"},
      {LoginCode, -1, "-1 BadRequest (", "signature"},
      {LoginCode, -3, "-3 Queued (", "queue_count"},
      {LoginCode, -5, "-5 NoGate (", "gate_proxy"},
      {LoginCode, -6, "-6 ServerStopping (", "stopping"},
      {LoginCode, 101, "101 WrongAccountOrPassword (", "wrong account"},
      {LoginCode, -10, "-10 (", "unknown account"},
      {LoginCode, -99, "-99 (", "passed on unchanged"},
      {RegisterCode, 102, "102 AccountExists (", "already registered"},
      {RegisterCode, -2, "-2 StorageUnavailable (", "logindb"},
      {BattleCode, -18, "-18 BATTLE_NOT_FOUND (", "no battle server"},
      {BattleCode, -1, "-1 REQ_ARGS_ERROR (", "refused"},
      {BattleCode, -9, "-9 NOT_ENOUGH_COUNT (", "client code"},
      {BattleCode, 77777, "77777 (", "client code"},
      {BattleCode, int64_t{1} << 40, "1099511627776 (", "client code"},
  };
  for (const Case& c : cases) {
    const std::string got = c.text(c.code);
    // With position 0, rfind can match only at the very start, so 0 means got begins with starts.
    EXPECT_EQ(got.rfind(c.starts, 0), 0u) << got;
    EXPECT_NE(got.find(c.reason), std::string::npos) << got;
    EXPECT_EQ(got.back(), ')') << got;
  }
}

}  // namespace
}  // namespace tarnctl
