// The energy drills against a local run: which is which (energy.h), and the restart, redis and
// rogue drills; what they stand on is energy_drill.h, and the deadline drill has a file of its own.
#include "testing/tarnctl/energy.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cs_battle_mgr.pb.h"
#include "tarn/errors/errors.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/tarnctl/battle.h"
#include "testing/tarnctl/energy_drill.h"
#include "testing/tarnctl/reports.h"

namespace tarnctl {

namespace {

using namespace std::chrono_literals;
using namespace energy;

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
  const auto slow = SlowUdata::Make(d.run(), out, "energy redis", kCallMs);
  if (!slow) return 1;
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
  // Its battle process never answers the node: a registered server that answers may be given
  // the victim's room by the node's own choice, which proves nothing about what the rogue can
  // take. Its calls still come from its host through the relay.
  rogue.Stop();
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

int EnergyDrill(const RunDir& run, const std::string& drill, const EnergyOptions& o,
                const std::function<void(const std::string&)>& out) {
  if (drill != "restart" && drill != "redis" && drill != "rogue" && drill != "deadline" &&
      drill != "refused-refund") {
    out("energy: restart, redis, rogue, deadline or refused-refund");
    return 2;
  }
  energy::Drill d(run, o, out);
  if (tarn::Error err = d.Open()) {
    out("energy: " + err.Text());
    return 1;
  }
  if (drill == "restart") return RestartDrill(d, o, out);
  if (drill == "redis") return RedisDrill(d, o, out);
  if (drill == "deadline") return energy::DeadlineDrill(d, o, out);
  if (drill == "refused-refund") return energy::RefusedRefundDrill(d, o, out);
  return RogueDrill(d, o, out);
}

}  // namespace tarnctl
