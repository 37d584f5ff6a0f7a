// BattleMgrApi of the battle manager: the service battle servers register with and report to.
// Its own plain gRPC server on etc.cluster.node.addr2 serves only callers in etc.battle.allowPeers.
//
//   BattleMgrRpc rpc(&mgr);
//   rpc.Init();          // before the node starts
//   ...
//   rpc.Close();         // stops the plain server
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ss_battle.grpc.pb.h"
#include "tarn/errors/error.h"

namespace tarn::transport {
class Server;
}

namespace battlemgr::service {

class BattleMgr;

// How long Serve waits for its listener to take connections.
inline constexpr std::chrono::seconds kListenWait{5};

struct BattleApiOptions {
  std::string Addr;                     // etc.cluster.node.addr2
  std::vector<std::string> AllowPeers;  // etc.battle.allowPeers
};

// The plain server's settings; allowPeers defaults to loopback and the private ranges.
BattleApiOptions BattleApiOptionsFromSettings();

class BattleMgrRpc final : public pb::BattleMgrApi::Service {
 public:
  explicit BattleMgrRpc(BattleMgr* manager) : Manager(manager) {}
  ~BattleMgrRpc() override;
  BattleMgrRpc(const BattleMgrRpc&) = delete;
  BattleMgrRpc& operator=(const BattleMgrRpc&) = delete;

  // Opens the plain server from the settings; an empty addr2 opens nothing (error line).
  void Init();
  // Opens the plain server on o.Addr; the caller sees the failure.
  tarn::Error Serve(const BattleApiOptions& o);
  // The plain server's address ("" when none).
  std::string Addr() const;
  // Stops the plain server and waits for its serving task.
  tarn::Error Close();

  ::grpc::Status SSRegisterBattle(::grpc::ServerContext* ctx, const pb::SSRegisterBattleReq* req,
                                  pb::SSCommonRes* res) override;

  BattleMgr* Manager;

 private:
  std::shared_ptr<tarn::transport::Server> server_;
  std::thread serving_;
};

// Splits a registration into the battle manager's view of the server's gRPC endpoint: the host of
// svrAddr and the port of grpcAddr. Empty when either is missing or the port is not 1-65535.
struct RegisterAddr {
  std::string host;
  std::string port;
};
RegisterAddr SplitRegisterAddr(const std::string& svrAddr, const std::string& grpcAddr);

}  // namespace battlemgr::service
