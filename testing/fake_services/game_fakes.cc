/*
 * Fakes several game services over in-memory tables, with one shared Recorder base that scripts
 * failures and logs traffic. A call first passes Enter, which records it and applies holds,
 * latency and outages; most then ask Forced for a scripted refusal. A change is made and noted by
 * MarkApplied under a single hold of mu_, and the lock is released before Leave, which can keep
 * back the answer of a change already made. Tests can thus compare what was asked (Calls) with
 * what took effect (Applied). Setters and getters for tests go straight to the tables and skip
 * that path.
 */
#include "testing/fake_services/game_fakes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "tarn/errors/errors.h"

namespace fake_services {

namespace {

constexpr const char* kForced = "forced";

// Sets the forced code and message on a reply that has both.
template <class R>
void Force(R* res, int32_t code) {
  // A template because the reply messages are unrelated generated types that merely share these
  // two setters.
  res->set_code(code);
  res->set_message(kForced);
}

}  // namespace

// ---- Recorder
// ------------------------------------------------------------------------------------

int64_t Recorder::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

void Recorder::SetCode(const std::string& method, int32_t code) {
  std::lock_guard lock(mu_);
  if (code == 0) {
    codes_.erase(method);
  } else {
    codes_[method] = code;
  }
}

// Queues refusals for Forced to use up, one per call that gets that far. RefuseOnce(m, 5, 2) makes
// the next two such calls answer 5, after which the lasting code applies again. Repeated use
// appends to the queue; a count of zero or less adds nothing.
void Recorder::RefuseOnce(const std::string& method, int32_t code, int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) once_[method].push_back(code);
}

// Read by Enter after the hold, so it also catches a call that is already waiting there.
void Recorder::SetDown(const std::string& method, bool down) {
  std::lock_guard lock(mu_);
  downs_[method] = down;
}

// Looked up when a call reaches Leave, so it can still be switched on while the call is held or
// sleeping in Enter.
void Recorder::SetLate(const std::string& method, bool late) {
  std::lock_guard lock(mu_);
  lates_[method] = late;
}

// Counts changes that took effect, while Calls counts arrivals. A refused call raises only Calls;
// a call whose caller gave up during Leave raises both.
int64_t Recorder::Applied(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = appliedCalls_.find(method);
  return it == appliedCalls_.end() ? 0 : it->second;
}

namespace {
// One log for the whole process, shared by every Recorder, which is why each line starts with the
// fake's name. -1 means no log.
std::atomic<int> appliedFd{-1};
}  // namespace

tarn::Error Recorder::KeepAppliedIn(const std::string& path) {
  // Append mode keeps the lines already in the file, and close-on-exec keeps the descriptor out of
  // programs started from this process.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return tarn::errors::New("open " + path + ": " + std::strerror(errno));
  }
  // The exchange hands back the previous descriptor to exactly one caller, so overlapping calls do
  // not close the same one twice.
  if (const int old = appliedFd.exchange(fd); old >= 0) ::close(old);
  return nullptr;
}

// Call it with mu_ held, in the same locked block as the change itself: it takes no lock of its
// own, and the order of the records then matches the order of the changes.
void Recorder::MarkApplied(const std::string& method, const google::protobuf::Message& req) {
  if (const int fd = appliedFd.load(); fd >= 0) {
    // One write per line, appended: lines of concurrent changes never interleave.
    std::string line = name_ + " " + method + " " + req.ShortDebugString() + "\n";
    (void)::write(fd, line.data(), line.size());
  }
  ++appliedCalls_[method];
  auto& got = applied_[method];
  got.push_back(req.SerializeAsString());
  // Only the newest kMaxRecorded requests are kept; appliedCalls_ goes on counting past that.
  if (got.size() > kMaxRecorded) got.pop_front();
}

::grpc::Status Recorder::Leave(::grpc::ServerContext* ctx, const std::string& method) {
  bool late = allLate.load();
  {
    std::lock_guard lock(mu_);
    auto it = lates_.find(method);
    late = late || (it != lates_.end() && it->second);
  }
  // Without a context there is no caller whose giving up could end the wait.
  if (!late || ctx == nullptr) return ::grpc::Status::OK;
  // The bound frees the handler when the caller sets no deadline; the normal answer then goes out
  // late.
  const auto until = std::chrono::steady_clock::now() + kLateMax;
  // late_ is the number of calls waiting here at this moment, not a total.
  ++late_;
  while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  --late_;
  return ::grpc::Status::OK;
}

// Picks the code by priority: a queued refusal, then the method's own code, then knobs.code. It
// removes what it takes from the queue, so a handler must call it exactly once per request. With
// SetCode(m, 7) and RefuseOnce(m, 5, 1), three calls get 5, 7 and 7.
int32_t Recorder::Forced(const std::string& method) const {
  std::lock_guard lock(mu_);
  // A drained queue stays in the map, so finding the method is not enough; front on an empty queue
  // would be undefined.
  if (auto once = once_.find(method); once != once_.end() && !once->second.empty()) {
    const int32_t code = once->second.front();
    once->second.pop_front();
    return code;
  }
  auto it = codes_.find(method);
  return it != codes_.end() ? it->second : knobs.code.load();
}

::grpc::Status Recorder::Enter(::grpc::ServerContext* ctx, const std::string& method,
                               const google::protobuf::Message& req) {
  {
    // Recorded before anything can end the call, so cancelled and refused calls are listed too.
    // The lock is dropped before the hold, or one held call would stop the whole fake.
    std::lock_guard lock(mu_);
    ++calls_[method];
    auto& got = requests_[method];
    got.push_back(req.SerializeAsString());
    if (got.size() > kMaxRecorded) got.pop_front();
  }
  if (!holds_.Wait(method, [ctx] { return ctx != nullptr && ctx->IsCancelled(); })) {
    return ::grpc::Status(::grpc::StatusCode::CANCELLED, name_ + " call cancelled");
  }
  // Looked up after the hold but before the sleep; the shared down knob is read only after the
  // sleep.
  bool methodDown = false;
  {
    std::lock_guard lock(mu_);
    auto it = downs_.find(method);
    methodDown = it != downs_.end() && it->second;
  }
  // Sleep in slices so a caller that gave up (deadline, cancel, server stop) frees the handler.
  if (int64_t ms = knobs.latencyMs.load(); ms > 0) {
    // The end is fixed once on the steady clock, so the slices do not add up their overshoot and
    // clock changes have no effect.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (ctx != nullptr && ctx->IsCancelled()) {
        return ::grpc::Status(::grpc::StatusCode::CANCELLED, name_ + " call cancelled");
      }
      auto left = until - std::chrono::steady_clock::now();
      // The last slice is cut to what is left: 25 ms is slept as about 10, 10 and 5. Should the
      // end pass between the check and here, the negative rest returns at once.
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
    }
  }
  // An outage is reported only after the latency, like a service that is slow to fail.
  if (methodDown || knobs.down.load()) {
    return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, name_ + " is down");
  }
  return ::grpc::Status::OK;
}

// ---- ItemApi
// -------------------------------------------------------------------------------------

void ItemApi::SetItem(int64_t uid, int32_t itemId, int32_t num) {
  // Sets the count outright; neither the call record nor the applied record sees it.
  std::lock_guard lock(mu_);
  bags_[uid][itemId] = num;
}

// Looks up with find, so asking about an unknown player or item gives 0 and creates no entry.
int32_t ItemApi::ItemCount(int64_t uid, int32_t itemId) const {
  std::lock_guard lock(mu_);
  auto u = bags_.find(uid);
  if (u == bags_.end()) return 0;
  auto it = u->second.find(itemId);
  return it == u->second.end() ? 0 : it->second;
}

::grpc::Status ItemApi::SSOpUserItem(::grpc::ServerContext* ctx, const pb::OpItemReq* req,
                                     pb::OpItemRes* res) {
  if (auto st = Enter(ctx, "SSOpUserItem", *req); !st.ok()) return st;
  res->set_uid(req->uid());
  // Comes after the uid is set, so a forced refusal still names the player. The bag is not
  // touched.
  if (int32_t code = Forced("SSOpUserItem"); code != 0) {
    res->set_code(code);
    return ::grpc::Status::OK;
  }
  {
    std::lock_guard lock(mu_);
    // Work on a copy so a refused op leaves the bag untouched.
    std::map<int32_t, int32_t> bag = bags_[req->uid()];
    for (const pb::OpItem& op : req->oplist()) {
      // Op 1 adds and op 2 takes. A negative count is refused because it would turn one into the
      // other.
      if (op.item_num() < 0 || (op.op() != 1 && op.op() != 2)) {
        res->set_code(kCodeBadRequest);
        return ::grpc::Status::OK;
      }
      // Computed in 64 bits so that the range checks see the true result: 2147483647 plus 1 gives
      // 2147483648 here and is refused instead of overflowing. An item not in the bag starts from
      // 0.
      int64_t now = bag[op.item_id()];
      int64_t next = op.op() == 1 ? now + op.item_num() : now - op.item_num();
      // Ops run in list order, each on the result of the one before. With 3 held, adding 2 and
      // then taking 5 ends at 0, while taking 5 first reaches -2 and refuses the whole list.
      if (next < 0) {
        res->set_code(kCodeNotEnough);
        return ::grpc::Status::OK;
      }
      if (next > INT32_MAX) {
        res->set_code(kCodeBadRequest);
        return ::grpc::Status::OK;
      }
      bag[op.item_id()] = static_cast<int32_t>(next);
    }
    // Every op has passed, so the whole list takes effect at once, under the same lock as its
    // applied record.
    bags_[req->uid()] = bag;
    MarkApplied("SSOpUserItem", *req);
    std::vector<int32_t> touched;
    for (const pb::OpItem& op : req->oplist()) {
      // An item named by several ops is reported once, at its first place in the list and with its
      // final count.
      if (std::find(touched.begin(), touched.end(), op.item_id()) != touched.end()) continue;
      touched.push_back(op.item_id());
      pb::ItemInfo* info = res->add_items();
      info->set_item_id(op.item_id());
      info->set_item_num(bag[op.item_id()]);
    }
  }
  res->set_code(0);
  // Outside the locked block, so a late answer does not keep others from the bags.
  return Leave(ctx, "SSOpUserItem");
}

::grpc::Status ItemApi::SSGetItemInfo(::grpc::ServerContext* ctx, const pb::GetItemReq* req,
                                      pb::GetItemRes* res) {
  if (auto st = Enter(ctx, "SSGetItemInfo", *req); !st.ok()) return st;
  std::lock_guard lock(mu_);
  // Creates an empty bag for an unknown player, which reads the same as having none.
  const auto& bag = bags_[req->uid()];
  auto add = [&](int32_t id, int32_t num) {
    pb::ItemInfo* info = res->add_items();
    info->set_item_id(id);
    info->set_item_num(num);
  };
  // No ids means the whole bag, including items whose count has dropped to 0. Otherwise each asked
  // id gets an entry in the order asked, with 0 for one the player lacks.
  if (req->item_ids().empty()) {
    for (const auto& [id, num] : bag) add(id, num);
  } else {
    for (int32_t id : req->item_ids()) {
      auto it = bag.find(id);
      add(id, it == bag.end() ? 0 : it->second);
    }
  }
  res->set_code(0);
  return ::grpc::Status::OK;
}

// ---- UdataApi
// ------------------------------------------------------------------------------------

void UdataApi::SetUser(int64_t uid, const pb::SSGetUdataInfoRes& info) {
  // Energy lives apart in energy_: an energy value inside info is stored but replaced when
  // SSGetUdataInfo answers. Use SetEnergy for it.
  std::lock_guard lock(mu_);
  users_[uid] = info;
}

// Returns the stored record alone, empty for an unknown player, without the made-up name and the
// energy that the RPC fills in.
pb::SSGetUdataInfoRes UdataApi::User(int64_t uid) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(uid);
  return it == users_.end() ? pb::SSGetUdataInfoRes() : it->second;
}

void UdataApi::SetEnergy(int64_t uid, int32_t energy) {
  std::lock_guard lock(mu_);
  energy_[uid] = energy;
  Kept(uid, energy);
}

// Loads the balances an earlier run left, then keeps the file open for appending. Lines are
// replayed in order and the last one for a uid wins: "7 50" followed by "7 30" restores 30.
tarn::Error UdataApi::KeepEnergyIn(const std::string& path) {
  std::lock_guard lock(mu_);
  // A missing file fails to open, so the loop reads nothing and the open below creates it.
  std::ifstream in(path);
  int64_t uid = 0;
  int32_t energy = 0;
  while (in >> uid >> energy) energy_[uid] = energy;
  keepFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (keepFd_ < 0) return tarn::errors::New("energy file " + path + ": " + std::strerror(errno));
  return nullptr;
}

// Called with mu_ held, so the lines follow the order of the changes. Does nothing until
// KeepEnergyIn has opened a file.
void UdataApi::Kept(int64_t uid, int32_t energy) {
  if (keepFd_ < 0) return;
  // One write a change, appended whole: a fake killed after it still finds it.
  const std::string line = std::to_string(uid) + " " + std::to_string(energy) + "\n";
  // A failed or short write is only reported; the balance in memory stays changed and the call
  // still succeeds.
  if (::write(keepFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "fake udataapi: energy file write failed: %s\n", std::strerror(errno));
  }
}

int32_t UdataApi::Energy(int64_t uid) const {
  std::lock_guard lock(mu_);
  auto it = energy_.find(uid);
  // Reports the default without storing it, so an untouched player keeps following defaultEnergy.
  return it == energy_.end() ? defaultEnergy.load() : it->second;
}

// Gives the balance to change in place, with mu_ held. The first touch fixes the default for that
// player: with a default of 100, player 7 is stored at 100 and stays there when the default later
// becomes 50, while an untouched player then reads 50.
int32_t& UdataApi::EnergyRef(int64_t uid) {
  auto [it, fresh] = energy_.try_emplace(uid, 0);
  if (fresh) it->second = defaultEnergy.load();
  return it->second;
}

::grpc::Status UdataApi::SSGetUdataInfo(::grpc::ServerContext* ctx,
                                        const pb::SSGetUdataInfoReq* req,
                                        pb::SSGetUdataInfoRes* res) {
  if (auto st = Enter(ctx, "SSGetUdataInfo", *req); !st.ok()) return st;
  std::lock_guard lock(mu_);
  auto it = users_.find(req->uid());
  if (it != users_.end()) {
    *res = it->second;
  } else {
    // An unknown player still gets a usable record, for example "player1001" at level 1; it is not
    // stored in users_.
    res->mutable_basicinfo()->set_name("player" + std::to_string(req->uid()));
    res->mutable_basicinfo()->set_level(1);
  }
  // Set after the copy above, which would otherwise overwrite it with the energy of the stored
  // record.
  res->mutable_wealthinfo()->set_energy(EnergyRef(req->uid()));
  return ::grpc::Status::OK;
}

::grpc::Status UdataApi::SSCostEnergyNoReward(::grpc::ServerContext* ctx,
                                              const pb::SSCostEnergyNoRewardReq* req,
                                              pb::SSCostEnergyNoRewardRes* res) {
  static const std::string kMethod = "SSCostEnergyNoReward";
  if (auto st = Enter(ctx, kMethod, *req); !st.ok()) return st;
  if (int32_t code = Forced(kMethod); code != 0) {
    Force(res, code);
    return ::grpc::Status::OK;
  }
  {
    std::lock_guard lock(mu_);
    int32_t& energy = EnergyRef(req->uid());
    // Filled in before the checks, so a refusal also carries the unchanged balance.
    res->set_cur_energy(energy);
    // Subtracting a negative cost would raise the balance.
    if (req->cost() < 0) {
      res->set_code(kCodeBadRequest);
      res->set_message("bad cost");
    } else if (req->cost() > energy) {
      res->set_code(kCodeNotEnough);
      res->set_message("energy not enough");
    } else {
      // From 10, a cost of 4 leaves 6; a further cost of 7 is then refused and the reply still
      // shows 6.
      energy -= req->cost();
      Kept(req->uid(), energy);
      res->set_code(0);
      res->set_cur_energy(energy);
      MarkApplied(kMethod, *req);
    }
  }
  // Refusals come through here too, so SetLate delays them as well, although only a paid cost was
  // marked as applied.
  return Leave(ctx, kMethod);
}

::grpc::Status UdataApi::SSGrantEnergyReward(::grpc::ServerContext* ctx,
                                             const pb::SSGrantEnergyRewardReq* req,
                                             pb::SSGrantEnergyRewardRes* res) {
  static const std::string kMethod = "SSGrantEnergyReward";
  if (auto st = Enter(ctx, kMethod, *req); !st.ok()) return st;
  if (int32_t code = Forced(kMethod); code != 0) {
    Force(res, code);
    return ::grpc::Status::OK;
  }
  {
    std::lock_guard lock(mu_);
    // The cost is echoed and the balance only reported: this call moves no energy, and its sole
    // lasting effect is the applied record.
    res->set_actual_cost(req->actual_cost());
    res->set_cur_energy(EnergyRef(req->uid()));
    if (req->actual_cost() < 0) {
      res->set_code(kCodeBadRequest);
      res->set_message("bad cost");
    } else {
      res->set_code(0);
      MarkApplied(kMethod, *req);
    }
  }
  return Leave(ctx, kMethod);
}

::grpc::Status UdataApi::SSOpUdata(::grpc::ServerContext* ctx, const pb::SSOpUdataReq* req,
                                   pb::SSOpUdataRes* res) {
  static const std::string kMethod = "SSOpUdata";
  if (auto st = Enter(ctx, kMethod, *req); !st.ok()) return st;
  // Echoed before the forced code is asked for, so every refusal below names the operation it
  // answers.
  res->set_uid(req->uid());
  res->set_op_mode(req->op_mode());
  res->set_op_type(req->op_type());
  if (int32_t code = Forced(kMethod); code != 0) {
    res->set_code(code);
    return ::grpc::Status::OK;
  }
  {
    std::lock_guard lock(mu_);
    int32_t& energy = EnergyRef(req->uid());
    // Widened before adding, so a sum above INT32_MAX is seen and refused rather than wrapped.
    int64_t next = int64_t{energy} + req->op_value();
    // Mode 4 with type 1, adding energy, is the one operation supported; any other pair is a bad
    // request.
    if (req->op_mode() != 4 || req->op_type() != 1 || req->op_value() < 0 || next > INT32_MAX) {
      res->set_code(kCodeBadRequest);
    } else {
      energy = static_cast<int32_t>(next);
      Kept(req->uid(), energy);
      res->set_code(0);
      // The reply carries the new balance, not the amount added: 20 plus 5 answers 25.
      res->set_op_value(energy);
      MarkApplied(kMethod, *req);
    }
  }
  return Leave(ctx, kMethod);
}

::grpc::Status UdataApi::SSUpdateWeaponInfo(::grpc::ServerContext* ctx,
                                            const pb::SSUpdateWeaponInfoReq* req,
                                            pb::SSCommonRes* res) {
  if (auto st = Enter(ctx, "SSUpdateWeaponInfo", *req); !st.ok()) return st;
  if (int32_t code = Forced("SSUpdateWeaponInfo"); code != 0) {
    Force(res, code);
    return ::grpc::Status::OK;
  }
  {
    std::lock_guard lock(mu_);
    // Creates an empty record for an unknown player; from then on SSGetUdataInfo serves that
    // record instead of the made-up one.
    auto& weapons = *users_[req->uid()].mutable_weaponinfo();
    // Merged by id: a weapon sent again is replaced, and those not mentioned stay.
    for (const auto& [id, w] : req->weaponinfo()) weapons[id] = w;
    MarkApplied("SSUpdateWeaponInfo", *req);
  }
  res->set_code(0);
  return Leave(ctx, "SSUpdateWeaponInfo");
}

// ---- EquipApi
// ------------------------------------------------------------------------------------

void EquipApi::SetEquips(int64_t uid, std::vector<pb::EquipInfo> equips) {
  std::lock_guard lock(mu_);
  // Replaces the player's whole list; nothing is merged.
  equips_[uid] = std::move(equips);
}

::grpc::Status EquipApi::SSGetEquipList(::grpc::ServerContext* ctx,
                                        const pb::SSGetEquipListReq* req,
                                        pb::SSGetEquipListRes* res) {
  if (auto st = Enter(ctx, "SSGetEquipList", *req); !st.ok()) return st;
  res->set_uid(req->uid());
  // The status is only echoed and does not filter the list below.
  res->set_status(req->status());
  if (int32_t code = Forced("SSGetEquipList"); code != 0) {
    res->set_code(code);
    return ::grpc::Status::OK;
  }
  std::lock_guard lock(mu_);
  // A player without equipment gets code 0 and an empty list, not an error.
  if (auto it = equips_.find(req->uid()); it != equips_.end()) {
    for (const pb::EquipInfo& e : it->second) *res->add_equiplist() = e;
  }
  res->set_code(0);
  return ::grpc::Status::OK;
}

// ---- CollectionsApi
// ------------------------------------------------------------------------------

void CollectionsApi::SetCollections(int64_t uid, const pb::SSGetBattleCollectionsRes& c) {
  std::lock_guard lock(mu_);
  colls_[uid] = c;
}

// Returns a copy, so it stays as it was when later updates arrive.
pb::SSGetBattleCollectionsRes CollectionsApi::Collections(int64_t uid) const {
  std::lock_guard lock(mu_);
  auto it = colls_.find(uid);
  return it == colls_.end() ? pb::SSGetBattleCollectionsRes() : it->second;
}

::grpc::Status CollectionsApi::SSGetBattleCollections(::grpc::ServerContext* ctx,
                                                      const pb::SSGetBattleCollectionsReq* req,
                                                      pb::SSGetBattleCollectionsRes* res) {
  if (auto st = Enter(ctx, "SSGetBattleCollections", *req); !st.ok()) return st;
  if (int32_t code = Forced("SSGetBattleCollections"); code != 0) {
    Force(res, code);
    res->set_uid(req->uid());
    return ::grpc::Status::OK;
  }
  std::lock_guard lock(mu_);
  // The assignment replaces the whole reply, so uid and code must be set after it or the stored
  // values would win.
  if (auto it = colls_.find(req->uid()); it != colls_.end()) *res = it->second;
  res->set_uid(req->uid());
  res->set_code(0);
  return ::grpc::Status::OK;
}

::grpc::Status CollectionsApi::SSUpdatetBattleCollections(
    ::grpc::ServerContext* ctx, const pb::SSUpdateBattleCollectionsReq* req, pb::SSCommonRes* res) {
  if (auto st = Enter(ctx, "SSUpdatetBattleCollections", *req); !st.ok()) return st;
  if (int32_t code = Forced("SSUpdatetBattleCollections"); code != 0) {
    Force(res, code);
    return ::grpc::Status::OK;
  }
  {
    std::lock_guard lock(mu_);
    // The first update of an unknown player starts from an empty record.
    pb::SSGetBattleCollectionsRes& c = colls_[req->uid()];
    for (const auto& [id, v] : req->unlock_collec_list()) {
      (*c.mutable_unlock_collec_list())[id] = v;
    }
    // Both lists merge by id, so an update carries only what changed and entries it leaves out
    // survive.
    for (const auto& [id, v] : req->collec_list()) (*c.mutable_collec_list())[id] = v;
    MarkApplied("SSUpdatetBattleCollections", *req);
  }
  res->set_code(0);
  return Leave(ctx, "SSUpdatetBattleCollections");
}

// ---- GameApi
// -------------------------------------------------------------------------------------

void GameApi::SetGameInfo(int64_t uid, const pb::SSOrcharWarRes& info) {
  std::lock_guard lock(mu_);
  // Read by both SSGetUserGameInfo and SSSettleOrcharWarChallenge.
  games_[uid] = info;
}

void GameApi::SetDisplay(const pb::SSBattleSettleDisplayRes& display) {
  std::lock_guard lock(mu_);
  // One display for all players: both settle calls return it whatever the uid.
  display_ = display;
}

::grpc::Status GameApi::SSGetUserGameInfo(::grpc::ServerContext* ctx, const pb::SSGetGameReq* req,
                                          pb::SSGetGameRes* res) {
  if (auto st = Enter(ctx, "SSGetUserGameInfo", *req); !st.ok()) return st;
  // Flipping the lowest bit always gives a different uid, 1001 becoming 1000 and 1000 becoming
  // 1001. The lookup below still uses the uid asked for.
  res->set_uid(wrongUid.load() ? (req->uid() ^ 1) : req->uid());
  std::lock_guard lock(mu_);
  // Without stored info the field stays unset, which a caller can tell from an empty one.
  if (auto it = games_.find(req->uid()); it != games_.end()) {
    *res->mutable_changegameinfo() = it->second;
  }
  return ::grpc::Status::OK;
}

::grpc::Status GameApi::SSSettleMainlineBattle(::grpc::ServerContext* ctx,
                                               const pb::SSSettleMainlineBattleReq* req,
                                               pb::SSSettleMainlineBattleRes* res) {
  if (auto st = Enter(ctx, "SSSettleMainlineBattle", *req); !st.ok()) return st;
  if (int32_t code = Forced("SSSettleMainlineBattle"); code != 0) {
    Force(res, code);
    return ::grpc::Status::OK;
  }
  {
    // Settling changes no table here. The lock guards display_ against SetDisplay and covers the
    // applied record.
    std::lock_guard lock(mu_);
    res->set_code(0);
    *res->mutable_display() = display_;
    MarkApplied("SSSettleMainlineBattle", *req);
  }
  return Leave(ctx, "SSSettleMainlineBattle");
}

::grpc::Status GameApi::SSSettleOrcharWarChallenge(::grpc::ServerContext* ctx,
                                                   const pb::SSSettleOrcharWarChallengeReq* req,
                                                   pb::SSSettleOrcharWarChallengeRes* res) {
  if (auto st = Enter(ctx, "SSSettleOrcharWarChallenge", *req); !st.ok()) return st;
  if (int32_t code = Forced("SSSettleOrcharWarChallenge"); code != 0) {
    Force(res, code);
    return ::grpc::Status::OK;
  }
  {
    std::lock_guard lock(mu_);
    res->set_code(0);
    *res->mutable_display() = display_;
    // Unlike the mainline settle, this reply also carries the player's stored info when there is
    // any.
    if (auto it = games_.find(req->uid()); it != games_.end()) {
      *res->mutable_orcharwarinfo() = it->second;
    }
    MarkApplied("SSSettleOrcharWarChallenge", *req);
  }
  return Leave(ctx, "SSSettleOrcharWarChallenge");
}

::grpc::Status GameApi::SSSyncOrcharWarTimeRewardLevel(
    ::grpc::ServerContext* ctx, const pb::SSGameOrcharWarTimeRewardLevelReq* req,
    pb::SSCommonRes* res) {
  if (auto st = Enter(ctx, "SSSyncOrcharWarTimeRewardLevel", *req); !st.ok()) return st;
  if (int32_t code = Forced("SSSyncOrcharWarTimeRewardLevel"); code != 0) {
    Force(res, code);
    return ::grpc::Status::OK;
  }
  {
    std::lock_guard lock(mu_);
    // The level is not stored; the request shows up only in the applied record.
    MarkApplied("SSSyncOrcharWarTimeRewardLevel", *req);
  }
  res->set_code(0);
  return Leave(ctx, "SSSyncOrcharWarTimeRewardLevel");
}

// ---- GameDB
// --------------------------------------------------------------------------------------

bool GameDB::LatestReport(int64_t uid, pb::SSBattleGameOverInfo* out) const {
  std::lock_guard lock(mu_);
  auto it = reports_.find(uid);
  // On false, out is left untouched, so the caller must check the result before reading it.
  if (it == reports_.end()) return false;
  *out = it->second;
  return true;
}

::grpc::Status GameDB::SSUpsertLatestBattleReport(::grpc::ServerContext* ctx,
                                                  const pb::SSUpsertLatestBattleReportReq* req,
                                                  pb::SSCommonRes* res) {
  if (auto st = Enter(ctx, "SSUpsertLatestBattleReport", *req); !st.ok()) return st;
  if (int32_t code = Forced("SSUpsertLatestBattleReport"); code != 0) {
    Force(res, code);
    return ::grpc::Status::OK;
  }
  {
    std::lock_guard lock(mu_);
    // One report per player: a newer one replaces the last, and older ones remain only in the
    // bounded request records.
    reports_[req->uid()] = req->report();
    MarkApplied("SSUpsertLatestBattleReport", *req);
  }
  res->set_code(0);
  return Leave(ctx, "SSUpsertLatestBattleReport");
}

}  // namespace fake_services
