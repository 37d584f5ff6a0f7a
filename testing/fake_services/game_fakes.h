// Fakes of the game services the battle node calls: items, user data, equipment, collections,
// game progress and its storage. Served by fake_services::Host next to LoginDB.
//
//   auto udata = std::make_shared<fake_services::UdataApi>();
//   host.Add(udata);
//   udata->SetEnergy(1001, 30);
//   udata->SetCode("SSCostEnergyNoReward", 7);  // only that method now answers 7
//   ... the node calls ...
//   auto got = udata->Requests<pb::SSCostEnergyNoRewardReq>("SSCostEnergyNoReward");
//
// Every fake records each request it received (also those answered with a knob), counts calls
// per method and honours the shared Knobs: `code` forces the answer code of every method whose
// reply has one, `latencyMs` delays answers (a caller's deadline or cancel cuts the wait),
// `down` answers UNAVAILABLE. SetCode/SetDown do the same for one method, RefuseOnce for its next
// calls only. Hold keeps the calls of
// one method waiting, recorded, until Release (or until their caller gives up): a test waits for
// Holding to see a call in flight instead of counting on a latency. SetLate makes a method apply
// a call and answer only once its caller gave up, as a real service past the caller's deadline
// may: the caller sees a failure of a change that was made. The user-data fake records what it
// applied (Applied). Methods the node does not call answer UNIMPLEMENTED.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/errors/error.h"
#include "testing/fake_services/fake_services.h"
#include "testing/support/hold.h"

namespace fake_services {

// Record, call counts and knobs of one fake service.
class Recorder {
 public:
  Knobs knobs;

  // Calls per method name ("SSOpUserItem").
  int64_t Calls(const std::string& method) const;
  // Requests kept per method; older ones are dropped so a long-running program stays bounded.
  static constexpr size_t kMaxRecorded = 10000;
  // The requests the method received, in order (the last kMaxRecorded).
  template <class M>
  std::vector<M> Requests(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<M> out;
    auto it = requests_.find(method);
    if (it == requests_.end()) return out;
    for (const std::string& b : it->second) {
      M m;
      m.ParseFromString(b);
      out.push_back(std::move(m));
    }
    return out;
  }
  // One method answers with this code (0: back to knobs.code).
  void SetCode(const std::string& method, int32_t code);
  // The next `times` calls of one method answer code (then back to what they answered before):
  // a service that refuses a call once and takes it when it is asked again.
  void RefuseOnce(const std::string& method, int32_t code, int times = 1);
  // One method answers UNAVAILABLE while true.
  void SetDown(const std::string& method, bool down);
  // Calls of the method wait once recorded until Release, or until their caller gives up
  // (deadline, cancel, server stop); then they go on as any call.
  void Hold(const std::string& method) { holds_.Hold(method); }
  void Release(const std::string& method) { holds_.Release(method); }
  // Calls of the method waiting in a hold now.
  int64_t Holding(const std::string& method) const { return holds_.Holding(method); }
  // The most calls of the method that waited in its hold at one time, since its last Hold.
  int64_t HeldAtOnce(const std::string& method) const { return holds_.HeldAtOnce(method); }
  // Calls of the method (every method of the fake while allLate) are applied, then answered only
  // once their caller gave up (its deadline, a cancel, the server's stop; at most kLateMax).
  void SetLate(const std::string& method, bool late);
  std::atomic<bool> allLate{false};
  // Late calls still waiting for their caller to give up (each holds one of the server's threads).
  int64_t Late() const { return late_.load(); }
  static constexpr std::chrono::seconds kLateMax{120};
  // Calls of the method that made their change, and what they carried (the last kMaxRecorded).
  // Every method that changes a player's goods (items, energy, weapons, collections, settlements,
  // the reward level, the latest report) counts here.
  int64_t Applied(const std::string& method) const;
  // Every change any fake of the process makes from now on is also appended to path, one line
  // each: "<service> <method> <the request in the text format, on one line>" (a run's drills read
  // it).
  static tarn::Error KeepAppliedIn(const std::string& path);
  template <class M>
  std::vector<M> AppliedRequests(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<M> out;
    auto it = applied_.find(method);
    if (it == applied_.end()) return out;
    for (const std::string& b : it->second) {
      M m;
      m.ParseFromString(b);
      out.push_back(std::move(m));
    }
    return out;
  }

 protected:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  // Records the request and counts the call, then applies latency and down. A non-OK status
  // ends the call.
  ::grpc::Status Enter(::grpc::ServerContext* ctx, const std::string& method,
                       const google::protobuf::Message& req);
  // The code a knob forces on the method, 0 when none.
  int32_t Forced(const std::string& method) const;
  // Records that the call made its change (mu_ held).
  void MarkApplied(const std::string& method, const google::protobuf::Message& req);
  // The call's end: at once, or once its caller gave up when the method is late.
  ::grpc::Status Leave(::grpc::ServerContext* ctx, const std::string& method);

  mutable std::mutex mu_;  // guards the record and each fake's tables

 private:
  std::string name_;
  std::map<std::string, int64_t> calls_;
  std::map<std::string, std::deque<std::string>> requests_;
  std::map<std::string, int32_t> codes_;
  // Refusals armed once: per method, the codes the next calls answer, first to last.
  mutable std::map<std::string, std::deque<int32_t>> once_;
  std::map<std::string, bool> downs_;
  std::map<std::string, bool> lates_;
  std::map<std::string, int64_t> appliedCalls_;
  std::map<std::string, std::deque<std::string>> applied_;
  tarn::testenv::Holds holds_;
  std::atomic<int64_t> late_{0};
};

// Answer codes of the fakes' own refusals.
inline constexpr int32_t kCodeNotEnough = 1;   // too few items or energy
inline constexpr int32_t kCodeBadRequest = 2;  // an op, count or mode the fake refuses

// pb.ItemApi ("itemapi"): a per-user item bag.
class ItemApi final : public Fake, public Recorder, public pb::ItemApi::Service {
 public:
  ItemApi() : Recorder("itemapi") {}
  std::string Name() const override { return "itemapi"; }
  ::grpc::Service* Service() override { return this; }

  void SetItem(int64_t uid, int32_t itemId, int32_t num);
  int32_t ItemCount(int64_t uid, int32_t itemId) const;

  // Applies every op (1 add, 2 remove) or none: a removal beyond the bag answers kCodeNotEnough,
  // an unknown op or a negative count kCodeBadRequest. The reply lists the touched items.
  ::grpc::Status SSOpUserItem(::grpc::ServerContext*, const pb::OpItemReq* req,
                              pb::OpItemRes* res) override;
  // The counts of the asked items (every item of the bag when none is asked).
  ::grpc::Status SSGetItemInfo(::grpc::ServerContext*, const pb::GetItemReq* req,
                               pb::GetItemRes* res) override;

 private:
  std::map<int64_t, std::map<int32_t, int32_t>> bags_;
};

// pb.UdataApi ("udataapi"): user records and energy.
class UdataApi final : public Fake, public Recorder, public pb::UdataApi::Service {
 public:
  UdataApi() : Recorder("udataapi") {}
  std::string Name() const override { return "udataapi"; }
  ::grpc::Service* Service() override { return this; }

  // The record SSGetUdataInfo answers for the user; an unknown user gets a basic record named
  // "player<uid>". The reply's wealthInfo.energy is the user's current energy.
  void SetUser(int64_t uid, const pb::SSGetUdataInfoRes& info);
  pb::SSGetUdataInfoRes User(int64_t uid) const;
  void SetEnergy(int64_t uid, int32_t energy);
  int32_t Energy(int64_t uid) const;
  // Energy of a user never set.
  std::atomic<int32_t> defaultEnergy{100};
  // Keeps every user's energy in a file (each change appended as "uid energy"), read back first:
  // a fake restarted on the same file goes on where it stopped, as a real service with its data.
  tarn::Error KeepEnergyIn(const std::string& path);

  ::grpc::Status SSGetUdataInfo(::grpc::ServerContext*, const pb::SSGetUdataInfoReq* req,
                                pb::SSGetUdataInfoRes* res) override;
  // Takes cost from the energy; more than there is answers kCodeNotEnough.
  ::grpc::Status SSCostEnergyNoReward(::grpc::ServerContext*,
                                      const pb::SSCostEnergyNoRewardReq* req,
                                      pb::SSCostEnergyNoRewardRes* res) override;
  // Echoes actual_cost with the energy unchanged.
  ::grpc::Status SSGrantEnergyReward(::grpc::ServerContext*, const pb::SSGrantEnergyRewardReq* req,
                                     pb::SSGrantEnergyRewardRes* res) override;
  // op_mode 4, op_type 1 adds op_value to the energy and answers the energy after; other modes
  // answer kCodeBadRequest.
  ::grpc::Status SSOpUdata(::grpc::ServerContext*, const pb::SSOpUdataReq* req,
                           pb::SSOpUdataRes* res) override;
  // Merges the weapons into the user's record.
  ::grpc::Status SSUpdateWeaponInfo(::grpc::ServerContext*, const pb::SSUpdateWeaponInfoReq* req,
                                    pb::SSCommonRes* res) override;

 private:
  int32_t& EnergyRef(int64_t uid);         // mu_ held
  void Kept(int64_t uid, int32_t energy);  // mu_ held: appended to the file, if any
  std::map<int64_t, pb::SSGetUdataInfoRes> users_;
  std::map<int64_t, int32_t> energy_;
  int keepFd_ = -1;
};

// pb.EquipApi ("equipapi"): a per-user equipment list.
class EquipApi final : public Fake, public Recorder, public pb::EquipApi::Service {
 public:
  EquipApi() : Recorder("equipapi") {}
  std::string Name() const override { return "equipapi"; }
  ::grpc::Service* Service() override { return this; }

  void SetEquips(int64_t uid, std::vector<pb::EquipInfo> equips);

  ::grpc::Status SSGetEquipList(::grpc::ServerContext*, const pb::SSGetEquipListReq* req,
                                pb::SSGetEquipListRes* res) override;

 private:
  std::map<int64_t, std::vector<pb::EquipInfo>> equips_;
};

// pb.CollectionsApi ("collectionsapi"): per-user battle collections.
class CollectionsApi final : public Fake, public Recorder, public pb::CollectionsApi::Service {
 public:
  CollectionsApi() : Recorder("collectionsapi") {}
  std::string Name() const override { return "collectionsapi"; }
  ::grpc::Service* Service() override { return this; }

  // The lists SSGetBattleCollections answers (its uid and code are set by the fake).
  void SetCollections(int64_t uid, const pb::SSGetBattleCollectionsRes& c);
  pb::SSGetBattleCollectionsRes Collections(int64_t uid) const;

  ::grpc::Status SSGetBattleCollections(::grpc::ServerContext*,
                                        const pb::SSGetBattleCollectionsReq* req,
                                        pb::SSGetBattleCollectionsRes* res) override;
  // Merges the sent entries into the user's lists by id.
  ::grpc::Status SSUpdatetBattleCollections(::grpc::ServerContext*,
                                            const pb::SSUpdateBattleCollectionsReq* req,
                                            pb::SSCommonRes* res) override;

 private:
  std::map<int64_t, pb::SSGetBattleCollectionsRes> colls_;
};

// pb.GameApi ("gameapi"): game progress and settlements.
class GameApi final : public Fake, public Recorder, public pb::GameApi::Service {
 public:
  GameApi() : Recorder("gameapi") {}
  std::string Name() const override { return "gameapi"; }
  ::grpc::Service* Service() override { return this; }

  // The changeGameInfo SSGetUserGameInfo answers for the user (none when never set).
  void SetGameInfo(int64_t uid, const pb::SSOrcharWarRes& info);
  // The display both settlements answer.
  void SetDisplay(const pb::SSBattleSettleDisplayRes& display);
  // SSGetUserGameInfo answers another uid than the asked one while true.
  std::atomic<bool> wrongUid{false};

  ::grpc::Status SSGetUserGameInfo(::grpc::ServerContext*, const pb::SSGetGameReq* req,
                                   pb::SSGetGameRes* res) override;
  ::grpc::Status SSSettleMainlineBattle(::grpc::ServerContext*,
                                        const pb::SSSettleMainlineBattleReq* req,
                                        pb::SSSettleMainlineBattleRes* res) override;
  ::grpc::Status SSSettleOrcharWarChallenge(::grpc::ServerContext*,
                                            const pb::SSSettleOrcharWarChallengeReq* req,
                                            pb::SSSettleOrcharWarChallengeRes* res) override;
  ::grpc::Status SSSyncOrcharWarTimeRewardLevel(::grpc::ServerContext*,
                                                const pb::SSGameOrcharWarTimeRewardLevelReq* req,
                                                pb::SSCommonRes* res) override;

 private:
  std::map<int64_t, pb::SSOrcharWarRes> games_;
  pb::SSBattleSettleDisplayRes display_;
};

// pb.GameDB ("gamedb"): keeps each user's latest battle report.
class GameDB final : public Fake, public Recorder, public pb::GameDB::Service {
 public:
  GameDB() : Recorder("gamedb") {}
  std::string Name() const override { return "gamedb"; }
  ::grpc::Service* Service() override { return this; }

  // The last report stored for the user; false when none.
  bool LatestReport(int64_t uid, pb::SSBattleGameOverInfo* out) const;

  ::grpc::Status SSUpsertLatestBattleReport(::grpc::ServerContext*,
                                            const pb::SSUpsertLatestBattleReportReq* req,
                                            pb::SSCommonRes* res) override;

 private:
  std::map<int64_t, pb::SSBattleGameOverInfo> reports_;
};

}  // namespace fake_services
