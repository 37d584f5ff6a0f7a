// A fake battle server: serves pb.BattleApi on 127.0.0.1 (port 0 by default), records what it
// received and answers by its knobs; can register itself with a battle manager.
//
//   fake_battle::FakeBattle battle;
//   battle.Start();                                  // battle.Addr() == "127.0.0.1:<port>"
//   battle.knobs.ping = false;                       // pings now fail with UNAVAILABLE
//   fake_battle::Registration reg;
//   reg.serverId = 7;
//   auto [code, err] = battle.Register("127.0.0.1:9200", reg);
//   battle.Hold("SSCreateRoom");                     // creations wait until Release (or until
//                                                    // their caller gives up)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ss_battle.grpc.pb.h"
#include "tarn/errors/error.h"
#include "tarn/transport/transport.h"
#include "testing/support/hold.h"

namespace fake_battle {

struct Knobs {
  std::atomic<int32_t> createCode{0};  // code of every SSCreateRoom answer
  std::atomic<bool> ping{true};        // false: SSPing answers UNAVAILABLE
  std::atomic<int64_t> latencyMs{0};   // sleep before every answer (a caller that gives up ends it)
};

// What SSRegisterBattle sends; grpcAddr empty means the fake's own address.
struct Registration {
  std::string battleName = "fake_battle";
  int32_t maxRoom = 100;
  int32_t serverId = 1;
  int32_t status = 0;
  std::string grpcAddr;
  std::string svrAddr = "127.0.0.1:7001";
};

class FakeBattle final : public pb::BattleApi::Service {
 public:
  FakeBattle() = default;
  ~FakeBattle() override;
  FakeBattle(const FakeBattle&) = delete;
  FakeBattle& operator=(const FakeBattle&) = delete;

  // Serves on addr ("127.0.0.1:0": a free port).
  tarn::Error Start(const std::string& addr = "127.0.0.1:0");
  void Stop();
  std::string Addr() const;

  // Calls SSRegisterBattle on the battle manager's BattleMgrApi at mgrAddr ("host:port") within
  // timeout, waiting for a manager that does not serve yet; answers the reply's code.
  [[nodiscard]] std::pair<int32_t, tarn::Error> Register(
      const std::string& mgrAddr, const Registration& r,
      std::chrono::nanoseconds timeout = std::chrono::seconds(5));

  Knobs knobs;

  // Calls of the method wait until Release, or until their caller gives up (deadline, cancel,
  // server stop): such a call is answered CANCELLED and neither counted nor recorded.
  void Hold(const std::string& method) { holds_.Hold(method); }
  void Release(const std::string& method) { holds_.Release(method); }
  // Calls of the method waiting in a hold now.
  int64_t Holding(const std::string& method) const { return holds_.Holding(method); }
  // The most calls of the method that waited in its hold at one time, since its last Hold.
  int64_t HeldAtOnce(const std::string& method) const { return holds_.HeldAtOnce(method); }

  // Calls per method name ("SSPing", "SSCreateRoom", ...), counted as they are answered. A call
  // whose caller gave up before its handler ran (the server took it up late) is recorded (Creates,
  // Pings, ...), as the server got it, but not counted.
  int64_t Calls(const std::string& method) const;
  std::vector<pb::SSPingReq> Pings() const;
  std::vector<pb::SSCreateRoomReq> Creates() const;
  std::vector<pb::SSRemoveRoomReq> Removes() const;

  ::grpc::Status SSCreateRoom(::grpc::ServerContext*, const pb::SSCreateRoomReq* req,
                              pb::SSCreateRoomRes* res) override;
  ::grpc::Status SSUserRoomInfo(::grpc::ServerContext*, const pb::SSRoomUserInfoRes* req,
                                pb::SSCommonRes* res) override;
  ::grpc::Status SSGetRoomInfo(::grpc::ServerContext*, const pb::SSGetRoomInfoReq* req,
                               pb::SSGetRoomInfoRes* res) override;
  ::grpc::Status SSPing(::grpc::ServerContext*, const pb::SSPingReq* req,
                        pb::SSPingRes* res) override;
  ::grpc::Status SSRemoveRoom(::grpc::ServerContext*, const pb::SSRemoveRoomReq* req,
                              pb::SSCommonRes* res) override;

 private:
  // Waits out a hold and the latency, then counts the call; false when the caller gave up
  // meanwhile (the call is answered CANCELLED).
  bool Enter(::grpc::ServerContext* ctx, const std::string& method);
  tarn::testenv::Holds holds_;

  mutable std::mutex mu_;
  std::map<std::string, int64_t> calls_;
  std::vector<pb::SSPingReq> pings_;
  std::vector<pb::SSCreateRoomReq> creates_;
  std::vector<pb::SSRemoveRoomReq> removes_;
  int64_t nextRoom_ = 1;

  std::shared_ptr<tarn::transport::Transporter> transporter_;
  std::shared_ptr<tarn::transport::Server> server_;
  std::thread serving_;
};

}  // namespace fake_battle
