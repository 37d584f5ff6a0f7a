#include "testing/tarnctl/soak.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "cs_battle_mgr.pb.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "testing/tarnctl/battle.h"
#include "testing/tarnctl/login.h"
#include "testing/tarnctl/reports.h"

namespace tarnctl {

using namespace std::chrono_literals;

Usage ReadUsage(int pid) {
  Usage u;
  if (pid <= 0) return u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return u;
  u.alive = true;
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "VmRSS:") in >> u.rssKiB;
    if (key == "Threads:") in >> u.threads;
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) u.fds += e->d_name[0] == '.' ? 0 : 1;
    closedir(d);
  }
  return u;
}

Held ReadHeld(const std::string& logPath) {
  Held h;
  std::ifstream in(logPath, std::ios::binary);
  if (!in) return h;
  // The newest line is near the end: read the last 256 KiB at most.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > (256 << 10) ? size - (256 << 10) : 0;
  in.seekg(from);
  std::string tail((std::istreambuf_iterator<char>(in)), {});
  const auto at = tail.rfind("held: users=");
  if (at == std::string::npos) return h;
  long long u = 0, a = 0, m = 0, r = 0;
  if (std::sscanf(tail.c_str() + at, "held: users=%lld actors=%lld match_rooms=%lld rooms=%lld", &u,
                  &a, &m, &r) == 4) {
    h = {true, u, a, m, r};
  }
  return h;
}

namespace {

struct Program {
  std::string name;
  int pid = 0;
  std::vector<Usage> samples;
  std::vector<Held> held;
};

// Whether a series grew: the mean of its last third above the mean of its second third by more
// than the slack (the first third is the warm-up).
bool Grew(const std::vector<int64_t>& v, double slack) {
  if (v.size() < 3) return false;
  const size_t third = v.size() / 3;
  auto mean = [&](size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; ++i) s += static_cast<double>(v[i]);
    return s / static_cast<double>(to - from);
  };
  const double mid = mean(third, 2 * third), last = mean(v.size() - third, v.size());
  return last > mid * (1.0 + slack) + 1.0;
}

}  // namespace

int Soak(const RunDir& run, const SoakOptions& o,
         const std::function<void(const std::string&)>& out) {
  std::vector<Program> programs;
  for (const auto& [k, v] : run.all) {
    if (k == "PID_login_web" || k.rfind("PID_battle_node_", 0) == 0) {
      programs.push_back({k.substr(4), std::atoi(v.c_str()), {}});
    }
  }
  auto [signer, serr] = ClientSigner(run);
  if (serr) {
    out("soak: client key: " + serr.Text());
    return 1;
  }
  TestGate gate;
  bool battle = false;
  if (!gate.Start(run) && !gate.Nodes().empty()) battle = !gate.WaitReady(10s);
  if (!battle) out("soak: no battle node in etcd; logins only");

  std::map<std::string, std::string> addr2;  // node id -> BattleMgrApi address
  for (const auto& [k, v] : run.all) {
    if (k.rfind("NODE_ADDR2_", 0) == 0) addr2[k.substr(11)] = v;
  }

  SoakTotals t;
  const auto start = std::chrono::steady_clock::now();
  auto nextSample = start;
  int64_t round = 0;
  JoinOptions jo;
  jo.gameMode = 2;
  jo.lv = o.levelLv;
  jo.timeout = 10s;
  auto sample = [&] {
    for (auto& p : programs) {
      Usage u = ReadUsage(p.pid);
      p.samples.push_back(u);
      std::string line = tarn::Sprintf("%-14s %s rss %d KiB  fds %d  threads %d", p.name,
                                       u.alive ? "up  " : "DOWN", u.rssKiB, u.fds, u.threads);
      if (p.name.rfind("battle_node", 0) == 0) {
        Held h = ReadHeld(run.dir + "/logs/" + p.name + ".log");
        p.held.push_back(h);
        line += h.found ? tarn::Sprintf("  users %d  actors %d  match rooms %d  rooms %d", h.users,
                                        h.actors, h.matchRooms, h.rooms)
                        : std::string("  (no held counts logged yet)");
      }
      out(line);
    }
    out(tarn::Sprintf(
        "%-14s logins %d (failed %d)  joins %d (failed %d)  game-overs %d (failed %d)", "totals",
        t.logins, t.loginFailures, t.joins, t.joinFailures, t.gameOvers, t.gameOverFailures));
  };
  while (std::chrono::steady_clock::now() - start < o.duration) {
    const auto roundStart = std::chrono::steady_clock::now();
    if (roundStart >= nextSample) {
      sample();
      nextSample += o.sampleEvery;
    }
    std::vector<int64_t> uids;
    for (int i = 0; i < o.players; ++i) {
      const std::string account = "soak-" + std::to_string(i);
      auto [reply, err] = Login(run.loginAddr, signer, account, "soak");
      ++t.logins;
      if (err || reply.code != 0) {
        ++t.loginFailures;
        continue;
      }
      uids.push_back(reply.uid);
    }
    if (battle) {
      // Every player asks first, then the rooms start together a second later.
      std::vector<int64_t> asked;
      for (int64_t uid : uids) {
        ++t.joins;
        if (gate.Deliver(uid, 101, TestGate::JoinReq(uid, jo, 1, 1))) {
          ++t.joinFailures;
        } else {
          asked.push_back(uid);
        }
      }
      for (int64_t uid : asked) {
        auto [reply, rerr] = gate.WaitPush(uid, 201, jo.timeout);
        pb::CSJoinMatcRoomhRes res;
        if (rerr || !res.ParseFromString(reply.body) || res.code() != 0) {
          ++t.joinFailures;
          continue;
        }
        auto [enter, eerr] = gate.WaitPush(uid, 204, jo.timeout);
        if (eerr) {
          ++t.joinFailures;
          continue;
        }
        RoomReport r;
        r.roomId = res.room_id();
        r.roomName = "MatchRoom_" + std::to_string(uid);
        r.creator = uid;
        r.players = {uid};
        r.levelLv = o.levelLv;
        r.levelMode = 2;
        auto a = addr2.find(NodeOfRoom(r.roomId));
        if (a == addr2.end()) {
          ++t.gameOverFailures;
          continue;
        }
        r.addr = a->second;
        int32_t c1 = -1, c2 = -1, c3 = -1;
        if (ReportRoomInfo(r, 2, &c1) || ReportGameOver(r, round % 2 == 0, &c2) ||
            ReportResult(r, round % 2 == 0, &c3) || c1 != 0 || c2 != 0 || c3 != 0) {
          ++t.gameOverFailures;
          continue;
        }
        if (gate.WaitPush(uid, 261, jo.timeout).second) {
          ++t.gameOverFailures;
          continue;
        }
        ++t.gameOvers;
      }
    }
    ++round;
    const auto spent = std::chrono::steady_clock::now() - roundStart;
    if (spent < o.roundEvery) std::this_thread::sleep_for(o.roundEvery - spent);
  }
  sample();
  gate.Stop();

  int rc = 0;
  out("verdict (growth of the last third of the samples over the middle third):");
  for (const auto& p : programs) {
    std::vector<int64_t> rss, fds, threads;
    bool alive = true;
    for (const auto& u : p.samples) {
      alive = alive && u.alive;
      rss.push_back(u.rssKiB);
      fds.push_back(u.fds);
      threads.push_back(u.threads);
    }
    const bool gRss = Grew(rss, 0.10), gFds = Grew(fds, 0.0), gThreads = Grew(threads, 0.0);
    std::string line = tarn::Sprintf("%-14s %s  rss %s  fds %s  threads %s", p.name,
                                     alive ? "stayed up" : "WENT DOWN", gRss ? "GREW" : "steady",
                                     gFds ? "GREW" : "steady", gThreads ? "GREW" : "steady");
    std::vector<int64_t> actors, rooms;
    for (const auto& h : p.held) {
      if (!h.found) continue;
      actors.push_back(h.actors);
      rooms.push_back(h.matchRooms + h.rooms);
    }
    bool gHeld = false;
    if (!actors.empty()) {
      const bool gActors = Grew(actors, 0.25), gRooms = Grew(rooms, 0.25);
      line += tarn::Sprintf("  actors %s  rooms %s", gActors ? "GREW" : "steady",
                            gRooms ? "GREW" : "steady");
      gHeld = gActors || gRooms;
    }
    out(line);
    if (!alive || gRss || gFds || gThreads || gHeld) rc = 1;
  }
  if (t.loginFailures > 0 || t.joinFailures > 0 || t.gameOverFailures > 0) rc = 1;
  return rc;
}

}  // namespace tarnctl
