// The energy ledger: what a battle's start took from a player and what its settle made of it, in
// Redis under the player and the room, so each change reaches the user-data service at most once
// whichever node a call comes to.
//
//   Ledger l(rc, uid, roomId, boundServer);
//   auto [claim, err] = l.ClaimPreCost(cost);      // ClaimResult::kClaimed: the call is ours
//   ... the call, which ends before claim.leaseEnd ...
//   l.RecordPreCost();                              // or DropPreCost, or Doubt(kOpCost, cost)
//
// A script's outcome is as unknown as a call's when its answer does not come: each move of a
// holder can be made again by that holder, and answers done when Redis ran it already. Each
// script's answer is decoded once, here, into a typed result.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/redis/redis.h"
#include "tarn/errors/error.h"

namespace battlemgr::service {

// How long the ledger keeps an entry from its last change, and an entry held in doubt (until an
// operator reconciles it).
inline constexpr std::chrono::hours kEnergyLedgerTTL{24};
inline constexpr std::chrono::hours kEnergyDoubtTTL{24 * 30};
// The sorted set of ledger keys held in doubt (score: when, in Unix ms), for reconciliation; the
// same per battle server under the set's name, ":" and the server's host.
inline constexpr char kEnergyDoubtIndex[] = "battle_energy_doubt";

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
// settle's grant and refund, and the give-back of a start that could not stand.
inline constexpr char kOpCost[] = "cost";
inline constexpr char kOpGrant[] = "grant";
inline constexpr char kOpRefund[] = "refund";
inline constexpr char kOpGiveBack[] = "giveback";

// What a claim found.
enum class ClaimResult {
  kClaimed,   // the calls are this caller's to make, until leaseEnd
  kBusy,      // another caller's claim holds it
  kTaken,     // a start found the energy taken already (state: what it found)
  kDone,      // a settle found the settle finished (code, msg: its answer)
  kDoubt,     // held in doubt (doubts: the calls whose outcome is not known; owed: never made)
  kStranger,  // bound to another caller (server)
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
  // cost with no record of its start): the caller logs, counts and lists them once.
  std::map<std::string, int64_t> newDoubts;
  std::string state;   // kTaken
  int32_t code = 0;    // kDone
  std::string msg;     // kDone, and kDoubt of a finished settle
  std::string server;  // kStranger
  // kClaimed: when the claim's lease ends, on this host's steady clock (never later than on
  // Redis's: counted from before the script was first sent).
  std::chrono::steady_clock::time_point leaseEnd;
};

// The decoders of the scripts' answers (the scripts return positional arrays of texts). An answer
// of any other shape is kBadReply, never an outcome.
Claim DecodeClaimPreCost(const redis::Reply& r);
Claim DecodeClaimSettle(const redis::Reply& r);
// "op=amount op=amount" of a doubt map, in op order.
std::string DoubtText(const std::map<std::string, int64_t>& doubts);

// The outcome of a holder's move.
enum class HolderResult {
  kDone,       // made (now, or already by this holder)
  kTakenOver,  // the entry is no longer this holder's
  kLapsed,     // the start's claim was taken over while its call was out: held in doubt
  kResolved,   // a start held in doubt by a takeover is known to have taken nothing: void again
  kBadReply,
};
HolderResult DecodeHolder(const redis::Reply& r);

class Ledger {
 public:
  // server: the battle server the entry is bound to ("" binds it to none).
  Ledger(std::shared_ptr<redis::Client> rc, int64_t uid, const std::string& roomId,
         std::string server);

  const std::string& Key() const { return key_; }

  // ---- the start ----
  [[nodiscard]] std::pair<Claim, tarn::Error> ClaimPreCost(int32_t cost);
  // The start's call answered code 0: the energy is taken. kLapsed: a takeover holds it in doubt.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> RecordPreCost();
  // The start took the energy and found its entry gone: kDone once the entry says so, in doubt;
  // kTakenOver when there is an entry (another holder's).
  [[nodiscard]] std::pair<HolderResult, tarn::Error> LostPreCost(int32_t cost);
  // The start took nothing (refused, or its call never went out): the entry holds none, and a
  // start may try again. why is kept for the record.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> DropPreCost(const std::string& why);
  // A start that took the energy but cannot stand (held in doubt by a takeover) gives it back:
  // the entry says so before the call goes, with the call out under a renewed lease (leaseEnd).
  [[nodiscard]] std::pair<HolderResult, tarn::Error> GiveBack(
      std::chrono::steady_clock::time_point* leaseEnd);
  // The give-back answered code 0: the entry holds none, taken and given back.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> GivenBack();
  // The give-back was refused or never went out: held in doubt, the give-back listed as owed.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> OweGiveBack();

  // ---- the settle ----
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
  [[nodiscard]] std::pair<HolderResult, tarn::Error> Doubt(const char* op, int64_t amount);
  // The settle's answer: "done"; "doubt" when a call of it is held in doubt, listing the calls it
  // still owes; or back to "pre" when calls are owed and none is in doubt (the next settle makes
  // them, with the answers kept).
  [[nodiscard]] std::pair<HolderResult, tarn::Error> FinishSettle(int32_t code,
                                                                  const std::string& msg);

  // Lists the entry in the index of entries held in doubt, and in its server's; Unindex takes it
  // out of both (a doubt resolved).
  tarn::Error IndexDoubt();
  tarn::Error UnindexDoubt();
  // How many entries are held in doubt for server (those of the last kEnergyDoubtTTL).
  [[nodiscard]] static std::pair<int64_t, tarn::Error> DoubtsOf(redis::Client& rc,
                                                                const std::string& server);
  static std::string ServerDoubtIndex(const std::string& server);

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
      const char* script, std::vector<std::string> args,
      std::chrono::steady_clock::time_point* sent = nullptr);
  [[nodiscard]] std::pair<HolderResult, tarn::Error> holder(
      const char* script, std::vector<std::string> args,
      std::chrono::steady_clock::time_point* leaseEnd = nullptr);

  std::shared_ptr<redis::Client> rc_;
  std::string key_;
  std::string server_;
  std::string token_;
};

// The cluster's record of a room (Redis hash "battle_room_server:<room id>", kept
// kEnergyLedgerTTL): the host of the battle server it was matched to and its players, written by
// the node that matched it when its start is asked of that server. A room's energy calls are taken
// only from that host, only for those players, whichever node they reach.
struct RoomBinding {
  std::string server;
  std::vector<int64_t> players;

  bool Has(int64_t uid) const;
};
// Writes the record, replacing any there (the node that matched the room).
tarn::Error RecordRoomServer(redis::Client& rc, const std::string& roomId, const RoomBinding& b);
// Writes the record unless one is there (a node that matched the room writes it from its own
// knowledge when the first write was lost); answers the record there after the call.
[[nodiscard]] std::pair<RoomBinding, tarn::Error> BindRoomServer(redis::Client& rc,
                                                                 const std::string& roomId,
                                                                 const RoomBinding& b);
// The record of roomId (none when the cluster matched no such room) and how many entries are held
// in doubt for server, in one round trip.
struct RoomBindingRead {
  std::optional<RoomBinding> binding;
  int64_t doubts = 0;
};
[[nodiscard]] std::pair<RoomBindingRead, tarn::Error> ReadRoomBinding(redis::Client& rc,
                                                                      const std::string& roomId,
                                                                      const std::string& server);

// Whether the Redis the ledger is kept in keeps its data across a restart: a ledger lost with
// Redis's data is no ledger (a settle cannot tell what its start took). kPersists: an
// append-only file; kSnapshots: only snapshots (what came after the last is lost); kNone: neither;
// kCannotTell: CONFIG was refused (detail: why).
enum class RedisPersistence { kPersists, kSnapshots, kNone, kCannotTell };
[[nodiscard]] std::pair<RedisPersistence, std::string> LedgerPersistence(redis::Client& rc);
// Says once, at start, when the ledger's Redis does not keep its data (or it cannot tell).
void WarnIfLedgerNotPersisted(redis::Client& rc);

// Calls this process has held in doubt since it started.
int64_t EnergyInDoubt();
void CountEnergyInDoubt();

}  // namespace battlemgr::service
