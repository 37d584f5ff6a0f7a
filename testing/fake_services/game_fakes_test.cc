// The battle node's game-service fakes, reached the way the node reaches them: by name through
// the etcd "mesh" instance the Host registers.
#include "testing/fake_services/game_fakes.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "tarn/errors/teardown.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/support/eventually.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"

namespace fake_services {
namespace {

using Clock = std::chrono::system_clock;

// Drives the fake game services the way a client does and checks their replies, their stored state
// and the knobs that make them fail. The fixture shares each fake with a Host, which registers
// them in etcd, and builds its stubs through discovery, so a request crosses registry, channel and
// gRPC server while the test reads the outcome straight from the fake object. The tests outside
// the fixture call a fake or recorder in process, or spawn the fake_services program and steer it
// with signals.
class GameFakes : public ::testing::Test {
 protected:
  // The order matters: Channel waits for a live connection, so the Host must have registered and
  // the transporter must have its discovery before the first stub is made.
  void SetUp() override {
    etcd_ = tarn::testenv::ServiceAddr("TARN_TEST_ETCD_ADDR");
    TARN_REQUIRE_SERVICE(!etcd_.empty(), "TARN_TEST_ETCD_ADDR");
    // The pid keeps test processes that run at the same time on one etcd out of each other's
    // instance lists.
    ns_ = "game-fakes-" + std::to_string(getpid());
    // The Host gets the same shared objects the fixture holds, so whatever a test sets on a fake
    // is what the served methods see.
    for (auto f : std::vector<std::shared_ptr<Fake>>{logindb_, item_, udata_, equip_, colls_, game_,
                                                     gamedb_}) {
      host_.Add(f);
    }
    // An error converts to true, so ASSERT_FALSE passes when there was none. A failure here leaves
    // SetUp at once, with reg_ and the stubs still null.
    ASSERT_FALSE(host_.Start({etcd_, ns_}));
    reg_ = tarn::registry::etcd::NewRegistry(
        {tarn::registry::etcd::WithAddrs({etcd_}), tarn::registry::etcd::WithNamespace(ns_)});
    tr_ = tarn::transport::grpc::NewTransporter();
    tr_->SetDefaultDiscovery(reg_);
    itemStub_ = pb::ItemApi::NewStub(Channel("itemapi"));
    udataStub_ = pb::UdataApi::NewStub(Channel("udataapi"));
    equipStub_ = pb::EquipApi::NewStub(Channel("equipapi"));
    collsStub_ = pb::CollectionsApi::NewStub(Channel("collectionsapi"));
    gameStub_ = pb::GameApi::NewStub(Channel("gameapi"));
    gamedbStub_ = pb::GameDB::NewStub(Channel("gamedb"));
  }
  void TearDown() override {
    // This can be the second Stop, after a test that stopped the host itself, so Stop has to bear
    // being repeated.
    host_.Stop();
    // gtest runs TearDown also after SetUp gave up early, and then reg_ may be null.
    if (reg_) tarn::IgnoreOnTeardown(reg_->Close());
  }
  // A channel to the named service found through discovery, connected (bounded wait).
  std::shared_ptr<::grpc::Channel> Channel(const std::string& name) {
    auto [client, err] = tr_->NewClient("discovery://" + name);
    // An EXPECT, because the ASSERT macros return without a value and do not compile in a function
    // that returns one.
    EXPECT_FALSE(err) << name;
    if (err) return nullptr;
    auto ch = client->Conn();
    EXPECT_TRUE(ch->WaitForConnected(Clock::now() + std::chrono::seconds(5))) << name;
    return ch;
  }
  // A ClientContext serves a single call, so callers make a new one each time. In Ctx().get() the
  // temporary lives until the end of the full expression, which covers the whole blocking call.
  // The deadline keeps a stuck fake from hanging the test.
  static std::unique_ptr<::grpc::ClientContext> Ctx(int ms = 2000) {
    auto ctx = std::make_unique<::grpc::ClientContext>();
    ctx->set_deadline(Clock::now() + std::chrono::milliseconds(ms));
    return ctx;
  }

  std::string etcd_, ns_;
  std::shared_ptr<LoginDB> logindb_ = std::make_shared<LoginDB>();
  std::shared_ptr<ItemApi> item_ = std::make_shared<ItemApi>();
  std::shared_ptr<UdataApi> udata_ = std::make_shared<UdataApi>();
  std::shared_ptr<EquipApi> equip_ = std::make_shared<EquipApi>();
  std::shared_ptr<CollectionsApi> colls_ = std::make_shared<CollectionsApi>();
  std::shared_ptr<GameApi> game_ = std::make_shared<GameApi>();
  std::shared_ptr<GameDB> gamedb_ = std::make_shared<GameDB>();
  // Members are destroyed in reverse order, so the stubs, the transporter and the registry
  // declared below go before the host they talk to.
  Host host_;
  std::shared_ptr<tarn::registry::etcd::EtcdRegistry> reg_;
  std::shared_ptr<tarn::transport::Transporter> tr_;
  std::unique_ptr<pb::ItemApi::Stub> itemStub_;
  std::unique_ptr<pb::UdataApi::Stub> udataStub_;
  std::unique_ptr<pb::EquipApi::Stub> equipStub_;
  std::unique_ptr<pb::CollectionsApi::Stub> collsStub_;
  std::unique_ptr<pb::GameApi::Stub> gameStub_;
  std::unique_ptr<pb::GameDB::Stub> gamedbStub_;
};

// Builds one entry of an item request. The cases below use op 1 to add, op 2 to remove and op 3 as
// one the fake does not know.
pb::OpItem Op(int32_t itemId, int32_t num, int32_t op, int32_t reason = 0) {
  pb::OpItem o;
  o.set_item_id(itemId);
  o.set_item_num(num);
  o.set_op(op);
  o.set_reason(reason);
  return o;
}

TEST_F(GameFakes, MeshInstanceListsEveryFakeUntilStopped) {
  auto [list, err] = reg_->Services({}, "mesh");
  ASSERT_FALSE(err);
  // One instance carries all seven names; the fakes do not register one by one.
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> names = list[0]->Services;
  // The order of the names is not part of what is checked, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"collectionsapi", "equipapi", "gameapi", "gamedb",
                                             "itemapi", "logindb", "udataapi"}));
  // A substring match, since the endpoint may hold more than the bare address.
  EXPECT_NE(list[0]->Endpoint.find(host_.Addr()), std::string::npos) << list[0]->Endpoint;

  host_.Stop();
  // The entry may outlive Stop for a moment, so the list is asked for up to 100 times, 20 ms
  // apart, about 2 s in all; an error counts as not yet gone.
  for (int i = 0; i < 100; ++i) {
    std::tie(list, err) = reg_->Services({}, "mesh");
    if (!err && list.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(list.empty());
}

TEST_F(GameFakes, ItemOpsApplyAllOrNothing) {
  item_->SetItem(1001, 5, 3);
  // The cases share one bag and must run in this order. It starts with 3 of item 5 and none of
  // item 7; the first case leaves 3 - 1 = 2 and 0 + 2 = 2. The second would bring item 7 to 7, but
  // 3 of item 5 cannot be taken from 2, so both stay at 2. The last takes item 5 from 2 to 0.
  struct Case {
    const char* what;
    std::vector<pb::OpItem> ops;
    int32_t code;
    int32_t item5, item7;  // the bag afterwards
  } cases[] = {
      {"add and remove", {Op(7, 2, 1, 94), Op(5, 1, 2)}, 0, 2, 2},
      {"removal beyond the bag undoes the add", {Op(7, 5, 1), Op(5, 3, 2)}, kCodeNotEnough, 2, 2},
      {"unknown op", {Op(5, 1, 3)}, kCodeBadRequest, 2, 2},
      {"negative count", {Op(5, -1, 1)}, kCodeBadRequest, 2, 2},
      {"remove all", {Op(5, 2, 2)}, 0, 0, 2},
  };
  for (const Case& c : cases) {
    pb::OpItemReq req;
    req.set_uid(1001);
    for (const auto& o : c.ops) *req.add_oplist() = o;
    pb::OpItemRes res;
    // Refusals travel in the reply's code, so the gRPC status is OK in the refused cases as well.
    ASSERT_TRUE(itemStub_->SSOpUserItem(Ctx().get(), req, &res).ok()) << c.what;
    EXPECT_EQ(res.code(), c.code) << c.what;
    EXPECT_EQ(res.uid(), 1001) << c.what;
    EXPECT_EQ(item_->ItemCount(1001, 5), c.item5) << c.what;
    EXPECT_EQ(item_->ItemCount(1001, 7), c.item7) << c.what;
    if (c.code == 0) {
      // A reply to an accepted request lists one item for each op.
      EXPECT_EQ(res.items_size(), static_cast<int>(c.ops.size())) << c.what;
    }
  }
  // Refused requests are counted and recorded like accepted ones: five cases, five calls.
  EXPECT_EQ(item_->Calls("SSOpUserItem"), 5);
  auto got = item_->Requests<pb::OpItemReq>("SSOpUserItem");
  ASSERT_EQ(got.size(), 5u);
  // got[0] is the first case, kept whole and in order: the add with reason 94, then the removal
  // with op 2.
  EXPECT_EQ(got[0].oplist(0).reason(), 94);
  EXPECT_EQ(got[0].oplist(1).op(), 2);
}

// Cost before the battle, then grant and refund after it, as the battle manager settles.
TEST_F(GameFakes, UdataEnergyAndRecords) {
  // The balance runs 10, then 0 after the cost, still 0 after the grant, and 6 after the refund;
  // the refused calls that follow leave it at 6.
  udata_->SetEnergy(1001, 10);
  pb::SSCostEnergyNoRewardReq cost;
  cost.set_uid(1001);
  cost.set_cost(10);
  pb::SSCostEnergyNoRewardRes costRes;
  ASSERT_TRUE(udataStub_->SSCostEnergyNoReward(Ctx().get(), cost, &costRes).ok());
  EXPECT_EQ(costRes.code(), 0);
  EXPECT_EQ(costRes.cur_energy(), 0);

  pb::SSGrantEnergyRewardReq grant;
  grant.set_uid(1001);
  // 4 of the 10 paid were really used. The grant only echoes this figure and does not touch the
  // balance; the other 10 - 4 = 6 come back by the refund below.
  grant.set_actual_cost(4);
  pb::SSGrantEnergyRewardRes grantRes;
  ASSERT_TRUE(udataStub_->SSGrantEnergyReward(Ctx().get(), grant, &grantRes).ok());
  EXPECT_EQ(grantRes.code(), 0);
  EXPECT_EQ(grantRes.actual_cost(), 4);

  pb::SSOpUdataReq refund;
  refund.set_uid(1001);
  // Mode 4 with type 1 is the combination the fake takes as an energy refund.
  refund.set_op_mode(4);
  refund.set_op_type(1);
  refund.set_op_value(6);
  refund.set_op_reason(94);
  pb::SSOpUdataRes refundRes;
  ASSERT_TRUE(udataStub_->SSOpUdata(Ctx().get(), refund, &refundRes).ok());
  EXPECT_EQ(refundRes.code(), 0);
  // The reply's op_value is the balance after the refund, not the amount given back; here 0 + 6
  // makes the two equal.
  EXPECT_EQ(refundRes.op_value(), 6);
  EXPECT_EQ(udata_->Energy(1001), 6);

  cost.set_cost(7);  // more than is left
  ASSERT_TRUE(udataStub_->SSCostEnergyNoReward(Ctx().get(), cost, &costRes).ok());
  EXPECT_EQ(costRes.code(), kCodeNotEnough);
  EXPECT_FALSE(costRes.message().empty());
  EXPECT_EQ(udata_->Energy(1001), 6);
  refund.set_op_mode(1);  // only the energy refund is served
  ASSERT_TRUE(udataStub_->SSOpUdata(Ctx().get(), refund, &refundRes).ok());
  EXPECT_EQ(refundRes.code(), kCodeBadRequest);
  EXPECT_EQ(udata_->Energy(1001), 6);

  auto refunds = udata_->Requests<pb::SSOpUdataReq>("SSOpUdata");
  // The refused request with mode 1 is recorded too, after the served one.
  ASSERT_EQ(refunds.size(), 2u);
  EXPECT_EQ(refunds[0].op_reason(), 94);
  EXPECT_EQ(refunds[0].op_value(), 6);

  // Records: a set one, an unknown one, and weapons merged in.
  pb::SSGetUdataInfoRes rec;
  rec.mutable_basicinfo()->set_name("alice");
  rec.mutable_basicinfo()->set_mpid(3);
  (*rec.mutable_wealthinfo()->mutable_coin())[1] = 50;
  (*rec.mutable_partnerinfo())[2].set_level(4);
  // The record is given no energy, so the energy read back below cannot come from it.
  udata_->SetUser(1001, rec);
  pb::SSGetUdataInfoReq get;
  get.set_uid(1001);
  pb::SSGetUdataInfoRes info;
  ASSERT_TRUE(udataStub_->SSGetUdataInfo(Ctx().get(), get, &info).ok());
  EXPECT_EQ(info.basicinfo().name(), "alice");
  EXPECT_EQ(info.basicinfo().mpid(), 3);
  EXPECT_EQ(info.wealthinfo().coin().at(1), 50);
  // Energy is kept apart from the record and filled into the reply: this is the balance left by
  // the calls above.
  EXPECT_EQ(info.wealthinfo().energy(), 6);
  EXPECT_EQ(info.partnerinfo().at(2).level(), 4);
  // A user the test never set still gets a record, with a name made from the uid and the default
  // energy, so callers need no setup for it.
  get.set_uid(2002);
  ASSERT_TRUE(udataStub_->SSGetUdataInfo(Ctx().get(), get, &info).ok());
  EXPECT_EQ(info.basicinfo().name(), "player2002");
  EXPECT_EQ(info.wealthinfo().energy(), udata_->defaultEnergy.load());

  pb::SSUpdateWeaponInfoReq weapons;
  weapons.set_uid(1001);
  (*weapons.mutable_weaponinfo())["w1"].set_level(9);
  pb::SSCommonRes common;
  ASSERT_TRUE(udataStub_->SSUpdateWeaponInfo(Ctx().get(), weapons, &common).ok());
  EXPECT_EQ(common.code(), 0);
  EXPECT_EQ(udata_->User(1001).weaponinfo().at("w1").level(), 9);
  // The weapon update is merged into the record; replacing the record would have lost the name.
  EXPECT_EQ(udata_->User(1001).basicinfo().name(), "alice");
}

// Energy kept in a file: a fake made again on it (the service restarted) goes on where the last
// one stopped, changes by calls and by the test alike.
TEST(UdataEnergyFile, ARestartedFakeKeepsEveryUsersEnergy) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/udata-energy-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/energy";
  {
    UdataApi first;
    // Set before the first change, so that both the test's own SetEnergy and the calls after it
    // end up in the file.
    ASSERT_FALSE(first.KeepEnergyIn(path));
    first.SetEnergy(1, 40);
    pb::SSCostEnergyNoRewardReq cost;
    cost.set_uid(2);
    cost.set_cost(10);  // from the default 100
    pb::SSCostEnergyNoRewardRes res;
    // Called in process without a server, hence the null context.
    ASSERT_TRUE(first.SSCostEnergyNoReward(nullptr, &cost, &res).ok());
    pb::SSOpUdataReq refund;
    refund.set_uid(1);
    refund.set_op_mode(4);
    refund.set_op_type(1);
    refund.set_op_value(5);
    pb::SSOpUdataRes rres;
    ASSERT_TRUE(first.SSOpUdata(nullptr, &refund, &rres).ok());
  }
  UdataApi again;
  ASSERT_FALSE(again.KeepEnergyIn(path));
  // User 1 had 40 set and 5 refunded, which makes 45; user 2 paid 10 from the default 100, which
  // leaves 90.
  EXPECT_EQ(again.Energy(1), 45);
  EXPECT_EQ(again.Energy(2), 90);
  // User 3 was never touched, so nothing in the file stands for it and the default applies.
  EXPECT_EQ(again.Energy(3), again.defaultEnergy.load());
  std::filesystem::remove_all(dir);
}

// A late method makes its change and answers only after the caller's deadline: the caller sees
// DEADLINE_EXCEEDED, the fake counts the change as applied. A refused change is not applied.
TEST_F(GameFakes, UdataAppliesLateCallsAndRecordsWhatItApplied) {
  udata_->SetEnergy(1002, 10);
  udata_->SetLate("SSCostEnergyNoReward", true);
  pb::SSCostEnergyNoRewardReq cost;
  cost.set_uid(1002);
  cost.set_cost(4);
  pb::SSCostEnergyNoRewardRes costRes;
  // The short deadline sets how long this step takes, since a late method does not answer before
  // it.
  auto st = udataStub_->SSCostEnergyNoReward(Ctx(300).get(), cost, &costRes);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // 10 - 4: the balance has changed although the caller got no reply.
  EXPECT_EQ(udata_->Energy(1002), 6);
  EXPECT_EQ(udata_->Applied("SSCostEnergyNoReward"), 1);
  cost.set_cost(50);  // more than there is: refused, late all the same, nothing applied
  st = udataStub_->SSCostEnergyNoReward(Ctx(300).get(), cost, &costRes);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(udata_->Applied("SSCostEnergyNoReward"), 1);
  // Calls counts both attempts, while Applied stays at 1 because the cost of 50 was refused
  // against a balance of 6.
  EXPECT_EQ(udata_->Calls("SSCostEnergyNoReward"), 2);
  udata_->SetLate("SSCostEnergyNoReward", false);

  // Every method while allLate; back to answering at once after.
  udata_->allLate = true;
  pb::SSOpUdataReq refund;
  refund.set_uid(1002);
  refund.set_op_mode(4);
  refund.set_op_type(1);
  refund.set_op_value(3);
  pb::SSOpUdataRes refundRes;
  st = udataStub_->SSOpUdata(Ctx(300).get(), refund, &refundRes);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  udata_->allLate = false;
  // The same refund sent again is applied again, as the fake does not recognise repeats.
  ASSERT_TRUE(udataStub_->SSOpUdata(Ctx().get(), refund, &refundRes).ok());
  // The late refund counted: 6 + 3 + 3 = 12. Had it been dropped, this would be 9.
  EXPECT_EQ(refundRes.op_value(), 12);
  auto applied = udata_->AppliedRequests<pb::SSOpUdataReq>("SSOpUdata");
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].op_value(), 3);
  // The applied list holds the cost of 4; the refused 50 is missing from it, though Requests would
  // show it.
  EXPECT_EQ(udata_->AppliedRequests<pb::SSCostEnergyNoRewardReq>("SSCostEnergyNoReward")[0].cost(),
            4);
}

TEST_F(GameFakes, EquipCollectionsGameAndReports) {
  pb::EquipInfo e;
  e.set_equip_id(11);
  e.set_is_wear(1);
  equip_->SetEquips(1001, {e});
  pb::SSGetEquipListReq eq;
  eq.set_uid(1001);
  eq.set_status(1);
  pb::SSGetEquipListRes eqRes;
  ASSERT_TRUE(equipStub_->SSGetEquipList(Ctx().get(), eq, &eqRes).ok());
  ASSERT_EQ(eqRes.equiplist_size(), 1);
  EXPECT_EQ(eqRes.equiplist(0).equip_id(), 11);
  // The request is checked as well as the reply, to show that the status the caller asked for
  // reached the fake.
  EXPECT_EQ(equip_->Requests<pb::SSGetEquipListReq>("SSGetEquipList").at(0).status(), 1);

  pb::SSUpdateBattleCollectionsReq up;
  up.set_uid(1001);
  (*up.mutable_unlock_collec_list())[5].set_is_lock(0);
  (*up.mutable_collec_list())[6].set_num(2);
  pb::SSCommonRes common;
  // The update goes into the user's stored collections, and the read that follows must return both
  // of its maps.
  ASSERT_TRUE(collsStub_->SSUpdatetBattleCollections(Ctx().get(), up, &common).ok());
  EXPECT_EQ(common.code(), 0);
  pb::SSGetBattleCollectionsReq cq;
  cq.set_uid(1001);
  pb::SSGetBattleCollectionsRes cRes;
  ASSERT_TRUE(collsStub_->SSGetBattleCollections(Ctx().get(), cq, &cRes).ok());
  EXPECT_EQ(cRes.uid(), 1001);
  EXPECT_EQ(cRes.unlock_collec_list().count(5), 1u);
  EXPECT_EQ(cRes.collec_list().at(6).num(), 2);

  pb::SSOrcharWarRes war;
  war.set_bossid(8);
  game_->SetGameInfo(1001, war);
  pb::SSGetGameReq gq;
  gq.set_uid(1001);
  pb::SSGetGameRes gRes;
  ASSERT_TRUE(gameStub_->SSGetUserGameInfo(Ctx().get(), gq, &gRes).ok());
  EXPECT_EQ(gRes.uid(), 1001);
  EXPECT_EQ(gRes.changegameinfo().bossid(), 8);
  // With this knob the call still succeeds but the reply names another user, which lets a test see
  // whether a caller compares the uid.
  game_->wrongUid = true;
  ASSERT_TRUE(gameStub_->SSGetUserGameInfo(Ctx().get(), gq, &gRes).ok());
  EXPECT_NE(gRes.uid(), 1001);

  pb::SSBattleSettleDisplayRes display;
  display.set_exp(30);
  // Set once, this display is returned by both settle methods below.
  game_->SetDisplay(display);
  pb::SSSettleMainlineBattleReq ml;
  ml.set_uid(1001);
  ml.set_room_id("r1");
  // 2 to the power 40 does not fit in 32 bits, so a narrowing anywhere on the way would show in
  // the recorded request.
  ml.set_left_sec(int64_t{1} << 40);
  pb::SSSettleMainlineBattleRes mlRes;
  ASSERT_TRUE(gameStub_->SSSettleMainlineBattle(Ctx().get(), ml, &mlRes).ok());
  EXPECT_EQ(mlRes.code(), 0);
  EXPECT_EQ(mlRes.display().exp(), 30);
  EXPECT_EQ(
      game_->Requests<pb::SSSettleMainlineBattleReq>("SSSettleMainlineBattle").at(0).left_sec(),
      int64_t{1} << 40);
  pb::SSSettleOrcharWarChallengeReq ow;
  ow.set_uid(1001);
  ow.set_hurt(500);
  pb::SSSettleOrcharWarChallengeRes owRes;
  ASSERT_TRUE(gameStub_->SSSettleOrcharWarChallenge(Ctx().get(), ow, &owRes).ok());
  EXPECT_EQ(owRes.code(), 0);
  EXPECT_EQ(owRes.display().exp(), 30);
  pb::SSGameOrcharWarTimeRewardLevelReq sync;
  sync.set_uid(1001);
  sync.set_rewardlevel(3);
  ASSERT_TRUE(gameStub_->SSSyncOrcharWarTimeRewardLevel(Ctx().get(), sync, &common).ok());
  EXPECT_EQ(game_->Requests<pb::SSGameOrcharWarTimeRewardLevelReq>("SSSyncOrcharWarTimeRewardLevel")
                .at(0)
                .rewardlevel(),
            3);

  pb::SSUpsertLatestBattleReportReq rep;
  rep.set_uid(1001);
  rep.mutable_report()->set_room_id("r1");
  ASSERT_TRUE(gamedbStub_->SSUpsertLatestBattleReport(Ctx().get(), rep, &common).ok());
  EXPECT_EQ(common.code(), 0);
  pb::SSBattleGameOverInfo stored;
  // LatestReport tells by its result whether the user has a report, and fills stored when there is
  // one; uid 2002 below has none.
  ASSERT_TRUE(gamedb_->LatestReport(1001, &stored));
  EXPECT_EQ(stored.room_id(), "r1");
  EXPECT_FALSE(gamedb_->LatestReport(2002, &stored));

  // A method the node never calls.
  pb::SSGetGameReq other;
  pb::SSGetGameRes otherRes;
  // The generated service base answers UNIMPLEMENTED for a method the fake does not override.
  EXPECT_EQ(gamedbStub_->GetUserGameInfo(Ctx().get(), other, &otherRes).error_code(),
            ::grpc::StatusCode::UNIMPLEMENTED);
}

// Every served method honours the knobs the same way and records calls cut short by them.
TEST_F(GameFakes, KnobsOnEveryMethod) {
  using Call = std::function<std::pair<::grpc::Status, int32_t>(::grpc::ClientContext*)>;
  // One served method. The call is type-erased, so a single loop can drive methods with different
  // request and reply types; it must send a request that an untouched fake accepts with code 0.
  struct Case {
    Recorder* fake;
    std::string method;
    bool hasCode;  // the reply carries a code the code knob forces
    Call call;
  };
  // The reply is taken by reference, so its code is read after the call given as the first
  // argument has filled it.
  auto common = [](::grpc::Status st, const pb::SSCommonRes& r) {
    return std::make_pair(st, r.code());
  };
  std::vector<Case> cases = {
      {item_.get(), "SSOpUserItem", true,
       [&](auto* c) {
         pb::OpItemReq q;
         pb::OpItemRes r;
         // The status is stored first: within one make_pair the order of evaluation is open, and
         // r.code() could be read before the call.
         auto st = itemStub_->SSOpUserItem(c, q, &r);
         return std::make_pair(st, r.code());
       }},
      {udata_.get(), "SSGetUdataInfo", false,
       [&](auto* c) {
         pb::SSGetUdataInfoReq q;
         pb::SSGetUdataInfoRes r;
         // The reply has no code of its own, so a constant 0 stands in and the forced codes are
         // not checked for this method.
         return std::make_pair(udataStub_->SSGetUdataInfo(c, q, &r), 0);
       }},
      {udata_.get(), "SSCostEnergyNoReward", true,
       [&](auto* c) {
         pb::SSCostEnergyNoRewardReq q;
         pb::SSCostEnergyNoRewardRes r;
         auto st = udataStub_->SSCostEnergyNoReward(c, q, &r);
         return std::make_pair(st, r.code());
       }},
      {udata_.get(), "SSGrantEnergyReward", true,
       [&](auto* c) {
         pb::SSGrantEnergyRewardReq q;
         pb::SSGrantEnergyRewardRes r;
         auto st = udataStub_->SSGrantEnergyReward(c, q, &r);
         return std::make_pair(st, r.code());
       }},
      {udata_.get(), "SSOpUdata", true,
       [&](auto* c) {
         pb::SSOpUdataReq q;
         // An empty request would be refused as a bad one here, so the mode and type of the energy
         // refund are filled in.
         q.set_op_mode(4);
         q.set_op_type(1);
         pb::SSOpUdataRes r;
         auto st = udataStub_->SSOpUdata(c, q, &r);
         return std::make_pair(st, r.code());
       }},
      {udata_.get(), "SSUpdateWeaponInfo", true,
       [&](auto* c) {
         pb::SSUpdateWeaponInfoReq q;
         pb::SSCommonRes r;
         return common(udataStub_->SSUpdateWeaponInfo(c, q, &r), r);
       }},
      {equip_.get(), "SSGetEquipList", true,
       [&](auto* c) {
         pb::SSGetEquipListReq q;
         pb::SSGetEquipListRes r;
         auto st = equipStub_->SSGetEquipList(c, q, &r);
         return std::make_pair(st, r.code());
       }},
      {colls_.get(), "SSGetBattleCollections", true,
       [&](auto* c) {
         pb::SSGetBattleCollectionsReq q;
         pb::SSGetBattleCollectionsRes r;
         auto st = collsStub_->SSGetBattleCollections(c, q, &r);
         return std::make_pair(st, r.code());
       }},
      {colls_.get(), "SSUpdatetBattleCollections", true,
       [&](auto* c) {
         pb::SSUpdateBattleCollectionsReq q;
         pb::SSCommonRes r;
         return common(collsStub_->SSUpdatetBattleCollections(c, q, &r), r);
       }},
      {game_.get(), "SSGetUserGameInfo", false,
       [&](auto* c) {
         pb::SSGetGameReq q;
         pb::SSGetGameRes r;
         return std::make_pair(gameStub_->SSGetUserGameInfo(c, q, &r), 0);
       }},
      {game_.get(), "SSSettleMainlineBattle", true,
       [&](auto* c) {
         pb::SSSettleMainlineBattleReq q;
         pb::SSSettleMainlineBattleRes r;
         auto st = gameStub_->SSSettleMainlineBattle(c, q, &r);
         return std::make_pair(st, r.code());
       }},
      {game_.get(), "SSSettleOrcharWarChallenge", true,
       [&](auto* c) {
         pb::SSSettleOrcharWarChallengeReq q;
         pb::SSSettleOrcharWarChallengeRes r;
         auto st = gameStub_->SSSettleOrcharWarChallenge(c, q, &r);
         return std::make_pair(st, r.code());
       }},
      {game_.get(), "SSSyncOrcharWarTimeRewardLevel", true,
       [&](auto* c) {
         pb::SSGameOrcharWarTimeRewardLevelReq q;
         pb::SSCommonRes r;
         return common(gameStub_->SSSyncOrcharWarTimeRewardLevel(c, q, &r), r);
       }},
      {gamedb_.get(), "SSUpsertLatestBattleReport", true,
       [&](auto* c) {
         pb::SSUpsertLatestBattleReportReq q;
         pb::SSCommonRes r;
         return common(gamedbStub_->SSUpsertLatestBattleReport(c, q, &r), r);
       }},
  };
  // Each round must leave its fake's knobs as it found them, because several methods share one
  // fake; udata_ alone serves five of them.
  for (Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto [st, code] = c.call(Ctx().get());
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(code, 0);

    // knobs acts on the whole fake, whereas SetCode, RefuseOnce and SetDown name one method.
    c.fake->knobs.code = 9;
    std::tie(st, code) = c.call(Ctx().get());
    EXPECT_TRUE(st.ok());
    if (c.hasCode) {
      EXPECT_EQ(code, 9);
    }
    c.fake->SetCode(c.method, 12);  // the method's own code wins
    std::tie(st, code) = c.call(Ctx().get());
    if (c.hasCode) {
      EXPECT_EQ(code, 12);
    }
    // Both codes are cleared so that the next reply is decided by RefuseOnce alone.
    c.fake->SetCode(c.method, 0);
    c.fake->knobs.code = 0;
    // Refused once, then taken when asked again.
    c.fake->RefuseOnce(c.method, 13);
    std::tie(st, code) = c.call(Ctx().get());
    if (c.hasCode) {
      EXPECT_EQ(code, 13);
    }
    std::tie(st, code) = c.call(Ctx().get());
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(code, 0);

    c.fake->knobs.down = true;
    EXPECT_EQ(c.call(Ctx().get()).first.error_code(), ::grpc::StatusCode::UNAVAILABLE);
    // The fake-wide knob is lifted before the method's own is set, so that each is seen to work by
    // itself.
    c.fake->knobs.down = false;
    c.fake->SetDown(c.method, true);
    EXPECT_EQ(c.call(Ctx().get()).first.error_code(), ::grpc::StatusCode::UNAVAILABLE);
    c.fake->SetDown(c.method, false);

    // One plain call, two with forced codes, the refused one and its repeat, and two while down
    // make 7.
    EXPECT_EQ(c.fake->Calls(c.method), 7);

    // 300 ms lies well beyond the 50 ms deadline and well within the 5000 ms one.
    c.fake->knobs.latencyMs = 300;
    EXPECT_EQ(c.call(Ctx(50).get()).first.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
    std::tie(st, code) = c.call(Ctx(5000).get());  // slow but within the caller's deadline
    EXPECT_TRUE(st.ok()) << st.error_message();
    c.fake->knobs.latencyMs = 0;

    // The call cut at 50 ms reaches the fake only when its deadline had not passed on the way
    // (a loaded machine can take longer than that to hand it over).
    EXPECT_THAT(c.fake->Calls(c.method), ::testing::AnyOf(8, 9));
  }
  // Requests are recorded also when a knob answered them.
  EXPECT_THAT(item_->Requests<pb::OpItemReq>("SSOpUserItem").size(), ::testing::AnyOf(8u, 9u));
}

// A held method keeps its calls, recorded, until the release or their caller's deadline; other
// methods answer meanwhile, and a call held across a release and a new hold goes on.
TEST_F(GameFakes, HeldCallsWaitForTheRelease) {
  auto settle = [&](int ms) {
    pb::SSSettleMainlineBattleReq q;
    pb::SSSettleMainlineBattleRes r;
    return gameStub_->SSSettleMainlineBattle(Ctx(ms).get(), q, &r);
  };
  // Calls arrive from other threads in their own time, so the count is polled and not read once.
  auto holding = [&](int64_t n) {
    return tarn::testenv::Eventually([&] { return game_->Holding("SSSettleMainlineBattle") == n; });
  };
  game_->Hold("SSSettleMainlineBattle");
  ::grpc::Status held, second;
  // A minute outlasts the steps before the release, so these two calls end by the release and not
  // by their deadline.
  std::thread caller([&] { held = settle(60000); });
  std::thread caller2([&] { second = settle(60000); });
  ASSERT_TRUE(holding(2));
  EXPECT_EQ(game_->Calls("SSSettleMainlineBattle"), 2);
  // The highest number held together since the hold began, unlike Holding, which is the number
  // waiting now.
  EXPECT_EQ(game_->HeldAtOnce("SSSettleMainlineBattle"), 2);

  pb::SSGetGameReq q;
  pb::SSGetGameRes r;
  EXPECT_TRUE(gameStub_->SSGetUserGameInfo(Ctx().get(), q, &r).ok());
  // A caller that gives up leaves the hold.
  EXPECT_EQ(settle(100).error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // Polled again, because the server may notice the cancelled call a little after its caller has
  // given up.
  EXPECT_TRUE(holding(2));

  game_->Release("SSSettleMainlineBattle");
  // A waiter that only looked at whether the method is held now could miss the short gap and wait
  // on, so a release has to count for the calls held before it.
  game_->Hold("SSSettleMainlineBattle");  // again at once: the calls held before still go on
  caller.join();
  caller2.join();
  EXPECT_TRUE(held.ok()) << held.error_message();
  EXPECT_TRUE(second.ok()) << second.error_message();
  EXPECT_EQ(game_->Holding("SSSettleMainlineBattle"), 0);
  EXPECT_EQ(game_->HeldAtOnce("SSSettleMainlineBattle"), 0);  // counted from the new hold
  game_->Release("SSSettleMainlineBattle");
  // With the second hold lifted too, a new call passes straight through.
  EXPECT_TRUE(settle(2000).ok());
}

// The record keeps the newest requests only, and counts every call.
TEST(RecorderBound, KeepsTheNewestRequests) {
  // Brings Enter, the step that records a call and applies the knobs, within the test's reach, so
  // that no service or server is needed.
  struct Probe : Recorder {
    Probe() : Recorder("probe") {}
    using Recorder::Enter;
  } probe;
  pb::SSGetUdataInfoReq req;
  // Five more requests than the record holds, so uids 1 to 5 must be dropped and 6 becomes the
  // oldest kept.
  for (int64_t uid = 1; uid <= static_cast<int64_t>(Recorder::kMaxRecorded) + 5; ++uid) {
    req.set_uid(uid);
    ASSERT_TRUE(probe.Enter(nullptr, "M", req).ok());
  }
  auto got = probe.Requests<pb::SSGetUdataInfoReq>("M");
  ASSERT_EQ(got.size(), Recorder::kMaxRecorded);
  EXPECT_EQ(got.front().uid(), 6);
  EXPECT_EQ(got.back().uid(), static_cast<int64_t>(Recorder::kMaxRecorded) + 5);
  EXPECT_EQ(probe.Calls("M"), static_cast<int64_t>(Recorder::kMaxRecorded) + 5);
}

// The fake_services program serves and registers every fake, and deregisters on SIGTERM.
TEST(FakeServicesProgram, RegistersEveryNameAndLeavesOnTerm) {
  std::string etcd = tarn::testenv::ServiceAddr("TARN_TEST_ETCD_ADDR");
  TARN_REQUIRE_SERVICE(!etcd.empty(), "TARN_TEST_ETCD_ADDR");
  std::string ns = "fake-program-" + std::to_string(getpid());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The program's standard output goes into the pipe, and the child drops the read end, which
  // belongs to the test.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {tarn::testenv::BuildPath(FAKE_SERVICES_PROGRAM),
                                   "--etcd",
                                   etcd,
                                   "--namespace",
                                   ns,
                                   "--id",
                                   "prog-fakes",
                                   "--energy",
                                   "7",
                                   "--refuse-once",
                                   "SSOpUdata"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change until the program has been
  // spawned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // A failed assertion must not leave the program running.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  // Without closing the parent's copy of the write end, read would not report end of file if the
  // program died early.
  close(out[1]);

  // Wait (bounded) for the line it prints once registered.
  std::string printed;
  pollfd p{out[0], POLLIN, 0};
  // Ends at a full line, at end of file, or after 10 s without output. The line may come in
  // pieces, so they are joined.
  while (printed.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    printed.append(buf, static_cast<size_t>(n));
  }
  // Kept open: the program writes what its signals did.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{out[0]};
  // The port is chosen at run time, so the match stops before it.
  EXPECT_NE(printed.find("fake_services listening on 127.0.0.1:"), std::string::npos) << printed;

  auto reg = tarn::registry::etcd::NewRegistry(
      {tarn::registry::etcd::WithAddrs({etcd}), tarn::registry::etcd::WithNamespace(ns)});
  auto [list, err] = reg->Services({}, "mesh");
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->ID, "prog-fakes");
  std::vector<std::string> names = list[0]->Services;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"collectionsapi", "equipapi", "gameapi", "gamedb",
                                             "itemapi", "logindb", "udataapi"}));

  // --energy reaches udataapi.
  auto tr = tarn::transport::grpc::NewTransporter();
  tr->SetDefaultDiscovery(reg);
  auto [client, cerr] = tr->NewClient("discovery://udataapi");
  ASSERT_FALSE(cerr);
  auto stub = pb::UdataApi::NewStub(client->Conn());
  ::grpc::ClientContext ctx;
  ctx.set_deadline(Clock::now() + std::chrono::seconds(5));
  // The new channel may not be connected yet; the call then waits, up to its deadline, where it
  // could otherwise fail with UNAVAILABLE.
  ctx.set_wait_for_ready(true);
  pb::SSGetUdataInfoReq req;
  req.set_uid(5);
  pb::SSGetUdataInfoRes res;
  ASSERT_TRUE(stub->SSGetUdataInfo(&ctx, req, &res).ok());
  // User 5 was never set up, so it has the default energy, which the command line made 7.
  EXPECT_EQ(res.wealthinfo().energy(), 7);

  // SIGHUP: the next call of each method named by --refuse-once is refused once, then taken.
  auto refund = [&] {
    ::grpc::ClientContext c;
    c.set_deadline(Clock::now() + std::chrono::seconds(5));
    pb::SSOpUdataReq q;
    q.set_uid(5);
    q.set_op_mode(4);
    q.set_op_type(1);
    q.set_op_value(1);
    pb::SSOpUdataRes r;
    EXPECT_TRUE(stub->SSOpUdata(&c, q, &r).ok());
    return r.code();
  };
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  int32_t refused = 0;
  // kill returns before the program has handled the signal, so refunds are sent until one is
  // refused, up to 500 times 10 ms apart. Those taken earlier do not use up the refusal.
  for (int i = 0; i < 500 && refused == 0; ++i) {
    refused = refund();
    if (refused == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(refused, kCodeNotEnough);
  EXPECT_EQ(refund(), 0);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child has been collected, so its pid may be reused; clearing it stops Reaper from killing
  // a stranger.
  reaper.pid = 0;
  // The program has to handle SIGTERM and exit with 0; death by the signal itself would fail
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::tie(list, err) = reg->Services({}, "mesh");
  for (int i = 0; i < 100 && (err || !list.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::tie(list, err) = reg->Services({}, "mesh");
  }
  EXPECT_TRUE(list.empty());
  tarn::IgnoreOnTeardown(reg->Close());
}

}  // namespace
}  // namespace fake_services
