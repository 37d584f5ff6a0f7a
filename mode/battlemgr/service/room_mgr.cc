/*
 * Keeps the live rooms by id and, under the same roomMutex, each holder's load and a bounded
 * memory of removed ids. Rooms leave the table through eraseLocked, which takes their load out in
 * the same step. The periodic check runs in three steps: findChecked copies what it needs under
 * the lock, askRemovals calls the battle servers from those copies without it, and removeChecked
 * then removes the collected rooms. Methods ending in Locked expect the caller to hold roomMutex
 * for writing already.
 */
#include "mode/battlemgr/service/room_mgr.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

#include "base/rpc_admin/call.h"
#include "base/rpc_admin/rpc_admin.h"
#include "cs_battle_mgr.pb.h"
#include "cs_code.pb.h"
#include "mode/battlemgr/service/goods_ledger.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "ss_battle.grpc.pb.h"
#include "tarn/cluster/node/loop_wait.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace battlemgr::service {

namespace log = tarn::log;
namespace node = tarn::cluster::node;

namespace {

// SSRemoveRoom through the node's mesh client, with the RPC manager's call deadline.
class ProxyRoomRemover final : public RoomRemover {
 public:
  explicit ProxyRoomRemover(BattleMgr* mgr) : mgr_(mgr) {}

  // True means only that the call itself completed; the answer's content is logged and does not
  // change the result.
  bool RemoveRoom(int32_t svrId, const std::string& roomId) override {
    std::string grpcAddr = mgr_->GetBattleGrpcAddr(svrId);
    log::Debugf("grpcAddr:%v ,svrid:%v,room: %v", grpcAddr, svrId, roomId);
    if (grpcAddr.empty()) {
      log::Infof("CheckRoom failed: not found service address for svrid: %d", svrId);
      return false;
    }
    node::Proxy* proxy = mgr_->Proxy;
    // A missing proxy becomes an ordinary error here, so it ends in the "create client failed"
    // branch and not in a null dereference.
    auto maker = [proxy](const std::string& target)
        -> std::pair<std::shared_ptr<tarn::transport::Client>, tarn::Error> {
      if (!proxy) return {nullptr, tarn::errors::New("proxy is nil")};
      return proxy->NewMeshClient(target);
    };
    auto [client, err] = rpc_admin::GetDirectRPCClient(maker, "battleapi", grpcAddr);
    if (err) {
      log::Errorf("create client failed: %v", err);
      return false;
    }
    auto stub = rpc_admin::ClientAs<pb::BattleApi::StubInterface>(client);
    if (!stub) {
      log::Errorf("client is nil");
      return false;
    }
    auto cc = rpc_admin::NewClientContext();
    pb::SSRemoveRoomReq req;
    req.set_room_id(roomId);
    pb::SSCommonRes res;
    ::grpc::Status st = stub->SSRemoveRoom(cc.get(), req, &res);
    if (!st.ok()) {
      log::Errorf("CheckRoom failed: %v", rpc_admin::callError(*cc, st));
      return false;
    }
    log::Debugf("CheckRoom reply: %v", tarn::proto::Short(res));
    return true;
  }

 private:
  BattleMgr* mgr_;
};

// Players come out in uid order, and a null record prints as <nil>, as in "map[7:<nil> 9:<nil>]".
std::string playersText(const S_RoomInfo& room) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [uid, p] : room.Players) {
    if (!first) out += " ";
    first = false;
    out += tarn::Sprintf("%d:%s", uid, p ? p->ShortDebugString() : std::string("<nil>"));
  }
  return out + "]";
}

}  // namespace

// A size of 0 gives 1, 2 stays 2, and 5 gives 3, so a room made from a match room takes at least
// one player.
int32_t RoomPlayerLimit(int32_t maxUser) { return std::clamp(maxUser, 1, kMaxRoomPlayers); }

// Counts the union of both sides, so a player reported again takes no second place. With held {1,
// 2} and limit 3, a report of {2, 3} makes three and fits; {3, 4} makes four and does not.
bool PlayersFit(const std::map<int64_t, std::shared_ptr<const pb::RoomPlayer>>& held,
                const google::protobuf::RepeatedPtrField<pb::RoomPlayer>& reported, int32_t limit) {
  // Entries are counted before duplicates are merged: four entries of one uid are refused at limit
  // 3. A negative limit also ends here, so the cast below never sees one.
  if (reported.size() > limit) return false;
  std::set<int64_t> all;
  for (const auto& [uid, p] : held) all.insert(uid);
  for (const pb::RoomPlayer& p : reported) all.insert(p.uid());
  return all.size() <= static_cast<size_t>(limit);
}

BattleRoomMgr::BattleRoomMgr(BattleMgr* mgr, std::string id)
    : battleMgr(mgr), battleMgrId(std::move(id)) {}

// A check timer that still fires afterwards finds its weak pointer expired and does nothing.
BattleRoomMgr::~BattleRoomMgr() { StopCheckRoom(); }

// The returned pointer keeps the record alive after the room has left the table, so holding one
// does not mean that the room is still live.
RoomPtr BattleRoomMgr::GetRoom(const std::string& roomId) {
  std::shared_lock l(roomMutex);
  auto it = roomsMap.find(roomId);
  return it == roomsMap.end() ? nullptr : it->second;
}

// The copy shares the player records with the live room. They are const and replaced whole, so a
// later report does not alter the ones in the copy.
std::optional<S_RoomInfo> BattleRoomMgr::RoomSnapshot(const std::string& roomId) {
  std::shared_lock l(roomMutex);
  auto it = roomsMap.find(roomId);
  if (it == roomsMap.end() || !it->second) return std::nullopt;
  return *it->second;
}

std::string RoomResultKey(const std::string& roomId) { return "battle_room_result:" + roomId; }

// Takes the holder and the player count from the record as it is now, so Holder must stay the same
// while a room is stored, or the -1 would hit another entry than the +1 did. The entry goes with
// its last room, which keeps holders_ from growing with holders long gone.
void BattleRoomMgr::countLocked(const S_RoomInfo& room, int64_t sign) {
  HolderLoad& load = holders_[room.Holder];
  load.rooms += sign;
  load.players += sign * static_cast<int64_t>(room.Players.size());
  if (load.rooms <= 0) holders_.erase(room.Holder);
}

// Answers the iterator after the erased one, so a loop over the map can go on from it. Empty slots
// were never counted and so are not subtracted.
std::map<std::string, RoomPtr>::iterator BattleRoomMgr::eraseLocked(
    std::map<std::string, RoomPtr>::iterator it) {
  if (it->second) countLocked(*it->second, -1);
  return roomsMap.erase(it);
}

void BattleRoomMgr::AddRoom(const std::string& roomId, RoomPtr room) {
  std::unique_lock l(roomMutex);
  RoomPtr& slot = roomsMap[roomId];
  // Storing the same record again changes neither the table nor the load.
  if (slot == room) return;
  // The old record's load goes out before the new one's comes in, so a replacement under another
  // holder moves the load across.
  if (slot) countLocked(*slot, -1);
  if (room) countLocked(*room, +1);
  slot = std::move(room);
}

void BattleRoomMgr::SetPlayer(const RoomPtr& room, int64_t uid,
                              std::shared_ptr<const pb::RoomPlayer> player) {
  std::unique_lock l(roomMutex);
  // A player counts here only if he is new and this very record is the stored one. Before that,
  // AddRoom counts him through Players.size(): two players set before AddRoom and one after it
  // make 1 + 1 + 1 = 3, with none counted twice.
  const bool added = room->Players.insert_or_assign(uid, std::move(player)).second;
  auto it = roomsMap.find(room->RoomId);
  if (added && it != roomsMap.end() && it->second == room) ++holders_[room->Holder].players;
}

HolderLoad BattleRoomMgr::LoadOf(const std::string& holder) {
  std::shared_lock l(roomMutex);
  auto it = holders_.find(holder);
  return it == holders_.end() ? HolderLoad{} : it->second;
}

// Copies the pointers and not the records: the records' fields can still change on the dispatch
// loop.
std::map<std::string, RoomPtr> BattleRoomMgr::GetAllRoom() {
  std::shared_lock l(roomMutex);
  return roomsMap;
}

// Takes out the live room alone: unlike GameOverRemoveRoom, it leaves its users and its match room
// as they are. The id still counts as recently removed.
void BattleRoomMgr::RemoveRoom(const std::string& roomId) {
  {
    std::unique_lock l(roomMutex);
    if (auto it = roomsMap.find(roomId); it != roomsMap.end()) {
      eraseLocked(it);
      forgetRoomLocked(roomId);
    }
  }
  log::Infof("RemoveRoom roomId: %s", roomId);
}

// The server id comes first because GetServerId reads it back from there. GetBattleMgrId takes the
// read lock, so the caller must not hold roomMutex.
std::string BattleRoomMgr::CreateRoomId(int32_t serverId, int64_t uid) {
  return tarn::Sprintf("%d_%s_%d_%d", serverId, GetBattleMgrId(), uid, base_admin::NowUnix());
}

int32_t BattleRoomMgr::GetServerId(const std::string& roomId) {
  // Without a "_" find answers npos, and the whole id is taken as the number. "12_m1" gives 12,
  // "+5_x" gives 5, and "12x_1" gives 0.
  std::string head = roomId.substr(0, roomId.find('_'));
  const char* b = head.data();
  const char* e = b + head.size();
  if (b != e && *b == '+') ++b;  // a leading "+" is a sign, as a decimal parse takes it
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(b, e, v);
  // An empty head or trailing text gives 0. A number too long for 64 bits passes this test, since
  // from_chars still consumes all its digits.
  if (b == e || ptr != e) return 0;
  // from_chars leaves v at 0 on overflow, so the sign character decides which limit is answered.
  if (ec == std::errc::result_out_of_range) {
    return (b < e && *b == '-') ? std::numeric_limits<int32_t>::min()
                                : std::numeric_limits<int32_t>::max();
  }
  if (ec != std::errc{}) return 0;
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

void BattleRoomMgr::SetBattleMgrId(const std::string& id) {
  std::unique_lock l(roomMutex);
  battleMgrId = id;
}

// Answers a copy, since a reference could be overwritten by SetBattleMgrId once the lock is
// released.
std::string BattleRoomMgr::GetBattleMgrId() {
  std::shared_lock l(roomMutex);
  return battleMgrId;
}

int BattleRoomMgr::GameOverRemoveRoom(const std::string& roomId) {
  std::unique_lock l(roomMutex);
  gameOverRemoveRoomLocked(roomId);
  return 0;
}

void BattleRoomMgr::gameOverRemoveRoomLocked(const std::string& roomId) {
  auto users = battleMgr ? battleMgr->Users() : nullptr;
  if (auto it = roomsMap.find(roomId); it != roomsMap.end() && it->second) {
    const S_RoomInfo& room = *it->second;
    for (const auto& [uid, player] : room.Players) {
      // Only users still in memory: a removal never makes one.
      UserInfoPtr user = users ? users->FindUser(uid) : nullptr;
      if (!user) continue;
      log::Debugf("GameOverRemoveRoom remove user %d from room %s", uid, roomId);
      // Read before Move, which may change the user's room, so that the warning shows the room he
      // was in beforehand.
      const std::string userRoom = user->GetRoomId();
      if (users->Move(user, RoomEvent::kRemoval, roomId).held == RoomHeld::kOther) {
        log::Warnf("user not in room: %d, roomID=%s,user.RoomId=%d,addr:%s", uid, roomId, userRoom,
                   room.Addr);
      }
    }
    log::Debugf("GameOverRemoveRoom remove room %s,status:%d,isGameOver:%v,addr:%s", roomId,
                room.Status, room.IsGamveOver, room.Addr);
    // Comes after the last use of `room`, as the table may hold the last pointer to the record.
    eraseLocked(it);
    forgetRoomLocked(roomId);
  }
  log::Infof("GameOverRemoveRoom roomId: %s", roomId);
  // Outside the test above on purpose of reach: a match room goes even when no live room of that
  // id is stored.
  if (battleMgr && battleMgr->MatchMgr) battleMgr->MatchMgr->RemoveMatchRoom(roomId);
}

int32_t BattleRoomMgr::RemoveErrorRoom(int32_t svrId, const std::string& reporter) {
  auto users = battleMgr ? battleMgr->Users() : nullptr;
  std::unique_lock l(roomMutex);
  for (auto it = roomsMap.begin(); it != roomsMap.end();) {
    const RoomPtr& room = it->second;
    // An empty reporter matches nothing; otherwise every unmatched room made by an in-process
    // call, whose ReportedBy is also "", would go with any failed server.
    const bool reported =
        room && room->Unmatched && !reporter.empty() && room->ReportedBy == reporter;
    if (!room || (room->SvrId != svrId && !reported)) {
      ++it;
      continue;
    }
    for (const auto& [uid, player] : room->Players) {
      UserInfoPtr user = users ? users->FindUser(uid) : nullptr;
      if (!user) continue;
      // One gone to another room stays there (a server of his older room failed).
      if (user->Held(it->first) == RoomHeld::kOther) continue;
      if (reported) {
        // Its players are in no server's index: told here.
        pb::CSNotifyBattleErrorRes msg;
        msg.set_room_id(it->first);
        msg.set_code(pb::BATTLE_NOT_SERVICE);
        tarn::IgnoreLogged(
            user->SendMsg(kBattleRoute, pb::CS_NOTIFY_BATTLE_ERROR_RES, tarn::proto::Message(msg)));
      }
      log::Debugf("RemoveErrorRoom remove user %d from room %s", uid, it->first);
      users->Move(user, RoomEvent::kRemoval, it->first);
    }
    if (reported) {
      log::Infof("RemoveErrorRoom roomId: %s, reported by: %s", it->first, reporter);
    } else {
      log::Infof("RemoveErrorRoom roomId: %s, svrid: %d", it->first, svrId);
    }
    // The erase destroys the key that it->first refers to, so the id is copied for the call after
    // it.
    const std::string gone = it->first;
    it = eraseLocked(it);
    forgetRoomLocked(gone);
  }
  return svrId;
}

// removedAt_ holds the latest removal time of each id, and removedOrder_ one entry per removal,
// oldest first. Trimming happens only here, before the new entry is added, so the queue ends at
// kRemovedRoomsMax at most.
void BattleRoomMgr::forgetRoomLocked(const std::string& roomId) {
  const int64_t now = base_admin::NowUnix();
  auto expired = [&](const auto& front) { return now - front.first > kRemovedRoomKeep; };
  while (!removedOrder_.empty() &&
         (removedOrder_.size() >= kRemovedRoomsMax || expired(removedOrder_.front()))) {
    auto& [at, id] = removedOrder_.front();
    // An id removed again later is kept under its later time.
    if (auto it = removedAt_.find(id); it != removedAt_.end() && it->second == at) {
      // For an id removed at 100 and again at 400, the entry of 100 expires at 701, but the map
      // says 400, so the id stays known.
      removedAt_.erase(it);
    }
    removedOrder_.pop_front();
  }
  removedOrder_.emplace_back(now, roomId);
  removedAt_[roomId] = now;
}

bool BattleRoomMgr::RecentlyRemoved(const std::string& roomId) {
  std::shared_lock l(roomMutex);
  auto it = removedAt_.find(roomId);
  // The age is tested again because expired ids stay in the map until a later removal trims them.
  return it != removedAt_.end() && base_admin::NowUnix() - it->second <= kRemovedRoomKeep;
}

bool BattleRoomMgr::LivePlayer(const std::string& roomId, int64_t uid) {
  std::shared_lock l(roomMutex);
  auto it = roomsMap.find(roomId);
  return it != roomsMap.end() && it->second && it->second->Status != kRoomFinished &&
         it->second->Players.count(uid) != 0;
}

int32_t BattleRoomMgr::RemoveErrorRoomOnLoop(int32_t svrId, const std::string& reporter) {
  node::Proxy* proxy = battleMgr ? battleMgr->Proxy : nullptr;
  // The queued work holds the manager alive until it has run. The caller must not hold roomMutex:
  // it waits here without a deadline for work that takes that lock.
  auto self = shared_from_this();
  switch (node::InvokeOnLoopUntil(
      proxy, [self, svrId, reporter] { self->RemoveErrorRoom(svrId, reporter); },
      std::chrono::system_clock::time_point::max())) {
    case node::LoopRun::kRan:
      break;
    case node::LoopRun::kFailed:
      // Rooms before the failure went, the others stay (the loop logged why).
      log::Errorf("RemoveErrorRoom failed on the dispatch loop: svrid: %d", svrId);
      break;
    case node::LoopRun::kNotRun:
    case node::LoopRun::kTimedOut:
      log::Warnf("RemoveErrorRoom not run: the dispatch loop is gone, svrid: %d", svrId);
      break;
  }
  return svrId;
}

void BattleRoomMgr::DropReported(const std::string& roomId) {
  auto users = battleMgr ? battleMgr->Users() : nullptr;
  RoomPtr room;
  {
    std::unique_lock l(roomMutex);
    auto it = roomsMap.find(roomId);
    if (it == roomsMap.end() || !it->second || !it->second->Unmatched) return;
    // This pointer keeps the record alive past the erase, so its players can be walked after
    // roomMutex is released.
    room = it->second;
    eraseLocked(it);
  }
  for (const auto& [uid, player] : room->Players) {
    if (users) users->Move(users->FindUser(uid), RoomEvent::kFreed, roomId);
  }
  log::Infof("DropReported roomId: %s, reported by: %s", roomId, room->ReportedBy);
}

std::shared_ptr<RoomRemover> BattleRoomMgr::remover() {
  if (Remover) return Remover;
  return std::make_shared<ProxyRoomRemover>(battleMgr);
}

void BattleRoomMgr::CheckRoom() {
  {
    std::lock_guard l(checkMu_);
    node::Proxy* proxy = battleMgr ? battleMgr->Proxy : nullptr;
    // Arming under checkMu_ means that StopCheckRoom either finds this timer or has already set
    // checkStopped_, so no check is armed behind its back.
    if (!checkStopped_ && proxy) {
      std::weak_ptr<BattleRoomMgr> weak = weak_from_this();
      checkTimer_ = proxy->AfterInvoke(kCheckRoomPeriod, [weak] {
        if (auto self = weak.lock()) self->CheckRoom();
      });
    }
  }
  const int64_t now = base_admin::NowUnix();
  // Shared, because the task may still use the list after this call has returned.
  auto found = std::make_shared<std::vector<CheckFound>>(findChecked(now));
  // The battle servers are asked on a task (work the manager's close waits for), so one that does
  // not answer holds no other work of the loop; the rooms found go on the loop afterwards.
  auto router = battleMgr ? battleMgr->router : nullptr;
  // Only old rooms need a call to a battle server; a pass with finished rooms alone is completed
  // here on the loop.
  if (router && std::any_of(found->begin(), found->end(), [](const auto& f) { return f.old; })) {
    auto collected = std::make_shared<std::vector<std::string>>();
    std::weak_ptr<BattleRoomMgr> weak = weak_from_this();
    const bool queued = router->OffLoop(
        [weak, found, collected, stopping = std::weak_ptr<BattleMgrRouter>(router)] {
          // A closing manager waits for this task a bounded time: it ends after the call in
          // flight.
          auto stopped = [stopping] {
            // A router that is already gone counts as stopping.
            auto r = stopping.lock();
            return !r || r->Stopping();
          };
          if (auto self = weak.lock()) *collected = self->askRemovals(*found, stopped);
        },
        [weak, collected, now] {
          if (auto self = weak.lock()) self->removeChecked(*collected, now);
        });
    if (queued) return;
  }
  // Reached when no room is old, or when the task could not be queued; in the latter case the
  // battle servers are asked right here, on the calling task.
  removeChecked(askRemovals(*found), now);
}

void BattleRoomMgr::StopCheckRoom() {
  tarn::cluster::node::Timer t;
  {
    std::lock_guard l(checkMu_);
    checkStopped_ = true;
    t = checkTimer_;
  }
  // Stopped with checkMu_ free, since a check that has just fired takes that mutex itself. Nothing
  // sets checkStopped_ back, so the stop is final for this manager.
  t.Stop();
}

void BattleRoomMgr::checkRoomOnce() {
  const int64_t now = base_admin::NowUnix();
  removeChecked(askRemovals(findChecked(now)), now);
}

std::vector<BattleRoomMgr::CheckFound> BattleRoomMgr::findChecked(int64_t now) {
  std::vector<CheckFound> found;
  // CheckCount changes here: the write side, released before any battle server is called.
  std::unique_lock l(roomMutex);
  for (auto& [id, room] : roomsMap) {
    if (!room) continue;
    CheckFound f;
    f.id = id;
    f.svrId = room->SvrId;
    f.filishTs = room->FilishTs;
    f.addr = room->Addr;
    // The count rises once per pass, so the passes with counts 1, 2 and 3 only ask the battle
    // server, and the one with count 4 (4 > 3) also collects the room.
    if (now - room->CreateTime > kRoomMaxAge) {
      f.old = true;
      ++room->CheckCount;
      log::Errorf("CheckRoom remove error room, roomId: %s, createTime: %d,ip: %s, room.player: %v",
                  id, room->CreateTime, room->Addr, playersText(*room));
      f.collectOld = room->CheckCount > kRoomMaxOldChecks;
    }
    // With a result at 1000, a pass at 1030 leaves the room and one at 1031 takes it. A room can
    // be both old and finished.
    f.finished = room->Status == kRoomFinished && now - room->FilishTs > kRoomFinishedKeep;
    if (f.old || f.finished) {
      // Rendered under the lock, because askRemovals logs it later, possibly on another task,
      // without touching the record.
      f.players = playersText(*room);
      found.push_back(std::move(f));
    }
  }
  return found;
}

std::vector<std::string> BattleRoomMgr::askRemovals(const std::vector<CheckFound>& found,
                                                    const std::function<bool()>& stopped) {
  std::vector<std::string> collected;
  auto rm = remover();
  for (const CheckFound& f : found) {
    // Rooms collected so far are still answered; the others are found again by a later pass.
    if (stopped && stopped()) break;
    if (f.old) {
      // Collected before the request is made, so a battle server that does not answer cannot keep
      // the room in the table.
      if (f.collectOld) collected.push_back(f.id);
      // A room whose removal request stopped early is not tested as finished in this pass.
      if (!rm->RemoveRoom(f.svrId, f.id)) continue;
    }
    if (f.finished) {
      log::Infof("CheckRoom remove finished room: roomId: %s, filishTs: %d,ip: %s, room.player: %v",
                 f.id, f.filishTs, f.addr, f.players);
      // An old room can be collected here a second time; its second removal finds nothing in the
      // table.
      collected.push_back(f.id);
    }
  }
  return collected;
}

void BattleRoomMgr::removeChecked(const std::vector<std::string>& collected, int64_t now) {
  for (const std::string& id : collected) {
    // Takes and releases roomMutex for each room. A room that went while the battle servers were
    // being asked is simply not found.
    GameOverRemoveRoom(id);
    log::Infof("CheckRoom remove unavailable room: %s", id);
  }
  // Match rooms that never reached a battle server (a team room that never filled) go too.
  if (battleMgr && battleMgr->MatchMgr) battleMgr->MatchMgr->RemoveExpiredMatchRooms(now);
  logHeld();
}

void BattleRoomMgr::logHeld() {
  // What the process holds, once a check: the soak reads the newest line to see nothing grows.
  auto users = battleMgr ? battleMgr->Users() : nullptr;
  size_t rooms = 0;
  {
    // Held for the size alone and released before the other tables are asked for theirs.
    std::shared_lock l(roomMutex);
    rooms = roomsMap.size();
  }
  // goods_in_doubt: goods changes (energy, items, settlements) this process held in doubt, for an
  // operator to reconcile, of them outage_doubts those no battle server's own call caused;
  // loop_max_ms: the longest piece of work the dispatch loop had since the last line (a handler
  // that blocks the loop shows here before its users notice).
  const auto loopMax = battleMgr && battleMgr->Proxy ? battleMgr->Proxy->TakeLongestPiece()
                                                     : std::chrono::nanoseconds(0);
  // A table that is not there is logged as 0. The loop time is turned from nanoseconds into
  // milliseconds: 12,345,678 ns prints as 12.3.
  log::Infof(
      "held: users=%d actors=%d match_rooms=%d rooms=%d goods_in_doubt=%d outage_doubts=%d "
      "loop_max_ms=%.1f",
      users ? users->GetAllUidLiist().size() : 0, battlemgrActorRegistry().Len(),
      battleMgr && battleMgr->MatchMgr ? battleMgr->MatchMgr->GetAllMatchRoom().size() : 0, rooms,
      GoodsInDoubt(), OutageDoubts(), std::chrono::duration<double, std::milli>(loopMax).count());
}

}  // namespace battlemgr::service
