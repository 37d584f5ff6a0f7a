// goods_drill: what battle servers' calls do to players' goods in a local run (scripts/run
// --nodes 2), read back from what the fake game services applied (run/services/applied), their
// item bags, the battle store's log and the battle-event topic. Players get rooms through the
// test gate (on the run's fake battle servers, at 127.0.0.1); this program plays their battle
// server, and a rogue one registered from another loopback address through a relay.
//
//   goods_drill rogue      a server from --rogue-host asks for the goods of players it never
//                          hosted: nothing of theirs may change
//   goods_drill late-item  the item service makes a removal and answers after the caller gave up
//                          (fake_services SIGUSR1); asked again, it must be made once
//   goods_drill gameover   a game-over while the game services are down (fake_services SIGUSR2),
//                          reported again once they are up, then to the other node: settled once
//   goods_drill doubts     --doubts settles of starts with no record from the run's battle server
//                          host (its own doubts, past the bound): no settle may be refused
//   goods_drill stalled-result
//                          a result with a weapon while the run's Redis is stopped (--stall-s),
//                          then repeated until answered 0: the weapon is made exactly once
//   goods_drill stranger-login
//                          SSOnUserLogin of a player in a live room from --rogue-host, on each
//                          node's plain and mesh server: refused, and the room lives
//
// Each prints its figures and a verdict; exit 1 when the verdict fails, 2 for a usage error.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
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
#include "testing/support/relay.h"
#include "testing/tarnctl/battle.h"
#include "testing/tarnctl/reports.h"
#include "testing/tarnctl/run_dir.h"
#include "testing/tarnctl/run_nodes.h"

namespace {

using namespace std::chrono_literals;
using tarn::Sprintf;

constexpr char kHelp[] =
    "usage: goods_drill rogue|late-item|gameover|doubts|stalled-result|stranger-login\n"
    "                   [--run-dir DIR] [--rogue-host HOST] [--from UID] [--doubts N]\n"
    "                   [--stall-s S]\n"
    "\n"
    "Drills of what battle servers' calls do to players' goods in a local run (scripts/run\n"
    "--nodes 2): rogue, late-item, gameover, doubts, stalled-result and stranger-login (see\n"
    "the top of main.cc).\n";

constexpr int32_t kItem = 10000;
// A fixed-time level of the sample tables.
constexpr int32_t kLevel = 49000;

struct Options {
  std::string drill;
  std::string runDir;
  std::string rogueHost = "127.0.0.2";
  int64_t from = 0;
  int doubts = 1100;
  int stallSeconds = 4;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Drill {
 public:
  Drill(tarnctl::RunDir run, Options o) : nodes_(std::move(run)), o_(std::move(o)) {
    next_ = o_.from > 0 ? o_.from
                        : 800000000 + std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                              .count() %
                                          100000000 * 10;
  }

  tarn::Error Start() { return nodes_.Open(); }

  int Run() {
    if (o_.drill == "rogue") return Rogue();
    if (o_.drill == "late-item") return LateItem();
    if (o_.drill == "gameover") return GameOver();
    if (o_.drill == "doubts") return Doubts();
    if (o_.drill == "stalled-result") return StalledResult();
    if (o_.drill == "stranger-login") return StrangerLogin();
    std::fprintf(stderr, "goods_drill: no drill %s\n%s", o_.drill.c_str(), kHelp);
    return 2;
  }

 private:
  int64_t Player() { return next_++; }

  // A solo room for uid through the gate, reported live by its battle server: its id.
  std::pair<std::string, tarn::Error> Room(int64_t uid, int32_t gameMode = 1) {
    tarnctl::JoinOptions jo;
    jo.gameMode = gameMode;
    jo.lv = 1;
    jo.timeout = 20s;
    std::string room;
    if (tarn::Error err = nodes_.gate().JoinSolo(uid, jo, [&](const tarnctl::Push& p) {
          pb::CSJoinMatcRoomhRes res;
          if (p.seq == 201 && res.ParseFromString(p.body)) room = res.room_id();
        })) {
      return {"", err};
    }
    int32_t code = -1;
    if (tarn::Error err = tarnctl::ReportRoomInfo(Report(room, uid), 2, &code)) return {"", err};
    if (code != 0) return {"", tarn::errors::New("room info refused: " + room)};
    return {room, nullptr};
  }
  tarnctl::RoomReport Report(const std::string& room, int64_t uid) {
    tarnctl::RoomReport r;
    r.addr = NodeAddr(room);
    r.roomId = room;
    r.roomName = "MatchRoom_" + std::to_string(uid);
    r.creator = uid;
    r.players = {uid};
    r.levelLv = kLevel;
    r.leftSec = 10;
    return r;
  }
  std::string NodeAddr(const std::string& room) const { return nodes_.NodeAddr(room); }
  std::string OtherNodeAddr(const std::string& room) const { return nodes_.OtherNodeAddr(room); }

  // A stub of a node's BattleMgrApi as a battle server at host reaches it.
  std::unique_ptr<pb::BattleMgrApi::Stub> Stub(const std::string& addr, const std::string& host) {
    std::string target = addr;
    if (host != "127.0.0.1") {
      auto& relay = relays_[addr];
      if (!relay) {
        relay = std::make_unique<tarn::testenv::Relay>(
            tarn::testenv::Relay::Options{.upstream = addr, .sourceHost = host});
        if (!relay->Start()) std::fprintf(stderr, "goods_drill: no relay to %s\n", addr.c_str());
      }
      target = relay->Addr();
    }
    return pb::BattleMgrApi::NewStub(
        ::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials()));
  }
  template <class Req>
  pb::SSCommonRes Call(const std::string& addr, const std::string& host, const Req& req,
                       ::grpc::Status (pb::BattleMgrApi::Stub::*method)(::grpc::ClientContext*,
                                                                        const Req&,
                                                                        pb::SSCommonRes*),
                       std::chrono::seconds deadline = 30s) {
    auto stub = Stub(addr, host);
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + deadline);
    pb::SSCommonRes res;
    ::grpc::Status st = ((*stub).*method)(&cc, req, &res);
    if (!st.ok()) {
      res.set_code(-1000 - st.error_code());
      res.set_message(st.error_message());
    }
    return res;
  }
  pb::SSCommonRes Items(const std::string& addr, const std::string& host, int64_t uid,
                        const std::string& room, int32_t count, int32_t op) {
    pb::SSBattleUpdateItemReq req;
    req.set_uid(uid);
    req.set_room_id(room);
    (*req.mutable_items())[kItem] = count;
    req.set_reason(9);
    req.set_op_type(op);
    return Call(addr, host, req, &pb::BattleMgrApi::Stub::SSBattleUpdateItem);
  }

  // The fake services: what they applied for uid, and the bag.
  int Applied(const std::string& method, int64_t uid, const std::string& also = "") {
    std::istringstream in(ReadFile(nodes_.run().dir + "/services/applied"));
    const std::string who = "uid: " + std::to_string(uid) + " ";
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" " + method + " ") == std::string::npos) continue;
      if ((line + " ").find(who) == std::string::npos) continue;
      n += also.empty() || line.find(also) != std::string::npos;
    }
    return n;
  }
  std::unique_ptr<pb::ItemApi::Stub> ItemService() {
    std::string addr;
    std::istringstream log(ReadFile(nodes_.run().dir + "/logs/fake_services.log"));
    for (std::string line; std::getline(log, line);) {
      const std::string said = "fake_services listening on ";
      if (line.rfind(said, 0) == 0) addr = line.substr(said.size());
    }
    return pb::ItemApi::NewStub(::grpc::CreateChannel(addr, ::grpc::InsecureChannelCredentials()));
  }
  // The player owns n items: put in the item service's bag as the game's own item changes would.
  bool Own(int64_t uid, int32_t n) {
    auto stub = ItemService();
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::OpItemReq req;
    req.set_uid(uid);
    pb::OpItem* op = req.add_oplist();
    op->set_item_id(kItem);
    op->set_item_num(n);
    op->set_op(1);
    pb::OpItemRes res;
    return stub->SSOpUserItem(&cc, req, &res).ok() && res.code() == 0;
  }
  int32_t Bag(int64_t uid) {
    auto stub = ItemService();
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::GetItemReq req;
    req.set_uid(uid);
    req.add_item_ids(kItem);
    pb::GetItemRes res;
    if (!stub->SSGetItemInfo(&cc, req, &res).ok() || res.items().empty()) return -1;
    return res.items(0).item_num();
  }
  // Stores the battle-store service wrote for uid (its log, a JSON line a request).
  int Stores(int64_t uid) {
    std::istringstream in(ReadFile(nodes_.run().dir + "/logs/fake_web.log"));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.find("/battle_store_set") != std::string::npos &&
           line.find("\\\"uid\\\":" + std::to_string(uid)) != std::string::npos;
    }
    return n;
  }
  // Battle-result events of uid on the run's Kafka (-1 when they cannot be read).
  int Events(int64_t uid) {
    const std::string cmd = "kcat -C -q -e -o beginning -b " + nodes_.run().kafkaAddr +
                            " -t tarn.eventbus.battle_event 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) return -1;
    int n = 0;
    for (size_t at = 0; (at = out.find(std::to_string(uid), at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Signals the run's fake services (their pid as the run keeps it: a restart writes it anew).
  tarn::Error Signal(int sig) {
    const int pid = std::atoi(ReadFile(nodes_.run().dir + "/pids/fake_services").c_str());
    if (pid <= 0 || ::kill(pid, sig) != 0) {
      return tarn::errors::New("fake_services cannot be signalled");
    }
    std::this_thread::sleep_for(300ms);
    return nullptr;
  }
  static void Say(const std::string& what, const pb::SSCommonRes& res) {
    std::printf("  %-58s code %d %s\n", what.c_str(), res.code(), res.message().c_str());
  }
  static int Verdict(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what.c_str());
    return ok ? 0 : 1;
  }

  int Rogue() {
    const int64_t stranger = Player(), held = Player();
    // The stranger owns items and played a battle of its own; it is in no battle now.
    auto [own, oerr] = Room(stranger);
    auto [heldRoom, herr] = Room(held);
    if (oerr || herr) return Verdict(false, "rooms: " + (oerr ? oerr.Text() : herr.Text()));
    for (int64_t uid : {stranger, held}) {
      if (!Own(uid, 5)) return Verdict(false, "the item service took no items");
    }
    int32_t code = 0;
    tarn::IgnoreBestEffort(tarnctl::ReportResult(Report(own, stranger), true, &code));
    std::this_thread::sleep_for(4s);  // the finished room goes 3 s after its result
    const int32_t bags[] = {Bag(stranger), Bag(held)};
    // What the services hold of the two players: read before the rogue and after it.
    auto seen = [&] {
      return std::vector<int>{Applied("SSOpUserItem", stranger),
                              Applied("SSOpUserItem", held),
                              Applied("SSUpdateWeaponInfo", stranger),
                              Applied("SSUpdatetBattleCollections", stranger),
                              Stores(stranger),
                              Stores(held),
                              Events(stranger)};
    };
    const std::vector<int> before = seen();

    const std::string node = nodes_.addr2().begin()->second, host = o_.rogueHost;
    pb::SSRegisterBattleReq reg;
    reg.set_server_id(9092);
    reg.set_max_room(100);
    reg.set_svr_addr(host + ":7092");
    reg.set_grpc_addr(host + ":9192");
    Say("the rogue registers from " + host,
        Call(node, host, reg, &pb::BattleMgrApi::Stub::SSRegisterBattle));
    const std::string madeUp = Sprintf("9092_%d_%d_1", 101, stranger);
    pb::SSSyncRoomInfoReq info;
    info.set_room_id(madeUp);
    info.set_status(2);
    pb::RoomPlayer* p = info.add_players();
    p->set_uid(stranger);
    (*p->mutable_collec_list())[1].set_collect_id(1);
    Say("a made-up room seating the stranger",
        Call(node, host, info, &pb::BattleMgrApi::Stub::SSSyncRoomInfo));
    Say("remove 1 of its items", Items(node, host, stranger, madeUp, 1, 2));
    Say("add 1000 items", Items(node, host, stranger, madeUp, 1000, 1));
    pb::SSSyncRoomResultInfoReq result;
    result.set_room_id(madeUp);
    result.set_level_lv(1);
    pb::RoomPlayer* rp = result.add_players();
    rp->set_uid(stranger);
    auto* w = rp->add_weaponinfo();
    w->set_wid("rogue");
    w->set_weapon_id(1);
    w->set_level(99);
    (*rp->mutable_unlock_collec_list())[2].set_collect_id(2);
    (*rp->mutable_collec_list())[3].set_collect_id(3);
    Say("a result with a weapon at level 99 and collections",
        Call(node, host, result, &pb::BattleMgrApi::Stub::SSSyncRoomResultInfo));
    for (const auto& [id, addr] : nodes_.addr2()) {
      pb::SSSyncBattleStoreReq store;
      store.set_uid(stranger);
      store.set_battle_store("rogue");
      Say("the stranger's battle store, node " + id,
          Call(addr, host, store, &pb::BattleMgrApi::Stub::SSSyncBattleStore));
      store.set_uid(held);
      Say("the store of a player another server holds, node " + id,
          Call(addr, host, store, &pb::BattleMgrApi::Stub::SSSyncBattleStore));
    }
    Say("remove an item in another server's room",
        Items(NodeAddr(heldRoom), host, held, heldRoom, 1, 2));
    std::this_thread::sleep_for(2s);  // what an asynchronous addition would take to land
    const std::vector<int> after = seen();
    const char* names[] = {"item changes of the stranger",   "item changes of the held player",
                           "weapon updates of the stranger", "collection updates of the stranger",
                           "stores of the stranger",         "stores of the held player",
                           "event lines naming the stranger"};
    bool same = true;
    for (size_t i = 0; i < std::size(names); ++i) {
      std::printf("  %-40s before %d after %d\n", names[i], before[i], after[i]);
      same = same && before[i] == after[i];
    }
    std::printf("  bags: stranger %d -> %d, held %d -> %d\n", bags[0], Bag(stranger), bags[1],
                Bag(held));
    same = same && bags[0] == Bag(stranger) && bags[1] == Bag(held);
    return Verdict(same, "a server from another host changed no goods, event or store");
  }

  int LateItem() {
    const int64_t uid = Player();
    auto [room, err] = Room(uid);
    if (err) return Verdict(false, err.Text());
    if (!Own(uid, 5)) return Verdict(false, "the item service took no items");
    const int32_t bag = Bag(uid);
    if (tarn::Error serr = Signal(SIGUSR1)) return Verdict(false, serr.Text());
    const auto began = std::chrono::steady_clock::now();
    Say("remove 1 (the item service answers late)",
        Items(NodeAddr(room), "127.0.0.1", uid, room, 1, 2));
    Say("the battle server asks again", Items(NodeAddr(room), "127.0.0.1", uid, room, 1, 2));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    tarn::IgnoreBestEffort(Signal(SIGUSR1));
    std::this_thread::sleep_for(2s);
    const int removals = Applied("SSOpUserItem", uid, "op: 2");
    std::printf("  bag %d -> %d, removals applied %d, both answers in %.1f s\n", bag, Bag(uid),
                removals, took);
    return Verdict(removals == 1 && Bag(uid) == bag - 1, "a removal answered late applied once");
  }

  int GameOver() {
    const int64_t uid = Player();
    auto [room, err] = Room(uid, 2);
    if (err) return Verdict(false, err.Text());
    tarnctl::RoomReport r = Report(room, uid);
    if (tarn::Error serr = Signal(SIGUSR2)) return Verdict(false, serr.Text());
    int32_t code = 0;
    tarn::Error rerr = tarnctl::ReportGameOver(r, true, &code);
    std::printf("  game-over during the outage: code %d %s\n", code,
                rerr ? rerr.Text().c_str() : "");
    tarn::IgnoreBestEffort(Signal(SIGUSR2));
    std::this_thread::sleep_for(2s);
    const int first = code;
    tarn::IgnoreBestEffort(tarnctl::ReportGameOver(r, true, &code));
    std::printf("  reported again to its node: code %d\n", code);
    const int second = code;
    r.addr = OtherNodeAddr(room);
    tarn::IgnoreBestEffort(tarnctl::ReportGameOver(r, true, &code));
    std::printf("  reported again to the other node: code %d\n", code);
    const int settled = Applied("SSSettleMainlineBattle", uid);
    std::printf("  settlements made %d\n", settled);
    return Verdict(first != 0 && second == 0 && code == 0 && settled == 1,
                   "a game-over during an outage settled exactly once by its repeat");
  }

  int Doubts() {
    // A battle started before: its settle must go whatever the server's doubts.
    const int64_t early = Player();
    auto [room, err] = Room(early);
    if (err) return Verdict(false, err.Text());
    pb::SSBattleStartCostEnergyReq start;
    start.set_uid(early);
    start.set_room_id(room);
    start.set_cost_energy(10);
    Say("a start",
        Call(NodeAddr(room), "127.0.0.1", start, &pb::BattleMgrApi::Stub::SSBattleStartCostEnergy));
    // The doubts: settles of starts no record shows, from the same host, in rooms recorded for it.
    std::vector<std::string> made;
    int answered = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < o_.doubts; ++i) {
      const int64_t uid = Player();
      const std::string r = Sprintf("doubt_%d_%d", 101, uid);
      // A room the cluster matched for the host (what a node records at a room's start).
      tarn::IgnoreBestEffort(nodes_.redis()
                                 .Do({}, {"HSET", "battle_room_server:" + r, "server", "127.0.0.1",
                                          "players", std::to_string(uid), "mode", "1", "tick", "0"})
                                 .second);
      tarn::IgnoreBestEffort(
          nodes_.redis().Do({}, {"EXPIRE", "battle_room_server:" + r, "3600"}).second);
      pb::SSBattleSettleEnergyReq settle;
      settle.set_uid(uid);
      settle.set_room_id(r);
      settle.set_pre_cost_energy(10);
      settle.set_actual_cost_energy(4);
      answered += Call(nodes_.addr2().begin()->second, "127.0.0.1", settle,
                       &pb::BattleMgrApi::Stub::SSBattleSettleEnergy)
                      .code() == -90;
      made.push_back("battle_energy:{127.0.0.1}:" + std::to_string(uid) + ":" + r);
    }
    auto [own, cerr] = nodes_.redis().Do({}, {"ZCARD", "battle_doubt_own:{127.0.0.1}"});
    std::printf(
        "  %d settles with no record answered -90 of %d in %.1f s; own doubts listed %lld\n",
        answered, o_.doubts,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
        static_cast<long long>(own.integer));
    pb::SSBattleSettleEnergyReq settle;
    settle.set_uid(early);
    settle.set_room_id(room);
    settle.set_pre_cost_energy(10);
    settle.set_actual_cost_energy(4);
    const pb::SSCommonRes settled =
        Call(NodeAddr(room), "127.0.0.1", settle, &pb::BattleMgrApi::Stub::SSBattleSettleEnergy);
    Say("the settle of the battle started before", settled);
    const int64_t late = Player();
    auto [lateRoom, lerr] = Room(late);
    pb::SSCommonRes refused;
    if (!lerr) {
      start.set_uid(late);
      start.set_room_id(lateRoom);
      refused = Call(NodeAddr(lateRoom), "127.0.0.1", start,
                     &pb::BattleMgrApi::Stub::SSBattleStartCostEnergy);
      Say("a new start past the bound", refused);
    }
    // Reconciled: the drill's own doubts leave the ledger.
    for (const std::string& key : made) {
      tarn::IgnoreBestEffort(
          nodes_.redis().Do({}, {"ZREM", "battle_doubt_own:{127.0.0.1}", key}).second);
      tarn::IgnoreBestEffort(
          nodes_.redis().Do({}, {"ZREM", "battle_doubt:{127.0.0.1}", key}).second);
      tarn::IgnoreBestEffort(nodes_.redis().Do({}, {"DEL", key}).second);
    }
    return Verdict(answered == o_.doubts && settled.code() == 0,
                   Sprintf("%d doubts on one host refused no settle", o_.doubts));
  }

  // A result with a weapon at level 99 for uid in room.
  static pb::SSSyncRoomResultInfoReq WeaponResult(const std::string& room, int64_t uid) {
    pb::SSSyncRoomResultInfoReq req;
    req.set_room_id(room);
    req.set_level_lv(kLevel);
    pb::RoomPlayer* p = req.add_players();
    p->set_uid(uid);
    auto* w = p->add_weaponinfo();
    w->set_wid("drill");
    w->set_weapon_id(1);
    w->set_level(99);
    (*p->mutable_collec_list())[3].set_collect_id(3);
    return req;
  }

  int StalledResult() {
    const int64_t uid = Player();
    auto [room, err] = Room(uid);
    if (err) return Verdict(false, err.Text());
    const int redis = std::atoi(ReadFile(nodes_.run().dir + "/services/redis.pid").c_str());
    if (redis <= 0) return Verdict(false, "the run's Redis has no pid file");
    const pb::SSSyncRoomResultInfoReq result = WeaponResult(room, uid);
    const std::string node = NodeAddr(room);
    if (::kill(redis, SIGSTOP) != 0) return Verdict(false, "the run's Redis cannot be stopped");
    const auto stopped = std::chrono::steady_clock::now();
    const pb::SSCommonRes first =
        Call(node, "127.0.0.1", result, &pb::BattleMgrApi::Stub::SSSyncRoomResultInfo);
    const double answeredIn =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    std::this_thread::sleep_until(stopped + std::chrono::seconds(o_.stallSeconds));
    ::kill(redis, SIGCONT);
    Say(Sprintf("the result while Redis is stopped (answered in %.1f s)", answeredIn), first);
    // The battle server asks again until it is answered, then once more.
    pb::SSCommonRes again;
    int asked = 0;
    for (; asked < 30; ++asked) {
      again = Call(node, "127.0.0.1", result, &pb::BattleMgrApi::Stub::SSSyncRoomResultInfo);
      if (again.code() == 0) break;
      std::this_thread::sleep_for(1s);
    }
    Say(Sprintf("asked again (%d times before)", asked), again);
    const pb::SSCommonRes more =
        Call(node, "127.0.0.1", result, &pb::BattleMgrApi::Stub::SSSyncRoomResultInfo);
    Say("once more", more);
    std::this_thread::sleep_for(2s);
    const int weapons = Applied("SSUpdateWeaponInfo", uid);
    const int colls = Applied("SSUpdatetBattleCollections", uid);
    const int events = Events(uid);
    std::printf("  weapons made %d, collection updates %d, event lines naming the player %d\n",
                weapons, colls, events);
    return Verdict(first.code() != 0 && again.code() == 0 && weapons == 1,
                   "a result during a Redis stall made its weapon exactly once");
  }

  // host:port of each battle node's mesh server, from the run's etcd.
  std::vector<std::string> MeshAddrs() {
    const std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints=" + nodes_.run().etcdAddr +
                            " get --prefix --print-value-only /" + nodes_.run().ns +
                            "/mesh/ 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    // A record a line; only those serving BattleMgrApi (the services' own mesh serves none).
    std::vector<std::string> addrs;
    std::istringstream lines(out);
    const std::string key = "grpc://";
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(key);
      if (at == std::string::npos || line.find("battlemgrapi") == std::string::npos) continue;
      const size_t from = at + key.size();
      addrs.push_back(line.substr(from, line.find_first_of("?\"", from) - from));
    }
    return addrs;
  }

  int StrangerLogin() {
    const int64_t uid = Player();
    auto [room, err] = Room(uid);
    if (err) return Verdict(false, err.Text());
    pb::SSOnUserLoginReq login;
    login.set_uid(uid);
    std::vector<std::pair<std::string, std::string>> servers;
    for (const auto& [id, addr] : nodes_.addr2())
      servers.push_back({"node " + id + " plain", addr});
    for (const std::string& addr : MeshAddrs()) servers.push_back({"mesh " + addr, addr});
    bool refused = servers.size() > nodes_.addr2().size();
    for (const auto& [name, addr] : servers) {
      const pb::SSCommonRes res =
          Call(addr, o_.rogueHost, login, &pb::BattleMgrApi::Stub::SSOnUserLogin);
      Say("SSOnUserLogin from " + o_.rogueHost + ", " + name, res);
      refused = refused && res.code() != 0;
    }
    // The room lives: its state and its result still reach it.
    int32_t code = -1;
    tarn::IgnoreBestEffort(tarnctl::ReportRoomInfo(Report(room, uid), 2, &code));
    std::printf("  the room's state reported after: code %d\n", code);
    const bool lives = code == 0;
    tarn::IgnoreBestEffort(tarnctl::ReportResult(Report(room, uid), true, &code));
    std::printf("  its result: code %d\n", code);
    return Verdict(refused && lives && code == 0,
                   "a stranger's SSOnUserLogin was refused on every server and the room lived");
  }

  tarnctl::RunNodes nodes_;
  Options o_;
  std::map<std::string, std::unique_ptr<tarn::testenv::Relay>> relays_;
  int64_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("%s", kHelp);
      return 0;
    }
    if (a.rfind("--", 0) != 0) {
      if (!o.drill.empty()) {
        std::fprintf(stderr, "goods_drill: one drill at a time\n");
        return 2;
      }
      o.drill = a;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "goods_drill: %s wants a value\n", a.c_str());
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--run-dir") {
      o.runDir = v;
    } else if (a == "--rogue-host") {
      o.rogueHost = v;
    } else if (a == "--from") {
      o.from = std::atoll(v.c_str());
    } else if (a == "--doubts") {
      o.doubts = std::atoi(v.c_str());
    } else if (a == "--stall-s") {
      o.stallSeconds = std::atoi(v.c_str());
    } else {
      std::fprintf(stderr, "goods_drill: unknown flag %s\n%s", a.c_str(), kHelp);
      return 2;
    }
  }
  if (o.drill.empty()) {
    std::fprintf(stderr, "%s", kHelp);
    return 2;
  }
  auto [run, err] = tarnctl::LoadRunDir(o.runDir.empty() ? tarnctl::DefaultRunDir() : o.runDir);
  if (err) {
    std::fprintf(stderr, "goods_drill: %s\n", err.Text().c_str());
    return 2;
  }
  Drill d(run, o);
  if (tarn::Error serr = d.Start()) {
    std::fprintf(stderr, "goods_drill: %s\n", serr.Text().c_str());
    return 1;
  }
  return d.Run();
}
