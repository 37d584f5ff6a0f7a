// What a run of battles must leave true of each player's energy, checked against what the
// user-data service applied, what the battle servers were answered and what the energy ledger
// lists in doubt.
//
// The service's calls carry no room: a player's calls are told apart by their amounts, which the
// battle server makes unique among the player's battles (a start's cost, its settle's grant and
// refund, and the give-back of a start, which is the cost again). A call whose amount no battle
// of the player asked for is a finding, as is any call a server made for a room it does not hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/redis/redis.h"
#include "tarn/errors/error.h"

namespace conservation {

// One battle of one player, as its battle server saw it.
struct Battle {
  int64_t uid = 0;
  std::string room;
  int32_t cost = 0;     // what the start takes
  int32_t granted = 0;  // the settle's actual cost, at most the cost
  int32_t Refund() const { return cost - granted; }
  bool started = false;     // a start was answered 0: the battle ran
  bool settleSent = false;  // a settle was asked for
  bool settled = false;     // a settle was answered 0
  // Redis's data generation when the start and the settle were answered 0.
  int startEpoch = 0, settleEpoch = 0;
  // Redis lost its data while the battle ran: what the ledger listed for it is gone.
  bool lostData = false;
  // Its own battle server was answered, in the end, that it does not hold the room (while Redis
  // still had the room's binding).
  bool ownServerRefused = false;
  // Amounts of its calls that, as the node answered, never got a connection to the service:
  // such a call never went out, so it is never held in doubt.
  std::vector<int64_t> refusedAtConnect;
  std::string story;  // the faults it went through and its answers, for a finding
};

// A call for a room its caller does not hold (another host's server): nothing of it may apply.
struct RogueCall {
  int64_t uid = 0;
  std::string room;
  int32_t cost = 0;    // the start it asked for (0: none)
  int32_t refund = 0;  // the refund its settle would make (0: none)
};

// The calls the user-data service applied, by player, in order: starts' costs, settles' grants,
// and energy given to the player (refunds and give-backs).
struct Applied {
  std::map<int64_t, std::vector<int64_t>> costs, grants, refunds;
};

// One call the ledger does not know the outcome of, or still owes, with its amount.
struct Listed {
  std::string op;  // as the entry names it ("doubt_cost", "owed_refund", ...)
  int64_t amount = 0;
};
// What the ledger lists in doubt, by (player, room).
using Listing = std::map<std::pair<int64_t, std::string>, std::vector<Listed>>;

// The one place that reads how the ledger lists what it holds in doubt.
[[nodiscard]] std::pair<Listing, tarn::Error> ReadListing(redis::Client& rc);

struct Finding {
  std::string what;  // the rule broken
  int64_t uid = 0;
  std::string room;
  std::string detail;  // the numbers
  std::string Text() const;
};

struct CheckInput {
  std::vector<const Battle*> battles;  // every battle run so far
  std::vector<RogueCall> rogue;
  Applied applied;
  Listing listing;
  // Battles whose listing is looked at (the others only for calls applied twice and the like).
  std::vector<const Battle*> listed;
};

// Every rule a battle, a player's calls and the listing break.
std::vector<Finding> Check(const CheckInput& in);

// Energy now = start - applied costs + applied refunds, for each player.
std::vector<Finding> CheckBalances(const std::map<int64_t, int64_t>& energyNow, int64_t startEnergy,
                                   const Applied& applied);

}  // namespace conservation
