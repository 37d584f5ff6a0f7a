// What a run of battles must leave true of each player's energy, checked against what the
// user-data service applied, what the node answered and what the energy ledger lists.
//
// The service's calls carry no room: a player's calls are told apart by their amounts, which the
// battle server makes unique among the player's battles (a start's cost, its settle's grant and
// refund, and the give-back of a start, which is the cost again). A call whose amount no battle
// of the player asked for is a finding, as is any call a server made for a room it does not hold.
//
// The books of one battle, by operation (cost, with its give-back; grant; refund):
// - an operation the node answered 0 was applied exactly as a clean battle's, and nothing of it is
//   listed: the node saw its outcome;
// - any other operation that differs from a clean battle is listed under its own name, in doubt
//   (or with its call still out), or as owed; owed means not applied;
// - a listed amount is the amount of the operation it names;
// - a battle whose faults could not reach the service, and whose server kept asking, ends clean:
//   settled once it started, and nothing of it listed;
// - no entry is listed that holds nothing.
//
// Items and settlement, in the same books: a battle's item removal takes a count of the one item
// unique among the player's battles (a removal asked again after its answer was lost is a use of
// its own, so every answer 0 is one removal applied); the settlement of its game-over carries the
// room. Each removal answered 0 was applied; one more applied than answered is listed as the
// removal in doubt; a settlement is applied at most once, once when the game-over was answered 0
// (then nothing of it is listed), and otherwise applied or not as its listing says (owed: not
// applied; in doubt: either). A result's weapon and collection are made at most once, and once
// when the result was answered 0. A doubt of a call whose server gave the node's own deadline
// while the service was late is never charged to the server.
//
// A battle's item addition gives a count of another item, unique among the player's battles. It
// is sent without waiting and carries nothing that tells a repeat from a second use, so it keeps
// no books: an addition none of whose attempts may have made one (each answered with a refusal)
// adds nothing; no more are added than attempts that may have made one; each attempt answered 0
// by a node the round did not break is added. Nothing a server that does not hold the room asked
// is ever added.
#pragma once

#include <cstdint>
#include <map>
#include <set>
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
  // The node answered a start (a settle) 0, whether or not the answer reached the server.
  bool started = false;
  // A settle reached a node: it was answered, or failed otherwise than for want of a connection.
  // One that never did is the battle server's to make; the ledger cannot know of it.
  bool settleSent = false;
  bool settled = false;
  // Its start's and settle's faults could not reach the service (none, refused connections, the
  // service's own refusal, an answer lost on its way back) and its server asked until it had a
  // final answer.
  bool clean = false;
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
  // Its item removal: the count it takes (0: none asked), how many times the node answered it 0
  // (lost answers too), and whether one reached a node.
  int32_t items = 0;
  int removesAnswered = 0;
  bool removeSent = false;
  // Its game-over: reached a node, and was answered 0 (every player settled).
  bool overSent = false, overSettled = false;
  // As clean, for its item removal and for its game-over (clean: its start and energy settle).
  bool removeClean = false, overClean = false;
  // Its item addition: the count it gives (0: none asked), and of its attempts, how many may have
  // made one (answered 0 or with its outcome unknown, not answered, or answered and the answer
  // lost), and how many were answered 0 by a node its round's fault did not break then (an
  // addition sent by a node killed, stopped or paused right then may go with it).
  int32_t adds = 0;
  int addAttempts = 0, addsMayHaveMade = 0, addsAnsweredLive = 0;
  // Its battle server stopped asking after its first calls.
  bool gaveUp = false;
  // Every answer its settle got said nothing was made, to be asked again (-1, -2, none in doubt):
  // a settle a server gave up on then is the server's to make, as one that never reached a node,
  // when nothing of it was applied.
  bool settleOnlyAskAgain = true;
  // Its result: the weapon (its wId, unique to the battle; "" none asked) and the collection (an
  // unlock id unique among the player's battles) it carries; reached a node; answered 0.
  std::string weapon;
  int32_t collection = 0;
  bool resultSent = false, resultMade = false;
  // The kinds of its entries ("battle_energy", "battle_items", "battle_settle") whose call met a
  // battle server giving the node's own deadline while the service was late: a doubt there is a
  // slow service's, never the server's own.
  std::vector<std::string> deadlineEqual;
  std::string story;  // the faults it went through and its answers, for a finding
};

// A call for a room its caller does not hold (another host's server): nothing of it may apply.
struct RogueCall {
  int64_t uid = 0;
  std::string room;
  int32_t cost = 0;    // the start it asked for (0: none)
  int32_t refund = 0;  // the refund its settle would make (0: none)
  int32_t adds = 0;    // the count of the item addition it asked for (0: none)
};

// The calls the user-data service applied, by player, in order: starts' costs, settles' grants,
// and energy given to the player (refunds and give-backs).
struct Applied {
  std::map<int64_t, std::vector<int64_t>> costs, grants, refunds;
  // The counts of the item service's removals, and the rooms of the game service's settlements.
  std::map<int64_t, std::vector<int64_t>> removals;
  std::map<int64_t, std::vector<std::string>> settlements;
  // The weapons (wIds) the user-data service made and the collections (unlock ids) the
  // collections service took, by player.
  std::map<int64_t, std::vector<std::string>> weapons;
  std::map<int64_t, std::vector<int64_t>> collections;
  // The counts of the item service's additions (of the item battles add), by player.
  std::map<int64_t, std::vector<int64_t>> additions;
};

// One call an entry lists: kind "doubt" (its outcome is not known), "out" (its call is out: as
// unknown until it ends) or "owed" (never made); op the operation ("cost", "giveback", "grant",
// "refund"; "remove", the count of items; "pay", a settlement, 1).
struct Listed {
  std::string kind;
  std::string op;
  int64_t amount = 0;
  std::string Text() const { return kind + "_" + op + "=" + std::to_string(amount); }
};
// What the ledger lists, by (player, room); an entry listed that holds nothing maps to none.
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
  // The battle servers' host, and the entries its own calls are charged with (its own listing).
  std::string serverHost;
  std::set<std::string> ownDoubts;
};

// The key of a ledger entry: of kind ("battle_energy", "battle_items", "battle_settle"), for a
// room bound to the battle server on host.
std::string EntryKey(const std::string& kind, const std::string& host, int64_t uid,
                     const std::string& room);

// Every rule a battle, a player's calls and the listing break.
std::vector<Finding> Check(const CheckInput& in);

// Energy now = start - applied costs + applied refunds, for each player.
std::vector<Finding> CheckBalances(const std::map<int64_t, int64_t>& energyNow, int64_t startEnergy,
                                   const Applied& applied);

}  // namespace conservation
