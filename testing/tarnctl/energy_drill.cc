// The pieces the energy drills share: see energy_drill.h.
#include "testing/tarnctl/energy_drill.h"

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
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cs_battle_mgr.pb.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "testing/tarnctl/reports.h"

// Starts energy battles against a running node, puts faults on the services behind it, and checks
// each player's final energy against the ledger. MakeBattles goes first: it opens rooms, reports
// them live and records the starting energy that later sums are built on. Start and Settle then go
// through Drill::call, and AskUntilFinal repeats them until Final accepts the answer. Judge
// finally compares the energy the user-data service reports with the amount wanted and with the
// Redis entry. RestartFakeServices and FakeServicesAddr work from the run's pid file and log, so
// Energy finds the service again after a restart. One mutex in Drill guards the stubs and the
// tally, since drills may call from many threads.
extern char** environ;

namespace tarnctl::energy {

using namespace std::chrono_literals;

namespace {

// Gives "k=value" for a printed line, or nothing when the entry lacks the field, so absent kinds
// of doubt leave no "k=" behind.
std::string Field(const std::map<std::string, std::string>& e, const std::string& k) {
  auto it = e.find(k);
  return it == e.end() ? std::string() : k + "=" + it->second;
}

}  // namespace

// ---- a relay from another loopback address ----

Relay::~Relay() {
  // Set before the listening socket is shut down: the accept that this wakes with an error must
  // see the flag, or the loop would go on.
  stopping_ = true;
  if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
  {
    std::lock_guard l(mu_);
    // Shutting down wakes the pumps blocked in read while the descriptors stay allocated. Closing
    // here could let a number be reused under a pump still using it, so close waits until the
    // threads are joined.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // The accept thread is joined before pumps_ is taken, because it is the one that adds to that
  // list.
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

// Binds to port 0 so that the kernel picks a free port, which getsockname then reads back. Addr()
// is therefore meaningful only after this has succeeded.
tarn::Error Relay::Start() {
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
  // The thread keeps this pointer, so the relay must stay where it is until the destructor has
  // joined it.
  accepting_ = std::thread([this] { acceptLoop(); });
  return nullptr;
}

// Takes numeric IPv4 only: inet_pton resolves no names, so "localhost" gives false.
bool Relay::toAddr(const std::string& host, int port, sockaddr_in* out) {
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

// Connects onward before accepting the next caller, one at a time. When the onward side cannot be
// made, the caller's socket is closed, so it sees a dropped connection, and the loop carries on.
void Relay::acceptLoop() {
  while (!stopping_) {
    int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) {
      if (stopping_) return;
      continue;
    }
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    const size_t colon = target_.rfind(':');
    // Port 0 on the from side fixes only the source address; the kernel chooses the source port.
    // The bind has to precede connect, which would otherwise pick the address itself.
    const bool ok = out >= 0 && toAddr(from_, 0, &from) &&
                    toAddr(target_.substr(0, colon), std::atoi(target_.c_str() + colon + 1), &to) &&
                    ::bind(out, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (!ok) {
      ::close(in);
      if (out >= 0) ::close(out);
      continue;
    }
    // The destructor reads both lists under this lock. The descriptors stay in open_ until then,
    // even after their connection has ended.
    std::lock_guard l(mu_);
    open_.push_back(in);
    open_.push_back(out);
    // One thread for each direction, so a quiet side does not hold up the other.
    pumps_.emplace_back([in, out] { pump(in, out); });
    pumps_.emplace_back([in, out] { pump(out, in); });
  }
}

// Copies one direction until end of stream or an error, then shuts only the write side of the
// target. That passes the half-close on while the opposite pump can still deliver its remaining
// bytes.
void Relay::pump(int from, int to) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    // A write may take fewer bytes than asked, so the rest is sent from where it stopped.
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

// ---- the run's processes ----

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string. Reading to the end of the stream,
  // without asking for a size, also suits /proc files, which report size 0.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int PidOf(const RunDir& run, const std::string& file) {
  // A missing or empty pid file gives 0, which Alive turns down.
  return std::atoi(ReadFile(run.dir + "/" + file).c_str());
}

bool Alive(int pid) {
  // To kill, 0 and negative numbers mean process groups, so they must not reach the call below.
  if (pid <= 0) return false;
  ::waitpid(pid, nullptr, WNOHANG);
  return ::kill(pid, 0) == 0;
}

std::pair<std::string, int> FakeServicesAddr(const RunDir& run) {
  // The log is appended to across restarts, so the last matching line holds the current address,
  // and a count that has grown shows that a new process is listening.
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

std::unique_ptr<SlowUdata> SlowUdata::Make(const RunDir& run, const Out& out, std::string drill,
                                           int latencyMs) {
  if (tarn::Error err = RestartFakeServices(run, false, 0s, latencyMs)) {
    out(drill + ": " + err.Text());
    return nullptr;
  }
  // Only after this wait is the object built. On a failed restart none exists, so no destructor
  // will try to put the service back.
  std::this_thread::sleep_for(5s);
  return std::unique_ptr<SlowUdata>(new SlowUdata(run, out, std::move(drill)));
}

// Restarts with the default latency of 0, which drops the flag. run_ and out_ are references, so
// the run and the printer must outlive this object.
SlowUdata::~SlowUdata() {
  if (tarn::Error err = RestartFakeServices(run_, false, 0s)) {
    out_(drill_ + ": the user-data service not put back: " + err.Text());
  }
}

tarn::Error RestartFakeServices(const RunDir& run, bool kill, std::chrono::seconds down,
                                int udataLatencyMs) {
  const int pid = PidOf(run, "pids/fake_services");
  if (!Alive(pid)) return tarn::errors::New("fake_services is not running");
  // The count is taken before the stop; the wait at the end compares against it to recognise the
  // new process's line.
  const auto [addr, said] = FakeServicesAddr(run);
  if (addr.empty()) return tarn::errors::New("fake_services never said where it listens");
  std::vector<std::string> argv;
  {
    // The arguments in cmdline each end with a NUL byte. Like the working folder below, they must
    // be read while the process lives, since /proc drops them with it.
    const std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (size_t at = 0; at < cmd.size();) {
      const size_t end = cmd.find('\0', at);
      argv.push_back(cmd.substr(at, end - at));
      at = end == std::string::npos ? cmd.size() : end + 1;
    }
  }
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    // The new process gets the address the old one logged, whatever its flag said, so that its
    // callers find it in the same place.
    if (argv[i] == "--addr") argv[i + 1] = addr;
    // Removes the flag with its value, so that an earlier latency does not linger when the service
    // is put back.
    if (argv[i] == "--udata-latency-ms") argv.erase(argv.begin() + i, argv.begin() + i + 2);
  }
  if (udataLatencyMs > 0) {
    argv.push_back("--udata-latency-ms");
    argv.push_back(std::to_string(udataLatencyMs));
  }
  char cwd[4096] = {};
  // readlink adds no terminating NUL; the zeroed buffer and the spare byte supply it.
  if (::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1) < 0) {
    return tarn::errors::New("fake_services: its folder is not known");
  }
  ::kill(pid, kill ? SIGKILL : SIGTERM);
  const auto gone = Clock::now() + 30s;
  while (Alive(pid) && Clock::now() < gone) std::this_thread::sleep_for(20ms);
  if (Alive(pid)) return tarn::errors::New("fake_services did not stop");
  // The down time counts from when the process is gone, not from the signal.
  std::this_thread::sleep_for(down);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The log's path may be relative to this program's folder: opened before the child moves.
  const std::string log = run.dir + "/logs/fake_services.log";
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Appending matters: truncating the log would lose the earlier listening lines that the count in
  // said rests on.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // File actions run in order and before the exec, so a relative program path is resolved in the
  // old process's folder.
  posix_spawn_file_actions_addchdir_np(&fa, cwd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own keeps terminal signals meant for this program, such as Ctrl-C, from
  // reaching the service.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  // These pointers lead into argv's strings, so argv must not change until the spawn is done.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return tarn::errors::New(std::string("fake_services: ") + std::strerror(rc));
  // Later PidOf calls, and so the next restart, find the new process through this file.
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

bool Final(const Answer& a) {
  if (a.failed) return false;
  if (a.code != -2) return true;
  // The message text is all that tells a final -2 from one to ask again; noteAnswer looks for the
  // same words.
  return a.msg.find("held in doubt") != std::string::npos;
}

int64_t Drill::FirstUid() const {
  if (o_.from > 0) return o_.from;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Derives the uid from the clock so that runs get different players: 1,700,012,345 s leaves
  // 12,345, giving 6,234,500. The range is 5,000,000 to 14,999,900, and the values repeat after
  // 100,000 seconds.
  return 5'000'000 + (s % 100'000) * 100;
}

std::pair<std::map<int64_t, std::string>, tarn::Error> Drill::Rooms(
    const std::vector<int64_t>& uids) {
  JoinOptions jo;
  jo.gameMode = 1;
  jo.timeout = 20s;
  for (int64_t uid : uids) {
    // Every join is sent before any push is awaited, so the rooms are made side by side and not
    // one after another.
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
    // Only the arrival of this push counts; its body is not read.
    if (auto [enter, eerr] = nodes_.gate().WaitPush(uid, 204, jo.timeout); eerr) return {{}, eerr};
    RoomReport r;
    r.addr = NodeAddr(res.room_id());
    r.roomId = res.room_id();
    r.roomName = "MatchRoom_" + std::to_string(uid);
    r.creator = uid;
    r.players = {uid};
    // Starts at -1 so that a code never filled in is not taken for acceptance.
    int32_t code = -1;
    if (tarn::Error rerr = ReportRoomInfo(r, 2, &code)) return {{}, rerr};
    if (code != 0) return {{}, tarn::errors::New("room info refused: " + r.roomId)};
    rooms[uid] = res.room_id();
  }
  return {rooms, nullptr};
}

void Drill::EndRooms(const std::map<int64_t, std::string>& rooms) {
  for (const auto& [uid, room] : rooms) {
    RoomReport r;
    r.addr = NodeAddr(room);
    r.roomId = room;
    r.roomName = "MatchRoom_" + std::to_string(uid);
    r.creator = uid;
    r.players = {uid};
    // A report that fails is passed over, so the remaining rooms are still ended.
    tarn::IgnoreBestEffort(ReportResult(r, true));
  }
}

Answer Drill::Start(const std::string& addr, int64_t uid, const std::string& room, int32_t cost) {
  pb::SSBattleStartCostEnergyReq req;
  req.set_uid(uid);
  req.set_room_id(room);
  req.set_cost_energy(cost);
  return call(addr, [&](pb::BattleMgrApi::Stub& s, ::grpc::ClientContext* cc,
                        pb::SSCommonRes* res) { return s.SSBattleStartCostEnergy(cc, req, res); });
}

Answer Drill::Settle(const std::string& addr, int64_t uid, const std::string& room, int32_t pre,
                     int32_t actual) {
  pb::SSBattleSettleEnergyReq req;
  req.set_uid(uid);
  req.set_room_id(room);
  req.set_pre_cost_energy(pre);
  req.set_actual_cost_energy(actual);
  return call(addr, [&](pb::BattleMgrApi::Stub& s, ::grpc::ClientContext* cc,
                        pb::SSCommonRes* res) { return s.SSBattleSettleEnergy(cc, req, res); });
}

// Asks at least once, and pauses 500 ms before each repeat. Patience is checked only between asks,
// so the last one may overrun it by up to the call deadline, and the answer returned may then
// still not be final. Only answers passing through here enter the tally; a direct Start or Settle
// does not.
Answer Drill::AskUntilFinal(const std::function<Answer()>& ask, int* asked) {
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

int32_t Drill::Energy(int64_t uid) {
  // Held through the call itself, so energy reads run one at a time and other users of the lock
  // wait for them.
  std::lock_guard l(mu_);
  const std::string addr = FakeServicesAddr(nodes_.run()).first;
  // The stub is rebuilt only when the logged address changes. With no address logged yet, both
  // strings are empty, no stub exists, and the result is -1.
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

std::map<std::string, std::string> Drill::Entry(int64_t uid, const std::string& room) {
  auto [host, herr] = nodes_.redis().Do({}, {"HGET", "battle_room_server:" + room, "server"});
  // A room with no known server is looked up under "-", so the key is still well formed.
  const std::string server = herr || host.str.empty() ? "-" : host.str;
  auto [r, err] = nodes_.redis().Do(
      {}, {"HGETALL", "battle_energy:{" + server + "}:" + std::to_string(uid) + ":" + room});
  std::map<std::string, std::string> out;
  if (err) return out;
  // HGETALL answers with a flat list, field then value, hence the steps of two. A failed read and
  // a missing entry both come back as an empty map.
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
    out[r.elements[i].str] = r.elements[i + 1].str;
  }
  return out;
}

bool Drill::Judge(const std::map<int64_t, std::string>& rooms,
                  const std::map<int64_t, int32_t>& want) {
  int exact = 0, doubt = 0, wrong = 0;
  int64_t listed = 0;
  for (const auto& [uid, room] : rooms) {
    const int32_t got = Energy(uid);
    // Throws if want lacks a uid that rooms holds, so both maps must cover the same players.
    const int32_t should = want.at(uid);
    auto e = Entry(uid, room);
    int64_t held = 0;
    for (const auto& [k, v] : e) {
      // Adds up the amounts in doubt and owed, whichever way each would move the energy; the sum
      // is the largest gap excused.
      if (k.rfind("doubt_", 0) == 0 || k.rfind("owed_", 0) == 0) held += std::atoll(v.c_str());
    }
    // Counts the entry even when the player turns out exact, so this figure can exceed the number
    // in doubt.
    listed += held > 0;
    // With 80 wanted and doubt_cost 10 listed, 80 is exact, 90 is in doubt and 95 is wrong. An
    // unreadable energy arrives as -1 and is judged like any other figure.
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

void Drill::PrintAnswers() {
  // out_ runs under this lock, so it must not call back into a method that takes it.
  std::lock_guard l(mu_);
  std::string line = "answers:";
  for (const auto& [kind, n] : answers_) line += tarn::Sprintf(" %s %d,", kind, n);
  line.pop_back();
  out_(line);
}

void Drill::noteAnswer(const Answer& a) {
  std::string kind;
  // Tested first because a failed call may leave the code at 0, which would be tallied as a
  // success.
  if (a.failed) {
    kind = "call failed";
  } else if (a.code == 0) {
    kind = "0";
  } else if (a.code != -2) {
    // Codes other than 0 and -2 are tallied under their own number; the -2 answers are split by
    // message below, the first match winning.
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

Answer Drill::call(const std::string& addr, const Method& m) {
  std::shared_ptr<pb::BattleMgrApi::Stub> stub;
  {
    std::lock_guard l(mu_);
    auto& s = stubs_[addr];
    if (!s) {
      s = pb::BattleMgrApi::NewStub(
          ::grpc::CreateChannel(addr, ::grpc::InsecureChannelCredentials()));
    }
    // The shared pointer is copied so that the lock can be dropped before the call: starts made
    // from many threads then wait on the server, not on each other.
    stub = s;
  }
  ::grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + callDeadline_);
  pb::SSCommonRes res;
  const ::grpc::Status st = m(*stub, &cc, &res);
  Answer a;
  a.failed = !st.ok();
  // Meaningful only when failed is false; callers should look at failed first.
  a.code = res.code();
  a.msg = st.ok() ? res.message() : st.error_message();
  return a;
}

std::vector<int64_t> Players(const Drill& d, int n) {
  std::vector<int64_t> uids;
  for (int i = 0; i < n; ++i) uids.push_back(d.FirstUid() + i);
  return uids;
}

// Seconds with their fraction, from the steady clock, so a change of the system time does not
// disturb it.
double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void Spread(int n, std::chrono::milliseconds spread, const std::function<void(int)>& fn) {
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      // Each start is measured from the shared t0, so the time spent creating threads does not add
      // up. With n = 4 and a spread of 1000 ms they begin at 0, 250, 500 and 750 ms.
      std::this_thread::sleep_until(t0 + spread * i / std::max(n, 1));
      // Calls may overlap, so fn must guard what it shares, and an exception leaving it would end
      // the program.
      fn(i);
    });
  }
  // The threads hold references to this function's locals and to fn, so all must end before it
  // returns. The whole thus takes longer than spread when calls are slow.
  for (auto& t : ts) t.join();
}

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
  // Read after the rooms are live and before any start, so it is the baseline for what a player
  // should end with. An unreadable energy is stored as -1.
  for (int64_t uid : b.uids) b.before[uid] = d.Energy(uid);
  return b;
}

}  // namespace tarnctl::energy
