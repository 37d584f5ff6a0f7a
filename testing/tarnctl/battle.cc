/*
 * Plays a gate towards the battle nodes. Requests go out over one dialled link connection per
 * node, and the nodes' pushes come back as frames on the gate's own listener. Deliver picks a
 * node, binds the user and waits for the reply code; WaitPush then decodes new frames and takes
 * the first push matching user and seq. JoinSolo and JoinTeam chain these steps into whole joins.
 * Start comes first, as it sets up the registry, locator and listener that the rest uses, and mu_
 * guards the connections, node names, bound users and pushes.
 */
#include "testing/tarnctl/battle.h"

#include <unistd.h>

#include <set>
#include <thread>

#include "cs_battle_mgr.pb.h"
#include "mode/battlemgr/testing/join.h"
#include "proto/pb/pbjson.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "testing/tarnctl/codes.h"

namespace tarnctl {

namespace linkgate = tarn::testing::linkgate;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kPushRoute = 8;       // link protocol: push to one target
constexpr uint8_t kMulticastRoute = 9;  // link protocol: push to several targets
constexpr uint16_t kBattleRoute = 2;    // client route of the battle module

// Big-endian, so 00 00 01 02 gives 258. Nothing is checked here: the caller makes sure four bytes
// exist from off on.
uint32_t U32(const linkgate::Bytes& b, size_t off) {
  return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) |
         uint32_t(b[off + 3]);
}

// The client packet at off (size 4, header 1, route 2, seq 2, body); false when it does not fit.
bool ClientPacketAt(const linkgate::Bytes& b, size_t off, uint16_t* route, uint16_t* seq,
                    std::string* body) {
  if (b.size() < off + 9) return false;
  const uint32_t size = U32(b, off);
  // size leaves out its own four bytes, so 5 (header, route, seq) is the least and means an empty
  // body. With size 7 the packet takes 11 bytes and its body is the 2 bytes from off + 9.
  if (size < 5 || b.size() < off + 4 + size) return false;
  *route = linkgate::U16(b, off + 5);
  *seq = linkgate::U16(b, off + 7);
  body->assign(b.begin() + off + 9, b.begin() + off + 4 + size);
  return true;
}

template <class M>
std::string MsgJSON(const std::string& body) {
  M m;
  // A body that doesn't parse still yields a JSON object, with its byte count, because Collect
  // pastes the result into a larger JSON line.
  if (!m.ParseFromString(body)) return R"({"unparsed":)" + std::to_string(body.size()) + "}";
  auto [text, err] = tarn::pbjson::Marshal(m);
  return err ? std::string("{}") : text;
}

std::string LinkAddr(const std::string& endpoint) {
  std::string addr = endpoint;
  if (auto p = addr.find("://"); p != std::string::npos) addr = addr.substr(p + 3);
  return addr.substr(0, addr.find('?'));
}

}  // namespace

std::string PushJSON(uint16_t seq, const std::string& body) {
  switch (seq) {
    case 201:
      return MsgJSON<pb::CSJoinMatcRoomhRes>(body);
    case 202:
      return MsgJSON<pb::CSMatchRoomReadyRes>(body);
    case 204:
      return MsgJSON<pb::CSNotifyEnterBattleRes>(body);
    case 205:
      return MsgJSON<pb::CSBattleListRes>(body);
    case 206:
      return MsgJSON<pb::CSBattleTeamMatchListRes>(body);
    case 207:
      return MsgJSON<pb::CSJoinTeamMatchRoomRes>(body);
    case 208:
      return MsgJSON<pb::CSDeleteTeamMatchRoomRes>(body);
    case 260:
      return MsgJSON<pb::CSUpdateTeamMatchRoomRes>(body);
    case 261:
      return MsgJSON<pb::CSBattleGameOverInfoRes>(body);
    case 262:
      return MsgJSON<pb::CSNotifyBattleErrorRes>(body);
    // A seq without a case above still gives valid JSON, but shows its size instead of its fields.
    default:
      return R"({"bytes":)" + std::to_string(body.size()) + "}";
  }
}

TestGate::TestGate() = default;
// Stop may already have run; by then bound_ is empty and reg_ null, so the second pass unbinds and
// deregisters nothing.
TestGate::~TestGate() { Stop(); }

tarn::Error TestGate::Start(const RunDir& run) {
  GateEndpoints e;
  e.etcdAddr = run.etcdAddr;
  e.redisAddr = run.redisAddr;
  // An empty namespace, like a missing LOCATE_PREFIX below, keeps the default from GateEndpoints.
  if (!run.ns.empty()) e.ns = run.ns;
  if (auto it = run.all.find("LOCATE_PREFIX"); it != run.all.end()) e.locatePrefix = it->second;
  return Start(e);
}

tarn::Error TestGate::Start(const GateEndpoints& e) {
  ep_ = e;
  if (ep_.etcdAddr.empty()) return tarn::errors::New("no etcd address");
  id_ = ep_.gateId.empty() ? "tarnctl-" + std::to_string(::getpid()) : ep_.gateId;
  reg_ = tarn::registry::etcd::NewRegistry(
      {tarn::registry::etcd::WithAddrs({ep_.etcdAddr}), tarn::registry::etcd::WithNamespace(ep_.ns),
       tarn::registry::etcd::WithDialTimeout(3s), tarn::registry::etcd::WithTimeout(3s)});
  // Without a Redis address locator_ stays null: NodeFor then chooses by user id alone and Deliver
  // binds no one.
  if (!ep_.redisAddr.empty()) {
    locator_ = tarn::locate::redis::NewLocator({tarn::locate::redis::WithAddrs({ep_.redisAddr}),
                                                tarn::locate::redis::WithPrefix(ep_.locatePrefix)});
  }
  // The gate listens before it registers, since a node may connect as soon as it sees the record.
  if (tarn::Error err = gate_.Start(ep_.port)) return err;
  if (tarn::Error err = gate_.Register(*reg_, id_)) return err;
  registered_ = true;
  // WaitReady counts its grace period from this moment.
  registeredAt_ = std::chrono::steady_clock::now();
  return nullptr;
}

void TestGate::Stop() {
  std::set<int64_t> bound;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dialers_.clear();
    // The users are swapped out so that the unbind calls below, which go over the network, run
    // without mu_ held.
    bound.swap(bound_);
  }
  if (locator_) {
    for (int64_t uid : bound)
      tarn::IgnoreOnTeardown(locator_->UnbindGate(std::stop_token(), uid, id_));
  }
  if (reg_) {
    // False when Start failed before or during registration; there is then no record to take back,
    // but the registry is still closed.
    if (registered_) {
      tarn::registry::ServiceInstance ins;
      ins.ID = id_;
      ins.Name = "gate";
      tarn::IgnoreOnTeardown(reg_->Deregister(std::stop_token(), ins));
      registered_ = false;
    }
    tarn::IgnoreOnTeardown(reg_->Close());
    reg_.reset();
  }
  gate_.Stop();
}

// A failed registry lookup gives an empty map, just like having no nodes. mu_ is taken after the
// lookup, so callers must not hold it.
std::map<std::string, std::string> TestGate::Nodes() {
  std::map<std::string, std::string> out;
  if (!reg_) return out;
  auto [list, err] = reg_->Services(std::stop_token(), "node");
  if (err) return out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& ins : list) {
    // A record that lists no routes counts as a battle node; one that lists some must include
    // route 2. Either way its state must be "work".
    bool battle = ins->Routes.empty();
    for (const auto& r : ins->Routes) battle = battle || r.ID == kBattleRoute;
    if (!battle || ins->State != "work") continue;
    out[ins->ID] = LinkAddr(ins->Endpoint);
    // Names are added but not removed when a node leaves, which is why NodeFor checks each located
    // id against the live nodes.
    nodeNames_[ins->ID] = ins->Alias;
  }
  return out;
}

tarn::Error TestGate::WaitReady(std::chrono::milliseconds timeout) {
  // A watch event of etcd reaches the nodes within milliseconds; this leaves ample room.
  constexpr auto kWatchGrace = 500ms;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Success is tested before the deadline, so even a zero timeout gets one look. Right after
    // Start the timeout has to outlast the 500 ms grace.
    if (!Nodes().empty() && now - registeredAt_ >= kWatchGrace) return nullptr;
    if (now >= end) return tarn::errors::New("no battle node in etcd");
    std::this_thread::sleep_for(50ms);
  }
}

std::string TestGate::NodeFor(int64_t uid) {
  auto nodes = Nodes();
  if (nodes.empty()) return "";
  if (locator_) {
    // The locator is asked per node name, and several nodes can share one, so the set saves
    // repeated lookups.
    std::set<std::string> names;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [id, name] : nodeNames_) names.insert(name);
    }
    for (const auto& name : names) {
      auto [id, err] = locator_->LocateNode(std::stop_token(), uid, name);
      if (!err && nodes.count(id)) return id;
    }
  }
  auto it = nodes.begin();
  // The map is sorted by id, so a user keeps the same node while the set of live nodes is
  // unchanged. With nodes "7", "8" and "9", user 42 gets 42 % 3 = 0, node "7", and user 43 gets
  // "8".
  std::advance(it, static_cast<size_t>(uid < 0 ? -uid : uid) % nodes.size());
  return it->first;
}

// The pointer returned is still owned by dialers_. It dies when the entry is erased: after a
// failed delivery, on an idle redial, when the node leaves etcd, or in Stop. mu_ stays held
// through dialling and handshake, so other calls needing it wait.
std::pair<linkgate::Dialer*, tarn::Error> TestGate::DialerFor(const std::string& nodeId) {
  auto nodes = Nodes();
  auto n = nodes.find(nodeId);
  std::lock_guard<std::mutex> lock(mu_);
  if (n == nodes.end()) {
    dialers_.erase(nodeId);
    return {nullptr, tarn::errors::New("node " + nodeId + " is not in etcd")};
  }
  // Well inside the 20 s a node's link server gives a connection without frames.
  constexpr auto kIdleRedial = 10s;
  const auto now = std::chrono::steady_clock::now();
  if (auto it = dialers_.find(nodeId); it != dialers_.end()) {
    // A connection last handed out 9 s ago is used again and its clock restarted; at 10 s it is
    // dropped and dialled anew.
    if (now - dialerUsed_[nodeId] < kIdleRedial) {
      dialerUsed_[nodeId] = now;
      return {it->second.get(), nullptr};
    }
    dialers_.erase(it);
  }
  auto [d, err] = linkgate::Dialer::Dial(n->second);
  if (err) return {nullptr, err};
  auto [code, herr] = d->Handshake(tarn::cluster::Kind::Gate, id_);
  if (herr) return {nullptr, herr};
  if (code != 0) return {nullptr, tarn::errors::New("handshake refused: " + std::to_string(code))};
  auto* raw = d.get();
  // Stored after the handshake succeeded, so a refused or failed connection is closed on return
  // and the next call starts afresh.
  dialers_[nodeId] = std::move(d);
  dialerUsed_[nodeId] = std::chrono::steady_clock::now();
  return {raw, nullptr};
}

tarn::Error TestGate::Deliver(int64_t uid, uint16_t seq, const std::string& body,
                              const std::string& nodeId) {
  std::string node = nodeId.empty() ? NodeFor(uid) : nodeId;
  if (node.empty()) return tarn::errors::New("no battle node in etcd");
  auto [d, err] = DialerFor(node);
  if (err) return err;
  bool bind = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // insert reports true the first time a user is seen, so later requests skip the bind. The user
    // is marked before BindGate runs outside the lock; if that fails the mark is removed and the
    // next request tries again.
    bind = locator_ && bound_.insert(uid).second;
  }
  if (bind) {
    if (tarn::Error berr = locator_->BindGate(std::stop_token(), uid, id_)) {
      std::lock_guard<std::mutex> lock(mu_);
      bound_.erase(uid);
      return tarn::errors::New("bind user to the gate: " + berr.Text());
    }
  }
  linkgate::Bytes packet =
      linkgate::ClientPacket(kBattleRoute, seq, linkgate::Bytes(body.begin(), body.end()));
  uint64_t s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Each request gets its own number, the first being 101, by which its reply is recognised
    // below.
    s = ++seq_;
  }
  if (tarn::Error e = d->Deliver(s, uid, uid, packet)) {
    std::lock_guard<std::mutex> lock(mu_);
    // After a failed write or read the connection is dropped, so the next request to this node
    // dials a new one rather than meeting a broken stream.
    dialers_.erase(node);
    return e;
  }
  for (;;) {
    // The 5 s apply to each read, so skipping a late reply starts the wait again.
    auto [f, rerr] = d->Read(5s);
    if (rerr) {
      std::lock_guard<std::mutex> lock(mu_);
      dialers_.erase(node);
      return tarn::errors::New("no reply from node " + node + ": " + rerr.Text());
    }
    if (f.seq != s) continue;  // a late reply of an earlier deliver
    // The reply code sits in bytes 14 and 15. A frame too short to hold it counts as 0xffff and is
    // reported as refused with code 65535.
    uint16_t code = f.bytes.size() >= 16 ? linkgate::U16(f.bytes, 14) : 0xffff;
    if (code != 0)
      return tarn::errors::New("node " + node + " refused: code " + std::to_string(code));
    return nullptr;
  }
}

// framesSeen_ is an index into the gate's list of frames, so each frame is looked at once, and one
// that is malformed or of another route is passed over for good. This relies on the list keeping
// its order and growing at the end.
void TestGate::Collect() {
  auto all = gate_.All();
  for (; framesSeen_ < all.size(); ++framesSeen_) {
    const auto& f = all[framesSeen_];
    std::vector<int64_t> targets;
    size_t off = 0;
    // A single push holds the user id in bytes 15 to 22, and the client packet starts at 23.
    if (f.route == kPushRoute && f.bytes.size() >= 23) {
      targets.push_back(linkgate::I64(f.bytes, 15));
      off = 23;
    } else if (f.route == kMulticastRoute && f.bytes.size() >= 17) {
      size_t n = linkgate::U16(f.bytes, 15);
      // The ids must fit before they are read. With two targets they fill bytes 17 to 32 and the
      // client packet starts at 33.
      if (f.bytes.size() < 17 + 8 * n) continue;
      for (size_t i = 0; i < n; ++i) targets.push_back(linkgate::I64(f.bytes, 17 + 8 * i));
      off = 17 + 8 * n;
    } else {
      continue;
    }
    Push p;
    if (!ClientPacketAt(f.bytes, off, &p.route, &p.seq, &p.body)) continue;
    // A multicast becomes one entry per target, so each user's copy can be waited for on its own.
    for (int64_t t : targets) {
      p.uid = t;
      p.json = R"({"uid":)" + std::to_string(t) + R"(,"route":)" + std::to_string(p.route) +
               R"(,"seq":)" + std::to_string(p.seq) + R"(,"msg":)" + PushJSON(p.seq, p.body) + "}";
      pushes_.push_back(p);
      // taken_ runs parallel to pushes_; both must grow together, as WaitPush uses one index for
      // the two.
      taken_.push_back(false);
    }
  }
}

std::pair<Push, tarn::Error> TestGate::WaitPush(int64_t uid, uint16_t seq,
                                                std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Collect();
      for (size_t i = 0; i < pushes_.size(); ++i) {
        // The oldest untaken match wins, so two pushes with the same user and seq are handed out
        // in order of arrival. A taken push stays in pushes_ and Pushes still lists it.
        if (!taken_[i] && pushes_[i].uid == uid && pushes_[i].seq == seq) {
          taken_[i] = true;
          return {pushes_[i], nullptr};
        }
      }
    }
    // Checked after a look at the pushes, so a timeout of zero is a plain poll, which JoinTeam
    // uses to drain updates.
    if (std::chrono::steady_clock::now() >= end) {
      return {
          {},
          tarn::errors::New("no push " + std::to_string(seq) + " for user " + std::to_string(uid))};
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<Push> TestGate::Pushes() {
  std::lock_guard<std::mutex> lock(mu_);
  Collect();
  return pushes_;
}

std::string TestGate::JoinReq(int64_t uid, const JoinOptions& o, int32_t teamMode,
                              int32_t maxUser) {
  return battlemgr::fixture::JoinRequest(uid, {.teamMode = teamMode,
                                               .maxUser = maxUser,
                                               .gameMode = o.gameMode,
                                               .scene = o.scene,
                                               .lv = o.lv})
      .SerializeAsString();
}

std::string TestGate::JoinTeamReq(int64_t uid, const std::string& roomId) {
  pb::CSJoinTeamMatchRoomReq r;
  r.set_uid(uid);
  r.set_room_id(roomId);
  return r.SerializeAsString();
}

tarn::Error TestGate::JoinSolo(int64_t uid, const JoinOptions& o,
                               const std::function<void(const Push&)>& out) {
  if (tarn::Error err = WaitReady(o.timeout)) return err;
  if (tarn::Error err = Deliver(uid, 101, JoinReq(uid, o, 1, 1))) return err;
  auto [reply, rerr] = WaitPush(uid, 201, o.timeout);
  if (rerr) return rerr;
  // Called before the code is checked, so the caller sees a refusal's message as well as the
  // error.
  out(reply);
  pb::CSJoinMatcRoomhRes res;
  res.ParseFromString(reply.body);
  if (res.code() != 0) return tarn::errors::New("join refused: code " + BattleCode(res.code()));
  auto [enter, eerr] = WaitPush(uid, 204, o.timeout);
  if (eerr) return eerr;
  out(enter);
  return nullptr;
}

tarn::Error TestGate::JoinTeam(const std::vector<int64_t>& uids, const JoinOptions& o,
                               const std::function<void(const Push&)>& out) {
  if (uids.empty()) return tarn::errors::New("no users");
  if (tarn::Error err = WaitReady(o.timeout)) return err;
  const int64_t creator = uids[0];
  // Every request of the room goes to the creator's node, which holds the room.
  const std::string node = NodeFor(creator);
  // The number of users is sent as the room's maximum, and the node is given outright so that the
  // joins below can't be routed elsewhere.
  if (tarn::Error err =
          Deliver(creator, 101, JoinReq(creator, o, 2, static_cast<int32_t>(uids.size())), node)) {
    return err;
  }
  auto [made, merr] = WaitPush(creator, 201, o.timeout);
  if (merr) return merr;
  out(made);
  pb::CSJoinMatcRoomhRes res;
  res.ParseFromString(made.body);
  if (res.code() != 0) return tarn::errors::New("room refused: code " + BattleCode(res.code()));
  // Users join one at a time, each waiting for its 207, so a refusal can be tied to one user. The
  // room id comes from the creator's 201.
  for (size_t i = 1; i < uids.size(); ++i) {
    if (tarn::Error err = Deliver(uids[i], 107, JoinTeamReq(uids[i], res.room_id()), node)) {
      return err;
    }
    auto [joined, jerr] = WaitPush(uids[i], 207, o.timeout);
    if (jerr) return jerr;
    out(joined);
    pb::CSJoinTeamMatchRoomRes jr;
    jr.ParseFromString(joined.body);
    if (jr.code() != 0) {
      // The room was just made for this many players, so it is there and has room: the node
      // refuses a user who still holds another room, and holds it until its battle server
      // reports the room's result.
      return tarn::errors::New(
          "user " + std::to_string(uids[i]) + " was refused joining room " + res.room_id() +
          ": code " + BattleCode(jr.code()) +
          "; the node refuses a user who still holds a room (from an earlier join or team, until "
          "its battle server reports the room's result: scripts/run's fake battle server never "
          "does): team up users that have not joined a room yet");
    }
  }
  // Pushes are kept until taken, so a 204 that arrived during the joins is found here too.
  for (int64_t uid : uids) {
    auto [enter, eerr] = WaitPush(uid, 204, o.timeout);
    if (eerr) return eerr;
    out(enter);
  }
  // The room updates (260) that came meanwhile.
  for (int64_t uid : uids) {
    for (;;) {
      // Takes what has already arrived without waiting; the timeout error just marks the end of
      // this user's updates.
      auto [up, uerr] = WaitPush(uid, 260, 0ms);
      if (uerr) break;
      out(up);
    }
  }
  return nullptr;
}

}  // namespace tarnctl
