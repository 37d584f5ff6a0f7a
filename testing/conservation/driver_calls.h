// What the driver's sources share (driver.cc: the rounds and the calls; driver_faults.cc: the
// faults each step meets): its bounds, the services' methods and one call of a step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "testing/conservation/driver.h"
#include "testing/conservation/node_calls.h"

namespace conservation::drive {

using namespace std::chrono_literals;

// What a battle server gives one step with its retries.
inline constexpr auto kStepBound = 60s;
// A condition the run waits for (a call held, a node answering).
inline constexpr auto kWait = 60s;
// A claim's lease on the nodes (their call deadline and a second), and a margin past it: a
// battle server that gave up is checked once every claim it left has run out.
inline constexpr auto kLeaseOut = kNodeCallTimeout + 1s + 2s;
// Answers that do not change on a retry: the ledger holds the call in doubt, or the node does not
// take the caller for the room's server.
inline constexpr char kInDoubt[] = "in doubt";
inline constexpr char kStranger[] = "not the room's battle server";
// How long one answer alike in a row ends a step's retries: past a claim's lease, which a claim
// in progress waits for.
inline constexpr auto kSameFor = 6s;
// What a gRPC call that never got a connection fails with.
inline constexpr const char* kNoConnection[] = {"Connection refused", "failed to connect",
                                                "connections to all backends failing",
                                                "empty address list"};

// What a node answers when its own wait for the service ran out first: on a busy machine a call
// whose fault the node would have seen can end so, and then its outcome is unknown to the node
// too. Taken as such only when the call took at least the node's shortest wait.
inline constexpr const char* kNodeWaitEnded[] = {"when the wait ended", "DeadlineExceeded",
                                                 "Deadline Exceeded"};
inline constexpr auto kNodeWaitFloor = kNodeCallTimeout;

inline constexpr char kCost[] = "SSCostEnergyNoReward";
inline constexpr char kGrant[] = "SSGrantEnergyReward";
inline constexpr char kRefund[] = "SSOpUdata";
inline constexpr char kRemove[] = "SSOpUserItem";
// An addition reaches the item service as the same method, by asynchronous call.
inline constexpr char kAddItems[] = "SSOpUserItem";
inline constexpr char kSettlement[] = "SSSettleMainlineBattle";
inline constexpr char kWeapon[] = "SSUpdateWeaponInfo";
inline constexpr char kCollections[] = "SSUpdatetBattleCollections";
// What the node answers a goods change whose outcome it does not know.
inline constexpr int32_t kOutcomeUnknown = -90;
inline constexpr int32_t kRefusedByRule = -1;
inline constexpr int32_t kRoomNotFound = 5;
// The run's battle server's host (it registers from 127.0.0.1).
inline constexpr char kServerHost[] = "127.0.0.1";

inline bool Coin(std::mt19937_64& rng, int percent) {
  return static_cast<int>(rng() % 100) < percent;
}

inline bool NodeFault(Fault f) {
  return f == Fault::kNodeKillBefore || f == Fault::kNodeKillAfter || f == Fault::kNodeStop ||
         f == Fault::kNodePauseLease || f == Fault::kNodeRedisLapse;
}

// The kind of ledger entry a step's calls keep.
inline const char* EntryKind(Step s) {
  return s == Step::kRemove ? "battle_items" : s == Step::kOver ? "battle_settle" : "battle_energy";
}

// A rogue server's takings and refunds lie outside every battle's amounts (see MakePlan).
inline int32_t RogueCost(int32_t seq) { return 500'000'000 + 1000 * seq; }
inline int32_t RogueRefund(int32_t seq) { return 500 + seq % 1000; }
// And its additions outside every battle's counts (a battle's is its number among the player's).
inline int32_t RogueAdds(int32_t seq) { return 500'000 + seq; }

}  // namespace conservation::drive

namespace conservation {

// One battle's call of a step: its answers so far and whether one of them is final.
struct Driver::Call {
  Battle* b = nullptr;
  int32_t actual = 0;       // the settle's actual cost as asked (may be above the cost)
  int firstNode = -1;       // by index; -1: the room's own
  bool cleanStart = false;  // its start meets no fault
  std::mt19937_64 rng;
  std::mutex mu;
  bool final = false;
  int doubts = 0, strangers = 0;
  std::string last;  // the last answer, and since when it came in a row
  std::chrono::steady_clock::time_point sameSince;
  std::atomic<bool> firstDone{false};
  int epoch = 0;  // Redis's data generation when its battle was joined
  // Its first attempt meets the service's port refusing connections.
  bool refusing = false;
  // The answer to its next attempt is lost on its way to the battle server.
  bool loseAnswer = false;
  // The battle server saw a start answered 0 (the node may have answered one it lost).
  bool seen = false;
  // Its attempts go to the room's own node alone (a result, an addition: the live room is in its
  // memory).
  bool homeOnly = false;
  // The node the round's fault breaks while the call is out (killed, stopped, paused); "" none.
  std::string broken;
  // The battle server's deadline on its next attempt (then back to kCallDeadline).
  std::chrono::milliseconds deadline = kCallDeadline;
};

}  // namespace conservation
