// The three room reports against a recording BattleMgrApi on 127.0.0.1: what each request
// carries, the reply code handed back, and a call that never reaches a server.
#include "testing/tarnctl/reports.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "ss_battle.grpc.pb.h"

namespace tarnctl {
namespace {

using google::protobuf::util::MessageDifferencer;

// Keeps the last request of each report and answers `code`.
class RecordingApi final : public pb::BattleMgrApi::Service {
 public:
  ::grpc::Status SSSyncRoomInfo(::grpc::ServerContext*, const pb::SSSyncRoomInfoReq* req,
                                pb::SSCommonRes* res) override {
    return Keep(*req, &info, res);
  }
  ::grpc::Status SSSyncRoomResultInfo(::grpc::ServerContext*,
                                      const pb::SSSyncRoomResultInfoReq* req,
                                      pb::SSCommonRes* res) override {
    return Keep(*req, &result, res);
  }
  ::grpc::Status SSSyncRoomGameOverInfo(::grpc::ServerContext*,
                                        const pb::SSSyncRoomGameOverInfoReq* req,
                                        pb::SSCommonRes* res) override {
    return Keep(*req, &gameOver, res);
  }

  // Held while a request is stored and while a test compares it: the handlers run on gRPC's
  // threads, the comparisons on the test's.
  std::mutex mu;
  int32_t code = 0;
  pb::SSSyncRoomInfoReq info;
  pb::SSSyncRoomResultInfoReq result;
  pb::SSSyncRoomGameOverInfoReq gameOver;

 private:
  // One template serves the three handlers; Req ties each request to the member of its own type.
  template <class Req>
  ::grpc::Status Keep(const Req& req, Req* into, pb::SSCommonRes* res) {
    std::lock_guard l(mu);
    *into = req;
    res->set_code(code);
    return ::grpc::Status::OK;
  }
};

// The expected player is spelled out here instead of being built by reports.cc, so a changed hp or
// ready value there fails the comparison.
pb::RoomPlayer Player(int64_t uid) {
  pb::RoomPlayer p;
  p.set_uid(uid);
  p.set_hp(100);
  p.set_ready(1);
  return p;
}

class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    ::grpc::ServerBuilder b;
    // Port 0 in the address lets the system pick a free port. BuildAndStart writes the chosen
    // number into port, so r_.addr can be put together only after it.
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&api_);
    server_ = b.BuildAndStart();
    // A fatal failure here skips the test's body but not TearDown, which therefore checks server_
    // for null.
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(port, 0);
    r_.addr = "127.0.0.1:" + std::to_string(port);
    r_.roomId = "1_41_7_1700000000";
    r_.roomName = "MatchRoom_3";
    r_.creator = 7;
    r_.players = {7, 8};
    // These five values differ from RoomReport's defaults (1, 1, 2, 1 and 10), so a request filled
    // from the defaults would not match.
    r_.levelId = 11;
    r_.levelLv = 2;
    r_.levelMode = 3;
    r_.teamMode = 2;
    r_.leftSec = 25;
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  // Declared before server_ so that it is destroyed after it: RegisterService keeps only a pointer
  // to the service.
  RecordingApi api_;
  std::unique_ptr<::grpc::Server> server_;
  RoomReport r_;
};

// Sends each report through the real client code and compares the whole recorded message with one
// written out by hand, so a field left out, added or changed fails its case.
TEST_F(Reports, EachReportCarriesTheRoomAndHandsBackTheCode) {
  pb::SSSyncRoomInfoReq info;
  info.set_room_name("MatchRoom_3");
  info.set_room_id("1_41_7_1700000000");
  info.set_status(2);
  info.set_creator(7);
  info.set_token("t-1_41_7_1700000000");
  info.set_max_user(2);
  *info.add_players() = Player(7);
  *info.add_players() = Player(8);

  pb::SSSyncRoomResultInfoReq result;
  result.set_room_name("MatchRoom_3");
  result.set_room_id("1_41_7_1700000000");
  result.set_level_id(11);
  result.set_level_lv(2);
  result.set_level_mode(3);
  result.set_finish_num(1);
  result.set_area_target_end(1);
  result.set_status(6);
  result.set_is_win(1);
  result.set_team_mode(2);
  result.set_playing_time(30);
  *result.add_players() = Player(7);
  *result.add_players() = Player(8);
  // The lost variants differ from the won ones in is_win alone.
  pb::SSSyncRoomResultInfoReq lost = result;
  lost.set_is_win(0);

  pb::SSSyncRoomGameOverInfoReq over;
  over.set_room_name("MatchRoom_3");
  over.set_room_id("1_41_7_1700000000");
  over.set_level_id(11);
  over.set_level_lv(2);
  over.set_level_mode(3);
  over.set_is_win(1);
  over.set_level_pass_num(1);
  over.set_level_max_num(1);
  over.set_left_sec(25);
  over.set_team_mode(2);
  // The game-over report holds its players in a map keyed by uid, so the order in which they are
  // added does not matter to the comparison.
  for (int64_t uid : {7, 8}) {
    pb::GameOverPlayerInfo p;
    p.set_uid(uid);
    p.set_name("player-" + std::to_string(uid));
    p.set_total_damage(1000);
    p.set_max_damage(100);
    (*over.mutable_players())[uid] = p;
  }
  pb::SSSyncRoomGameOverInfoReq overLost = over;
  overLost.set_is_win(0);

  struct Case {
    const char* name;
    std::function<tarn::Error(int32_t*)> send;
    std::function<bool()> gotWanted;
  } cases[] = {
      {"room info", [&](int32_t* c) { return ReportRoomInfo(r_, 2, c); },
       [&] { return MessageDifferencer::Equals(api_.info, info); }},
      {"result won", [&](int32_t* c) { return ReportResult(r_, true, c); },
       [&] { return MessageDifferencer::Equals(api_.result, result); }},
      {"result lost", [&](int32_t* c) { return ReportResult(r_, false, c); },
       [&] { return MessageDifferencer::Equals(api_.result, lost); }},
      {"game over won", [&](int32_t* c) { return ReportGameOver(r_, true, c); },
       [&] { return MessageDifferencer::Equals(api_.gameOver, over); }},
      {"game over lost", [&](int32_t* c) { return ReportGameOver(r_, false, c); },
       [&] { return MessageDifferencer::Equals(api_.gameOver, overLost); }},
  };
  // The second pass shows that a reply with code -3 is not an error: err stays empty and the code
  // arrives through the pointer.
  for (int32_t code : {0, -3}) {
    api_.code = code;
    for (const auto& c : cases) {
      // 99 is neither of the two codes answered, so got can equal code only if the call wrote it.
      int32_t got = 99;
      tarn::Error err = c.send(&got);
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(got, code) << c.name;
      std::lock_guard l(api_.mu);
      EXPECT_TRUE(c.gotWanted()) << c.name;
    }
  }
  // The code is optional.
  EXPECT_FALSE(ReportRoomInfo(r_, 2));
}

TEST_F(Reports, NoServerIsAnErrorNamingTheCallAndLeavesTheCode) {
  // With the server gone nothing answers at r_.addr, while the address itself stays well formed.
  // The reset also makes TearDown skip its own Shutdown.
  server_->Shutdown();
  server_.reset();
  // Bounds each case to about 300 ms in place of the default 5 s, should the connection not be
  // refused at once.
  r_.timeout = std::chrono::milliseconds(300);
  struct Case {
    const char* method;
    std::function<tarn::Error(int32_t*)> send;
  } cases[] = {
      {"SSSyncRoomInfo", [&](int32_t* c) { return ReportRoomInfo(r_, 2, c); }},
      {"SSSyncRoomResultInfo", [&](int32_t* c) { return ReportResult(r_, true, c); }},
      {"SSSyncRoomGameOverInfo", [&](int32_t* c) { return ReportGameOver(r_, true, c); }},
  };
  for (const auto& c : cases) {
    int32_t code = 99;
    tarn::Error err = c.send(&code);
    ASSERT_TRUE(err) << c.method;
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the method's name and a colon.
    EXPECT_EQ(err.Text().rfind(std::string(c.method) + ": ", 0), 0u) << err.Text();
    EXPECT_EQ(code, 99) << c.method;
  }
}

}  // namespace
}  // namespace tarnctl
