// The battle manager's users and their actors.
#include "mode/battlemgr/service/user_mgr.h"

#include <algorithm>
#include <condition_variable>

#include "cs_battle_mgr.pb.h"
#include "cs_code.pb.h"
#include "mode/battlemgr/service/items.h"
#include "mode/battlemgr/service/router.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"

namespace battlemgr::service {

namespace log = tarn::log;
using base_admin::UserPtr;

// Gives null when no manager is set or the one set is of another type, so callers check the result
// before use.
std::shared_ptr<UserMgr> BattleMgr::Users() const {
  return std::dynamic_pointer_cast<service::UserMgr>(UserMgr());
}

// ---- S_UserInfo ----

S_UserInfo::S_UserInfo(int64_t uid, service::UserMgr* owner, BattleMgr* mgr)
    : BaseUser(uid, kUserModeName), Owner(owner), Manager(mgr) {
  UserMgr = owner;
}

std::string S_UserInfo::GetRoomId() const {
  std::shared_lock l(MU);
  return room_id_;
}
int32_t S_UserInfo::GetSvrid() const {
  std::shared_lock l(MU);
  return svrid_;
}
void S_UserInfo::SetRoomId(const std::string& roomId) {
  std::unique_lock l(MU);
  room_id_ = roomId;
}
void S_UserInfo::SetSvrid(int32_t svrid) {
  std::unique_lock l(MU);
  setSvridLocked(svrid);
}
// Both fields change under one lock, so Room() never pairs a new room with the old server.
// SetRoomId followed by SetSvrid would leave a gap between the two.
void S_UserInfo::SetRoom(const std::string& roomId, int32_t svrid) {
  std::unique_lock l(MU);
  room_id_ = roomId;
  setSvridLocked(svrid);
}
// The caller holds MU exclusively. The index is moved before svrid_ is overwritten because the
// removal needs the old value: going from 3 to 7 erases the uid from set 3 and inserts it into set
// 7. A record that is not indexed only has its field changed, and index() picks up the value
// later.
void S_UserInfo::setSvridLocked(int32_t svrid) {
  if (svrid == svrid_) return;
  if (indexed_ && Owner) {
    Owner->indexRemove(svrid_, Uid);
    Owner->indexAdd(svrid, Uid);
  }
  svrid_ = svrid;
}
Error S_UserInfo::AddItems(const std::map<int32_t, int32_t>& items, int32_t reason) {
  return BattleAddItems(Uid, items, reason);
}
Error S_UserInfo::SubItems(const std::map<int32_t, int32_t>& items, int32_t reason) {
  // GetRoomId takes and releases MU before the call starts, so the record is not locked while the
  // removal is waited for.
  return RemoveItemsInRoom(Manager, Uid, GetRoomId(), items, reason);
}

void S_UserInfo::ClearRoom() { SetRoom("", 0); }
std::pair<std::string, int32_t> S_UserInfo::Room() const {
  std::shared_lock l(MU);
  return {room_id_, svrid_};
}
RoomHeld S_UserInfo::Held(const std::string& roomId) const {
  std::shared_lock l(MU);
  return heldLocked(roomId);
}
RoomHeld S_UserInfo::heldLocked(const std::string& roomId) const {
  // Tested first, so a user in no room gives kNone even when roomId is itself empty, rather than
  // matching as kThis.
  if (room_id_.empty()) return RoomHeld::kNone;
  return room_id_ == roomId ? RoomHeld::kThis : RoomHeld::kOther;
}
// One exclusive lock spans reading where he is, choosing the row and applying it, so two events
// for the same user can't both be decided against the same old room. The returned held is his
// place before the event.
RoomStep S_UserInfo::move(RoomEvent e, const std::string& roomId, int32_t svrid) {
  std::unique_lock l(MU);
  RoomStep s;
  s.held = heldLocked(roomId);
  s.row = PlayerRoomRow(e, s.held);
  switch (s.row.to) {
    case RoomTo::kStays:
      break;
    case RoomTo::kIn:
      room_id_ = roomId;
      setSvridLocked(svrid);
      break;
    case RoomTo::kOut:
      room_id_.clear();
      // Server 0 is an index entry like the others: a user out of a room is counted there until
      // unindex takes him out altogether.
      setSvridLocked(0);
      break;
  }
  return s;
}

// ---- the actor ----

namespace {
// Guards the registry's compare-and-remove in Destroy against a new actor's Register.
std::mutex g_registry_mu;
}  // namespace

base_admin::ActorRegistry<BattlemgrUserActor>& battlemgrActorRegistry() {
  // Never destroyed: an actor or a gRPC handler may still look a user up while the process exits.
  static tarn::NeverDestroyed<base_admin::ActorRegistry<BattlemgrUserActor>> registry{};
  return registry.value;
}

BattlemgrUserActor::BattlemgrUserActor(base_admin::Actor* actor, int64_t uid, UserInfoPtr user,
                                       std::shared_ptr<BattleMgrRouter> router, BattleMgr* mgr)
    : BaseUserActor(actor, uid, kUserActorTag),
      User(std::move(user)),
      Router(std::move(router)),
      Manager(mgr) {}

void BattlemgrUserActor::Init() {
  {
    // Held so that this registration can't fall between the look-up and the Unregister in another
    // actor's Destroy.
    std::lock_guard l(g_registry_mu);
    battlemgrActorRegistry().Register(UID, shared_from_this());
  }
  if (auto actor = GetActor()) {
    // The actor keeps the handler, so a strong pointer here would keep this object alive as long
    // as the handler exists. With the weak one, a request that comes after the object is gone is
    // ignored.
    std::weak_ptr<BattlemgrUserActor> self = weak_from_this();
    actor->AddRouteHandler(kUserActorRoute, [self](tarn::cluster::node::Context& ctx) {
      if (auto me = self.lock()) me->CSReqHandle(ctx);
    });
  }
}

void BattlemgrUserActor::Destroy() {
  std::lock_guard l(g_registry_mu);
  auto [cur, ok] = battlemgrActorRegistry().Lookup(UID);
  // The registry is keyed by uid alone. After a respawn it may already name the newer actor, and
  // unregistering without this comparison would make that one unreachable.
  if (ok && cur.get() == this) battlemgrActorRegistry().Unregister(UID);
}

void BattlemgrUserActor::CSReqHandle(base_admin::NodeContext& ctx) {
  if (Router) Router->CSReqHandle(ctx);
}

void spawnBattlemgrUserActor(base_admin::NodeProxy& proxy, BattleMgr* mgr, int64_t uid) {
  auto creator =
      [mgr](base_admin::Actor& actor,
            const std::vector<std::any>& args) -> std::shared_ptr<tarn::cluster::node::Processor> {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so id stays
    // 0 when the argument is absent or is not an int64_t.
    int64_t id = 0;
    if (!args.empty()) {
      if (const auto* p = std::any_cast<int64_t>(&args[0])) id = *p;
    }
    auto users = mgr ? mgr->Users() : nullptr;
    // Found only: a user removed meanwhile must not be made again from inside its own spawn.
    UserInfoPtr user = users ? users->FindUser(id) : nullptr;
    return std::make_shared<BattlemgrUserActor>(&actor, id, std::move(user),
                                                mgr ? mgr->router : nullptr, mgr);
  };
  base_admin::SpawnUserActor(proxy, kUserActorKind, kUserActorTag, std::move(creator), uid);
}

// ---- UserMgr ----

UserMgr::UserMgr(BattleMgr* mgr, std::shared_ptr<base_admin::MgrDBChan> dbQueue)
    : BaseUserMgr(std::move(dbQueue)), battleMgr_(mgr) {
  // A user is made on the dispatch loop by its first request: its two bindings go to the
  // locator without waiting (many users' bindings share its batches), and its replies wait for
  // them (DeferredReply).
  SetBindAsync(true);
}

void UserMgr::Init() {
  log::Infof("UserMgr Init");
  BaseUserMgr::Init();
}

UserPtr UserMgr::InitUser(int64_t uid) {
  log::Infof("InitUser uid %d", uid);
  return std::make_shared<S_UserInfo>(uid, this, battleMgr_);
}

// createMu_ covers both the look-up and the insertion, so of two callers with a new uid the second
// finds the first one's record and gets created = false. A record of another type counts as not
// found and is replaced.
UserInfoPtr UserMgr::findOrCreate(int64_t uid, bool* created) {
  *created = false;
  if (uid == 0) return nullptr;
  std::lock_guard l(createMu_);
  UserPtr found = LookupUser(uid);
  if (auto u = std::dynamic_pointer_cast<S_UserInfo>(found)) return u;
  if (found) {
    log::Warnf(
        "Failed to convert user to UserInfo for uid %d in GetUserByID, creating new UserInfo", uid);
  }
  auto u = std::static_pointer_cast<S_UserInfo>(InitUser(uid));
  addToTable(uid, u);
  *created = true;
  return u;
}

void UserMgr::addToTable(int64_t uid, const UserInfoPtr& u) {
  // Read before AddUserToMap, which puts u in its place.
  UserInfoPtr old = FindUser(uid);
  AddUserToMap(uid, u);
  if (old != u) {
    // The old record must leave the index before the new one enters, since entries are bare uids.
    // With both on server 0, indexing u first would add nothing to the set, and unindexing old
    // would then erase the uid, leaving u uncounted.
    unindex(old);
    index(u);
  }
}

// Unlike GetUser, this replaces a record already in the table and spawns an actor every time.
UserPtr UserMgr::AddUser(int64_t uid) {
  auto u = std::static_pointer_cast<S_UserInfo>(InitUser(uid));
  {
    std::lock_guard l(createMu_);
    addToTable(uid, u);
  }
  if (battleMgr_ && battleMgr_->Proxy) spawnBattlemgrUserActor(*battleMgr_->Proxy, battleMgr_, uid);
  return u;
}

UserPtr UserMgr::GetUserByID(int64_t uid) { return GetUser(uid); }

UserInfoPtr UserMgr::GetUser(int64_t uid) {
  bool created = false;
  // Only the call that made the record spawns the actor. A concurrent caller can therefore get the
  // user slightly before his actor is registered, and InvokeUserActor then answers kNoActor.
  UserInfoPtr u = findOrCreate(uid, &created);
  if (!u) {
    log::Warnf("Failed to convert user to UserInfo for uid %d in GetUser, returning nil", uid);
    return nullptr;
  }
  // The actor is spawned with no lock held (its creator looks the user up).
  if (created && battleMgr_ && battleMgr_->Proxy) {
    spawnBattlemgrUserActor(*battleMgr_->Proxy, battleMgr_, uid);
  }
  return u;
}

RoomStep UserMgr::Move(const UserInfoPtr& u, RoomEvent e, const std::string& roomId,
                       int32_t svrid) {
  if (!u) return {};
  // move has released MU by the time it returns. RemoveUser takes createMu_ and then MU, so
  // calling it with MU held would deadlock.
  RoomStep s = u->move(e, roomId, svrid);
  // Only the record the table holds goes (one made again meanwhile is another's).
  if (s.row.leaves && FindUser(u->Uid) == u) RemoveUser(u->Uid);
  return s;
}

UserInfoPtr UserMgr::FindUser(int64_t uid) {
  return std::dynamic_pointer_cast<S_UserInfo>(LookupUser(uid));
}

void UserMgr::RemoveUser(int64_t uid) {
  {
    std::lock_guard l(createMu_);
    // Fetched before the base removal, after which the table no longer leads to the record that
    // has to be unindexed.
    UserInfoPtr gone = FindUser(uid);
    BaseUserMgr::RemoveUser(uid);
    // This also clears indexed_, so a caller still holding the record can change its room without
    // putting the uid back into the index.
    unindex(gone);
  }
  // The actor goes with its user, unless it already belongs to a record made again meanwhile.
  // Destroy of that one actor never waits for a body that is running.
  auto [proc, ok] = battlemgrActorRegistry().Lookup(uid);
  if (!ok || !proc) return;
  // An actor without a user doesn't count as belonging to the current record and is destroyed.
  if (proc->User && proc->User == FindUser(uid)) return;
  if (auto actor = proc->GetActor()) actor->Destroy();
}

void UserMgr::PushToUser(int64_t uid, int32_t route, int32_t seq, const tarn::Dyn& data,
                         std::function<void(Error)> then) {
  // Each path ends in this one callback, so a failure is logged and then is called whether the
  // push fails here or later on another thread.
  auto outcome = [uid, route, seq, then = std::move(then)](Error err) {
    if (err) log::Warnf("push failed: uid=%d route=%d seq=%d err=%v", uid, route, seq, err);
    if (then) then(std::move(err));
  };
  UserInfoPtr u = FindUser(uid);
  if (!u) {
    log::Warnf("user %d not found,route:%d,seq:%d", uid, route, seq);
    return outcome(tarn::errors::New("user not found"));
  }
  tarn::cluster::node::Proxy* p = battleMgr_ ? battleMgr_->Proxy : nullptr;
  if (!p) return outcome(tarn::errors::New("proxy is nil"));
  tarn::cluster::PushArgs args;
  args.Kind = tarn::session::Kind::User;
  args.Target = uid;
  args.Message = std::make_shared<tarn::cluster::Message>(tarn::cluster::Message{seq, route, data});
  args.GID = u->GetUserGID();
  log::Debugf("send message to user %d, route %d, seq %d, gid %s", uid, route, seq, args.GID);
  if (args.GID.empty()) {
    p->PushAsync(args, std::move(outcome));
    return;
  }
  // A failure at the held gate is not reported yet: the same message is sent once more with the
  // GID cleared, and only that second result reaches outcome.
  p->PushAsync(args, [p, args, outcome = std::move(outcome)](Error err) mutable {
    if (!err) return outcome(nullptr);
    log::Infof("push to the held gate failed, by the locator now: uid=%d gid=%s err=%v",
               args.Target, args.GID, err);
    args.GID.clear();
    p->PushAsync(args, std::move(outcome));
  });
}

void UserMgr::NotifyBattleError(int32_t svrid) {
  // SvridUsers returns a copy, so no index lock is held while sending.
  for (int64_t uid : SvridUsers(svrid)) {
    UserInfoPtr u = FindUser(uid);
    if (!u) continue;
    auto [roomId, sid] = u->Room();
    // He may have moved since the copy was taken: a user listed under 7 who is on 9 by his turn is
    // skipped. Room() reads both values together, so the room id sent belongs to this server.
    if (sid != svrid) continue;
    log::Infof("NotifyBattleError uid %d, svrid %d", uid, svrid);
    pb::CSNotifyBattleErrorRes msg;
    msg.set_room_id(roomId);
    msg.set_code(pb::BATTLE_NOT_SERVICE);
    tarn::IgnoreLogged(
        u->SendMsg(kBattleRoute, pb::CS_NOTIFY_BATTLE_ERROR_RES, tarn::proto::Message(msg)));
  }
  log::Infof("NotifyBattleError svrid %d over", svrid);
}

// ---- the Svrid index ----

void UserMgr::indexAdd(int32_t svrid, int64_t uid) {
  std::lock_guard l(svridMu_);
  svridUsers_[svrid].insert(uid);
}

void UserMgr::indexRemove(int32_t svrid, int64_t uid) {
  std::lock_guard l(svridMu_);
  auto it = svridUsers_.find(svrid);
  if (it == svridUsers_.end()) return;
  it->second.erase(uid);
  // Dropping empty sets keeps SvridPlaying to servers that have users.
  if (it->second.empty()) svridUsers_.erase(it);
}

void UserMgr::index(const UserInfoPtr& u) {
  if (!u) return;
  // MU is held across setting indexed_ and adding the entry. A concurrent server change either
  // comes first, and its new value is indexed here, or comes after and moves the entry itself.
  std::unique_lock l(u->MU);
  if (u->indexed_) return;
  u->indexed_ = true;
  indexAdd(u->svrid_, u->Uid);
}

void UserMgr::unindex(const UserInfoPtr& u) {
  if (!u) return;
  std::unique_lock l(u->MU);
  if (!u->indexed_) return;
  u->indexed_ = false;
  indexRemove(u->svrid_, u->Uid);
}

SvridMap UserMgr::SvridPlaying() {
  SvridMap out;
  {
    std::lock_guard l(svridMu_);
    for (const auto& [svrid, uids] : svridUsers_) out[svrid].assign(uids.begin(), uids.end());
  }
  // Sorted after the lock is released, so joins and leaves wait only for the copy.
  for (auto& [svrid, uids] : out) std::sort(uids.begin(), uids.end());
  return out;
}

std::vector<int64_t> UserMgr::SvridUsers(int32_t svrid) {
  std::vector<int64_t> out;
  {
    std::lock_guard l(svridMu_);
    auto it = svridUsers_.find(svrid);
    if (it == svridUsers_.end()) return {};
    out.assign(it->second.begin(), it->second.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

int64_t UserMgr::SvridLoad(int32_t svrid) {
  std::lock_guard l(svridMu_);
  auto it = svridUsers_.find(svrid);
  return it == svridUsers_.end() ? 0 : static_cast<int64_t>(it->second.size());
}

bool UserMgr::CheckUserIsSvridPlaying(int32_t svrid, int32_t maxRoom) {
  // A map with just this server is enough for the shared check and avoids copying the whole index.
  // The entry is present even when its list is empty.
  return service::CheckUserIsSvridPlaying(SvridMap{{svrid, SvridUsers(svrid)}}, svrid, maxRoom);
}

// ---- hand-over to the actor ----

namespace {
// State shared by the waiting caller and the work. It goes from kQueued to kRunning to kDone, or
// from kQueued to kDropped when the caller gives up first; mu decides which side wins.
struct HandOver {
  enum Phase { kQueued, kRunning, kDone, kDropped };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = kQueued;
};
}  // namespace

ActorRun UserMgr::InvokeUserActor(int64_t uid, std::chrono::nanoseconds timeout,
                                  std::function<void()> fn) {
  auto [proc, ok] = battlemgrActorRegistry().Lookup(uid);
  std::shared_ptr<base_admin::Actor> actor = ok && proc ? proc->GetActor() : nullptr;
  if (!actor) return ActorRun::kNoActor;
  // Shared ownership, because the wrapper may run after this function has returned. For the same
  // reason fn must own what it uses: after kTimeout it is still running, so references to the
  // caller's locals would dangle.
  auto st = std::make_shared<HandOver>();
  auto wrapper = [st, fn = std::move(fn)] {
    {
      std::lock_guard l(st->mu);
      if (st->phase == HandOver::kDropped) return;
      st->phase = HandOver::kRunning;
    }
    // A destructor marks the end, so the waiter is woken even if fn leaves by an exception.
    struct Finish {
      HandOver* s;
      ~Finish() {
        {
          std::lock_guard l(s->mu);
          s->phase = HandOver::kDone;
        }
        s->cv.notify_all();
      }
    } finish{st.get()};
    if (fn) fn();
  };
  // Fixed before the hand-over, so time spent queueing counts against the same limit: with a
  // timeout of 2 s and 0.5 s spent in InvokeWithTimeout, 1.5 s remain for the wait below.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!actor->InvokeWithTimeout(std::move(wrapper), timeout)) return ActorRun::kBusy;
  std::unique_lock l(st->mu);
  st->cv.wait_until(l, deadline, [&] { return st->phase == HandOver::kDone; });
  switch (st->phase) {
    case HandOver::kDone:
      return ActorRun::kDone;
    case HandOver::kQueued:
      // mu is still held from the wait, so the wrapper can't start between the test of the phase
      // and this mark. When it does get its turn it sees kDropped and returns without calling fn.
      st->phase = HandOver::kDropped;
      return ActorRun::kBusy;
    default:
      return ActorRun::kTimeout;
  }
}

}  // namespace battlemgr::service
