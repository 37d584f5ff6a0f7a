// The choice of a battle server and the "full" rule.
#include <gtest/gtest.h>

#include <limits>

#include "mode/battlemgr/service/battle_mgr.h"
#include "tarn/core/net/net.h"
#include "tarn/utils/xcall/testlog.h"

namespace battlemgr::service {
namespace {

// A user registry that answers from a table.
class FakeUsers : public base_admin::BaseUserMgr, public BattleUsers {
 public:
  SvridMap svrids;
  std::vector<int32_t> notified;
  SvridMap SvridPlaying() override { return svrids; }
  void NotifyBattleError(int32_t svrid) override { notified.push_back(svrid); }
};

TEST(SvridFull, CapacityRule) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    int64_t count;
    int32_t maxRoom;
    bool full;
  } cases[] = {
      {3, 10, false}, {4, 10, true},  {3, 3, false},   {4, 3, true},   {4, 0, true},
      {3, -7, false}, {30, 100, false}, {31, 100, true}, {1, 6, false}, {2, 6, true},
      // 32-bit arithmetic would overflow capacity × 30 and call every large server full.
      {1, kMax, false}, {644245094, kMax, false}, {644245095, kMax, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SvridFull(c.count, c.maxRoom), c.full) << c.count << " users, MaxRoom " << c.maxRoom;
    if (c.count < 1000) {
      SvridMap users{{7, std::vector<int64_t>(static_cast<size_t>(c.count), 42)}};
      EXPECT_EQ(CheckUserIsSvridPlaying(users, 7, c.maxRoom), c.full);
    }
  }
}

struct Server {
  std::string addr;
  int32_t maxRoom = 10;
  int32_t status = 0;
  bool retired = false;
  int load = 0;
};

struct ChoiceCase {
  const char* name;
  std::vector<Server> servers;
  std::string own;    // this host's private address
  std::string asked;  // the client's asked address
  int32_t want;       // SvrId chosen (list position + 1), 0 for none
};

class Choice : public ::testing::TestWithParam<ChoiceCase> {
 protected:
  void TearDown() override { tarn::net::SetPrivateIPResolver(nullptr); }
  tarn::xcall::testing::LogCapture logs_;
};

TEST_P(Choice, Rules) {
  const ChoiceCase& c = GetParam();
  std::string own = c.own;
  tarn::net::SetPrivateIPResolver([own]() -> std::pair<std::string, tarn::Error> {
    if (own.empty()) return {"", tarn::errors::New("no private address")};
    return {own, nullptr};
  });
  BattleMgr mgr;
  auto users = std::make_shared<FakeUsers>();
  mgr.SetUserMgr(users);
  int32_t serverId = 100;
  for (const auto& s : c.servers) {
    auto info = std::make_shared<S_BattleInfo>();
    info->ServerId = ++serverId;
    info->SvrAddr = s.addr;
    info->GrpcAddr = "127.0.0.1:1";
    info->MaxRoom = s.maxRoom;
    info->Status = s.status;
    mgr.AddBattleInfo(info);
    info->IsRetired = s.retired;
    for (int i = 0; i < s.load; ++i) users->svrids[info->SvrId].push_back(1000 + i);
  }
  auto [addr, svrId, sid] = mgr.GetBattleAddr(501, c.asked);
  EXPECT_EQ(svrId, c.want);
  if (c.want == 0) {
    EXPECT_EQ(addr, "");
    EXPECT_EQ(sid, 0);
    bool logged = false;
    for (const auto& l : logs_.Messages("error")) {
      logged |= l.find("GetBattleAddr: not found ServerId 501") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  } else {
    EXPECT_EQ(addr, c.servers[static_cast<size_t>(c.want - 1)].addr);
    EXPECT_EQ(sid, 100 + c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BattleMgr, Choice,
    ::testing::Values(
        ChoiceCase{"Empty", {}, "10.0.0.9", "", 0},
        ChoiceCase{"AskedEvenWhenFull",
                   {{"10.0.0.1:80", 10, 0, false, 0}, {"10.0.0.2:80", 10, 0, false, 9}},
                   "10.0.0.9", "10.0.0.2:80", 2},
        ChoiceCase{"AskedRetiredPassedOver",
                   {{"10.0.0.1:80", 10, 0, false, 1}, {"10.0.0.2:80", 10, 0, true, 0}},
                   "10.0.0.9", "10.0.0.2:80", 1},
        ChoiceCase{"AskedUnavailablePassedOver",
                   {{"10.0.0.1:80", 10, 0, false, 1}, {"10.0.0.2:80", 10, 1, false, 0}},
                   "10.0.0.9", "10.0.0.2:80", 1},
        ChoiceCase{"AskedUnknownFallsThrough",
                   {{"10.0.0.1:80", 10, 0, false, 2}, {"10.0.0.2:80", 10, 0, false, 1}},
                   "10.0.0.9", "10.0.0.3:80", 2},
        ChoiceCase{"SameHostBeforeLighter",
                   {{"10.0.0.1:80", 10, 0, false, 0}, {"10.0.0.9:81", 10, 0, false, 3}},
                   "10.0.0.9", "", 2},
        ChoiceCase{"SameHostFullPassedOver",
                   {{"10.0.0.1:80", 10, 0, false, 2}, {"10.0.0.9:81", 10, 0, false, 4}},
                   "10.0.0.9", "", 1},
        ChoiceCase{"SameHostMaxRoomZeroCountsAsTen",
                   {{"10.0.0.1:80", 10, 0, false, 0}, {"10.0.0.9:81", 0, 0, false, 3}},
                   "10.0.0.9", "", 2},
        ChoiceCase{"SameHostRetiredPassedOver",
                   {{"10.0.0.1:80", 10, 0, false, 5}, {"10.0.0.9:81", 10, 0, true, 0}},
                   "10.0.0.9", "", 1},
        ChoiceCase{"NoOwnAddressSkipsSameHost",
                   {{"10.0.0.1:80", 10, 0, false, 2}, {"10.0.0.2:80", 10, 0, false, 1}}, "", "",
                   2},
        ChoiceCase{"LeastLoadedTieKeepsEarlier",
                   {{"10.0.0.1:80", 10, 0, false, 4}, {"10.0.0.2:80", 10, 0, false, 4}},
                   "10.0.0.9", "", 1},
        ChoiceCase{"LeastLoadedIgnoresFullRule",
                   {{"10.0.0.1:80", 10, 0, false, 50}, {"10.0.0.2:80", 10, 0, false, 40}},
                   "10.0.0.9", "", 2},
        ChoiceCase{"AtLimitFirstNotFull",
                   {{"10.0.0.1:80", 1000, 0, false, 310}, {"10.0.0.2:80", 1000, 0, false, 300}},
                   "10.0.0.9", "", 2},
        ChoiceCase{"AtLimitAllFull",
                   {{"10.0.0.1:80", 10, 0, false, 300}, {"10.0.0.2:80", 10, 0, false, 310}},
                   "10.0.0.9", "", 0},
        ChoiceCase{"OnlyRetiredOrUnavailable",
                   {{"10.0.0.1:80", 10, 1, false, 0}, {"10.0.0.2:80", 10, 0, true, 0}},
                   "10.0.0.9", "", 0}),
    [](const ::testing::TestParamInfo<ChoiceCase>& i) { return std::string(i.param.name); });

TEST(BattleList, LookupsAndAddrMap) {
  BattleMgr mgr;
  auto add = [&](int32_t serverId, const std::string& svr, const std::string& grpc,
                 int32_t status) {
    auto info = std::make_shared<S_BattleInfo>();
    info->ServerId = serverId;
    info->SvrAddr = svr;
    info->GrpcAddr = grpc;
    info->Status = status;
    mgr.AddBattleInfo(info);
    return info;
  };
  auto a = add(1, "10.0.0.1:80", "10.0.0.1:9100", 1);
  auto b = add(2, "10.0.0.2:80", "10.0.0.2:9100", 0);
  b->IsRetired = true;
  EXPECT_EQ(a->SvrId, 1);
  EXPECT_EQ(b->SvrId, 2);
  EXPECT_EQ(mgr.GetAllBattleAddr(), std::vector<std::string>{"10.0.0.2:80"});
  EXPECT_EQ(mgr.GetBattleGrpcAddr(1), "10.0.0.1:9100");  // whatever its status
  EXPECT_EQ(mgr.GetBattleGrpcAddr(9), "");
  EXPECT_EQ(mgr.GetBattleInfo(1), nullptr);
  EXPECT_EQ(mgr.GetBattleInfo(2), b);

  // Another client-facing address of the same server is a second record; the first stays.
  auto a2 = add(1, "10.0.0.1:81", "10.0.0.1:9101", 0);
  EXPECT_EQ(a2->SvrId, 3);
  EXPECT_EQ(mgr.BattleList().size(), 3u);

  mgr.AddrMap = {{"10.0.0.1", "1.2.3.4"}};
  EXPECT_EQ(mgr.GetOuterAddrIp("10.0.0.1"), "1.2.3.4");
  EXPECT_EQ(mgr.GetOuterAddrIp("10.0.0.7"), "10.0.0.7");
}

}  // namespace
}  // namespace battlemgr::service
