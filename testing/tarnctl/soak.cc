/*
 * Has players log in and play rooms against a local run for a set time, samples the run's programs
 * meanwhile and judges whether their figures kept growing. Soak takes the programs from the PID_
 * lines and registers the accounts. Each round then samples if due, logs the players in and, with
 * a battle node ready, joins rooms, reports them as the battle server would and waits for the
 * game-over push. ReadUsage and HeldReader deliver the samples and KeptGrowing the verdict. The
 * result is 1 when a program went down, a figure grew or a step failed.
 */
#include "testing/tarnctl/soak.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "cs_battle_mgr.pb.h"
#include "tarn/errors/errors.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "testing/tarnctl/battle.h"
#include "testing/tarnctl/codes.h"
#include "testing/tarnctl/login.h"
#include "testing/tarnctl/reports.h"

namespace tarnctl {

using namespace std::chrono_literals;

// Reads one process from /proc. A pid of 0 or less, or one without a status file, returns before
// alive is set, which the verdict counts as down.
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
    // The key is read with its colon, so "VmRSS:  1234 kB" puts 1234 in rssKiB and the unit is
    // left unread.
    if (key == "VmRSS:") in >> u.rssKiB;
    if (key == "Threads:") in >> u.threads;
  }
  // Each entry of the fd folder is one open file; the names "." and ".." are left out of the
  // count.
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) u.fds += e->d_name[0] == '.' ? 0 : 1;
    closedir(d);
  }
  return u;
}

namespace {

// The counts of one held line, or none.
std::optional<Held> ParseHeld(std::string_view line) {
  const auto at = line.find("held: users=");
  if (at == std::string_view::npos) return std::nullopt;
  // sscanf needs a terminated string, which a view into the read block is not. Whatever the logger
  // put before "held:" is cut off here.
  const std::string text(line.substr(at));
  long long u = 0, a = 0, m = 0, r = 0;
  if (std::sscanf(text.c_str(), "held: users=%lld actors=%lld match_rooms=%lld rooms=%lld", &u, &a,
                  &m, &r) != 4) {
    return std::nullopt;
  }
  return Held{true, u, a, m, r};
}

}  // namespace

// Reads only what was added to the log since the last call and returns the newest held line seen
// so far, so a call without a new line repeats the earlier counts. A missing log also gives the
// last known value.
Held HeldReader::Read() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return last_;
  in.seekg(0, std::ios::end);
  const int64_t size = static_cast<int64_t>(in.tellg());
  // A file shorter than the place already reached was cut or replaced, so reading starts again at
  // its top and the kept half line is dropped.
  if (size < offset_) {
    offset_ = 0;
    partial_.clear();
  }
  in.seekg(offset_);
  constexpr size_t kBlock = 1 << 20;
  std::string block(kBlock, '\0');
  // size was taken once above; what the program appends during the loop is left for the next call.
  while (offset_ < size) {
    in.read(block.data(), static_cast<std::streamsize>(std::min<int64_t>(kBlock, size - offset_)));
    const size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    offset_ += static_cast<int64_t>(got);
    std::string_view data(block.data(), got);
    for (size_t nl; (nl = data.find('\n')) != std::string_view::npos;) {
      std::string_view line = data.substr(0, nl);
      // The line began in an earlier block or call: its start waits in partial_ and is joined
      // here. line then points into partial_, so partial_ may be cleared only after ParseHeld is
      // done with it.
      if (!partial_.empty()) {
        partial_.append(line);
        line = partial_;
      }
      if (auto h = ParseHeld(line)) last_ = *h;
      partial_.clear();
      data.remove_prefix(nl + 1);
    }
    // A line longer than any held line is of no interest: only its end is kept.
    partial_.append(data);
    if (partial_.size() > 4096) partial_.erase(0, partial_.size() - 4096);
  }
  return last_;
}

Held ReadHeld(const std::string& logPath) { return HeldReader(logPath).Read(); }

// Compares the highest value of the first two thirds with the lowest of the last third. For 10 12
// 14 15 16 17 18 19 20, last is 6, before is 17 and floor is 18: growth with slack 0, none with
// slack 2. One dip in the last third to the old level is enough to pass.
bool KeptGrowing(const std::vector<int64_t>& v, int64_t slack) {
  // Below three values the last third would be empty and min_element would have nothing to point
  // at.
  if (v.size() < 3) return false;
  const size_t last = v.size() - v.size() / 3;
  const int64_t before = *std::max_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(last));
  const int64_t floor = *std::min_element(v.begin() + static_cast<ptrdiff_t>(last), v.end());
  return floor > before + slack;
}

namespace {

struct Program {
  std::string name;
  int pid = 0;
  std::vector<Usage> samples;
  std::vector<Held> held;
  // Kept across samples, because the reader remembers how far into the log it has come.
  std::optional<HeldReader> log;  // battle nodes
};

}  // namespace

int Soak(const RunDir& run, const SoakOptions& o,
         const std::function<void(const std::string&)>& out) {
  std::vector<Program> programs;
  for (const auto& [k, v] : run.all) {
    if (k == "PID_login_web" || k.rfind("PID_battle_node_", 0) == 0) {
      // substr(4) drops "PID_", leaving names such as "login_web". atoi turns a text that is no
      // number into 0, which ReadUsage treats as not alive.
      Program p{k.substr(4), std::atoi(v.c_str()), {}, {}, std::nullopt};
      if (p.name.rfind("battle_node", 0) == 0) p.log.emplace(run.dir + "/logs/" + p.name + ".log");
      programs.push_back(std::move(p));
    }
  }
  auto [signer, serr] = ClientSigner(run);
  if (serr) {
    out("soak: client key: " + serr.Text());
    return 1;
  }
  TestGate gate;
  bool battle = false;
  // Start and WaitReady return errors, so battle is true only when the gate started, found a node
  // and became ready within 10 s. Otherwise the soak goes on with logins, which does not by itself
  // fail it.
  if (!gate.Start(run) && !gate.Nodes().empty()) battle = !gate.WaitReady(10s);
  if (!battle) out("soak: no battle node in etcd; logins only");

  std::map<std::string, std::string> addr2;  // node id -> BattleMgrApi address
  for (const auto& [k, v] : run.all) {
    if (k.rfind("NODE_ADDR2_", 0) == 0) addr2[k.substr(11)] = v;
  }

  // Every player is registered once; an account left by an earlier soak is fine.
  SoakTotals t;
  for (int i = 0; i < o.players; ++i) {
    auto [reply, err] = Register(run.loginAddr, signer, "soak-" + std::to_string(i),
                                 "soak-" + std::to_string(i), "soak");
    // Code 102 passes like 0; any other code or a failed call ends the soak before its first
    // round.
    if (err || (reply.code != 0 && reply.code != 102)) {
      out("soak: register soak-" + std::to_string(i) + ": " +
          (err ? err.Text() : "code " + RegisterCode(reply.code)));
      return 1;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  auto nextSample = start, nextPrint = start;
  int64_t round = 0;
  JoinOptions jo;
  jo.gameMode = 2;
  jo.lv = o.levelLv;
  jo.timeout = 10s;
  // A player's pushes are matched to his room: a push of an earlier room of his (the 201 -1 of a
  // start that failed after its reply, a report that came past its wait) is skipped, so one late
  // push does not put the player a room behind for the rest of the soak.
  std::map<int64_t, std::set<std::string>> seen;  // each player's rooms so far
  // The room id inside a push, read with the message type that belongs to its seq. Another seq or
  // a body that does not parse gives an empty string.
  auto roomOf = [](uint16_t seq, const std::string& body) {
    pb::CSJoinMatcRoomhRes joined;
    pb::CSNotifyEnterBattleRes entered;
    pb::CSBattleGameOverInfoRes over;
    if (seq == 201 && joined.ParseFromString(body)) return joined.room_id();
    if (seq == 204 && entered.ParseFromString(body)) return entered.room_id();
    if (seq == 261 && over.ParseFromString(body)) return over.room_id();
    return std::string();
  };
  // The next push of seq to uid for room ("": one of a room the player has not had yet).
  auto waitFor = [&](int64_t uid, uint16_t seq,
                     const std::string& room) -> std::pair<Push, tarn::Error> {
    // One deadline covers the whole wait, so skipped pushes use up the same time and cannot
    // stretch it.
    const auto end = std::chrono::steady_clock::now() + jo.timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return {{}, tarn::errors::New("no push for the room")};
      std::pair<Push, tarn::Error> got = gate.WaitPush(uid, seq, left);
      if (got.second) return got;
      const std::string of = roomOf(seq, got.first.body);
      // With a room given, only a push of that room counts. Without one, a push counts when its
      // room is not yet in the player's seen set.
      if (room.empty() ? !seen[uid].count(of) : of == room) return got;
    }
  };

  // Takes one sample of each program, printed or not, so the sample lists of all programs stay
  // equally long.
  auto sample = [&](bool print) {
    for (auto& p : programs) {
      Usage u = ReadUsage(p.pid);
      p.samples.push_back(u);
      std::string line = tarn::Sprintf("%-14s %s rss %d KiB  fds %d  threads %d", p.name,
                                       u.alive ? "up  " : "DOWN", u.rssKiB, u.fds, u.threads);
      if (p.log) {
        Held h = p.log->Read();
        p.held.push_back(h);
        line += h.found ? tarn::Sprintf("  users %d  actors %d  match rooms %d  rooms %d", h.users,
                                        h.actors, h.matchRooms, h.rooms)
                        : std::string("  (no held counts logged yet)");
      }
      if (print) out(line);
    }
    if (!print) return;
    out(tarn::Sprintf(
        "%-14s logins %d (failed %d)  joins %d (failed %d)  game-overs %d (failed %d)", "totals",
        t.logins, t.loginFailures, t.joins, t.joinFailures, t.gameOvers, t.gameOverFailures));
  };
  // The time is checked between rounds only, so a round that has begun is finished even past the
  // duration.
  while (std::chrono::steady_clock::now() - start < o.duration) {
    const auto roundStart = std::chrono::steady_clock::now();
    if (roundStart >= nextSample) {
      const bool print = roundStart >= nextPrint;
      sample(print);
      // Steps from the planned time, not from now, so small delays do not add up. After a round
      // that overran several intervals, the following rounds each sample until the plan has caught
      // up.
      nextSample += o.sampleEvery;
      if (print) nextPrint += o.printEvery;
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
      // A join that cannot be delivered is counted here and left out of asked, so it is not
      // counted as failed a second time below.
      for (int64_t uid : uids) {
        ++t.joins;
        if (gate.Deliver(uid, 101, TestGate::JoinReq(uid, jo, 1, 1))) {
          ++t.joinFailures;
        } else {
          asked.push_back(uid);
        }
      }
      for (int64_t uid : asked) {
        auto [reply, rerr] = waitFor(uid, 201, "");
        pb::CSJoinMatcRoomhRes res;
        if (rerr || !res.ParseFromString(reply.body) || res.code() != 0) {
          ++t.joinFailures;
          continue;
        }
        // Recorded as soon as the join is accepted, even if a later step fails, so that the next
        // round's wait does not take a push of this room for a new one.
        seen[uid].insert(res.room_id());
        auto [enter, eerr] = waitFor(uid, 204, res.room_id());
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
        // They start at -1 so that a code never written cannot pass for success.
        int32_t c1 = -1, c2 = -1, c3 = -1;
        // A call that fails stops the later reports, but a nonzero code does not: the codes are
        // looked at after all three calls. Even rounds are won, odd ones lost.
        if (ReportRoomInfo(r, 2, &c1) || ReportGameOver(r, round % 2 == 0, &c2) ||
            ReportResult(r, round % 2 == 0, &c3) || c1 != 0 || c2 != 0 || c3 != 0) {
          ++t.gameOverFailures;
          continue;
        }
        if (waitFor(uid, 261, r.roomId).second) {
          ++t.gameOverFailures;
          continue;
        }
        ++t.gameOvers;
      }
    }
    ++round;
    // A round shorter than roundEvery is filled up by sleeping; a longer one is followed by the
    // next at once.
    const auto spent = std::chrono::steady_clock::now() - roundStart;
    if (spent < o.roundEvery) std::this_thread::sleep_for(o.roundEvery - spent);
  }
  // A last sample while the gate still runs. It also gives the verdict at least one sample when
  // the duration is zero.
  sample(true);
  gate.Stop();

  // A figure fails when it kept growing to the end of the soak (KeptGrowing): a warm-up that
  // levelled off passes. Counts of open files and threads get no slack; RSS gets 2% (at least
  // 1 MiB) for the allocator's noise; held users, actors and rooms get 2.
  int rc = 0;
  out(tarn::Sprintf(
      "verdict over %d samples each (a figure GREW when even its lowest sample of the last third "
      "lies above its highest before):",
      programs.empty() ? 0 : static_cast<int64_t>(programs[0].samples.size())));
  auto word = [](bool grew) { return grew ? "GREW" : "steady"; };
  for (const auto& p : programs) {
    std::vector<int64_t> rss, fds, threads;
    bool alive = true;
    for (const auto& u : p.samples) {
      alive = alive && u.alive;
      rss.push_back(u.rssKiB);
      fds.push_back(u.fds);
      threads.push_back(u.threads);
    }
    const int64_t rssPeak = rss.empty() ? 0 : *std::max_element(rss.begin(), rss.end());
    // RSS is in KiB: a peak of 100000 allows 2000, and any peak under 51200 gets the minimum of
    // 1024.
    const bool gRss = KeptGrowing(rss, std::max<int64_t>(1024, rssPeak / 50));
    const bool gFds = KeptGrowing(fds, 0), gThreads = KeptGrowing(threads, 0);
    std::string line =
        tarn::Sprintf("%-14s %s  rss %s  fds %s  threads %s", p.name,
                      alive ? "stayed up" : "WENT DOWN", word(gRss), word(gFds), word(gThreads));
    std::vector<int64_t> actors, rooms;
    for (const auto& h : p.held) {
      // Samples from before the first held line carry no counts. Taken as zeros, they would lower
      // the early part and make a steady figure look grown.
      if (!h.found) continue;
      actors.push_back(h.actors);
      rooms.push_back(h.matchRooms + h.rooms);
    }
    bool gHeld = false;
    if (!actors.empty()) {
      const bool gActors = KeptGrowing(actors, 2), gRooms = KeptGrowing(rooms, 2);
      line += tarn::Sprintf("  actors %s  rooms %s", word(gActors), word(gRooms));
      gHeld = gActors || gRooms;
    }
    out(line);
    // One sample in which a program was down is enough to fail, even if a later one finds it up.
    if (!alive || gRss || gFds || gThreads || gHeld) rc = 1;
  }
  if (t.loginFailures > 0 || t.joinFailures > 0 || t.gameOverFailures > 0) rc = 1;
  return rc;
}

}  // namespace tarnctl
