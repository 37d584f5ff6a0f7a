// What the energy drills (energy.h) stand on: the run's processes and the faults put on them, a
// relay from another loopback address, and the battle server's side of a drill: its calls, their
// answers, and what each player ends with against what the ledger lists.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ss_battle.grpc.pb.h"
#include "ss_game.grpc.pb.h"
#include "tarn/core/redis/redis.h"
#include "tarn/errors/error.h"
#include "testing/tarnctl/battle.h"
#include "testing/tarnctl/energy.h"
#include "testing/tarnctl/run_dir.h"
#include "testing/tarnctl/run_nodes.h"

struct sockaddr_in;

namespace tarnctl::energy {

using Clock = std::chrono::steady_clock;
using Out = std::function<void(const std::string&)>;

// ---- a relay from another loopback address ----

// Relays the TCP connections made to it on 127.0.0.1 to target, each from a socket bound to
// fromHost: the peer on the other side sees fromHost as its caller.
class Relay {
 public:
  Relay(std::string target, std::string fromHost)
      : target_(std::move(target)), from_(std::move(fromHost)) {}
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  tarn::Error Start();
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static bool toAddr(const std::string& host, int port, sockaddr_in* out);
  void acceptLoop();
  static void pump(int from, int to);

  std::string target_, from_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

// ---- the run's processes ----

std::string ReadFile(const std::string& path);
// The process id the run keeps in file (under its folder).
int PidOf(const RunDir& run, const std::string& file);
// Whether the process runs (one this program started and that ended is reaped first).
bool Alive(int pid);
// The last address the fake services said they listen on, and how many times they said it.
std::pair<std::string, int> FakeServicesAddr(const RunDir& run);
// Stops the run's fake services (SIGTERM: they leave etcd and end their calls first; SIGKILL:
// their address stays in etcd), keeps them down, and starts them again on the same address with
// the same flags (their energy file among them), the user-data service answering after
// udataLatencyMs.
tarn::Error RestartFakeServices(const RunDir& run, bool kill, std::chrono::seconds down,
                                int udataLatencyMs = 0);

// The run's user-data service answering after latencyMs while this lives, then put back as it was
// (told through out, under the drill's name, when it cannot be).
class SlowUdata {
 public:
  // Restarts the service slow and gives the nodes' connections to it time to be made again (gRPC
  // tries again after a back-off of a second or so), so that what a drill times is its own fault.
  // Null, told through out, when it could not be restarted.
  static std::unique_ptr<SlowUdata> Make(const RunDir& run, const Out& out, std::string drill,
                                         int latencyMs);
  ~SlowUdata();
  SlowUdata(const SlowUdata&) = delete;
  SlowUdata& operator=(const SlowUdata&) = delete;

 private:
  SlowUdata(const RunDir& run, const Out& out, std::string drill)
      : run_(run), out_(out), drill_(std::move(drill)) {}
  const RunDir& run_;
  const Out& out_;
  const std::string drill_;
};

// ---- the battle server's calls and what they find ----

struct Answer {
  int32_t code = 0;
  std::string msg;
  bool failed = false;  // the call itself failed
};

// A final answer: the battle server stops asking. A -2 that holds nothing in doubt (never sent, in
// progress, the ledger not reached, a service's refusal owed to the next ask) is asked again.
bool Final(const Answer& a);

class Drill {
 public:
  Drill(const RunDir& run, const EnergyOptions& o, Out out) : nodes_(run), o_(o), out_(out) {}

  tarn::Error Open() { return nodes_.Open(); }
  // The battle server's deadline on each of its calls.
  void SetCallDeadline(std::chrono::milliseconds d) { callDeadline_ = d; }
  tarn::redis::Client& Redis() { return nodes_.redis(); }
  TestGate& gate() { return nodes_.gate(); }
  const RunDir& run() const { return nodes_.run(); }
  const std::map<std::string, std::string>& addr2() const { return nodes_.addr2(); }

  // The first uid of this run's players.
  int64_t FirstUid() const;

  // Solo rooms for uids through the gate, reported live by their battle server: uid -> room id.
  [[nodiscard]] std::pair<std::map<int64_t, std::string>, tarn::Error> Rooms(
      const std::vector<int64_t>& uids);
  // The battles end: their results reported, so the nodes let the rooms and the players go.
  void EndRooms(const std::map<int64_t, std::string>& rooms);

  std::string NodeAddr(const std::string& roomId) const { return nodes_.NodeAddr(roomId); }
  std::string OtherNodeAddr(const std::string& roomId) const {
    return nodes_.OtherNodeAddr(roomId);
  }

  Answer Start(const std::string& addr, int64_t uid, const std::string& room, int32_t cost);
  Answer Settle(const std::string& addr, int64_t uid, const std::string& room, int32_t pre,
                int32_t actual);
  // Asks until the answer is final or the battle server's patience ran out; *asked: how often.
  Answer AskUntilFinal(const std::function<Answer()>& ask, int* asked);

  // The player's energy as the user-data service holds it (-1 when it cannot be read).
  int32_t Energy(int64_t uid);
  // The ledger entry of the player's room, kept under the room's battle server.
  std::map<std::string, std::string> Entry(int64_t uid, const std::string& room);

  // What each player ends with against what it should: exact, or off by no more than what its
  // entry lists in doubt and owed (then "in doubt"), or wrong. Prints the figures; true when
  // nobody is wrong.
  bool Judge(const std::map<int64_t, std::string>& rooms, const std::map<int64_t, int32_t>& want);
  // How the answers went, over every call made.
  void PrintAnswers();

 private:
  using Method = std::function<::grpc::Status(pb::BattleMgrApi::Stub&, ::grpc::ClientContext*,
                                              pb::SSCommonRes*)>;
  void noteAnswer(const Answer& a);
  Answer call(const std::string& addr, const Method& m);

  RunNodes nodes_;
  std::chrono::milliseconds callDeadline_ = std::chrono::seconds(30);
  const EnergyOptions& o_;
  Out out_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<pb::BattleMgrApi::Stub>> stubs_;
  std::string udataAddr_;
  std::unique_ptr<pb::UdataApi::Stub> udata_;
  std::map<std::string, int64_t> answers_;
};

std::vector<int64_t> Players(const Drill& d, int n);
double Since(Clock::time_point t);
// Runs fn(i) for i in [0, n) on n threads, the i-th starting at i * spread / n.
void Spread(int n, std::chrono::milliseconds spread, const std::function<void(int)>& fn);

// The drill's players, each in a room of its own, and their energy before it.
struct Battles {
  std::vector<int64_t> uids;
  std::map<int64_t, std::string> rooms;
  std::map<int64_t, int32_t> before;
};
std::optional<Battles> MakeBattles(Drill& d, const EnergyOptions& o, const Out& out,
                                   const char* drill);

// ---- the drills (each in a file of its own beside energy.cc, which picks one) ----

int DeadlineDrill(Drill& d, const EnergyOptions& o, const Out& out);
int RefusedRefundDrill(Drill& d, const EnergyOptions& o, const Out& out);

}  // namespace tarnctl::energy
