// What a conservation run will do, drawn from its seed alone before anything runs: the rounds,
// their players and amounts, the fault each start, item addition, item removal, game-over, result
// and settle meets, where the calls go first, and whether the battle server gives up. Nothing a
// run meets (a join that failed, a node still starting again, how many retries a call took)
// changes a draw, so one seed gives one path.
//
//   Plan p = MakePlan({.seed = 7, .battles = 40});
//   for (const RoundPlan& r : p.rounds) ... r.Text() ...   // the path, a line a round
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace conservation {

// What breaks while a round's starts (or settles) are out.
enum class Fault {
  kNone,
  kUdataLate,         // the service applies, and answers once its caller gave up
  kUdataRefused,      // its port refuses connections
  kUdataCutBefore,    // the connection is cut while the call waits, before it applies
  kUdataCutAfter,     // the call applies; the connection is cut before its answer
  kUdataRestart,      // cut mid-call, then its port refuses while the next call goes out
  kUdataCode,         // the service refuses the start with a code of its own
  kNodeKillBefore,    // the node making the call is killed before the call applies
  kNodeKillAfter,     // ... after it applies, before its answer
  kNodeStop,          // the node making the call is stopped (SIGTERM) while the call is out
  kNodePauseLease,    // the node is paused mid-call until its claim's lease ran out
  kNodeRedisLapse,    // the node's road to Redis stalls once the call was answered, until the
                      // other node took the claim over (the start's give-back, the settle's
                      // takeover)
  kRedisPauseBefore,  // Redis is paused before the calls
  kRedisPauseDuring,  // Redis is paused while the call is out, until the node answered
  kRedisStall,        // the road to Redis stalls while the call is out, until the node answered
  kRedisCutReplies,   // Redis runs the node's writes; their answers are cut
  kRedisRestartKeep,  // Redis restarts mid-call with its data
  kRedisRestartLose,  // Redis restarts mid-call without its data
  kAnswerLost,        // the node answers; the battle server loses the answer and asks again
  // The road of every node to Redis refuses connections once the service has the call, and takes
  // them again a little after the node answered: the node saw the outcome and keeps its record.
  kRedisAwayAfterAnswer,
  // The battle server's deadline is the node's own while the service applies the call and answers
  // only once its caller gave up: a doubt a slow service made, never the server's own.
  kUdataLateDeadlineEqual,
  // As kNodeRedisLapse at a start, and the give-back of the energy is refused once: owed, and
  // made when the start is asked again.
  kGiveBackRefused,
};
// The steps of a battle whose calls meet a fault: its start, its item addition, its item removal,
// its game-over, its result (with a weapon and a collection) and the settle of its energy.
enum class Step { kStart, kAdd, kRemove, kOver, kResult, kSettle };
// Whether a fault can meet a step's calls.
bool Meets(Step s, Fault f);
const char* FaultName(Fault f);
// The fault of that name (kNone for "none"); false when there is none.
bool FaultByName(const std::string& name, Fault* f);
// Every fault, in the order above.
const std::vector<Fault>& AllFaults();
// Faults that can meet an item removal's or a game-over's call: those not of the user-data
// service's road alone.
bool MeetsAnyService(Fault f);
// The fault cannot hide an outcome from the node: every call it meets either never went out or
// its answer reached the node.
bool NodeSeesOutcome(Fault f);

struct PlanOptions {
  uint64_t seed = 1;
  int battles = 40;  // at least this many battles are drawn
  // Each fault a step can meet is drawn at least this many times at that step (each round draws
  // each step's from a shuffled deck of them all), and a rogue server comes in at least this many
  // rounds.
  int cycles = 1;
  // Set: only these faults are drawn (a step none of them meets runs without one), and a rogue
  // server comes only with rogue set. To run one finding's faults again and again.
  std::set<Fault> only{};
  bool rogue = true;
};

// One battle of a round, as drawn.
struct SlotPlan {
  int64_t uid = 0;
  int32_t cost = 0;    // unique among the player's battles
  int32_t actual = 0;  // the settle's actual cost as asked (above the cost now and then)
  // The node a step's first call goes to, by index; -1: the room's own.
  int startNode = -1, settleNode = -1;
  bool settleAnyway = false;  // settled even when its start failed
  // Its start meets no fault: the round's settle fault meets its settle, whatever the start's
  // fault left of the others.
  bool cleanStart = false;
  // The count of items its removal takes, and of those its addition gives: each unique among the
  // player's battles.
  int32_t items = 0, adds = 0;
  // Of the retries' draws.
  uint64_t startSeed = 0, settleSeed = 0, removeSeed = 0, overSeed = 0, addSeed = 0;
};

struct RoundPlan {
  int number = 0;
  // The faults met by the starts, the item additions, the item removals, the game-overs, the
  // results and the energy settles.
  Fault start = Fault::kNone, add = Fault::kNone, remove = Fault::kNone, over = Fault::kNone,
        result = Fault::kNone, settle = Fault::kNone;
  // A settle's fault meets the refund rather than the grant (when a battle has one).
  bool settleFaultOnRefund = false;
  int startTarget = 0, settleTarget = 0;  // the node a node's fault meets, by index
  bool rogue = false;
  bool giveUp = false;  // the battle server stops asking after its first calls
  std::vector<SlotPlan> slots;
  std::string Text() const;
};

struct Plan {
  std::vector<RoundPlan> rounds;
  // How many times each fault was drawn at each step.
  std::map<Fault, int> starts, settles, adds, removes, overs, results;
  int rogueRounds = 0, giveUpRounds = 0;
  std::string Counts() const;
};

// The players, the nodes and the run's size are fixed: kPlayers players from kFirstUid, kNodes
// nodes.
inline constexpr int64_t kFirstUid = 50001;
inline constexpr int kPlayers = 12;
inline constexpr int kNodes = 2;
Plan MakePlan(const PlanOptions& o);

}  // namespace conservation
