// The choice of a battle server and the "full" rule.
#include <gtest/gtest.h>

#include <limits>

#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "tarn/core/net/net.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xtime/xtime.h"
#include "testing/support/log.h"

namespace battlemgr::service {
namespace {

// A user registry that answers from a table.
class FakeUsers : public base_admin::BaseUserMgr, public BattleUsers {
 public:
  // SvridUsers and SvridLoad keep their defaults, which pick their answers out of this one table.
  // A test sets a server's load by the length of its list here.
  SvridMap svrids;
  std::vector<int32_t> notified;
  SvridMap SvridPlaying() override { return svrids; }
  void NotifyBattleError(int32_t svrid) override { notified.push_back(svrid); }
};

// Each capacity is tried on both sides of its limit, through the arithmetic rule and, for small
// counts, through the map form as well.
TEST(SvridFull, CapacityRule) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The limit is 30 % of the capacity and only a count above it is full. Capacity 10 gives 3, so 3
  // users fit and 4 do not. Capacities 3, 0 and -7 are taken as 10 and share that limit. Capacity
  // 6 is above 5 and stands as it is: 30 % is 1.8, so 1 fits and 2 is full. For the largest int32
  // the limit is 644245094.1, which falls between the last two rows.
  struct Case {
    int64_t count;
    int32_t maxRoom;
    bool full;
  } cases[] = {
      {3, 10, false},
      {4, 10, true},
      {3, 3, false},
      {4, 3, true},
      {4, 0, true},
      {3, -7, false},
      {30, 100, false},
      {31, 100, true},
      {1, 6, false},
      {2, 6, true},
      // 32-bit arithmetic would overflow capacity × 30 and call every large server full.
      {1, kMax, false},
      {644245094, kMax, false},
      {644245095, kMax, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SvridFull(c.count, c.maxRoom), c.full) << c.count << " users, MaxRoom " << c.maxRoom;
    // The map form needs one list element per user, so the rows near 644 million would allocate
    // about 5 GB of ids. They go through SvridFull only.
    if (c.count < 1000) {
      // Every id is 42 on purpose or not, the result must depend on the number of entries: four
      // equal ids still make a capacity of 10 full.
      SvridMap users{{7, std::vector<int64_t>(static_cast<size_t>(c.count), 42)}};
      EXPECT_EQ(CheckUserIsSvridPlaying(users, 7, c.maxRoom), c.full);
    }
  }
}

// The rows below fill this by position, so the order of the fields matters: address, capacity,
// status, retired, load.
struct Server {
  std::string addr;
  int32_t maxRoom = 10;
  int32_t status = 0;
  bool retired = false;
  int load = 0;
};

// One registry state and one question to it. Positions become SvrIds because each case has a new
// manager, which numbers its records from 1 in the order they are added.
struct ChoiceCase {
  const char* name;
  std::vector<Server> servers;
  std::string own;    // this host's private address
  std::string asked;  // the client's asked address
  int32_t want;       // SvrId chosen (list position + 1), 0 for none
};

class Choice : public ::testing::TestWithParam<ChoiceCase> {
 protected:
  // The resolver is set for the whole process, so it is taken out after each case; otherwise later
  // tests would see this case's address as their own host's.
  void TearDown() override { tarn::net::SetPrivateIPResolver(nullptr); }
  tarn::testenv::LogCapture logs_;
};

// Builds the servers of the case in order, gives each its load in the fake registry, then asks for
// a server twice: once with info lines on and once with them off.
TEST_P(Choice, Rules) {
  const ChoiceCase& c = GetParam();
  // The resolver stays installed until TearDown, after this body has ended, so it captures its own
  // copy of the string.
  std::string own = c.own;
  tarn::net::SetPrivateIPResolver([own]() -> std::pair<std::string, tarn::Error> {
    // An empty own address is turned into a failed look-up, which is how a case describes a host
    // without a private address.
    if (own.empty()) return {"", tarn::errors::New("no private address")};
    return {own, nullptr};
  });
  // The manager reads its host's address again at most once a second. A new one for each case
  // starts with nothing read and cannot carry over the address of the case before.
  BattleMgr mgr;
  auto users = std::make_shared<FakeUsers>();
  mgr.SetUserMgr(users);
  int32_t serverId = 100;
  for (const auto& s : c.servers) {
    auto info = std::make_shared<S_BattleInfo>();
    // Server ids run from 101 while SvrIds run from 1, so a result that mixes up the two fails the
    // checks below.
    info->ServerId = ++serverId;
    info->SvrAddr = s.addr;
    info->GrpcAddr = "127.0.0.1:1";
    info->MaxRoom = s.maxRoom;
    info->Status = s.status;
    // No health monitor runs here to ping the address. Without this flag the server would never be
    // chosen, whatever its status and load.
    info->Answered = true;
    mgr.AddBattleInfo(info);
    // The list holds this same record, so a change made after the add still reaches the choice.
    info->IsRetired = s.retired;
    // This has to follow the add, which assigns the SvrId used as the key. A server with load 0
    // gets no entry at all, which counts as no users.
    for (int i = 0; i < s.load; ++i) users->svrids[info->SvrId].push_back(1000 + i);
  }
  auto [addr, svrId, sid] = mgr.GetBattleAddr(501, c.asked);
  EXPECT_EQ(svrId, c.want);
  // When no server qualifies, the caller gets an empty address and zero for both ids, and an error
  // line carries the id it asked with.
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
  // With info lines off the full rule counts instead of walking the users: the same choice.
  tarn::testenv::LogCapture quiet("error");
  // A choice reserves nothing: the load table is the same as for the first call, so the second
  // must give the same server.
  EXPECT_EQ(std::get<1>(mgr.GetBattleAddr(501, c.asked)), c.want) << "info lines off";
}

// The rows follow the order of the rules. An asked address wins even when full, unless its server
// is retired or unavailable. Next comes a server on this host if it is not full: load 3 of 10
// passes, 4 does not. Then the least loaded is taken, and below 300 users the full rule is not
// applied, so 40 beats 50 at capacity 10. From 300 up it applies: at capacity 1000 the limit is
// 300, so 310 is full and 300 is chosen, while at capacity 10 both are full and the answer is 0.
INSTANTIATE_TEST_SUITE_P(
    BattleMgr, Choice,
    ::testing::Values(
        ChoiceCase{"Empty", {}, "10.0.0.9", "", 0},
        ChoiceCase{"AskedEvenWhenFull",
                   {{"10.0.0.1:80", 10, 0, false, 0}, {"10.0.0.2:80", 10, 0, false, 9}},
                   "10.0.0.9",
                   "10.0.0.2:80",
                   2},
        ChoiceCase{"AskedRetiredPassedOver",
                   {{"10.0.0.1:80", 10, 0, false, 1}, {"10.0.0.2:80", 10, 0, true, 0}},
                   "10.0.0.9",
                   "10.0.0.2:80",
                   1},
        ChoiceCase{"AskedUnavailablePassedOver",
                   {{"10.0.0.1:80", 10, 0, false, 1}, {"10.0.0.2:80", 10, 1, false, 0}},
                   "10.0.0.9",
                   "10.0.0.2:80",
                   1},
        ChoiceCase{"AskedUnknownFallsThrough",
                   {{"10.0.0.1:80", 10, 0, false, 2}, {"10.0.0.2:80", 10, 0, false, 1}},
                   "10.0.0.9",
                   "10.0.0.3:80",
                   2},
        ChoiceCase{"SameHostBeforeLighter",
                   {{"10.0.0.1:80", 10, 0, false, 0}, {"10.0.0.9:81", 10, 0, false, 3}},
                   "10.0.0.9",
                   "",
                   2},
        ChoiceCase{"SameHostFullPassedOver",
                   {{"10.0.0.1:80", 10, 0, false, 2}, {"10.0.0.9:81", 10, 0, false, 4}},
                   "10.0.0.9",
                   "",
                   1},
        ChoiceCase{"SameHostMaxRoomZeroCountsAsTen",
                   {{"10.0.0.1:80", 10, 0, false, 0}, {"10.0.0.9:81", 0, 0, false, 3}},
                   "10.0.0.9",
                   "",
                   2},
        ChoiceCase{"SameHostRetiredPassedOver",
                   {{"10.0.0.1:80", 10, 0, false, 5}, {"10.0.0.9:81", 10, 0, true, 0}},
                   "10.0.0.9",
                   "",
                   1},
        ChoiceCase{"NoOwnAddressSkipsSameHost",
                   {{"10.0.0.1:80", 10, 0, false, 2}, {"10.0.0.2:80", 10, 0, false, 1}},
                   "",
                   "",
                   2},
        ChoiceCase{"LeastLoadedTieKeepsEarlier",
                   {{"10.0.0.1:80", 10, 0, false, 4}, {"10.0.0.2:80", 10, 0, false, 4}},
                   "10.0.0.9",
                   "",
                   1},
        ChoiceCase{"LeastLoadedIgnoresFullRule",
                   {{"10.0.0.1:80", 10, 0, false, 50}, {"10.0.0.2:80", 10, 0, false, 40}},
                   "10.0.0.9",
                   "",
                   2},
        ChoiceCase{"AtLimitFirstNotFull",
                   {{"10.0.0.1:80", 1000, 0, false, 310}, {"10.0.0.2:80", 1000, 0, false, 300}},
                   "10.0.0.9",
                   "",
                   2},
        ChoiceCase{"AtLimitAllFull",
                   {{"10.0.0.1:80", 10, 0, false, 300}, {"10.0.0.2:80", 10, 0, false, 310}},
                   "10.0.0.9",
                   "",
                   0},
        ChoiceCase{"OnlyRetiredOrUnavailable",
                   {{"10.0.0.1:80", 10, 1, false, 0}, {"10.0.0.2:80", 10, 0, true, 0}},
                   "10.0.0.9",
                   "",
                   0}),
    [](const ::testing::TestParamInfo<ChoiceCase>& i) { return std::string(i.param.name); });

// A solo join's room: on the chosen server, its id "<serverId>_<node>_<uid>_<now>", its address
// the server's outer host and port; an address that is not host:port makes no room.
TEST(FindOneMatchRoom, RoomOnTheChosenServer) {
  // The room id ends with the current second, so the time is fixed to make the whole id
  // predictable and to keep both calls for one user within the same second.
  tarn::xtime::ManualClock clock(tarn::xtime::SysTime(std::chrono::seconds(1765814400)));
  base_admin::SetClock(&clock);
  // In the first row, server 101, node 41, user 1000042 and the fixed second are joined by
  // underscores. A negative user id keeps its sign. The last two rows have no port and one colon
  // too many.
  struct Case {
    const char* svrAddr;
    int64_t uid;
    std::string wantId, wantAddr;  // wantId "": no room
  } cases[] = {
      {"10.0.0.1:7001", 1000042, "101_41_1000042_1765814400", "203.0.113.5:7001"},
      {"10.0.0.2:80", -7, "101_41_-7_1765814400", "10.0.0.2:80"},  // no outer address known
      {"10.0.0.1", 5, "", ""},
      {"10.0.0.1:80:81", 5, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.svrAddr);
    BattleMgr mgr;
    mgr.SetUserMgr(std::make_shared<FakeUsers>());
    mgr.AddrMap["10.0.0.1"] = "203.0.113.5";
    MatchRoomMgr rooms(&mgr, "41");
    auto info = std::make_shared<S_BattleInfo>();
    info->ServerId = 101;
    info->SvrAddr = c.svrAddr;
    info->MaxRoom = 10;
    info->Answered = true;
    mgr.AddBattleInfo(info);
    MatchRoomPtr room = rooms.FindOneMatchRoom(c.uid, 5, 2, "");
    if (c.wantId.empty()) {
      EXPECT_EQ(room, nullptr);
      // A refused address must leave nothing behind in the registry, not just return null.
      EXPECT_TRUE(rooms.GetAllMatchRoom().empty());
      continue;
    }
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->RoomId, c.wantId);
    EXPECT_EQ(room->RoomName, tarn::Sprintf("MatchRoom_%d", c.uid));
    EXPECT_EQ(room->Addr, c.wantAddr);
    EXPECT_EQ(room->SvrId, info->SvrId);
    EXPECT_EQ(room->ServerId, 101);
    // The registry must hand out the very object the join returned, not an equal copy, since both
    // sides go on to change the room.
    EXPECT_EQ(rooms.GetMatchRoom(c.wantId), room);
    // The same user in the same second gets the room already made.
    EXPECT_EQ(rooms.FindOneMatchRoom(c.uid, 5, 2, ""), room);
  }
  // The clock is a local of this test, so the global pointer to it has to be cleared before it
  // goes out of scope.
  base_admin::SetClock(nullptr);
}

// The registry's per-server counts follow every Svrid change and every removal, and the choice
// reads them.
TEST(SvridIndex, FollowsRoomChangesAndRemovals) {
  BattleMgr mgr;  // no node: users are made without actors
  auto users = std::make_shared<UserMgr>(&mgr);
  mgr.SetUserMgr(users);
  // Added in this order, the servers get SvrIds 1 and 2, the numbers the steps below use. Their
  // equal capacity leaves the load to decide.
  for (int32_t sid : {1, 2}) {
    auto info = std::make_shared<S_BattleInfo>();
    info->ServerId = 100 + sid;
    info->SvrAddr = tarn::Sprintf("10.0.0.%d:80", sid);
    info->MaxRoom = 10;
    info->Answered = true;
    mgr.AddBattleInfo(info);
  }
  // Removal from the registry does not touch this map. That lets a later step set a room on the
  // removed record of user 2 and show that it is not counted.
  std::map<int64_t, UserInfoPtr> held;  // records kept by the test, removed ones included

  enum Op { kGet, kSetRoom, kSetSvrid, kClear, kRemove, kReplace };
  // The steps build on each other, so one cannot be moved or dropped alone. Key 0 holds users on
  // no server and plays no part in the choice. After the third step server 1 has one user and
  // server 2 none, so 2 is chosen; once users 1 and 2 sit on one server each, the tie goes back to
  // 1.
  struct Step {
    Op op;
    int64_t uid;
    int32_t svrid;
    SvridMap want;   // what the registry holds after the step
    int32_t chosen;  // SvrId the choice gives after the step
  } steps[] = {
      {kGet, 1, 0, {{0, {1}}}, 1},
      {kGet, 2, 0, {{0, {1, 2}}}, 1},
      {kSetRoom, 1, 1, {{0, {2}}, {1, {1}}}, 2},
      {kSetRoom, 2, 1, {{1, {1, 2}}}, 2},
      {kSetSvrid, 2, 2, {{1, {1}}, {2, {2}}}, 1},  // a tie keeps the earlier server
      {kSetRoom, 2, 2, {{1, {1}}, {2, {2}}}, 1},   // same Svrid, another room: no change
      {kClear, 1, 0, {{0, {1}}, {2, {2}}}, 1},
      {kGet, 3, 0, {{0, {1, 3}}, {2, {2}}}, 1},
      {kSetRoom, 3, 1, {{0, {1}}, {1, {3}}, {2, {2}}}, 1},
      {kRemove, 2, 0, {{0, {1}}, {1, {3}}}, 2},
      {kSetRoom, 2, 1, {{0, {1}}, {1, {3}}}, 2},  // a removed record no longer counts
      {kRemove, 2, 0, {{0, {1}}, {1, {3}}}, 2},   // removing an absent user changes nothing
      {kGet, 2, 0, {{0, {1, 2}}, {1, {3}}}, 2},   // made again: fresh, on no server
      {kReplace, 3, 0, {{0, {1, 2, 3}}}, 1},      // a new record of 3 replaces the one on 1
      {kSetRoom, 3, 2, {{0, {1, 2}}, {2, {3}}}, 1},
      {kRemove, 1, 0, {{0, {2}}, {2, {3}}}, 1},
      {kRemove, 3, 0, {{0, {2}}}, 1},
      {kRemove, 2, 0, {}, 1},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << i++ << " uid " << s.uid);
    switch (s.op) {
      case kGet:
        held[s.uid] = users->GetUser(s.uid);
        break;
      case kSetRoom:
        // The step counter, already advanced by the trace above, makes each room name new. User 2
        // goes from r2_4 to r2_6 with its Svrid unchanged, so that step really changes only the
        // room.
        held[s.uid]->SetRoom(tarn::Sprintf("r%d_%d", s.uid, i), s.svrid);
        break;
      case kSetSvrid:
        held[s.uid]->SetSvrid(s.svrid);
        break;
      case kClear:
        held[s.uid]->ClearRoom();
        break;
      case kRemove:
        users->RemoveUser(s.uid);
        break;
      case kReplace:
        // The old record of user 3 was counted on server 1. Replacing it must take that count
        // away, and the new record starts under key 0.
        held[s.uid] = std::static_pointer_cast<S_UserInfo>(users->AddUser(s.uid));
        break;
    }
    // The whole map is compared, so a server that loses its last user must lose its key too; an
    // empty list left behind would fail here.
    EXPECT_EQ(users->SvridPlaying(), s.want);
    // Svrid 3 never has users, so it checks that an unknown server gives an empty list and a load
    // of 0.
    for (int32_t sid : {0, 1, 2, 3}) {
      auto it = s.want.find(sid);
      std::vector<int64_t> uids = it == s.want.end() ? std::vector<int64_t>{} : it->second;
      EXPECT_EQ(users->SvridUsers(sid), uids) << "svrid " << sid;
      EXPECT_EQ(users->SvridLoad(sid), static_cast<int64_t>(uids.size())) << "svrid " << sid;
    }
    EXPECT_EQ(std::get<1>(mgr.GetBattleAddr(501, "")), s.chosen);
  }
}

// The full rule of the registry counts and logs the users of that server only.
TEST(SvridIndex, FullRuleLogsTheServersUsers) {
  tarn::testenv::LogCapture logs;
  BattleMgr mgr;
  auto users = std::make_shared<UserMgr>(&mgr);
  mgr.SetUserMgr(users);
  // Users 1 to 4 go on server 7 and user 5 on server 8. Neither is registered with the manager:
  // the rule takes the capacity as an argument and needs only the users.
  for (int64_t uid = 1; uid <= 5; ++uid) users->GetUser(uid)->SetRoom("r", uid <= 4 ? 7 : 8);
  EXPECT_TRUE(users->CheckUserIsSvridPlaying(7, 10));   // 4 > 3
  EXPECT_FALSE(users->CheckUserIsSvridPlaying(8, 10));  // 1
  std::vector<std::string> lines;
  for (const auto& l : logs.Messages("info")) {
    if (l.find("CheckUserIsSvridPlaying") != std::string::npos) lines.push_back(l);
  }
  // One line per counted user, then one with the total, whether or not the server is full. The
  // lines of one server must not name users of the other.
  std::vector<std::string> want = {
      "CheckUserIsSvridPlaying uid 1, svrid 7",
      "CheckUserIsSvridPlaying uid 2, svrid 7",
      "CheckUserIsSvridPlaying uid 3, svrid 7",
      "CheckUserIsSvridPlaying uid 4, svrid 7",
      "CheckUserIsSvridPlaying svrid 7, count 4, maxRoom 10",
      "CheckUserIsSvridPlaying uid 5, svrid 8",
      "CheckUserIsSvridPlaying svrid 8, count 1, maxRoom 10",
  };
  // The sizes must agree before the loop below indexes both lists, so a mismatch ends the test
  // here.
  ASSERT_EQ(lines.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) EXPECT_NE(lines[k].find(want[k]), std::string::npos);
}

TEST(BattleList, LookupsAndAddrMap) {
  BattleMgr mgr;
  auto add = [&](int32_t serverId, const std::string& svr, const std::string& grpc, int32_t status,
                 bool answered = true) {
    auto info = std::make_shared<S_BattleInfo>();
    info->ServerId = serverId;
    info->SvrAddr = svr;
    info->GrpcAddr = grpc;
    info->Status = status;
    info->Answered = answered;
    mgr.AddBattleInfo(info);
    return info;
  };
  auto a = add(1, "10.0.0.1:80", "10.0.0.1:9100", 1);
  auto b = add(2, "10.0.0.2:80", "10.0.0.2:9100", 0);
  // Retirement only keeps a server from being chosen for new rooms. It is still listed to clients
  // and still found by its server id, as the checks below expect.
  b->IsRetired = true;
  EXPECT_EQ(a->SvrId, 1);
  EXPECT_EQ(b->SvrId, 2);
  EXPECT_EQ(mgr.GetAllBattleAddr(), std::vector<std::string>{"10.0.0.2:80"});
  // This look-up goes by SvrId, while GetBattleInfo below goes by ServerId and passes over the
  // unavailable record. The two numbers happen to be equal for these first two servers.
  EXPECT_EQ(mgr.GetBattleGrpcAddr(1), "10.0.0.1:9100");  // whatever its status
  EXPECT_EQ(mgr.GetBattleGrpcAddr(9), "");
  EXPECT_EQ(mgr.GetBattleInfo(1), nullptr);
  EXPECT_EQ(mgr.GetBattleInfo(2), b);

  // Another client-facing address of the same server is a second record; the first stays.
  auto a2 = add(1, "10.0.0.1:81", "10.0.0.1:9101", 0);
  // SvrIds number records, not servers: server 1 now holds both 1 and 3.
  EXPECT_EQ(a2->SvrId, 3);
  EXPECT_EQ(mgr.BattleList().size(), 3u);
  // One whose address has not answered yet is listed to nobody.
  add(4, "10.0.0.4:80", "10.0.0.4:9100", 0, false);
  EXPECT_EQ(mgr.GetAllBattleAddr(), (std::vector<std::string>{"10.0.0.2:80", "10.0.0.1:81"}));

  mgr.AddrMap = {{"10.0.0.1", "1.2.3.4"}};
  EXPECT_EQ(mgr.GetOuterAddrIp("10.0.0.1"), "1.2.3.4");
  EXPECT_EQ(mgr.GetOuterAddrIp("10.0.0.7"), "10.0.0.7");
}

}  // namespace
}  // namespace battlemgr::service
