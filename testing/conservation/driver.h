// The battle servers' side of a conservation run: the rounds of its plan on two nodes, each step
// of a battle under the fault drawn for it, and a check of every player after each round.
//
//   Driver d(world, {.plan = {.seed = 7, .battles = 40}});
//   d.Run();                    // prints a line a round
//   d.Findings();               // what broke, empty when nothing did
//   d.Path();                   // the path it took, which its seed alone decides
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/conservation/ledger_check.h"
#include "testing/conservation/plan.h"
#include "testing/conservation/world.h"

namespace conservation {

struct DriverOptions {
  PlanOptions plan;
};

class Driver {
 public:
  Driver(World& w, DriverOptions o);
  ~Driver();

  // The rounds of the plan, checking after each. An error when the world broke (a node that does
  // not come back, ...): the run cannot go on.
  tarn::Error Run();

  const std::vector<Finding>& Findings() const { return findings_; }
  // The run's path: each round's draws, who joined on which node, and which fault each step met on
  // which call, with where its first calls went. Two runs of one seed take the same.
  const std::vector<std::string>& Path() const { return path_; }
  // "N battles (M started), K faults: ..." of the run so far.
  std::string Summary() const;

 private:
  struct Call;
  static const char* StepName(Step s);
  // What a step's faults were drawn as.
  struct StepPlan {
    Step step;
    Fault fault;
    int target;     // the node a node's fault meets, by index
    bool onRefund;  // a settle's fault meets the refund
    bool giveUp;    // the battle server stops asking after its first calls
  };

  tarn::Error round(const RoundPlan& r);
  // The battle of uid: joined through the gate, its room started by its node. Null when the join
  // did not make a room.
  std::unique_ptr<Battle> join(int64_t uid);
  void phase(const StepPlan& s, std::vector<Call*>& calls);
  // A rogue server's calls (from another host): it reports the victim's coming rooms on its node
  // and takes energy in them; it makes up a room of its own with the victim in it and settles it;
  // it takes and gives back energy in a live room of another server.
  // Waits until the ledger entries of calls hold none of their calls out: every outcome a node
  // saw and kept is written.
  void untilRecorded(Step step, const std::vector<Call*>& calls);
  // Waits until each addition of calls that a live node answered 0 reached the item service: it
  // goes out without being waited for, and lands a little after its answer.
  void untilAdded(const std::vector<Call*>& calls);
  // The counts of the additions the item service made, by player.
  std::map<int64_t, std::vector<int64_t>> additions();
  void rogueClaims(int64_t victim);
  void rogueMadeUp(int64_t victim);
  void rogueOnLiveRoom(const Battle& b);
  // A stranger (the rogue, from another host) tells every node's plain and mesh server that the
  // round's players logged in: each is refused, and no room is dropped for it.
  void strangerLogins(const std::vector<Battle*>& round);
  // An error when a fault was met at a step fewer times than the plan drew it there (its calls
  // were lost with joins that failed): the run did not show what it was to show.
  tarn::Error metEnough(const Plan& plan) const;
  void check(const std::vector<const Battle*>& listed);

  // One attempt of a call on a node; false when it was not answered (or its answer was lost).
  bool attempt(Call& c, Step step, const std::string& nodeId);
  // Attempts on the call until it has a final answer (or its bound passes), on nodes but avoid;
  // until an answer says the call is held in doubt when untilDoubt.
  void untilFinal(Call& c, Step step, const std::string& avoid, bool untilDoubt = false);

  World& w_;
  DriverOptions o_;
  std::vector<std::string> path_;
  std::vector<std::unique_ptr<Battle>> battles_;
  std::vector<int> joinedIn_;  // per battle: Redis's data generation when it was joined
  std::vector<RogueCall> rogue_;
  std::map<int64_t, int32_t> rogueSeq_;  // per player: rogue amounts used
  // Faults met by steps with a call.
  std::map<Fault, int> starts_, adds_, removes_, overs_, results_, settles_;
  int strangerLogins_ = 0;
  int rogueRounds_ = 0, giveUpRounds_ = 0, joinsFailed_ = 0, givenBack_ = 0;
  int added_ = 0;                    // additions the item service made for the battles
  std::atomic<int> waitsRanOut_{0};  // clean goods a node's own wait left unknown
  std::vector<Finding> findings_;
  std::set<std::string> seen_;  // findings' texts, each reported once
};

}  // namespace conservation
