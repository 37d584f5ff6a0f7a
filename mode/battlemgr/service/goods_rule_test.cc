// The goods rule as a table: who calls, what the cluster recorded of the room, what the call adds
// and what the caller's own calls left in doubt, against whether the call may go on and whose
// goods it may change.
#include "mode/battlemgr/service/goods_rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace battlemgr::service {
namespace {

TEST(GoodsRule, DecidesEveryCaseOfACall) {
  const RoomBinding room{"10.0.0.1", {11, 12}, 2, 0};
  struct Case {
    const char* name;
    GoodsFacts facts;
    GoodsVerdict want;
    bool player11, player13;  // goods of a player of the room, of one it does not have
  } cases[] = {
      {"the room's server, for its player",
       {.caller = "10.0.0.1", .room = room},
       GoodsVerdict::kAllowed,
       true,
       false},
      {"another registered server",
       {.caller = "10.0.0.2", .room = room},
       GoodsVerdict::kNotItsServer,
       false,
       false},
      // A server registered now from elsewhere than the room was matched to: from there only.
      {"the room's server, moved, from its new host",
       {.caller = "10.0.0.3", .room = room, .serverNow = "10.0.0.3"},
       GoodsVerdict::kAllowed,
       true,
       false},
      {"the room's server, moved, from its old host",
       {.caller = "10.0.0.1", .room = room, .serverNow = "10.0.0.3"},
       GoodsVerdict::kNotItsServer,
       false,
       false},
      {"a room no node matched", {.caller = "10.0.0.1"}, GoodsVerdict::kUnmatched, false, false},
      {"the record could not be read",
       {.caller = "10.0.0.1", .recordError = true},
       GoodsVerdict::kNoRecord,
       false,
       false},
      // Behind a proxy the address says nothing: the record still decides whose goods.
      {"caller not checked",
       {.checkCaller = false, .caller = "10.9.9.9", .room = room},
       GoodsVerdict::kAllowed,
       true,
       false},
      {"caller not checked, a room no node matched",
       {.checkCaller = false, .caller = "10.9.9.9"},
       GoodsVerdict::kUnmatched,
       false,
       false},
      // The game's own nodes (in-process, asynchronous) act for any room and player.
      {"trusted, no record", {.trusted = true}, GoodsVerdict::kAllowed, true, true},
      {"trusted, with a record",
       {.trusted = true, .room = room},
       GoodsVerdict::kAllowed,
       true,
       true},
      {"trusted, record unread",
       {.trusted = true, .recordError = true},
       GoodsVerdict::kAllowed,
       true,
       true},
      // The bound: only what a caller adds on its own, past its own doubts.
      {"a start past the bound",
       {.caller = "10.0.0.1", .room = room, .adds = true, .ownDoubts = 1001, .maxDoubts = 1000},
       GoodsVerdict::kTooManyDoubts,
       false,
       false},
      {"a start at the bound",
       {.caller = "10.0.0.1", .room = room, .adds = true, .ownDoubts = 1000, .maxDoubts = 1000},
       GoodsVerdict::kAllowed,
       true,
       false},
      {"a settle past the bound",
       {.caller = "10.0.0.1", .room = room, .ownDoubts = 5000, .maxDoubts = 1000},
       GoodsVerdict::kAllowed,
       true,
       false},
      {"no bound",
       {.caller = "10.0.0.1", .room = room, .adds = true, .ownDoubts = 5000},
       GoodsVerdict::kAllowed,
       true,
       false},
      {"another server past the bound",
       {.caller = "10.0.0.2", .room = room, .adds = true, .ownDoubts = 5000, .maxDoubts = 1000},
       GoodsVerdict::kNotItsServer,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecideGoods(c.facts), c.want) << Text(DecideGoods(c.facts));
    EXPECT_EQ(GoodsFor(c.facts, 11), c.player11);
    EXPECT_EQ(GoodsFor(c.facts, 13), c.player13);
  }
}

}  // namespace
}  // namespace battlemgr::service
