// The battle servers' side of a conservation run: rounds of battles on two nodes, each start and
// each settle under a fault drawn from the seed, and a check of every player after each round.
//
//   Driver d(world, {.seed = 7, .battles = 40});
//   d.Run();                    // prints a line a round
//   d.Findings();               // what broke, empty when nothing did
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/conservation/ledger_check.h"
#include "testing/conservation/world.h"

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
  kRedisPauseBefore,  // Redis is paused before the calls
  kRedisPauseDuring,  // Redis is paused while the call is out, until the node answered
  kRedisStall,        // the road to Redis stalls while the call is out, until the node answered
  kRedisCutReplies,   // Redis runs the node's writes; their answers are cut
  kRedisRestartKeep,  // Redis restarts mid-call with its data
  kRedisRestartLose,  // Redis restarts mid-call without its data
};
const char* FaultName(Fault f);
// The fault of that name (kNone for "none"); false when there is none.
bool FaultByName(const std::string& name, Fault* f);

struct DriverOptions {
  uint64_t seed = 1;
  int battles = 40;  // the run ends once this many battles were joined
  // Set: the faults drawn are only these (a step none of them meets runs without one), and a
  // rogue server comes only with rogue set. To run one finding's faults again and again.
  std::set<Fault> only{};
  bool rogue = true;
};

class Driver {
 public:
  Driver(World& w, DriverOptions o);
  ~Driver();

  // Rounds until the battles are run, checking after each. An error when the world broke
  // (a node that does not come back, ...): the run cannot go on.
  tarn::Error Run();

  const std::vector<Finding>& Findings() const { return findings_; }
  // "N battles (M started), K faults: ..." of the run so far.
  std::string Summary() const;

 private:
  struct Call;
  enum class Step { kStart, kSettle };

  tarn::Error round(int number);
  // The battle of uid: joined through the gate, its room started by its node. Null when the join
  // did not make a room.
  std::unique_ptr<Battle> join(int64_t uid);
  void phase(Step step, std::vector<Call*>& calls, Fault f, std::mt19937_64& rng);
  // A rogue server's calls (from another host): it reports the victim's coming rooms on its node
  // and takes energy in them; it makes up a room of its own with the victim in it and settles it;
  // it takes and gives back energy in a live room of another server.
  void rogueClaims(int64_t victim);
  void rogueMadeUp(int64_t victim);
  void rogueOnLiveRoom(const Battle& b);
  void check(const std::vector<const Battle*>& listed);

  // One attempt of a call on a node; false when it was not answered.
  bool attempt(Call& c, Step step, const std::string& nodeId);
  // Attempts on the call until it has a final answer (or its bound passes), on live nodes but
  // avoid.
  void untilFinal(Call& c, Step step, const std::string& avoid);

  World& w_;
  DriverOptions o_;
  std::mt19937_64 rng_;
  std::mutex gateMu_;  // one delivery through the gate at a time
  std::vector<std::unique_ptr<Battle>> battles_;
  std::vector<int> joinedIn_;  // per battle: Redis's data generation when it was joined
  std::vector<RogueCall> rogue_;
  std::map<int64_t, int> battlesOf_;                // per player: battles joined
  std::map<int64_t, std::deque<int32_t>> refunds_;  // per player: refunds not used yet
  std::map<int64_t, int32_t> rogueSeq_;             // per player: rogue amounts used
  std::map<Fault, int> faults_;
  int rogueRounds_ = 0;
  std::vector<Finding> findings_;
  std::set<std::string> seen_;  // findings' texts, each reported once
};

}  // namespace conservation
