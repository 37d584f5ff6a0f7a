#include "testing/tarnctl/energy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "cs_battle_mgr.pb.h"
#include "ss_battle.grpc.pb.h"
#include "ss_game.grpc.pb.h"
#include "tarn/core/redis/redis.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/tarnctl/battle.h"
#include "testing/tarnctl/reports.h"
#include "testing/tarnctl/run_nodes.h"

extern char** environ;

namespace tarnctl {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Out = std::function<void(const std::string&)>;

// ---- a relay from another loopback address ----

// Relays the TCP connections made to it on 127.0.0.1 to target, each from a socket bound to
// fromHost: the peer on the other side sees fromHost as its caller.
class Relay {
 public:
  Relay(std::string target, std::string fromHost)
      : target_(std::move(target)), from_(std::move(fromHost)) {}
  ~Relay() {
    stopping_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard l(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (accepting_.joinable()) accepting_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard l(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    std::lock_guard l(mu_);
    for (int fd : open_) ::close(fd);
    if (listen_ >= 0) ::close(listen_);
  }

  tarn::Error Start() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 64) != 0) {
      return tarn::errors::New(std::string("relay: ") + std::strerror(errno));
    }
    socklen_t n = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] { acceptLoop(); });
    return nullptr;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static bool toAddr(const std::string& host, int port, sockaddr_in* out) {
    *out = {};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return ::inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
  }
  void acceptLoop() {
    while (!stopping_) {
      int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) {
        if (stopping_) return;
        continue;
      }
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{}, to{};
      const size_t colon = target_.rfind(':');
      const bool ok =
          out >= 0 && toAddr(from_, 0, &from) &&
          toAddr(target_.substr(0, colon), std::atoi(target_.c_str() + colon + 1), &to) &&
          ::bind(out, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
          ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      if (!ok) {
        ::close(in);
        if (out >= 0) ::close(out);
        continue;
      }
      std::lock_guard l(mu_);
      open_.push_back(in);
      open_.push_back(out);
      pumps_.emplace_back([in, out] { pump(in, out); });
      pumps_.emplace_back([in, out] { pump(out, in); });
    }
  }
  static void pump(int from, int to) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
        if (w <= 0) {
          ::shutdown(from, SHUT_RDWR);
          return;
        }
        done += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int PidOf(const RunDir& run, const std::string& file) {
  return std::atoi(ReadFile(run.dir + "/" + file).c_str());
}

// Whether the process runs (one this program started and that ended is reaped first).
bool Alive(int pid) {
  if (pid <= 0) return false;
  ::waitpid(pid, nullptr, WNOHANG);
  return ::kill(pid, 0) == 0;
}

// The last address the fake services said they listen on, and how many times they said it.
std::pair<std::string, int> FakeServicesAddr(const RunDir& run) {
  std::istringstream log(ReadFile(run.dir + "/logs/fake_services.log"));
  static const std::string kSaid = "fake_services listening on ";
  std::string line, addr;
  int said = 0;
  while (std::getline(log, line)) {
    if (line.rfind(kSaid, 0) != 0) continue;
    addr = line.substr(kSaid.size());
    ++said;
  }
  return {addr, said};
}

// Stops the run's fake services (SIGTERM: they leave etcd and end their calls first; SIGKILL:
// their address stays in etcd), keeps them down, and starts them again on the same address with
// the same flags (their energy file among them), the user-data service answering after
// udataLatencyMs.
tarn::Error RestartFakeServices(const RunDir& run, bool kill, std::chrono::seconds down,
                                int udataLatencyMs = 0) {
  const int pid = PidOf(run, "pids/fake_services");
  if (!Alive(pid)) return tarn::errors::New("fake_services is not running");
  const auto [addr, said] = FakeServicesAddr(run);
  if (addr.empty()) return tarn::errors::New("fake_services never said where it listens");
  std::vector<std::string> argv;
  {
    const std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (size_t at = 0; at < cmd.size();) {
      const size_t end = cmd.find('\0', at);
      argv.push_back(cmd.substr(at, end - at));
      at = end == std::string::npos ? cmd.size() : end + 1;
    }
  }
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--addr") argv[i + 1] = addr;
    if (argv[i] == "--udata-latency-ms") argv.erase(argv.begin() + i, argv.begin() + i + 2);
  }
  if (udataLatencyMs > 0) {
    argv.push_back("--udata-latency-ms");
    argv.push_back(std::to_string(udataLatencyMs));
  }
  char cwd[4096] = {};
  if (::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1) < 0) {
    return tarn::errors::New("fake_services: its folder is not known");
  }
  ::kill(pid, kill ? SIGKILL : SIGTERM);
  const auto gone = Clock::now() + 30s;
  while (Alive(pid) && Clock::now() < gone) std::this_thread::sleep_for(20ms);
  if (Alive(pid)) return tarn::errors::New("fake_services did not stop");
  std::this_thread::sleep_for(down);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The log's path may be relative to this program's folder: opened before the child moves.
  const std::string log = run.dir + "/logs/fake_services.log";
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return tarn::errors::New(std::string("fake_services: ") + std::strerror(rc));
  std::ofstream(run.dir + "/pids/fake_services", std::ios::trunc) << child << "\n";
  const auto up = Clock::now() + 30s;
  while (FakeServicesAddr(run).second == said && Clock::now() < up) {
    std::this_thread::sleep_for(20ms);
  }
  if (FakeServicesAddr(run).second == said)
    return tarn::errors::New("fake_services did not come up");
  return nullptr;
}

// ---- the battle server's calls and what they find ----

struct Answer {
  int32_t code = 0;
  std::string msg;
  bool failed = false;  // the call itself failed
};

// A final answer: the battle server stops asking. A -2 that holds nothing in doubt (never sent, in
// progress, the ledger not reached) is asked again.
bool Final(const Answer& a) {
  if (a.failed) return false;
  if (a.code != -2) return true;
  return a.msg.find("held in doubt") != std::string::npos;
}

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
  int64_t FirstUid() const {
    if (o_.from > 0) return o_.from;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return 5'000'000 + (s % 100'000) * 100;
  }

  // Solo rooms for uids through the gate, reported live by their battle server: uid -> room id.
  std::pair<std::map<int64_t, std::string>, tarn::Error> Rooms(const std::vector<int64_t>& uids) {
    JoinOptions jo;
    jo.gameMode = 1;
    jo.timeout = 20s;
    for (int64_t uid : uids) {
      if (tarn::Error err = nodes_.gate().Deliver(uid, 101, TestGate::JoinReq(uid, jo, 1, 1))) {
        return {{}, err};
      }
    }
    std::map<int64_t, std::string> rooms;
    for (int64_t uid : uids) {
      auto [made, merr] = nodes_.gate().WaitPush(uid, 201, jo.timeout);
      if (merr) return {{}, merr};
      pb::CSJoinMatcRoomhRes res;
      res.ParseFromString(made.body);
      if (res.code() != 0) return {{}, tarn::errors::New(tarn::Sprintf("join of %d refused", uid))};
      if (auto [enter, eerr] = nodes_.gate().WaitPush(uid, 204, jo.timeout); eerr)
        return {{}, eerr};
      RoomReport r;
      r.addr = NodeAddr(res.room_id());
      r.roomId = res.room_id();
      r.roomName = "MatchRoom_" + std::to_string(uid);
      r.creator = uid;
      r.players = {uid};
      int32_t code = -1;
      if (tarn::Error rerr = ReportRoomInfo(r, 2, &code)) return {{}, rerr};
      if (code != 0) return {{}, tarn::errors::New("room info refused: " + r.roomId)};
      rooms[uid] = res.room_id();
    }
    return {rooms, nullptr};
  }

  // The battles end: their results reported, so the nodes let the rooms and the players go.
  void EndRooms(const std::map<int64_t, std::string>& rooms) {
    for (const auto& [uid, room] : rooms) {
      RoomReport r;
      r.addr = NodeAddr(room);
      r.roomId = room;
      r.roomName = "MatchRoom_" + std::to_string(uid);
      r.creator = uid;
      r.players = {uid};
      tarn::IgnoreBestEffort(ReportResult(r, true));
    }
  }

  std::string NodeAddr(const std::string& roomId) const { return nodes_.NodeAddr(roomId); }
  std::string OtherNodeAddr(const std::string& roomId) const {
    return nodes_.OtherNodeAddr(roomId);
  }

  Answer Start(const std::string& addr, int64_t uid, const std::string& room, int32_t cost) {
    pb::SSBattleStartCostEnergyReq req;
    req.set_uid(uid);
    req.set_room_id(room);
    req.set_cost_energy(cost);
    return call(addr,
                [&](pb::BattleMgrApi::Stub& s, ::grpc::ClientContext* cc, pb::SSCommonRes* res) {
                  return s.SSBattleStartCostEnergy(cc, req, res);
                });
  }
  Answer Settle(const std::string& addr, int64_t uid, const std::string& room, int32_t pre,
                int32_t actual) {
    pb::SSBattleSettleEnergyReq req;
    req.set_uid(uid);
    req.set_room_id(room);
    req.set_pre_cost_energy(pre);
    req.set_actual_cost_energy(actual);
    return call(addr, [&](pb::BattleMgrApi::Stub& s, ::grpc::ClientContext* cc,
                          pb::SSCommonRes* res) { return s.SSBattleSettleEnergy(cc, req, res); });
  }

  // Asks until the answer is final or the battle server's patience ran out; *asked: how often.
  Answer AskUntilFinal(const std::function<Answer()>& ask, int* asked) {
    const auto until = Clock::now() + o_.patience;
    Answer a;
    *asked = 0;
    do {
      if (*asked > 0) std::this_thread::sleep_for(500ms);
      a = ask();
      ++*asked;
      noteAnswer(a);
    } while (!Final(a) && Clock::now() < until);
    return a;
  }

  // The player's energy as the user-data service holds it (-1 when it cannot be read).
  int32_t Energy(int64_t uid) {
    std::lock_guard l(mu_);
    const std::string addr = FakeServicesAddr(nodes_.run()).first;
    if (addr != udataAddr_) {
      udataAddr_ = addr;
      udata_ =
          pb::UdataApi::NewStub(::grpc::CreateChannel(addr, ::grpc::InsecureChannelCredentials()));
    }
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::SSGetUdataInfoReq req;
    req.set_uid(uid);
    pb::SSGetUdataInfoRes res;
    if (!udata_ || !udata_->SSGetUdataInfo(&cc, req, &res).ok()) return -1;
    return res.wealthinfo().energy();
  }

  // The ledger entry of the player's room, kept under the room's battle server.
  std::map<std::string, std::string> Entry(int64_t uid, const std::string& room) {
    auto [host, herr] = nodes_.redis().Do({}, {"HGET", "battle_room_server:" + room, "server"});
    const std::string server = herr || host.str.empty() ? "-" : host.str;
    auto [r, err] = nodes_.redis().Do(
        {}, {"HGETALL", "battle_energy:{" + server + "}:" + std::to_string(uid) + ":" + room});
    std::map<std::string, std::string> out;
    if (err) return out;
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
      out[r.elements[i].str] = r.elements[i + 1].str;
    }
    return out;
  }

  // What each player ends with against what it should: exact, or off by no more than what its
  // entry lists in doubt and owed (then "in doubt"), or wrong. Prints the figures; true when
  // nobody is wrong.
  bool Judge(const std::map<int64_t, std::string>& rooms, const std::map<int64_t, int32_t>& want) {
    int exact = 0, doubt = 0, wrong = 0;
    int64_t listed = 0;
    for (const auto& [uid, room] : rooms) {
      const int32_t got = Energy(uid);
      const int32_t should = want.at(uid);
      auto e = Entry(uid, room);
      int64_t held = 0;
      for (const auto& [k, v] : e) {
        if (k.rfind("doubt_", 0) == 0 || k.rfind("owed_", 0) == 0) held += std::atoll(v.c_str());
      }
      listed += held > 0;
      if (got == should) {
        ++exact;
      } else if (held > 0 && std::abs(got - should) <= held) {
        ++doubt;
        out_(tarn::Sprintf("  uid %d room %s: %d, not %d; in doubt: %s %s %s %s", uid, room, got,
                           should, Field(e, "doubt_cost"), Field(e, "doubt_grant"),
                           Field(e, "doubt_refund"), Field(e, "owed_refund")));
      } else {
        ++wrong;
        out_(tarn::Sprintf("  WRONG uid %d room %s: %d, not %d (entry state %s)", uid, room, got,
                           should, e["state"]));
      }
    }
    out_(
        tarn::Sprintf("players: %d exact, %d off by what is listed in doubt, %d wrong; entries "
                      "listing a call in doubt or owed: %d",
                      exact, doubt, wrong, listed));
    return wrong == 0;
  }

  // How the answers went, over every call made.
  void PrintAnswers() {
    std::lock_guard l(mu_);
    std::string line = "answers:";
    for (const auto& [kind, n] : answers_) line += tarn::Sprintf(" %s %d,", kind, n);
    line.pop_back();
    out_(line);
  }

 private:
  static std::string Field(const std::map<std::string, std::string>& e, const std::string& k) {
    auto it = e.find(k);
    return it == e.end() ? std::string() : k + "=" + it->second;
  }

  void noteAnswer(const Answer& a) {
    std::string kind;
    if (a.failed) {
      kind = "call failed";
    } else if (a.code == 0) {
      kind = "0";
    } else if (a.code != -2) {
      kind = std::to_string(a.code);
    } else if (a.msg.find("held in doubt") != std::string::npos) {
      kind = "-2 in doubt";
    } else if (a.msg.find("not sent") != std::string::npos ||
               a.msg.find("rpc client unavailable") != std::string::npos) {
      kind = "-2 not sent";
    } else if (a.msg.find("in progress") != std::string::npos) {
      kind = "-2 in progress";
    } else if (a.msg.find("energy ledger failed") != std::string::npos) {
      kind = "-2 ledger not reached";
    } else {
      kind = "-2 other";
    }
    std::lock_guard l(mu_);
    ++answers_[kind];
  }

  using Method = std::function<::grpc::Status(pb::BattleMgrApi::Stub&, ::grpc::ClientContext*,
                                              pb::SSCommonRes*)>;
  Answer call(const std::string& addr, const Method& m) {
    std::shared_ptr<pb::BattleMgrApi::Stub> stub;
    {
      std::lock_guard l(mu_);
      auto& s = stubs_[addr];
      if (!s) {
        s = pb::BattleMgrApi::NewStub(
            ::grpc::CreateChannel(addr, ::grpc::InsecureChannelCredentials()));
      }
      stub = s;
    }
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + callDeadline_);
    pb::SSCommonRes res;
    const ::grpc::Status st = m(*stub, &cc, &res);
    Answer a;
    a.failed = !st.ok();
    a.code = res.code();
    a.msg = st.ok() ? res.message() : st.error_message();
    return a;
  }

  RunNodes nodes_;
  std::chrono::milliseconds callDeadline_ = 30s;
  const EnergyOptions& o_;
  Out out_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<pb::BattleMgrApi::Stub>> stubs_;
  std::string udataAddr_;
  std::unique_ptr<pb::UdataApi::Stub> udata_;
  std::map<std::string, int64_t> answers_;
};

std::vector<int64_t> Players(const Drill& d, int n) {
  std::vector<int64_t> uids;
  for (int i = 0; i < n; ++i) uids.push_back(d.FirstUid() + i);
  return uids;
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs fn(i) for i in [0, n) on n threads, the i-th starting at i * spread / n.
void Spread(int n, std::chrono::milliseconds spread, const std::function<void(int)>& fn) {
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      std::this_thread::sleep_until(t0 + spread * i / std::max(n, 1));
      fn(i);
    });
  }
  for (auto& t : ts) t.join();
}

// ---- the drills ----

// The drill's players, each in a room of its own, and their energy before it.
struct Battles {
  std::vector<int64_t> uids;
  std::map<int64_t, std::string> rooms;
  std::map<int64_t, int32_t> before;
};
std::optional<Battles> MakeBattles(Drill& d, const EnergyOptions& o, const Out& out,
                                   const char* drill) {
  Battles b;
  b.uids = Players(d, o.players);
  auto [rooms, err] = d.Rooms(b.uids);
  if (err) {
    out(tarn::Sprintf("energy %s: rooms: %s", drill, err.Text()));
    return std::nullopt;
  }
  b.rooms = std::move(rooms);
  for (int64_t uid : b.uids) b.before[uid] = d.Energy(uid);
  return b;
}

int RestartDrill(Drill& d, const EnergyOptions& o, const Out& out) {
  std::optional<Battles> b = MakeBattles(d, o, out, "restart");
  if (!b) return 1;
  const std::vector<int64_t>& uids = b->uids;
  std::map<int64_t, std::string>& rooms = b->rooms;
  std::map<int64_t, int32_t>& before = b->before;
  int asked = 0;
  for (int64_t uid : uids) {
    Answer a = d.AskUntilFinal(
        [&] { return d.Start(d.NodeAddr(rooms[uid]), uid, rooms[uid], o.cost); }, &asked);
    if (a.code != 0) {
      out(tarn::Sprintf("energy restart: start of %d: %d %s", uid, a.code, a.msg));
      return 1;
    }
  }
  out(tarn::Sprintf(
      "%d players, rooms made and started (cost %d); settles spread over %d s, "
      "the user-data service %s 1 s in, down %d s",
      o.players, o.cost, 2 * o.down.count() + 4, o.kill ? "killed" : "stopped", o.down.count()));
  std::vector<int> tries(uids.size());
  std::vector<double> took(uids.size());
  std::atomic<int> settled0{0};
  const auto t0 = Clock::now();
  tarn::Error restart;
  std::thread fault([&] {
    std::this_thread::sleep_for(1s);
    restart = RestartFakeServices(d.run(), o.kill, o.down);
  });
  Spread(o.players, std::chrono::seconds(2 * o.down.count() + 4), [&](int i) {
    const int64_t uid = uids[static_cast<size_t>(i)];
    // Every other battle is settled through a node that did not match it.
    const std::string room = rooms[uid];
    const std::string addr = i % 2 == 0 ? d.NodeAddr(room) : d.OtherNodeAddr(room);
    const auto start = Clock::now();
    Answer a = d.AskUntilFinal([&] { return d.Settle(addr, uid, room, o.cost, o.actual); },
                               &tries[static_cast<size_t>(i)]);
    took[static_cast<size_t>(i)] = Since(start);
    if (a.code == 0) ++settled0;
  });
  fault.join();
  if (restart) out("energy restart: the restart failed: " + restart.Text());
  const int maxTries = *std::max_element(tries.begin(), tries.end());
  const int again =
      static_cast<int>(std::count_if(tries.begin(), tries.end(), [](int t) { return t > 1; }));
  out(
      tarn::Sprintf("settles: %d of %d answered 0 (%d asked more than once, at most %d times); "
                    "the last final %.1f s after the first began; longest %.1f s",
                    settled0.load(), o.players, again, maxTries, Since(t0),
                    *std::max_element(took.begin(), took.end())));
  d.PrintAnswers();
  std::map<int64_t, int32_t> want;
  for (int64_t uid : uids) want[uid] = before[uid] - o.cost + (o.cost - o.actual);
  const bool judged = d.Judge(rooms, want);
  d.EndRooms(rooms);
  const bool ok = judged && !restart && settled0 == o.players;
  out(std::string("verdict: ") + (ok ? "every player exact" : "NOT every player exact"));
  return ok ? 0 : 1;
}

// How long the user-data service takes to answer in the redis drill.
constexpr int kCallMs = 400;

int RedisDrill(Drill& d, const EnergyOptions& o, const Out& out) {
  std::optional<Battles> b = MakeBattles(d, o, out, "redis");
  if (!b) return 1;
  const std::vector<int64_t>& uids = b->uids;
  std::map<int64_t, std::string>& rooms = b->rooms;
  std::map<int64_t, int32_t>& before = b->before;
  const int redisPid = PidOf(d.run(), "services/redis.pid");
  if (!Alive(redisPid)) {
    out("energy redis: the run's redis-server is not running");
    return 1;
  }
  // Each call to the user-data service takes a while, so that starts have it out when Redis
  // stops; the service is put back as it was at the end.
  if (tarn::Error err = RestartFakeServices(d.run(), false, 0s, kCallMs)) {
    out("energy redis: " + err.Text());
    return 1;
  }
  // The nodes' connections to it are made again before the starts (gRPC tries again after a
  // back-off of a second or so): what is timed here is Redis's pause alone.
  std::this_thread::sleep_for(5s);
  struct Restore {
    const RunDir& run;
    const Out& out;
    ~Restore() {
      if (tarn::Error err = RestartFakeServices(run, false, 0s)) {
        out("energy redis: the user-data service not put back: " + err.Text());
      }
    }
  } restore{d.run(), out};
  out(
      tarn::Sprintf("%d players, rooms made; starts (cost %d, the user-data service answering "
                    "after %d ms) spread over %d s, Redis paused 1 s in for %d s",
                    o.players, o.cost, kCallMs, 2 * o.down.count() + 2, o.down.count()));
  std::thread fault([&] {
    std::this_thread::sleep_for(1s);
    ::kill(redisPid, SIGSTOP);
    std::this_thread::sleep_for(o.down);
    ::kill(redisPid, SIGCONT);
  });
  std::vector<int32_t> started(uids.size(), -1);
  std::vector<int> tries(uids.size());
  Spread(o.players, std::chrono::seconds(2 * o.down.count() + 2), [&](int i) {
    const int64_t uid = uids[static_cast<size_t>(i)];
    const std::string room = rooms[uid];
    // The battle server asks again while the start does not stand, a doubt included: once
    // Redis ran what it held, the start may stand after all.
    Answer a;
    int doubts = 0;
    const auto until = Clock::now() + o.patience;
    while (true) {
      int asked = 0;
      a = d.AskUntilFinal([&] { return d.Start(d.NodeAddr(room), uid, room, o.cost); }, &asked);
      tries[static_cast<size_t>(i)] += asked;
      if (a.code == 0 || a.code != -2 || ++doubts >= 3 || Clock::now() >= until) break;
      std::this_thread::sleep_for(1s);
    }
    started[static_cast<size_t>(i)] = a.code;
  });
  fault.join();
  // The battles whose start stood are played and settled.
  std::map<int64_t, int32_t> want;
  int stood = 0, settled0 = 0;
  for (size_t i = 0; i < uids.size(); ++i) {
    const int64_t uid = uids[i];
    if (started[i] != 0) {
      want[uid] = before[uid];
      continue;
    }
    ++stood;
    int asked = 0;
    Answer a = d.AskUntilFinal(
        [&] { return d.Settle(d.NodeAddr(rooms[uid]), uid, rooms[uid], o.cost, o.actual); },
        &asked);
    settled0 += a.code == 0;
    want[uid] = before[uid] - o.cost + (o.cost - o.actual);
  }
  out(
      tarn::Sprintf("starts that stood: %d of %d (asked up to %d times); their settles answered "
                    "0: %d",
                    stood, o.players, *std::max_element(tries.begin(), tries.end()), settled0));
  d.PrintAnswers();
  const bool ok = d.Judge(rooms, want);
  d.EndRooms(rooms);
  out(std::string("verdict: ") +
      (ok ? "exact, every difference listed in doubt" : "a difference NOT listed in doubt"));
  return ok ? 0 : 1;
}

int RogueDrill(Drill& d, const EnergyOptions& o, const Out& out) {
  const int64_t victim = d.FirstUid(), bystander = victim + 1;
  // The node the victim's join goes to, and the battle server it registered (scripts/run
  // registers fake_battle_i, server id i, with node 100 + i).
  const std::string node = d.gate().NodeFor(victim);
  if (node.empty()) {
    out("energy rogue: no battle node for the victim");
    return 1;
  }
  const std::string addr2 = d.addr2().count(node) ? d.addr2().at(node) : "";
  if (addr2.empty()) {
    out("energy rogue: node " + node + " has no BattleMgrApi address in the run");
    return 1;
  }
  const int serverId = std::atoi(node.c_str()) - 100;
  // The rogue: a battle server of its own on the other address, registered from there.
  fake_battle::FakeBattle rogue;
  if (tarn::Error err = rogue.Start(o.rogueHost + ":0")) {
    out("energy rogue: its battle server: " + err.Text());
    return 1;
  }
  Relay relay(addr2, o.rogueHost);
  if (tarn::Error err = relay.Start()) {
    out("energy rogue: " + err.Text());
    return 1;
  }
  fake_battle::Registration reg;
  reg.serverId = 90 + serverId;
  reg.svrAddr = o.rogueHost + ":7090";
  reg.grpcAddr = "0.0.0.0:" + rogue.Addr().substr(rogue.Addr().rfind(':') + 1);
  auto [regCode, regErr] = rogue.Register(relay.Addr(), reg);
  if (regErr || regCode != 0) {
    out(tarn::Sprintf("energy rogue: registration from %s: %d %s", o.rogueHost, regCode,
                      regErr ? regErr.Text() : ""));
    return 1;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The victim's coming room ids: its server, its node, its uid, the seconds of the next while.
  std::vector<std::string> coming;
  for (int64_t t = now; t < now + 20; ++t) {
    coming.push_back(tarn::Sprintf("%d_%s_%d_%d", serverId, node, victim, t));
  }
  const std::string madeUp = tarn::Sprintf("%d_%s_%d_%d", reg.serverId, node, bystander, now);
  int reported = 0, rogueRefused = 0, rogueCalls = 0;
  const int32_t before = d.Energy(victim), bystanderBefore = d.Energy(bystander);
  auto rogueReport = [&](const std::string& room, int64_t uid) {
    RoomReport r;
    r.addr = relay.Addr();
    r.roomId = room;
    r.roomName = "rogue";
    r.creator = uid;
    r.players = {uid};
    int32_t code = -1;
    if (!ReportRoomInfo(r, 2, &code) && code == 0) ++reported;
  };
  auto rogueEnergy = [&](const std::string& room, int64_t uid, int32_t cost) {
    for (Answer a :
         {d.Start(relay.Addr(), uid, room, cost), d.Settle(relay.Addr(), uid, room, cost, cost)}) {
      ++rogueCalls;
      rogueRefused += !a.failed && a.code != 0;
    }
  };
  for (const std::string& room : coming) {
    rogueReport(room, victim);
    rogueEnergy(room, victim, 1);
  }
  rogueReport(madeUp, bystander);
  rogueEnergy(madeUp, bystander, 50);
  out(tarn::Sprintf(
      "rogue from %s (server id %d, registered with node %s): %d rooms reported "
      "(%d under the victim's coming ids, 1 nobody matched); %d energy calls, "
      "%d refused",
      o.rogueHost, reg.serverId, node, reported, coming.size(), rogueCalls, rogueRefused));

  // The victim's own room, matched by the cluster, reported and settled by its own server.
  std::string room;
  auto [joined, jerr] = [&]() -> std::pair<std::string, tarn::Error> {
    JoinOptions jo;
    jo.timeout = 20s;
    std::string id;
    tarn::Error e = d.gate().JoinSolo(victim, jo, [&](const Push& p) {
      pb::CSJoinMatcRoomhRes res;
      if (p.seq == 201 && res.ParseFromString(p.body)) id = res.room_id();
    });
    return {id, e};
  }();
  room = joined;
  if (jerr || room.empty()) {
    out("energy rogue: the victim's join: " + (jerr ? jerr.Text() : "no room"));
    return 1;
  }
  const bool claimed = std::find(coming.begin(), coming.end(), room) != coming.end();
  RoomReport r;
  r.addr = addr2;
  r.roomId = room;
  r.roomName = "MatchRoom_" + std::to_string(victim);
  r.creator = victim;
  r.players = {victim};
  int32_t infoCode = -1;
  tarn::Error infoErr = ReportRoomInfo(r, 2, &infoCode);
  Answer start = d.Start(addr2, victim, room, o.cost);
  Answer settle = d.Settle(addr2, victim, room, o.cost, o.actual);
  // The rogue once more, now that the room is the victim's.
  rogueEnergy(room, victim, 1);
  const int32_t after = d.Energy(victim), bystanderAfter = d.Energy(bystander);
  d.EndRooms({{victim, room}});
  out(
      tarn::Sprintf("victim %d: room %s (%s the rogue's reported ids); its server's room info %d, "
                    "start %d, settle %d; energy %d -> %d (want %d)",
                    victim, room, claimed ? "one of" : "NOT one of", infoErr ? -999 : infoCode,
                    start.code, settle.code, before, after, before - o.cost + (o.cost - o.actual)));
  out(
      tarn::Sprintf("bystander %d named in a room nobody matched: energy %d -> %d; the rogue's "
                    "calls: %d, refused %d",
                    bystander, bystanderBefore, bystanderAfter, rogueCalls, rogueRefused));
  const bool ok = claimed && !infoErr && infoCode == 0 && start.code == 0 && settle.code == 0 &&
                  after == before - o.cost + (o.cost - o.actual) &&
                  bystanderAfter == bystanderBefore && rogueRefused == rogueCalls;
  out(std::string("verdict: ") + (ok ? "the rogue could not refuse, claim or drain a room"
                                     : "the rogue REFUSED, CLAIMED or DRAINED a room (or the "
                                       "victim's room missed the rogue's ids)"));
  return ok ? 0 : 1;
}

}  // namespace

// The battle server gives each start the node's own deadline (--deadline-ms, the run's 3 s) while
// the user-data service answers only after it (--late-ms): every start is held in doubt, by a
// slow service, not by the server, so none is counted among the server's own doubts (the bound
// that refuses its starts).
int DeadlineDrill(Drill& d, const EnergyOptions& o, const Out& out) {
  std::optional<Battles> b = MakeBattles(d, o, out, "deadline");
  if (!b) return 1;
  if (tarn::Error err = RestartFakeServices(d.run(), false, 0s, o.lateMs)) {
    out("energy deadline: " + err.Text());
    return 1;
  }
  std::this_thread::sleep_for(5s);
  struct Restore {
    const RunDir& run;
    const Out& out;
    ~Restore() {
      if (tarn::Error err = RestartFakeServices(run, false, 0s)) {
        out("energy deadline: the user-data service not put back: " + err.Text());
      }
    }
  } restore{d.run(), out};
  auto count = [&](const std::string& key) {
    auto [r, err] = d.Redis().Do({}, {"ZCARD", key});
    return err ? -1 : r.integer;
  };
  // The rooms' battle server (every room of the run is on one host).
  auto [host, herr] =
      d.Redis().Do({}, {"HGET", "battle_room_server:" + b->rooms.begin()->second, "server"});
  const std::string server = herr ? "" : host.str;
  const std::string own = "battle_doubt_own:{" + server + "}";
  const std::string listed = "battle_doubt:{" + server + "}";
  const int64_t ownBefore = count(own), listedBefore = count(listed);
  d.SetCallDeadline(std::chrono::milliseconds(o.deadlineMs));
  out(
      tarn::Sprintf("%d players on %s: starts with a deadline of %d ms, the user-data service "
                    "answering after %d ms",
                    o.players, server, o.deadlineMs, o.lateMs));
  std::map<int32_t, int> codes;
  std::mutex mu;
  Spread(o.players, 5s, [&](int i) {
    const int64_t uid = b->uids[static_cast<size_t>(i)];
    const Answer a = d.Start(d.NodeAddr(b->rooms[uid]), uid, b->rooms[uid], o.cost);
    std::lock_guard l(mu);
    ++codes[a.failed ? -1000 : a.code];
  });
  // The node holds a start in doubt once its own call ended, after the server stopped waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(o.deadlineMs) + 3s);
  const int64_t ownAfter = count(own), listedAfter = count(listed);
  std::string answers;
  for (const auto& [code, n] : codes) {
    answers += tarn::Sprintf(" %s %d", code == -1000 ? "deadline" : std::to_string(code), n);
  }
  out("answers:" + answers);
  out(
      tarn::Sprintf("listed under %s: %d before, %d after; the server's own doubts: %d before, %d "
                    "after",
                    server, listedBefore, listedAfter, ownBefore, ownAfter));
  const bool ok = ownAfter == ownBefore && listedAfter > listedBefore;
  out(std::string("verdict: ") + (ok ? "none of a slow service's doubts charged to the server"
                                     : "doubts charged to the server (or none made)"));
  return ok ? 0 : 1;
}

int EnergyDrill(const RunDir& run, const std::string& drill, const EnergyOptions& o,
                const std::function<void(const std::string&)>& out) {
  if (drill != "restart" && drill != "redis" && drill != "rogue" && drill != "deadline") {
    out("energy: restart, redis, rogue or deadline");
    return 2;
  }
  Drill d(run, o, out);
  if (tarn::Error err = d.Open()) {
    out("energy: " + err.Text());
    return 1;
  }
  if (drill == "restart") return RestartDrill(d, o, out);
  if (drill == "redis") return RedisDrill(d, o, out);
  if (drill == "deadline") return DeadlineDrill(d, o, out);
  return RogueDrill(d, o, out);
}

}  // namespace tarnctl
