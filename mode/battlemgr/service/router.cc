// Client route 2: the route handler, the seq switch and the six request handlers.
#include "mode/battlemgr/service/router.h"

#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "cs_battle_mgr.pb.h"
#include "cs_code.pb.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"
#include "tarn/task/task.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xtime/xtime.h"

namespace battlemgr::service {

namespace log = tarn::log;

// A request refused for the client's own fault (a room that is gone or full, a bad argument)
// writes its error line with log::Printf, without a stack: stacks are for the node's own failures.

namespace {

// Sends the reply when the handler's scope ends, however it ends (a handler that throws still
// answers, with what the reply holds by then). after runs once the reply went out. A user whose
// node bindings are still being made gets the reply right after them, in order with its other
// replies, so its next request is routed here.
template <class M>
class DeferredReply {
 public:
  DeferredReply(BattleMgr* mgr, NodeContext& ctx, int32_t seq, const M& reply)
      : mgr_(mgr), ctx_(ctx), seq_(seq), reply_(reply) {}
  DeferredReply(const DeferredReply&) = delete;
  DeferredReply& operator=(const DeferredReply&) = delete;
  ~DeferredReply() {
    tarn::xcall::Call([&] {
      auto send = [mgr = mgr_, proxy = &ctx_.GetProxy(), gid = ctx_.GID(), cid = ctx_.CID(),
                   uid = ctx_.UID(), seq = seq_, reply = reply_, after = std::move(after_)] {
        Error err =
            mgr->SendMsg(*proxy, gid, cid, uid, kBattleRoute, seq, tarn::proto::Message(reply));
        if (err) {
          log::Errorf("response message failed: %v", err);
          return;
        }
        if (after) after(reply);
      };
      auto users = mgr_->Users();
      UserInfoPtr user = users ? users->FindUser(ctx_.UID()) : nullptr;
      if (user) {
        user->AfterBinding(std::move(send));
      } else {
        send();
      }
    });
  }
  void After(std::function<void(const M&)> fn) { after_ = std::move(fn); }

 private:
  BattleMgr* mgr_;
  NodeContext& ctx_;
  int32_t seq_;
  const M& reply_;
  std::function<void(const M&)> after_;
};

// Parses the body and checks that it speaks for the session's user.
template <class M>
bool ParseOwn(NodeContext& ctx, M& req) {
  if (ctx.Parse(&req)) return false;
  return req.uid() == ctx.UID();
}

}  // namespace

BattleMgrRouter::BattleMgrRouter(BattleMgr* mgr) : Manager(mgr) {}

void BattleMgrRouter::Init() {
  auto group = Manager->Proxy->RouteGroup();
  std::weak_ptr<BattleMgrRouter> self = weak_from_this();
  group.AddRouteHandler(kBattleRoute, [self](tarn::cluster::node::Context& ctx) {
    if (auto me = self.lock()) me->handle(ctx);
  });
  log::Infof("BattleMgrRouter Init");
}

void BattleMgrRouter::handle(NodeContext& ctx) {
  const int32_t seq = ctx.Seq();
  const int64_t uid = ctx.UID();
  if (uid <= 0) {
    log::Printf(log::kErrorLevel, "invalid uid: uid=%d", uid);
    return;
  }
  auto users = Manager->Users();
  UserInfoPtr user = users ? users->GetUser(uid) : nullptr;
  if (!user) {
    log::Errorf("user not found: uid=%d", uid);
    return;
  }
  user->UpdateUserSession(ctx);
  Error err = ctx.Next();
  if (!err) return;  // the user's actor took it
  // Route 2 belongs to no actor kind, so the switch runs here on the loop. A user whose actor is
  // still being made (or failed to spawn) is served the same way rather than dropped.
  auto [actor, ok] = battlemgrActorRegistry().Lookup(uid);
  if (!ok || !actor) {
    log::Warnf("[BattleMgrRouter] dispatch to actor failed: seq=%d, uid=%d, err=%v", seq, uid, err);
  }
  CSReqHandle(ctx);
}

void BattleMgrRouter::CSReqHandle(NodeContext& ctx) {
  int32_t seq = ctx.Seq();
  log::Debugf("CSReqHandle seq: %d", seq);
  if (seq > 1000) seq -= 1000;
  switch (seq) {
    case pb::CS_JOIN_MATCH_ROOM_REQ:
      CSJoinMatchRoomReq(ctx);
      break;
    case pb::CS_MATCH_ROOM_READY_REQ:
      CSMatchRoomReadyReq(ctx);
      break;
    case pb::CS_BATTLE_LIST_REQ:
      CSBattleListReq(ctx);
      break;
    case pb::CS_BATTLE_TEAM_MATCH_LIST_REQ:
      CSBattleTeamMatchListReq(ctx);
      break;
    case pb::CS_JOIN_TEAM_MATCH_ROOM_REQ:
      CSJoinTeamMatchRoomReq(ctx);
      break;
    case pb::CS_DELETE_TEAM_MATCH_ROOM_REQ:
      CSDeleteTeamMatchRoomReq(ctx);
      break;
    default:
      log::Warnf("unknown seq: %d", seq);
  }
}

std::chrono::steady_clock::time_point BattleMgrRouter::steadyNow() const {
  return Manager->Proxy->GetClock().Steady();
}

bool BattleMgrRouter::beginWork() {
  std::lock_guard l(workMu_);
  if (stop_.stop_requested()) return false;
  ++work_;
  return true;
}

void BattleMgrRouter::endWork() {
  {
    std::lock_guard l(workMu_);
    --work_;
  }
  workCv_.notify_all();
}

int BattleMgrRouter::WorkInFlight() {
  std::lock_guard l(workMu_);
  return work_;
}

void BattleMgrRouter::StopStarts(std::chrono::nanoseconds bound) {
  std::deque<StoreWait> waits;
  tarn::cluster::node::Timer startTimer, storeTimer;
  {
    std::lock_guard l(workMu_);
    stop_.request_stop();
    waits.swap(storeWaits_);
    startTimer = std::exchange(startTimer_, {});
    storeTimer = std::exchange(storeTimer_, {});
  }
  // The starts still armed are dropped (none would begin now), and the waits end below: their
  // timers need not hold the node's close until they fire.
  startTimer.Stop();
  storeTimer.Stop();
  // Starts waiting for a battle store go on at once (and end, seeing the stop).
  for (auto& w : waits) {
    if (auto store = w.store.lock()) store->Set("");
  }
  std::unique_lock l(workMu_);
  if (!workCv_.wait_for(l, bound, [&] { return work_ == 0; })) {
    log::Warnf("room starts still running after %d ms: %d",
               std::chrono::duration_cast<std::chrono::milliseconds>(bound).count(), work_);
  }
}

void BattleMgrRouter::armRoomStart(int64_t uid, const std::string& roomId) {
  auto room = Manager->MatchMgr ? Manager->MatchMgr->GetMatchRoom(roomId) : nullptr;
  if (!room) return;
  {
    auto l = Manager->MatchMgr->WriteLock();
    if (room->StartArmed) {
      log::Infof("room start already armed: %s", roomId);
      return;
    }
    room->StartArmed = true;
  }
  armed_.push_back({steadyNow() + kRoomStartDelay, uid, roomId});
  // Only the first start armed waits on a timer of its own.
  if (armed_.size() == 1) armStartTimer(kRoomStartDelay);
}

void BattleMgrRouter::armStartTimer(std::chrono::nanoseconds d) {
  std::weak_ptr<BattleMgrRouter> self = weak_from_this();
  std::lock_guard l(workMu_);
  if (stop_.stop_requested()) return;
  startTimer_ = Manager->Proxy->AfterInvoke(d, [self] {
    if (auto me = self.lock()) me->startDue();
  });
}

void BattleMgrRouter::startDue() {
  {
    std::lock_guard l(workMu_);
    startTimer_ = {};
  }
  const auto now = steadyNow();
  while (!armed_.empty() && armed_.front().due <= now) {
    ArmedStart s = std::move(armed_.front());
    armed_.pop_front();
    startWhenReady(s.uid, s.roomId);
  }
  if (!armed_.empty()) armStartTimer(armed_.front().due - now);
}

bool BattleMgrRouter::OffLoop(std::function<void()> fn, std::function<void()> done) {
  if (!beginWork()) return false;
  std::weak_ptr<BattleMgrRouter> self = weak_from_this();
  tarn::task::AddTask([self, fn = std::move(fn), done = std::move(done)] {
    auto me = self.lock();
    if (!me) return;
    if (!me->stop_.stop_requested()) tarn::xcall::Call(fn);
    if (done && me->Manager->Proxy && !me->stop_.stop_requested()) {
      me->Manager->Proxy->Invoke([self, done] {
        if (self.lock()) done();
      });
    }
    me->endWork();
  });
  return true;
}

void BattleMgrRouter::beforeStart(const std::string& roomId, std::function<void()> fn,
                                  std::function<void()> done) {
  std::weak_ptr<BattleMgrRouter> self = weak_from_this();
  auto ended = [self, roomId, done = std::move(done)] {
    if (done) done();
    auto me = self.lock();
    if (!me) return;
    auto it = me->held_.find(roomId);
    if (it == me->held_.end() || --it->second.pending > 0) return;
    std::vector<int64_t> starts = std::move(it->second.starts);
    me->held_.erase(it);
    for (int64_t uid : starts) me->NotifyEnterBattle(uid, roomId);
  };
  Held& h = held_[roomId];
  ++h.pending;
  if (!OffLoop(std::move(fn), std::move(ended)) && --h.pending == 0 && h.starts.empty()) {
    held_.erase(roomId);
  }
}

void BattleMgrRouter::startWhenReady(int64_t uid, const std::string& roomId) {
  if (auto it = held_.find(roomId); it != held_.end()) {
    it->second.starts.push_back(uid);
    return;
  }
  NotifyEnterBattle(uid, roomId);
}

void BattleMgrRouter::queueStoreFetch(int64_t uid, std::shared_ptr<PendingStore> store) {
  if (!beginWork()) {
    store->Set("");
    return;
  }
  // The loop starts the first fetcher only; fetchers start the others while the queue grows,
  // so a burst costs the loop no thread starts.
  if (fetches_.Push({uid, std::move(store)})) startRunner(&BattleMgrRouter::runStoreFetches);
}

void BattleMgrRouter::startRunner(void (BattleMgrRouter::*run)()) {
  std::weak_ptr<BattleMgrRouter> self = weak_from_this();
  tarn::task::AddTask([self, run] {
    if (auto me = self.lock()) ((*me).*run)();
  });
}

void BattleMgrRouter::runStoreFetches() {
  bool more = false;
  while (auto f = fetches_.Next(more)) {
    if (more) startRunner(&BattleMgrRouter::runStoreFetches);
    if (stop_.stop_requested()) {
      f->store->Set("");
    } else if (!f->store->Settled()) {
      std::string text;
      tarn::xcall::Call([&] { text = Manager->GetBattleStoreData(f->uid); });
      f->store->Set(std::move(text));
    }
    endWork();
  }
}

// ---- 101 ----

void BattleMgrRouter::CSJoinMatchRoomReq(NodeContext& ctx) {
  pb::CSJoinMatcRoomhReq req;
  pb::CSJoinMatcRoomhRes res;
  DeferredReply reply(Manager, ctx, pb::CS_JOIN_MATCH_ROOM_RES, res);
  if (!ParseOwn(ctx, req)) {
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  log::Debugf("BattleInfo request: req=%v", tarn::proto::Short(req));
  auto users = Manager->Users();
  // The user is checked before its room is read.
  UserInfoPtr user = users ? users->GetUser(req.uid()) : nullptr;
  if (!user) {
    log::Debugf("user not found: %d", req.uid());
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  if (std::string old = user->GetRoomId(); !old.empty()) {
    log::Debugf("user %d already in room %s", req.uid(), old);
    BattleMgr* mgr = Manager;
    beforeStart(old, [mgr, old] { tarn::IgnoreLogged(mgr->NotifyBattleRemoveRoom(old)); });
  }
  user->UpdateUserSession(ctx);
  if (req.teammode() != 1 && req.teammode() != 2) {
    log::Printf(log::kErrorLevel, "invalid team mode: %d", req.teammode());
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  auto& rooms = *Manager->MatchMgr;
  MatchRoomPtr room = rooms.FindOneMatchRoom(req.uid(), req.sceneid(), req.lv(), req.ip());
  if (!room) {
    log::Errorf("room not found: %v", tarn::proto::Short(req));
    res.set_code(pb::BATTLE_NOT_FOUND);
    return;
  }
  std::string roomId;
  int32_t svrId = 0, teamMode = 0, maxUser = 0;
  bool started = false;
  {
    auto l = rooms.WriteLock();
    roomId = room->RoomId;
    svrId = room->SvrId;
    // A room whose start is already armed (a second join in the same second) keeps what it was
    // started with.
    started = room->StartArmed;
    if (!started) {
      room->SceneID = req.sceneid();
      room->Level = req.lv();
      room->UseGMNote = req.usegmnote();
      room->GameMode = req.gamemode();
      room->TeamMode = req.teammode();
      room->NoReward = req.no_reward();
      if (req.max_user() >= 1 && req.max_user() <= 3) room->MaxUser = req.max_user();
      if (room->TeamMode == 2 && room->MaxUser == 1) room->MaxUser = 3;
    }
    teamMode = room->TeamMode;
    maxUser = room->MaxUser;
  }
  (void)maxUser;
  // The room he asked for last is his: what befalls an earlier one no longer moves him.
  users->Move(user, RoomEvent::kJoin, roomId, svrId);
  log::Infof(
      "CSJoinMatchRoomReq energy decision: uid=%d room_id=%s game_mode=%d level=%d "
      "request_no_reward=%d effective_no_reward=%d",
      req.uid(), roomId, req.gamemode(), req.lv(), req.no_reward(), req.no_reward());
  res.set_code(pb::OK);
  res.set_room_id(roomId);
  if (started) return;
  if (req.gamemode() == 4) {
    auto war = std::make_shared<std::shared_ptr<const pb::SSOrcharWarRes>>();
    beforeStart(
        roomId, [user, war] { *war = user->GetOrcharWarInfo(); },
        [mgr = Manager, room, war] {
          auto l = mgr->MatchMgr->WriteLock();
          room->OrcharWarRes = std::move(*war);
        });
  }
  if (teamMode == 2) return;
  // The stored battle data come from a signed HTTP call: it is queued for the store fetchers
  // while the loop goes on, and the room's start (1 s from now) waits for it, at most the web
  // client's time-out.
  auto store = std::make_shared<PendingStore>();
  queueStoreFetch(req.uid(), store);
  {
    auto l = rooms.WriteLock();
    room->StoreFetch = store;
  }
  armRoomStart(req.uid(), roomId);
}

// ---- 102 ----

void BattleMgrRouter::CSMatchRoomReadyReq(NodeContext& ctx) {
  pb::CSMatchRoomReadyReq req;
  pb::CSMatchRoomReadyRes res;
  DeferredReply reply(Manager, ctx, pb::CS_MATCH_ROOM_READY_RES, res);
  if (!ParseOwn(ctx, req)) {
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  auto users = Manager->Users();
  UserInfoPtr user = users ? users->GetUser(req.uid()) : nullptr;
  if (!user) {
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  std::string roomId = user->GetRoomId();
  MatchRoomPtr room = Manager->MatchMgr->GetMatchRoom(roomId);
  if (!room) {
    log::Printf(log::kErrorLevel, "room not found: %s", roomId);
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  {
    auto l = Manager->MatchMgr->WriteLock();
    auto it = room->Players.find(req.uid());
    if (it == room->Players.end()) {
      res.set_code(pb::REQ_ARGS_ERROR);
      return;
    }
    it->second.ready = 1;
  }
  res.set_code(pb::OK);
  log::Debugf("CreateRoom request: req=%v", tarn::proto::Short(req));
}

// ---- 105 ----

void BattleMgrRouter::CSBattleListReq(NodeContext& ctx) {
  pb::CSBattleListReq req;
  pb::CSBattleListRes res;
  DeferredReply reply(Manager, ctx, pb::CS_BATTLE_LIST_RES, res);
  if (ctx.Parse(&req)) return;
  log::Debugf("CreateRoom request: req=%v", tarn::proto::Short(req));
  for (const std::string& a : Manager->GetAllBattleAddr()) res.add_svr_addr(a);
  log::Debugf("CSBattleListReq response: res=%v", tarn::proto::Short(res));
}

// ---- 106 ----

void BattleMgrRouter::CSBattleTeamMatchListReq(NodeContext& ctx) {
  pb::CSBattleTeamMatchListReq req;
  pb::CSBattleTeamMatchListRes res;
  DeferredReply reply(Manager, ctx, pb::CS_BATTLE_TEAM_MATCH_LIST_RES, res);
  if (!ParseOwn(ctx, req)) return;
  auto users = Manager->Users();
  if (!users || !users->GetUser(req.uid())) return;
  log::Debugf("CSBattleTeamMatchListReq request: req=%v", tarn::proto::Short(req));
  res.set_uid(req.uid());
  auto rooms = Manager->MatchMgr->GetAllTeamMatchRoomList();
  auto l = Manager->MatchMgr->ReadLock();
  for (const auto& [id, room] : rooms) {
    auto* info = res.add_room_list();
    info->set_room_id(room->RoomId);
    info->set_room_name(room->RoomName);
    info->set_creator(room->Creator);
    info->set_max_user(room->MaxUser);
    info->set_status(room->Status);
    for (const auto& [pid, p] : room->Players) {
      auto* u = info->add_users();
      u->set_uid(p.uid);
      u->set_ready(p.ready);
    }
  }
  l.unlock();
  log::Debugf("CSBattleTeamMatchListReq response: res=%v", tarn::proto::Short(res));
}

// ---- 107 ----

void BattleMgrRouter::CSJoinTeamMatchRoomReq(NodeContext& ctx) {
  pb::CSJoinTeamMatchRoomReq req;
  pb::CSJoinTeamMatchRoomRes res;
  DeferredReply reply(Manager, ctx, pb::CS_JOIN_TEAM_MATCH_ROOM_RES, res);
  // After the reply went out, the other players hear of the join (a refusal has no room id and
  // only logs).
  reply.After([this](const pb::CSJoinTeamMatchRoomRes& sent) {
    // A refusal carries no room id (and no uid): the broadcast then only logs.
    tarn::IgnoreCannotFail(
        Manager->MatchMgr->BraodCastUpdateTeamMatchRoomInfo(0, sent.uid(), sent.room_id()));
  });
  if (!ParseOwn(ctx, req)) {
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  log::Debugf("CSJoinTeamMatchRoomReq request: req=%v", tarn::proto::Short(req));
  auto users = Manager->Users();
  UserInfoPtr user = users ? users->GetUser(req.uid()) : nullptr;
  if (!user) {
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  if (std::string cur = user->GetRoomId(); !cur.empty() && cur != req.room_id()) {
    log::Printf(log::kErrorLevel, "user already in room: %s", cur);
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  auto& rooms = *Manager->MatchMgr;
  MatchRoomPtr room = rooms.GetMatchRoom(req.room_id());
  if (!room) {
    log::Printf(log::kErrorLevel, "room not found: %s", req.room_id());
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  bool full = false;
  {
    auto l = rooms.ReadLock();
    // Only a team room takes joiners; a solo room is refused and left as it is.
    if (room->TeamMode != 2) {
      l.unlock();
      log::Printf(log::kErrorLevel, "room is not a team room: %s", req.room_id());
      res.set_code(pb::REQ_ARGS_ERROR);
      return;
    }
    full = static_cast<int64_t>(room->Players.size()) >= room->MaxUser || room->StartArmed;
  }
  if (full) {
    log::Printf(log::kErrorLevel, "room is full: %s", req.room_id());
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  // Changing a team room returns no error: a room gone meanwhile is left as it is.
  tarn::IgnoreCannotFail(rooms.AddUserToTeamMatchRoom(req.uid(), req.room_id()));
  // A joiner carries no battle server until the room's first report.
  users->Move(user, RoomEvent::kJoin, req.room_id(), 0);
  res.set_room_id(req.room_id());
  res.set_uid(req.uid());
  res.set_code(pb::OK);
  log::Debugf("CSJoinTeamMatchRoomReq response: res=%v", tarn::proto::Short(res));
  int32_t maxUser = 0;
  int64_t players = 0;
  {
    auto l = rooms.ReadLock();
    maxUser = room->MaxUser;
    players = static_cast<int64_t>(room->Players.size());
  }
  if (players >= maxUser) {
    log::Debugf(" begin start roomid:%s,romInfo.MaxUser:%d,players:%d", req.room_id(), maxUser,
                players);
    armRoomStart(req.uid(), req.room_id());
  }
}

// ---- 108 ----

void BattleMgrRouter::CSDeleteTeamMatchRoomReq(NodeContext& ctx) {
  pb::CSDeleteTeamMatchRoomReq req;
  pb::CSDeleteTeamMatchRoomRes res;
  DeferredReply reply(Manager, ctx, pb::CS_DELETE_TEAM_MATCH_ROOM_RES, res);
  if (!ParseOwn(ctx, req)) {
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  log::Debugf("CSDeleteTeamMatchRoomReq request: req=%v", tarn::proto::Short(req));
  auto users = Manager->Users();
  UserInfoPtr user = users ? users->GetUser(req.uid()) : nullptr;
  if (!user) {
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  std::string cur = user->GetRoomId();
  if (cur.empty() || cur != req.room_id()) {
    log::Printf(log::kErrorLevel, "user not in room: %s", cur);
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  log::Debugf(" user.RoomId:%s", cur);
  auto& rooms = *Manager->MatchMgr;
  MatchRoomPtr room = rooms.GetMatchRoom(cur);
  if (!room) {
    log::Printf(log::kErrorLevel, "room not found: %s", cur);
    res.set_code(pb::REQ_ARGS_ERROR);
    return;
  }
  // Neither returns an error: a room gone meanwhile is left as it is (the broadcast logs it).
  tarn::IgnoreCannotFail(rooms.BraodCastUpdateTeamMatchRoomInfo(2, req.uid(), cur));
  tarn::IgnoreCannotFail(rooms.DeleteTeamMatchRoom(req.uid(), cur));
  res.set_code(pb::OK);
  res.set_uid(req.uid());
  res.set_room_id(room->RoomId);
  log::Debugf("CSDeleteTeamMatchRoomReq response: res=%v", tarn::proto::Short(res));
}

}  // namespace battlemgr::service
