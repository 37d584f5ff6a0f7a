// Room start: the players' battle data from the game services, the battle store of a solo room,
// the orchard-war state, and the calls that make or drop a room on its battle server.
#include <grpcpp/client_context.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/redis/redis.h"
#include "base/rpc_admin/call.h"
#include "cs_battle_mgr.pb.h"
#include "cs_code.pb.h"
#include "define/define.h"
#include "mode/battlemgr/service/events.h"
#include "mode/battlemgr/service/goods_ledger.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "ss_battle.grpc.pb.h"
#include "ss_game.grpc.pb.h"
#include "tarn/cluster/node/on_loop.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/encoding/json/json.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/task/task.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "utils/func/http.h"

namespace battlemgr::service {

namespace log = tarn::log;

namespace {

Error RpcError(const ::grpc::Status& st) {
  return tarn::errors::New(tarn::Sprintf("rpc error: code = %d desc = %s",
                                         static_cast<int>(st.error_code()), st.error_message()));
}

void SetDeadline(::grpc::ClientContext& cc, std::chrono::nanoseconds d) {
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

// A client of the battle server at grpcAddr.
[[nodiscard]] std::pair<std::shared_ptr<pb::BattleApi::StubInterface>, Error> BattleClient(
    BattleMgr& mgr, const std::string& grpcAddr) {
  if (!mgr.Proxy) return {nullptr, tarn::errors::New("proxy is nil")};
  auto maker = [p = mgr.Proxy](const std::string& target) { return p->NewMeshClient(target); };
  auto [any, err] = rpc_admin::GetDirectRPCClient(maker, "battleapi", grpcAddr);
  if (err) return {nullptr, err};
  return {rpc_admin::ClientAs<pb::BattleApi::StubInterface>(any), nullptr};
}

// Steps 1 to 4 shared by the creation and the user-data call: the room, its server's state and
// a client of it.
[[nodiscard]] std::pair<std::shared_ptr<pb::BattleApi::StubInterface>, Error> RoomBattleClient(
    BattleMgr& mgr, const std::string& roomId, std::optional<S_MatchInfo>* room) {
  *room = mgr.MatchMgr ? mgr.MatchMgr->MatchRoomSnapshot(roomId) : std::nullopt;
  if (!*room) {
    log::Errorf("room not found: %s", roomId);
    return {nullptr, tarn::errors::New("room not found")};
  }
  if (!mgr.IsBattleAvailable((*room)->SvrId)) {
    log::Errorf("battle is unavailable: SvrId=%d", (*room)->SvrId);
    return {nullptr, tarn::errors::New("battle is unavailable")};
  }
  auto [client, err] = BattleClient(mgr, mgr.GetBattleGrpcAddr((*room)->SvrId));
  if (err) {
    log::Errorf("create client failed: %v", err);
    return {nullptr, err};
  }
  if (!client) {
    log::Errorf("client is nil");
    return {nullptr, tarn::errors::New("client is nil")};
  }
  return {client, nullptr};
}

// SSRemoveRoom of roomId on a battle server, within the room calls' deadline.
std::pair<::grpc::Status, pb::SSCommonRes> RemoveRoomCall(pb::BattleApi::StubInterface& client,
                                                          const std::string& roomId) {
  ::grpc::ClientContext cc;
  SetDeadline(cc, CreateRoomTimeout());
  pb::SSRemoveRoomReq req;
  req.set_room_id(roomId);
  pb::SSCommonRes res;
  ::grpc::Status st = client.SSRemoveRoom(&cc, req, &res);
  return {st, res};
}

// Asks a battle server to drop a room whose SSCreateRoom timed out; best effort, off the caller.
// Only the client is used: the manager may be gone by the time the task runs.
void DropTimedOutRoom(std::shared_ptr<pb::BattleApi::StubInterface> client,
                      const std::string& roomId) {
  tarn::task::AddTask([client = std::move(client), roomId] {
    auto [st, res] = RemoveRoomCall(*client, roomId);
    if (!st.ok()) {
      log::Warnf("SSRemoveRoom after a timed-out SSCreateRoom failed: room_id=%s, err=%v", roomId,
                 RpcError(st));
    } else {
      log::Infof("SSRemoveRoom after a timed-out SSCreateRoom: room_id=%s, reply: %v", roomId,
                 tarn::proto::Short(res));
    }
  });
}

struct roomStartSettings {
  tarn::Duration createRoomTimeout = kDefaultCreateRoomTimeout;
};
TARN_RECORD(roomStartSettings, TARN_FIELD(createRoomTimeout, R"(etc:"createRoomTimeout,positive")"))

}  // namespace

std::chrono::nanoseconds CreateRoomTimeout() {
  roomStartSettings s;
  tarn::etc::ReadInto("etc.battle", &s);
  return s.createRoomTimeout;
}

// ---- the players' data ----

namespace {

// One player's battle data: the three peer calls do not depend on each other, so each runs on a
// task of its own, with its own deadline. The task that ends last puts the data together, so the
// failure logged (the first in the order equipapi, udataapi, collectionsapi) and the result are
// those of the calls made one after another.
struct PlayerFetch {
  explicit PlayerFetch(int64_t id) : uid(id) {}
  const int64_t uid;
  // Each pair is written by its own task only; the last task reads them all (see left).
  pb::SSGetEquipListRes equip;
  Error equipErr = tarn::errors::New("equipapi call did not end");
  pb::SSGetUdataInfoRes udata;
  Error udataErr = tarn::errors::New("udataapi call did not end");
  pb::SSGetBattleCollectionsRes colls;
  Error collsErr = tarn::errors::New("collectionsapi call did not end");
  std::atomic<int> left{3};
};

void FetchEquip(PlayerFetch& f) {
  pb::SSGetEquipListReq req;
  req.set_uid(f.uid);
  req.set_status(1);
  std::tie(f.equip, f.equipErr) =
      rpc_admin::CallByUID<pb::EquipApi::StubInterface, pb::SSGetEquipListRes>(
          {}, f.uid, "equipapi", [&](::grpc::ClientContext& cc, pb::EquipApi::StubInterface& c) {
            pb::SSGetEquipListRes r;
            return rpc_admin::Reply(cc, c.SSGetEquipList(&cc, req, &r), r);
          });
}

void FetchUdata(PlayerFetch& f) {
  pb::SSGetUdataInfoReq req;
  req.set_uid(f.uid);
  std::tie(f.udata, f.udataErr) =
      rpc_admin::CallByUID<pb::UdataApi::StubInterface, pb::SSGetUdataInfoRes>(
          {}, f.uid, "udataapi", [&](::grpc::ClientContext& cc, pb::UdataApi::StubInterface& c) {
            pb::SSGetUdataInfoRes r;
            return rpc_admin::Reply(cc, c.SSGetUdataInfo(&cc, req, &r), r);
          });
}

void FetchColls(PlayerFetch& f) {
  pb::SSGetBattleCollectionsReq req;
  req.set_uid(f.uid);
  std::tie(f.colls, f.collsErr) =
      rpc_admin::CallByUID<pb::CollectionsApi::StubInterface, pb::SSGetBattleCollectionsRes>(
          {}, f.uid, "collectionsapi",
          [&](::grpc::ClientContext& cc, pb::CollectionsApi::StubInterface& c) {
            pb::SSGetBattleCollectionsRes r;
            return rpc_admin::Reply(cc, c.SSGetBattleCollections(&cc, req, &r), r);
          });
}

// The battle data from the three replies; none (and the first failure logged) when a call failed.
std::shared_ptr<pb::SSRoomUserInfoRes> Assemble(PlayerFetch& f) {
  auto info = std::make_shared<pb::SSRoomUserInfoRes>();
  info->set_uid(f.uid);
  if (f.equipErr) {
    log::Errorf("call RPC failed: %v", f.equipErr);
    return nullptr;
  }
  *info->mutable_equiplist() = std::move(*f.equip.mutable_equiplist());
  if (f.udataErr) {
    log::Errorf("call RPC failed: %v", f.udataErr);
    return nullptr;
  }
  const pb::SSGetUdataInfoRes& res = f.udata;
  const pb::SSBasicRes& basic = res.basicinfo();
  info->set_mpid(basic.mpid());
  info->set_user_name(basic.name());
  info->set_talentattrid(basic.talent_attr_id());
  info->set_talentabilid(basic.talent_abil_id());
  *info->mutable_partner_list() = res.partnerinfo();
  for (const auto& [key, p] : res.partnerinfo()) {
    if (p.pid() != basic.mpid()) continue;
    info->set_partner_level(p.level());
    info->set_partner_star(p.star());
    info->set_partner_skin_id(p.wear_skin());
    break;
  }
  *info->mutable_coin() = res.wealthinfo().coin();
  for (const auto& [wid, w] : res.weaponinfo()) *info->add_weaponinfo() = w;
  log::Debugf("WeaponInfo: %v", info->weaponinfo_size());
  if (f.collsErr) {
    log::Errorf("call RPC failed: %v", f.collsErr);
    return nullptr;
  }
  *info->mutable_unlock_collec_list() = std::move(*f.colls.mutable_unlock_collec_list());
  *info->mutable_collec_list() = std::move(*f.colls.mutable_collec_list());
  return info;
}

// Starts uid's three calls on the task pool; done gets the battle data (none on a failure) on
// the thread of the call that ends last. Every call ends by its own deadline. With runLastHere
// the caller, which may wait, makes the third call itself: one task fewer to hand over.
void FetchUserBattleInfo(int64_t uid,
                         std::function<void(std::shared_ptr<pb::SSRoomUserInfoRes>)> done,
                         bool runLastHere = false) {
  auto f = std::make_shared<PlayerFetch>(uid);
  auto finish = std::make_shared<decltype(done)>(std::move(done));
  auto run = [f, finish](void (*call)(PlayerFetch&)) {
    tarn::xcall::Call([&] { call(*f); });
    // acq_rel: the last call sees what the other two wrote.
    if (f->left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::shared_ptr<pb::SSRoomUserInfoRes> info;
    tarn::xcall::Call([&] { info = Assemble(*f); });
    (*finish)(std::move(info));
  };
  for (void (*call)(PlayerFetch&) : {&FetchEquip, &FetchUdata}) {
    tarn::task::AddTask([run, call] { run(call); });
  }
  if (runLastHere) {
    run(&FetchColls);
  } else {
    tarn::task::AddTask([run] { run(&FetchColls); });
  }
}

// The longest wait for a player's data: its three calls' deadlines one after another, and a
// second of slack.
std::chrono::nanoseconds PlayerDataWait() {
  rpc_admin::RPCMgr* rpc = rpc_admin::globalRPCMgr();
  const auto perCall =
      rpc ? rpc->defaultCallTimeout() : std::chrono::nanoseconds(std::chrono::seconds(5));
  return 3 * perCall + std::chrono::seconds(1);
}

}  // namespace

std::shared_ptr<pb::SSRoomUserInfoRes> S_UserInfo::GetUserBattleInfo() {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<pb::SSRoomUserInfoRes> info;
  };
  auto w = std::make_shared<Wait>();
  FetchUserBattleInfo(
      Uid,
      [w](std::shared_ptr<pb::SSRoomUserInfoRes> info) {
        {
          std::lock_guard l(w->mu);
          w->info = std::move(info);
          w->done = true;
        }
        w->cv.notify_all();
      },
      /*runLastHere=*/true);
  // Each call ends by its own deadline; the wait is bounded all the same.
  std::unique_lock l(w->mu);
  w->cv.wait_for(l, PlayerDataWait(), [&] { return w->done; });
  return w->info;
}

std::shared_ptr<pb::SSOrcharWarRes> S_UserInfo::GetOrcharWarInfo() {
  pb::SSGetGameReq req;
  req.set_uid(Uid);
  auto [res, err] = rpc_admin::CallByUID<pb::GameApi::StubInterface, pb::SSGetGameRes>(
      {}, Uid, "gameapi", [&](::grpc::ClientContext& cc, pb::GameApi::StubInterface& c) {
        pb::SSGetGameRes r;
        return rpc_admin::Reply(cc, c.SSGetUserGameInfo(&cc, req, &r), r);
      });
  log::Debugf("User %d GameInfo=%v", Uid, tarn::proto::Short(res));
  if (err) {
    log::Errorf("call RPC failed: %v", err);
    return nullptr;
  }
  if (res.uid() != Uid) return nullptr;
  return std::make_shared<pb::SSOrcharWarRes>(res.changegameinfo());
}

// ---- the battle store and the session token ----

std::string BattleMgr::GetBattleStoreData(int64_t uid) {
  BattleMgr& mgr = *this;
  std::shared_ptr<tarn::crypto::Signer> signer = mgr.Proxy ? mgr.Proxy->Signer() : nullptr;
  auto [data, err] =
      func::GetHttpData(mgr.WebUrl + "/battle_store_get", define::BattleGetStoreReq{uid},
                        "battle_store_get", signer.get());
  if (err) {
    log::Infof("get http data error: uid=%d, err=%v", uid, err);
    return "";
  }
  define::BattleGetStoreRes ret;
  if (Error uerr = tarn::json::Unmarshal(data, &ret)) {
    log::Infof("unmarshal ret error: uid=%d, err=%v", uid, uerr);
    return "";
  }
  return ret.Content;
}

std::string BattleMgr::GetRoomToken(int64_t uid) {
  auto rc = RedisClient();
  if (!rc) return "";
  auto [token, err] = rc->HGet(tarn::Sprintf("uid_%d", uid), "token");
  if (err) return "";
  return token;
}

// ---- the battle server's calls ----

Error BattleMgr::BattleCreateRoom(
    const std::string& roomId, const std::vector<std::shared_ptr<pb::SSRoomUserInfoRes>>& users) {
  BattleMgr& mgr = *this;
  log::Infof("BattleCreateRoom: %s", roomId);
  std::optional<S_MatchInfo> room;
  auto [client, err] = RoomBattleClient(mgr, roomId, &room);
  if (err) return err;
  // Every node takes the room's energy calls only from the server it goes to, and only for its
  // players: recorded before the server hears of the room, so none of its calls comes first. When
  // the record is lost, this node (which knows the room) writes it again at the room's first call.
  if (auto rc = RedisClient()) {
    RoomBinding b{ServerHost(room->SvrId),
                  {},
                  room->GameMode,
                  room->OrcharWarRes ? room->OrcharWarRes->starttick() : 0};
    for (const auto& [pid, p] : room->Players) b.players.push_back(pid);
    if (Error berr = b.server.empty() ? tarn::errors::New("no host for the room's server")
                                      : RecordRoomServer(*rc, roomId, b)) {
      log::Errorf("BattleCreateRoom: room server not recorded: room_id=%s err=%v", roomId, berr);
    }
  }
  pb::SSCreateRoomReq req;
  req.set_level_id(room->SceneID);
  req.set_level_lv(room->Level);
  req.set_room_id(roomId);
  req.set_max_user(room->MaxUser);
  for (const auto& u : users) {
    if (u) *req.add_userlist() = *u;
  }
  req.set_usegmnote(room->UseGMNote);
  if (room->OrcharWarRes) *req.mutable_orcharwarinfo() = *room->OrcharWarRes;
  req.set_no_reward(room->NoReward);
  req.set_battle_store(room->BattleStore);
  req.set_team_mode(room->TeamMode);
  ::grpc::ClientContext cc;
  SetDeadline(cc, CreateRoomTimeout());
  pb::SSCreateRoomRes res;
  ::grpc::Status st = client->SSCreateRoom(&cc, req, &res);
  if (!st.ok()) {
    Error cerr = RpcError(st);
    log::Errorf("SSCreateRoom failed: %v", cerr);
    // The battle server may have made the room after all: it is asked to drop it, on a task of
    // its own, so the start's failure is not held up by it.
    if (st.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED) DropTimedOutRoom(client, roomId);
    return cerr;
  }
  log::Debugf("SSCreateRoom reply: %v", tarn::proto::Short(res));
  if (res.code() != 0) {
    log::Errorf("SSCreateRoom failed: %v", tarn::proto::Short(res));
    return tarn::errors::New(
        tarn::Sprintf("SSCreateRoom failed: code=%d message=%s", res.code(), res.message()));
  }
  return nullptr;
}

Error BattleMgr::SendToBattleUserInfo(const std::string& roomId, int64_t uid,
                                      const pb::SSRoomUserInfoRes& info) {
  BattleMgr& mgr = *this;
  (void)uid;
  log::Infof("SendToBattleUserInfo: %s", roomId);
  std::optional<S_MatchInfo> room;
  auto [client, err] = RoomBattleClient(mgr, roomId, &room);
  if (err) return err;
  ::grpc::ClientContext cc;
  SetDeadline(cc, CreateRoomTimeout());
  pb::SSCommonRes res;
  ::grpc::Status st = client->SSUserRoomInfo(&cc, info, &res);
  if (!st.ok()) {
    Error cerr = RpcError(st);
    log::Errorf("SSUserRoomInfo failed: %v", cerr);
    return cerr;
  }
  log::Debugf("SSUserRoomInfo reply: %v", tarn::proto::Short(res));
  if (res.code() != 0) {
    log::Errorf("SSUserRoomInfo failed: %v", tarn::proto::Short(res));
    return tarn::errors::New(
        tarn::Sprintf("SSUserRoomInfo failed: code=%d message=%s", res.code(), res.message()));
  }
  return nullptr;
}

Error BattleMgr::NotifyBattleRemoveRoom(const std::string& roomId) {
  BattleMgr& mgr = *this;
  int32_t svrId = 0;
  if (mgr.RoomMgr) {
    if (auto live = mgr.RoomMgr->RoomSnapshot(roomId)) svrId = live->SvrId;
  }
  if (svrId == 0 && mgr.MatchMgr) {
    if (auto room = mgr.MatchMgr->MatchRoomSnapshot(roomId)) svrId = room->SvrId;
  }
  if (svrId == 0) {
    log::Infof("NotifyBattleRemoveRoom failed: roomId=%s not found in RoomMgr or MatchMgr", roomId);
    return tarn::errors::New("svrId is 0");
  }
  std::string grpcAddr = mgr.GetBattleGrpcAddr(svrId);
  if (grpcAddr.empty()) {
    log::Infof("NotifyBattleRemoveRoom failed: roomId=%s, not found service address for svrid: %d",
               roomId, svrId);
    return tarn::errors::New("not found service address");
  }
  auto [client, err] = BattleClient(mgr, grpcAddr);
  if (err) {
    log::Errorf("NotifyBattleRemoveRoom roomid:%s,grpcAddr:%s, create client failed: %v", roomId,
                grpcAddr, err);
    return err;
  }
  if (!client) {
    log::Errorf("NotifyBattleRemoveRoom roomid:%s,grpcAddr:%s, client is nil", roomId, grpcAddr);
    return tarn::errors::New("client is nil");
  }
  auto [st, res] = RemoveRoomCall(*client, roomId);
  if (!st.ok()) {
    Error cerr = RpcError(st);
    log::Errorf("NotifyBattleRemoveRoom roomid:%s,grpcAddr:%s, failed: %v", roomId, grpcAddr, cerr);
    return cerr;
  }
  log::Debugf("NotifyBattleRemoveRoom reply: %v", tarn::proto::Short(res));
  if (res.code() != 0) {
    log::Errorf("NotifyBattleRemoveRoom roomid:%s,grpcAddr:%s, failed: %v", roomId, grpcAddr,
                tarn::proto::Short(res));
    return tarn::errors::New("NotifyBattleRemoveRoom failed");
  }
  return nullptr;
}

// ---- the room start ----

void BattleMgrRouter::NotifyEnterBattle(int64_t uid, const std::string& roomId) {
  (void)uid;
  BattleMgr& mgr = *Manager;
  std::optional<S_MatchInfo> room =
      mgr.MatchMgr ? mgr.MatchMgr->MatchRoomSnapshot(roomId) : std::nullopt;
  if (!room) {
    log::Errorf("match room not found: %s", roomId);
    return;
  }
  if (!mgr.Users()) return;
  std::vector<int64_t> uids;
  for (const auto& [pid, p] : room->Players) uids.push_back(pid);
  if (!beginWork()) {
    log::Warnf("room start dropped, the node is closing: %s", roomId);
    return;
  }
  std::shared_ptr<PendingStore> store = room->StoreFetch;
  if (!store) {
    startFetch(roomId, std::move(uids), std::nullopt);
    return;
  }
  // The battle store the join began to fetch: the start goes on when it is there, or empty after
  // the web client's time-out (the whole exchange) and a little slack.
  func::WebClientOptions web = func::WebClientOptionsFromSettings();
  if (mgr.Proxy) waitStore(store, web.timeout + std::chrono::seconds(1));
  std::weak_ptr<BattleMgrRouter> self = weak_from_this();
  store->OnReady([self, roomId, uids](std::string text) {
    if (auto me = self.lock()) me->startFetch(roomId, uids, std::move(text));
  });
}

void BattleMgrRouter::waitStore(const std::shared_ptr<PendingStore>& store,
                                std::chrono::nanoseconds wait) {
  const auto due = steadyNow() + wait;
  tarn::cluster::node::Timer replaced;
  bool stopped = false;
  {
    std::lock_guard l(workMu_);
    stopped = stop_.stop_requested();
    if (!stopped) {
      // Every wait is as long as the last (unless the setting changed): its place is at the end.
      auto at = storeWaits_.end();
      while (at != storeWaits_.begin() && std::prev(at)->due > due) --at;
      storeWaits_.insert(at, {due, store});
      if (!storeTimer_ || due < storeTimerDue_) {
        storeTimerDue_ = due;
        replaced = std::exchange(storeTimer_, armStoreTimer(due, ++storeTimerSeq_));
      }
    }
  }
  // A timer for a later wait: the new one serves it too.
  replaced.Stop();
  // StopStarts has ended the waits already: this one ends at once.
  if (stopped) store->Set("");
}

tarn::cluster::node::Timer BattleMgrRouter::armStoreTimer(std::chrono::steady_clock::time_point due,
                                                          uint64_t seq) {
  std::weak_ptr<BattleMgrRouter> self = weak_from_this();
  return Manager->Proxy->AfterInvoke(due - steadyNow(), [self, seq] {
    if (auto me = self.lock()) me->storesDue(seq);
  });
}

void BattleMgrRouter::storesDue(uint64_t seq) {
  std::vector<std::weak_ptr<PendingStore>> due;
  {
    std::lock_guard l(workMu_);
    // Only the timer armed last acts: one replaced by an earlier wait's (or stopped as it fired)
    // has nothing to do.
    if (!storeTimer_ || seq != storeTimerSeq_) return;
    storeTimer_ = {};
    const auto now = steadyNow();
    while (!storeWaits_.empty() && storeWaits_.front().due <= now) {
      due.push_back(std::move(storeWaits_.front().store));
      storeWaits_.pop_front();
    }
    if (!storeWaits_.empty()) {
      storeTimerDue_ = storeWaits_.front().due;
      storeTimer_ = armStoreTimer(storeTimerDue_, ++storeTimerSeq_);
    }
  }
  // A store still waited for goes on empty (Set does nothing to one already there).
  for (auto& w : due) {
    if (auto store = w.lock()) store->Set("");
  }
}

void BattleMgrRouter::startFetch(const std::string& roomId, std::vector<int64_t> uids,
                                 std::optional<std::string> store) {
  // Like the store fetchers: the caller (the loop, or the fetcher that settled the store)
  // starts the first runner only, the runners start the others while the queue grows.
  if (starts_.Push({roomId, std::move(uids), std::move(store)})) {
    startRunner(&BattleMgrRouter::runStarts);
  }
}

void BattleMgrRouter::runStarts() {
  bool more = false;
  while (auto s = starts_.Next(more)) {
    if (more) startRunner(&BattleMgrRouter::runStarts);
    tarn::xcall::Call([&] { fetchPlayers(s->roomId, s->uids, std::move(s->store)); });
  }
}

void BattleMgrRouter::fetchPlayers(const std::string& roomId, const std::vector<int64_t>& uids,
                                   std::optional<std::string> store) {
  BattleMgr& mgr = *Manager;
  if (store) {
    if (MatchRoomPtr live = mgr.MatchMgr->GetMatchRoom(roomId)) {
      auto l = mgr.MatchMgr->WriteLock();
      live->BattleStore = std::move(*store);
      live->StoreFetch.reset();
    }
  }
  if (stop_.stop_requested()) {
    endWork();
    return;
  }
  // The players' data side by side (each player's three calls too), each call under its own
  // deadline; this runner makes the last call itself, waits for the others and goes on to the
  // creation.
  struct Fetch {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
    std::vector<std::shared_ptr<pb::SSRoomUserInfoRes>> got;
  };
  auto fetch = std::make_shared<Fetch>();
  fetch->got.resize(uids.size());
  fetch->left = uids.size();
  for (size_t i = 0; i < uids.size(); ++i) {
    // Only the player's id is needed: a player who left memory meanwhile is not made again
    // (that would bind it to a node that may be closing).
    FetchUserBattleInfo(
        uids[i],
        [fetch, i](std::shared_ptr<pb::SSRoomUserInfoRes> info) {
          bool last;
          {
            std::lock_guard l(fetch->mu);
            fetch->got[i] = std::move(info);
            last = --fetch->left == 0;
          }
          if (last) fetch->cv.notify_all();
        },
        /*runLastHere=*/i + 1 == uids.size());
  }
  // Every call ends by its own deadline; the wait is bounded all the same, and what has not come
  // by then counts as not found.
  std::vector<std::shared_ptr<pb::SSRoomUserInfoRes>> got;
  {
    std::unique_lock l(fetch->mu);
    fetch->cv.wait_for(l, PlayerDataWait(), [&] { return fetch->left == 0; });
    got = fetch->got;
  }
  createRoom(roomId, uids, got);
}

void BattleMgrRouter::createRoom(const std::string& roomId, const std::vector<int64_t>& uids,
                                 const std::vector<std::shared_ptr<pb::SSRoomUserInfoRes>>& got) {
  BattleMgr& mgr = *Manager;
  std::stop_token stop = stop_.get_token();
  Error err = tarn::errors::New("room start failed");
  std::optional<S_MatchInfo> snap;
  tarn::xcall::Call([&] {
    std::vector<std::shared_ptr<pb::SSRoomUserInfoRes>> list;
    for (size_t i = 0; i < uids.size(); ++i) {
      if (i < got.size() && got[i]) {
        list.push_back(got[i]);
      } else {
        log::Errorf("user battle info not found: %d", uids[i]);
      }
    }
    // Not once the node is closing: nobody would be told of the room.
    if (stop.stop_requested()) {
      err = tarn::errors::New("node is closing");
      return;
    }
    snap = mgr.MatchMgr->MatchRoomSnapshot(roomId);
    err = mgr.BattleCreateRoom(roomId, list);
  });
  std::weak_ptr<BattleMgrRouter> self = weak_from_this();
  if (mgr.Proxy && !stop.stop_requested()) {
    mgr.Proxy->Invoke([self, roomId, uids, err, snap = std::move(snap)] {
      if (auto me = self.lock()) me->finishStart(roomId, uids, snap, err);
    });
  }
  endWork();
}

void BattleMgrRouter::finishStart(const std::string& roomId, const std::vector<int64_t>& uids,
                                  const std::optional<S_MatchInfo>& room, Error err) {
  BattleMgr& mgr = *Manager;
  auto users = mgr.Users();
  if (!users || !mgr.MatchMgr) return;
  if (err || !room) {
    log::Errorf("BattleCreateRoom failed: %v", err);
    // Every player was told of the room, so every player is told it failed, before any record
    // goes (a record still held takes the push through its session's gate).
    mgr.MatchMgr->TellUndone(roomId, uids);
    for (int64_t pid : uids) {
      // The players are looked up, never made, on the way out. One that holds another room (it
      // went on to another) keeps its record and that room.
      UserInfoPtr u = users->FindUser(pid);
      const std::string now = u ? u->GetRoomId() : std::string();
      if (users->Move(u, RoomEvent::kUndo, roomId).held == RoomHeld::kOther) {
        log::Infof("room start failed: room_id=%s, uid=%d kept, in room %s now", roomId, pid, now);
      }
    }
    mgr.MatchMgr->RemoveMatchRoom(roomId);
    return;
  }

  // The room may already be gone (a battle server can report it before this runs): the players
  // still learn where to go, from what the battle server was given.
  if (auto live = mgr.MatchMgr->GetMatchRoom(roomId)) {
    auto l = mgr.MatchMgr->WriteLock();
    live->Status = 3;
  }
  pb::CSNotifyEnterBattleRes enter;
  enter.set_room_id(roomId);
  enter.set_addr(room->Addr);
  tarn::Dyn data = tarn::proto::Message(enter);
  // Each player is told through the gate its session came by, the locator not needed; what came
  // of it is seen on the loop.
  auto told = std::make_shared<EnterTold>();
  told->roomId = roomId;
  told->left = uids.size();
  define::Event_BattleEnter& ev = told->event;
  ev.RoomName = room->RoomName;
  ev.RoomId = roomId;
  ev.ModuleId = BattleModuleId(room->GameMode);
  ev.LevelId = room->SceneID;
  ev.LevelLv = room->Level;
  ev.LevelMode = room->GameMode;
  ev.TeamMode = room->TeamMode;
  std::weak_ptr<BattleMgrRouter> self = weak_from_this();
  tarn::cluster::node::Proxy* proxy = mgr.Proxy;
  for (int64_t pid : uids) {
    users->PushToUser(pid, kBattleRoute, pb::CS_NOTIFY_ENTER_BATTLE_RES, data,
                      [self, proxy, told, pid](Error err) {
                        auto outcome = [self, told, pid, err] {
                          if (auto me = self.lock()) me->enterOutcome(told, pid, err);
                        };
                        if (tarn::cluster::node::OnDispatchLoop(proxy)) {
                          outcome();
                        } else if (proxy) {
                          proxy->Invoke(std::move(outcome));
                        }
                      });
  }
}

void BattleMgrRouter::enterOutcome(const std::shared_ptr<EnterTold>& t, int64_t uid, Error err) {
  (err ? t->untold : t->told).push_back(uid);
  if (--t->left > 0) return;
  BattleMgr& mgr = *Manager;
  auto entered = [&](const std::vector<int64_t>& uids) {
    for (int64_t pid : uids) {
      define::Event_BattleEnter ev = t->event;
      ev.Uid = pid;
      mgr.BattleEnterEvent(pid, ev);
    }
  };
  entered(t->told);
  if (t->untold.empty()) return;
  auto users = mgr.Users();
  if (!users || !mgr.MatchMgr) return;
  const std::string& roomId = t->roomId;
  // A room its battle server reported is played: whoever is in it got there.
  if (mgr.RoomMgr && mgr.RoomMgr->GetRoom(roomId)) return entered(t->untold);
  const bool nobody = t->told.empty();
  // They were told of the room and not where to go: the room is undone for them, and they are
  // told so (before a record goes), however the 204 failed.
  mgr.MatchMgr->TellUndone(roomId, t->untold);
  for (int64_t pid : t->untold) {
    if (users->Move(users->FindUser(pid), nobody ? RoomEvent::kUndo : RoomEvent::kFreed, roomId)
            .held == RoomHeld::kThis) {
      log::Errorf("room start not told: room_id=%s, uid=%d freed", roomId, pid);
    }
  }
  if (!nobody) return;
  // Nobody will come: the battle server drops the room (a blocking call, off the loop), then the
  // match room goes, as after a failed start.
  log::Errorf("room start told nobody: room_id=%s, undone", roomId);
  BattleMgr* m = &mgr;
  if (!OffLoop([m, roomId] { tarn::IgnoreLogged(m->NotifyBattleRemoveRoom(roomId)); },
               [m, roomId] { m->MatchMgr->RemoveMatchRoom(roomId); })) {
    mgr.MatchMgr->RemoveMatchRoom(roomId);
  }
}

void BattleMgrRouter::NotifyReconnectEnterBattle(int64_t uid, const std::string& roomId) {
  std::optional<S_MatchInfo> room =
      Manager->MatchMgr ? Manager->MatchMgr->MatchRoomSnapshot(roomId) : std::nullopt;
  if (!room) {
    log::Errorf("room not found: %s", roomId);
    return;
  }
  pb::CSNotifyEnterBattleRes enter;
  enter.set_room_id(roomId);
  enter.set_addr(room->Addr);
  if (auto users = Manager->Users()) {
    users->PushToUser(uid, kBattleRoute, pb::CS_NOTIFY_ENTER_BATTLE_RES,
                      tarn::proto::Message(enter));
  }
}

}  // namespace battlemgr::service
