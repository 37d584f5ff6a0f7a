// The goods ledger: what a battle server's calls did to a player's goods, in Redis under the
// player, the room and the battle server the room is bound to, so each change reaches the game's
// services at most once whichever node a call comes to. Three kinds of entry, one machine
// (ledger_machine.h): the energy of a battle, a player's item removals in a room, a player's
// game-over settlement.
//
//   Ledger l(rc, uid, roomId, server);              // energy; Ledger(..., Kind::kItems) ...
//   auto [claim, err] = l.ClaimPreCost(cost);      // ClaimResult::kClaimed: the call is ours
//   ... the call, which ends before claim.leaseEnd ...
//   l.RecordPreCost(cost);                          // or DropPreCost, or Doubt(kOpCost, ...)
//
// An entry whose call is out, or that holds anything in doubt or owed, is listed (in the same
// script that makes it so) in the sorted set of its battle server, and leaves it when it holds
// nothing of the kind. A script's outcome is as unknown as a call's when its answer does not come:
// each move of a holder can be made again by that holder and answers as the first did. Each
// script's answer is decoded once, here, into a typed result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/redis/redis.h"
#include "mode/battlemgr/service/ledger_machine.h"
#include "tarn/errors/error.h"

namespace battlemgr::service {

// How long the ledger keeps an entry from its last change, and an entry listed (a call out, in
// doubt or owed: until an operator reconciles it).
inline constexpr std::chrono::hours kGoodsLedgerTTL{24};
inline constexpr std::chrono::hours kGoodsDoubtTTL{24 * 30};
// The listing of one battle server's entries (a sorted set, score: when listed, in Unix ms) is
// "battle_doubt:{<host>}"; those its own calls put in doubt are also in
// "battle_doubt_own:{<host>}"; the hosts that ever listed one are in this sorted set (score: when
// last seen, in Unix ms). Entries are "battle_energy:{<host>}:<uid>:<room>", "battle_items:..." and
// "battle_settle:...",
// "-" standing for no host: an entry and its server's listings share a slot of a Redis Cluster.
inline constexpr char kDoubtHosts[] = "battle_doubt_hosts";

// What the user-data service answered a call: its code, the energy it reported, its message.
struct EnergyAnswer {
  int32_t code = 0;
  int32_t energy = 0;
  std::string msg;

  std::string Encode() const;
  // *out is empty for an empty text (no answer kept); false for a text Encode never makes.
  static bool Decode(const std::string& s, std::optional<EnergyAnswer>* out);
};

// The calls a ledger entry makes, by the names the entry keeps them under: the start's cost, the
// settle's grant and refund, the give-back of a start that could not stand, an item removal and a
// player's settlement.
inline constexpr char kOpCost[] = "cost";
inline constexpr char kOpGrant[] = "grant";
inline constexpr char kOpRefund[] = "refund";
inline constexpr char kOpGiveBack[] = "giveback";
inline constexpr char kOpRemove[] = "remove";
inline constexpr char kOpPay[] = "pay";

// Why a call's outcome is not known: the battle server's own call ended it (its deadline, its
// cancel), or something it could not help (a service or the road to it, a node that stopped).
// Only the first counts against the server's bound.
enum class DoubtCause { kOutage, kOwn };

// What a claim found.
enum class ClaimResult {
  kClaimed,   // the calls are this caller's to make, until leaseEnd
  kBusy,      // another caller's claim holds it
  kTaken,     // a start found the energy taken already (state: what it found)
  kDone,      // a settle found the settle finished (code, msg: its answer); a settlement found the
              // player settled (msg: the display kept)
  kDoubt,     // held in doubt (doubts: the calls whose outcome is not known; owed: never made)
  kBadReply,  // the script's answer was not one of these
};

struct Claim {
  ClaimResult result = ClaimResult::kBadReply;
  // kClaimed by a settle: what it found ("none", "pre", "void": a start that took nothing,
  // "doubt": calls owed behind one in doubt, or a claim taken over: "settle").
  std::string found;
  int64_t pre = 0;     // recorded by the start
  int32_t give = 0;    // the pre-cost the settle goes by, and the cost it grants
  int32_t actual = 0;  //   (both fixed by the first claim)
  std::optional<EnergyAnswer> grant, refund;  // the answers kept
  std::map<std::string, int64_t> doubts;      // op -> amount, of every call held in doubt
  std::map<std::string, int64_t> owed;        // op -> amount, of calls never made (kDoubt)
  // Calls this claim found held in doubt anew (out under a lease that ran out, or a settle's
  // cost with no record of its start), listed already: the caller logs and counts them once. The
  // same claim sent again after its answer was lost finds them again.
  std::map<std::string, int64_t> newDoubts;
  std::string state;  // kTaken
  int32_t code = 0;   // kDone
  std::string msg;    // kDone, and kDoubt of a finished settle
  // kClaimed: when the claim's lease ends, on this host's steady clock (never later than on
  // Redis's: counted from before the script was first sent).
  std::chrono::steady_clock::time_point leaseEnd;
};

// The decoders of the scripts' answers (positional arrays of texts). An answer of any other shape,
// or one the table does not let the move give, is kBadReply, never an outcome.
Claim DecodeClaimPreCost(const redis::Reply& r);
Claim DecodeClaimSettle(const redis::Reply& r);
// A removal's or a settlement's claim.
Claim DecodeClaimOut(const redis::Reply& r, ledger::Move m);
// "op=amount op=amount" of a doubt map, in op order.
std::string DoubtText(const std::map<std::string, int64_t>& doubts);

// The outcome of a holder's move.
enum class HolderResult {
  kDone,       // made (now, or already by this holder)
  kTakenOver,  // the entry is no longer this holder's
  kLapsed,     // the holder's claim was taken over while its call was out: held in doubt
  kResolved,   // a call held in doubt by a takeover is known now: no longer in doubt
  kBadReply,
};
HolderResult DecodeHolder(const redis::Reply& r);

// A call whose outcome the node saw: which, and whether it was made (else refused or never sent).
struct SeenCall {
  std::string op;
  bool made = false;
};

class Ledger {
 public:
  // server: the host of the battle server the room is bound to ("" none).
  Ledger(std::shared_ptr<redis::Client> rc, int64_t uid, const std::string& roomId,
         std::string server, ledger::Kind kind = ledger::Kind::kEnergy);

  const std::string& Key() const { return key_; }
  const std::string& Server() const { return server_; }

  // ---- energy: the start ----
  [[nodiscard]] std::pair<Claim, tarn::Error> ClaimPreCost(int32_t cost);
  // The start's call answered code 0: the energy is taken. kLapsed: a takeover holds it in doubt.
  // Made again as it is when Redis lost the entry.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> RecordPreCost(int32_t cost);
  // The start took the energy and did not see its record made (Redis did not answer, or the entry
  // was gone): kDone once the entry holds the cost in doubt, as the start is answered, whatever a
  // late record left; kTakenOver when the entry is another holder's.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> UnseenPreCost(int32_t cost);
  // The start took nothing (refused, or its call never went out): the entry holds none, and a
  // start may try again. why is kept for the record.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> DropPreCost(const std::string& why);
  // A start that took the energy but cannot stand (held in doubt by a takeover) gives it back:
  // the entry says so before the call goes, with the call out under a renewed lease (leaseEnd).
  // Also a give-back owed (refused or never sent before), by whichever start comes next.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> GiveBack(
      std::chrono::steady_clock::time_point* leaseEnd);
  // The give-back answered code 0: the entry holds none, taken and given back.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> GivenBack();
  // The give-back was refused or never went out: held in doubt, the give-back listed as owed.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> OweGiveBack();

  // ---- energy: the settle ----
  [[nodiscard]] std::pair<Claim, tarn::Error> ClaimSettle(int32_t pre, int32_t actual);
  // Before each call of a settle: op is out for amount, the lease renewed (leaseEnd set).
  [[nodiscard]] std::pair<HolderResult, tarn::Error> BeginCall(
      const char* op, int64_t amount, std::chrono::steady_clock::time_point* leaseEnd);
  // A settle's call answered.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> RecordAnswer(const char* op,
                                                                  const EnergyAnswer& a);
  // A settle's call never went out: nothing to keep, the call owed.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> NotSent();
  // A call whose outcome is not known: held in doubt for good (the start's cost and give-back end
  // the start; a settle goes on with its other call).
  [[nodiscard]] std::pair<HolderResult, tarn::Error> Doubt(const char* op, int64_t amount,
                                                           DoubtCause cause = DoubtCause::kOutage);
  // The settle's answer: "done"; "doubt" when a call of it is held in doubt, listing the calls it
  // still owes; or back to "pre" when calls are owed and none is in doubt (the next settle makes
  // them, with the answers kept).
  [[nodiscard]] std::pair<HolderResult, tarn::Error> FinishSettle(int32_t code,
                                                                  const std::string& msg);

  // ---- items: one removal out at a time ----
  // count: how many items the removal takes in all; items: which ("<item>x<count>,..."). kDoubt:
  // an earlier removal's outcome is not known (nothing more is taken until it is reconciled).
  [[nodiscard]] std::pair<Claim, tarn::Error> ClaimRemove(int64_t count, const std::string& items);
  [[nodiscard]] std::pair<HolderResult, tarn::Error> Removed(int64_t count,
                                                             const std::string& items);
  [[nodiscard]] std::pair<HolderResult, tarn::Error> RemoveNone(const std::string& why);
  [[nodiscard]] std::pair<HolderResult, tarn::Error> RemoveDoubt(DoubtCause cause);
  // The removal was answered in doubt without its outcome seen (the battle server's wait ended):
  // kDone once the entry holds it in doubt, whatever its own record left or when the entry is
  // gone; kTakenOver when the entry is another holder's.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> UnseenRemove(int64_t count,
                                                                  const std::string& items);

  // ---- settlement: a player's, once ----
  // kDone: settled already (msg: the display kept, serialized).
  [[nodiscard]] std::pair<Claim, tarn::Error> ClaimPay();
  [[nodiscard]] std::pair<HolderResult, tarn::Error> Paid(const std::string& display);
  // Refused, or never sent: owed, and listed, until a report settles it.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> Unpaid(const std::string& why);
  [[nodiscard]] std::pair<HolderResult, tarn::Error> PayDoubt(DoubtCause cause);

  // ---- an operator's way out of a doubt ----
  // op's call, held in doubt, is known made or not: the entry moves on as if its holder had seen
  // it (the energy taken, a settle's call made or owed, a give-back made or owed, a removal made
  // or not, a player settled or owed). kTakenOver: op is not in doubt there. who: for the record.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> Resolve(const std::string& op, bool made,
                                                             const std::string& who);

  // A holder's move recording what the node saw (a call made, refused or never sent, a settle
  // finished): made now, or kept when Redis does not answer it (KeepRecord; seen: the call it
  // tells of), which then counts as done and sets *kept. A holder that kept a record makes no
  // other move of its claim: what follows would not find it there.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> Seen(ledger::Move m,
                                                          std::vector<std::string> args,
                                                          std::optional<SeenCall> seen, bool* kept);
  bool HasClient() const { return rc_ != nullptr; }

  // Any move with its own arguments: the script's raw answer (the table test drives it so).
  [[nodiscard]] std::pair<redis::Reply, tarn::Error> Step(ledger::Move m,
                                                          std::vector<std::string> args);
  const std::string& Token() const { return token_; }

  // How many entries battle server's own calls put in doubt (those of the last kGoodsDoubtTTL).
  [[nodiscard]] static std::pair<int64_t, tarn::Error> DoubtsOf(redis::Client& rc,
                                                                const std::string& server);
  // The listings of a battle server, and the key of an entry.
  static std::string ServerDoubtIndex(const std::string& server);
  static std::string OwnDoubtIndex(const std::string& server);
  static std::string EntryKey(ledger::Kind kind, const std::string& server, int64_t uid,
                              const std::string& roomId);
  // An entry's key back into its parts; false for a key EntryKey never makes.
  struct KeyParts {
    ledger::Kind kind = ledger::Kind::kEnergy;
    std::string server;
    int64_t uid = 0;
    std::string roomId;
  };
  static bool ParseKey(const std::string& key, KeyParts* out);

  // The calls' deadline and the margin after it: a claim's lease.
  static std::chrono::milliseconds Lease();
  // How long before its lease's end a call must end: the time to record its answer.
  static constexpr std::chrono::milliseconds kLeaseMargin{1000};
  // How many times a script is sent while Redis does not answer it.
  static constexpr int kTries = 3;

 private:
  // Sends the script, again while Redis gives no answer (up to kTries): a script sent again by
  // the same holder finds what the first did, if it ran. *sent: when it was first sent.
  [[nodiscard]] std::pair<redis::Reply, tarn::Error> eval(
      ledger::Move m, std::vector<std::string> args,
      std::chrono::steady_clock::time_point* sent = nullptr);
  [[nodiscard]] std::pair<Claim, tarn::Error> claim(ledger::Move m, std::vector<std::string> args,
                                                    Claim (*decode)(const redis::Reply&));
  [[nodiscard]] std::pair<HolderResult, tarn::Error> holder(
      ledger::Move m, std::vector<std::string> args,
      std::chrono::steady_clock::time_point* leaseEnd = nullptr);

  std::shared_ptr<redis::Client> rc_;
  ledger::Kind kind_;
  std::string server_;
  std::string key_;
  std::string token_;
};

// The cluster's record of a room (Redis hash "battle_room_server:<room id>", kept
// kGoodsLedgerTTL): the host of the battle server it was matched to, its players, its game mode
// and its orchard-war start tick, written by the node that matched it when its start is asked of
// that server; and each player's latest room ("battle_player_room:<uid>"). Whatever a battle
// server asks of a player's goods is taken only from that host, only for those players, whichever
// node it reaches.
struct RoomBinding {
  std::string server;
  std::vector<int64_t> players;
  int32_t mode = 0;
  int64_t tick = 0;

  bool Has(int64_t uid) const;
};
// Writes the record, replacing any there (the node that matched the room), and the players' rooms.
tarn::Error RecordRoomServer(redis::Client& rc, const std::string& roomId, const RoomBinding& b);
// Writes the record unless one is there (a node that matched the room writes it from its own
// knowledge when the first write was lost); answers the record there after the call.
[[nodiscard]] std::pair<RoomBinding, tarn::Error> BindRoomServer(redis::Client& rc,
                                                                 const std::string& roomId,
                                                                 const RoomBinding& b);
// The record of roomId (none when the cluster matched no such room) and how many entries server's
// own calls put in doubt, in one round trip.
struct RoomBindingRead {
  std::optional<RoomBinding> binding;
  int64_t doubts = 0;
};
[[nodiscard]] std::pair<RoomBindingRead, tarn::Error> ReadRoomBinding(redis::Client& rc,
                                                                      const std::string& roomId,
                                                                      const std::string& server);
// The latest room the cluster matched for uid ("" when none).
[[nodiscard]] std::pair<std::string, tarn::Error> PlayerRoom(redis::Client& rc, int64_t uid);

// Whether the Redis the ledger is kept in keeps every write across a restart: a ledger rolled back
// by a lost second takes a repeated call's goods twice. kPersists: an append-only file synced at
// every write; kLosesASecond: synced less often (what came after the last sync is lost);
// kSnapshots: only snapshots; kNone: neither; kCannotTell: CONFIG was refused (detail: why).
enum class RedisPersistence { kPersists, kLosesASecond, kSnapshots, kNone, kCannotTell };
[[nodiscard]] std::pair<RedisPersistence, std::string> LedgerPersistence(redis::Client& rc);
// Says at start, in one warning, when the ledger's Redis does not keep every write (or it cannot
// tell). Ledger moves look again at most once a minute (in their own round trip) and say it when
// it changes for the worse, and each hour while it stays so.
void WarnIfLedgerNotPersisted(redis::Client& rc);
// The next ledger move looks again (tests).
void RecheckLedgerPersistence();

// The record of an outcome this node saw, which Redis did not answer: kept, and sent again in the
// background until Redis answers it (the same holder's move, which finds what the first did if
// it ran). One that finds the entry taken over meanwhile (the takeover held the call in doubt)
// resolves that doubt as the node saw the call (seen), through the ledger's own resolution, once
// the takeover let go of the entry. False when too many are kept already (kMaxKeptRecords), or
// the ledger has no Redis client: the caller goes on as if it were never written.
inline constexpr size_t kMaxKeptRecords = 100000;
bool KeepRecord(const Ledger& ledger, ledger::Move m, std::vector<std::string> args,
                std::optional<SeenCall> seen = std::nullopt);
// Records kept and not yet taken by Redis.
int64_t RecordsKept();

// The listed entries of every battle server that lapse unresolved (listed past kGoodsDoubtTTL):
// each is logged, with what it holds, and taken out of its listing. WatchLedger has the node do it
// every kSweepEvery on rc (as long as rc lives), and says at once whether rc keeps every write.
inline constexpr std::chrono::minutes kSweepEvery{10};
int64_t SweepLapsedDoubts(redis::Client& rc);
void WatchLedger(const std::shared_ptr<redis::Client>& rc);

// Calls this process has held in doubt since it started, and those of them that outages made.
int64_t GoodsInDoubt();
int64_t OutageDoubts();
void CountGoodsInDoubt(DoubtCause cause = DoubtCause::kOutage);

}  // namespace battlemgr::service
