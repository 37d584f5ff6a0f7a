// The energy ledger: what a battle's start took from a player and what its settle made of it, in
// Redis under the player and the room, so each change reaches the user-data service at most once
// whichever node a call comes to.
//
//   Ledger l(rc, uid, roomId, callerHost);
//   auto [claim, err] = l.ClaimPreCost(cost);      // ClaimResult::kClaimed: the call is ours
//   ... the call, which ends before claim.leaseEnd ...
//   l.RecordPreCost();                              // or DropPreCost, or Doubt("cost", cost)
//
// Each script's answer is decoded once, here, into a typed result.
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
// The sorted set of ledger keys held in doubt (score: when, in Unix ms), for reconciliation.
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

// The calls a ledger entry makes, by the names the entry keeps them under.
inline constexpr char kOpCost[] = "cost";
inline constexpr char kOpGrant[] = "grant";
inline constexpr char kOpRefund[] = "refund";

// What a claim found.
enum class ClaimResult {
  kClaimed,   // the calls are this caller's to make, until leaseEnd
  kBusy,      // another caller's claim holds it
  kTaken,     // a start found the energy taken already (state: what it found)
  kDone,      // a settle found the settle finished (code, msg: its answer)
  kDoubt,     // held in doubt (doubts: the calls whose outcome is not known)
  kStranger,  // bound to another caller (server)
  kBadReply,  // the script's answer was not one of these
};

struct Claim {
  ClaimResult result = ClaimResult::kBadReply;
  // kClaimed by a settle: what it found ("none", "pre", or a claim taken over: "settle").
  std::string found;
  int64_t pre = 0;     // recorded by the start
  int32_t give = 0;    // the pre-cost the settle goes by, and the cost it grants
  int32_t actual = 0;  //   (both fixed by the first claim)
  std::optional<EnergyAnswer> grant, refund;  // the answers kept
  std::map<std::string, int64_t> doubts;      // op -> amount, of every call held in doubt
  // Calls this claim found out under a lease that ran out: held in doubt by it (the caller logs
  // and counts them once).
  std::map<std::string, int64_t> newDoubts;
  std::string state;   // kTaken
  int32_t code = 0;    // kDone
  std::string msg;     // kDone, and kDoubt of a finished settle
  std::string server;  // kStranger
  // kClaimed: when the claim's lease ends, on this host's steady clock (never later than on
  // Redis's: counted from before the script was sent).
  std::chrono::steady_clock::time_point leaseEnd;
};

// The decoders of the scripts' answers (the scripts return positional arrays of texts). An answer
// of any other shape is kBadReply, never an outcome.
Claim DecodeClaimPreCost(const redis::Reply& r);
Claim DecodeClaimSettle(const redis::Reply& r);
// "op=amount op=amount" of a doubt map, in op order.
std::string DoubtText(const std::map<std::string, int64_t>& doubts);

// The outcome of a holder's move: done, or the claim is no longer this holder's.
enum class HolderResult { kDone, kTakenOver, kBadReply };
HolderResult DecodeHolder(const redis::Reply& r);

class Ledger {
 public:
  // server: the caller the entry is bound to ("" binds it to none).
  Ledger(std::shared_ptr<redis::Client> rc, int64_t uid, const std::string& roomId,
         std::string server);

  const std::string& Key() const { return key_; }

  [[nodiscard]] std::pair<Claim, tarn::Error> ClaimPreCost(int32_t cost);
  // The start's call answered code 0: the energy is taken.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> RecordPreCost();
  // The start took nothing (refused, or its call never went out): the entry goes.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> DropPreCost();

  [[nodiscard]] std::pair<Claim, tarn::Error> ClaimSettle(int32_t pre, int32_t actual);
  // Before each call of a settle: op is out for amount, the lease renewed (leaseEnd set).
  [[nodiscard]] std::pair<HolderResult, tarn::Error> BeginCall(
      const char* op, int64_t amount, std::chrono::steady_clock::time_point* leaseEnd);
  // A settle's call answered.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> RecordAnswer(const char* op,
                                                                  const EnergyAnswer& a);
  // A call never went out: nothing to keep, the lease renewed (leaseEnd set).
  [[nodiscard]] std::pair<HolderResult, tarn::Error> NotSent(
      std::chrono::steady_clock::time_point* leaseEnd);
  // A call whose outcome is not known: held in doubt for good (the start's and the settle's).
  [[nodiscard]] std::pair<HolderResult, tarn::Error> Doubt(const char* op, int64_t amount);
  // The settle's answer for good: "done", or "doubt" when a call of it is held in doubt.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> FinishSettle(int32_t code,
                                                                  const std::string& msg);
  // Calls never sent are owed: the answers kept stay, the next settle makes the rest.
  [[nodiscard]] std::pair<HolderResult, tarn::Error> ReleaseSettle();

  // Lists the entry in the index of entries held in doubt.
  tarn::Error IndexDoubt();

  // The calls' deadline and the margin after it: a claim's lease.
  static std::chrono::milliseconds Lease();
  // How long before its lease's end a call must end: the time to record its answer.
  static constexpr std::chrono::milliseconds kLeaseMargin{1000};

 private:
  [[nodiscard]] std::pair<redis::Reply, tarn::Error> eval(const char* script,
                                                          std::vector<std::string> args);
  [[nodiscard]] std::pair<HolderResult, tarn::Error> holder(
      const char* script, std::vector<std::string> args,
      std::chrono::steady_clock::time_point* leaseEnd = nullptr);

  std::shared_ptr<redis::Client> rc_;
  std::string key_;
  std::string server_;
  std::string token_;
};

// How a room's energy calls are bound to its battle server across nodes.
enum class RoomBinding {
  kBind,  // this node knows the room and its server: bind it when no binding is there yet
  kNeed,  // this node does not know the room: only a caller it is bound to is taken
};
// The host roomId's energy calls are bound to after this call ("" when none; kBind binds host).
[[nodiscard]] std::pair<std::string, tarn::Error> BindRoomServer(redis::Client& rc,
                                                                 const std::string& roomId,
                                                                 const std::string& host,
                                                                 RoomBinding how);
// The node that matched the room records its server's host, replacing any binding there.
tarn::Error RecordRoomServer(redis::Client& rc, const std::string& roomId, const std::string& host);

// Calls this process has held in doubt since it started.
int64_t EnergyInDoubt();
void CountEnergyInDoubt();

}  // namespace battlemgr::service
