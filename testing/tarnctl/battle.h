// The gate side of a battle node for tools and tests: a test gate registered in etcd (where the
// battle nodes find it and link to it for their pushes) and a gate connection to each battle
// node's link server (where client requests are delivered).
//
//   tarnctl::TestGate g;
//   g.Start(run);                              // etcd, Redis and namespace of the run folder
//   g.JoinSolo(10001, {}, [](const tarnctl::Push& p) { puts(p.json.c_str()); });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarn/errors/error.h"
#include "testing/link_gate/link_gate.h"
#include "testing/tarnctl/run_dir.h"

namespace tarn::registry::etcd {
class EtcdRegistry;
}
namespace tarn::locate {
class Locator;
}

namespace tarnctl {

struct JoinOptions {
  int32_t scene = 1;
  int32_t lv = 1;
  int32_t gameMode = 1;
  std::chrono::milliseconds timeout{10000};
};

// One client message pushed to a user through the gate.
struct Push {
  int64_t uid = 0;     // target of the push (the gate's connection id is the user id)
  uint16_t route = 0;  // client route (2: battle)
  uint16_t seq = 0;    // client seq (201, 204, ...)
  std::string body;    // the message bytes
  std::string json;    // {"uid":..,"route":..,"seq":..,"msg":{..}}
};

// The message of a route-2 push as JSON (the schema's field names), or {"bytes":N} when the
// seq is not one the battle node pushes.
std::string PushJSON(uint16_t seq, const std::string& body);

struct GateEndpoints {
  std::string etcdAddr;
  std::string redisAddr;
  std::string ns = "services";               // etc.registry.etcd.namespace of the nodes
  std::string locatePrefix = "tarn:locate";  // etc.locate.redis.prefix of the nodes
  std::string gateId;                        // empty: "tarnctl-<pid>"
  int port = 0;                              // the gate's listener; 0: a free one
};

class TestGate {
 public:
  TestGate();
  ~TestGate();
  TestGate(const TestGate&) = delete;
  TestGate& operator=(const TestGate&) = delete;

  tarn::Error Start(const RunDir& run);
  tarn::Error Start(const GateEndpoints& e);
  // Leaves etcd and closes every connection.
  void Stop();

  // The battle nodes in etcd (node records serving route 2): node id to link address.
  std::map<std::string, std::string> Nodes();
  // Waits until a battle node is in etcd and the gate's record has had time to reach the nodes'
  // watches (nodes link to a gate when they first push to it, so that cannot be seen here).
  tarn::Error WaitReady(std::chrono::milliseconds timeout);

  // The node a request of uid goes to: the node the user is located on when it is alive, else
  // one of the live nodes chosen by the user id. Empty when there is none.
  std::string NodeFor(int64_t uid);

  // Delivers client route 2 / seq with the message bytes for uid (as connection uid) to
  // nodeId (empty: NodeFor(uid)), and waits for the node's reply code. The first request of a
  // user binds it to this gate in the locator, as a gate does at the user's login, so that pushes
  // to the user find the gate.
  tarn::Error Deliver(int64_t uid, uint16_t seq, const std::string& body,
                      const std::string& nodeId = "");

  // The next push to uid with the client seq (pushes taken before are skipped), within timeout.
  [[nodiscard]] std::pair<Push, tarn::Error> WaitPush(int64_t uid, uint16_t seq,
                                                      std::chrono::milliseconds timeout);
  // Every push received so far, in order.
  std::vector<Push> Pushes();

  // Solo room: seq 101 (team mode 1); calls out for the 201 and 204 pushes. An error when either
  // does not come, or 201 carries a non-zero code.
  tarn::Error JoinSolo(int64_t uid, const JoinOptions& o,
                       const std::function<void(const Push&)>& out);
  // Team room of three: the first user makes it (101, team mode 2, max_user 3), the others join
  // (107); calls out for every push until each user got 204.
  tarn::Error JoinTeam(const std::vector<int64_t>& uids, const JoinOptions& o,
                       const std::function<void(const Push&)>& out);

  // Request bodies of route 2.
  static std::string JoinReq(int64_t uid, const JoinOptions& o, int32_t teamMode, int32_t maxUser);
  static std::string JoinTeamReq(int64_t uid, const std::string& roomId);

  tarn::testing::linkgate::Gate& gate() { return gate_; }
  const std::string& id() const { return id_; }

 private:
  [[nodiscard]] std::pair<tarn::testing::linkgate::Dialer*, tarn::Error> DialerFor(
      const std::string& nodeId);
  void Collect();  // moves new gate frames into pushes_ (mu_ held)

  GateEndpoints ep_;
  std::string id_;
  tarn::testing::linkgate::Gate gate_;
  std::shared_ptr<tarn::registry::etcd::EtcdRegistry> reg_;
  std::shared_ptr<tarn::locate::Locator> locator_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<tarn::testing::linkgate::Dialer>> dialers_;
  // When each dialer was last handed out: this gate sends no heartbeats, so a node cuts a
  // connection left idle for its hung time, and one idle for long is dialled afresh.
  std::map<std::string, std::chrono::steady_clock::time_point> dialerUsed_;
  std::map<std::string, std::string> nodeNames_;  // node id -> alias
  std::vector<Push> pushes_;
  std::set<int64_t> bound_;  // users bound to this gate in the locator
  size_t framesSeen_ = 0;
  std::vector<bool> taken_;
  uint64_t seq_ = 100;
  bool registered_ = false;
  std::chrono::steady_clock::time_point registeredAt_;
};

}  // namespace tarnctl
