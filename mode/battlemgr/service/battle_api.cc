#include "mode/battlemgr/service/battle_api.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <string_view>

#include "base/rpc_admin/rpc_admin.h"
#include "mode/battlemgr/service/battle_api_mesh.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/nil_request.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "proto/pb/grpc/battlemgr_api.h"
#include "tarn/core/net/net.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/transport/grpc/peers.h"
#include "tarn/transport/transport.h"

namespace battlemgr::service {

namespace log = tarn::log;
namespace tg = tarn::transport::grpc;

// The settings under etc: the address beside the node's, the rest under battle.
TARN_RECORD(BattleApiOptions, TARN_FIELD(Addr, R"(etc:"cluster.node.addr2")"),
            TARN_FIELD(AllowPeers, R"(etc:"battle.allowPeers")"),
            TARN_FIELD(CertFile, R"(etc:"battle.certFile")"),
            TARN_FIELD(KeyFile, R"(etc:"battle.keyFile")"),
            TARN_FIELD(CAFile, R"(etc:"battle.caFile")"),
            TARN_FIELD(CheckCaller, R"(etc:"battle.checkCaller")"),
            TARN_FIELD(MaxServers, R"(etc:"battle.maxServers,positive")"),
            TARN_FIELD(MaxRoomsPerServer, R"(etc:"battle.maxRoomsPerServer,positive")"),
            TARN_FIELD(MaxUsersPerServer, R"(etc:"battle.maxUsersPerServer,positive")"),
            TARN_FIELD(MaxEnergyDoubts, R"(etc:"battle.maxEnergyDoubts")"))

BattleApiOptions BattleApiOptionsFromSettings() {
  BattleApiOptions o;
  // Battle servers live on the private network: the mesh server's default ranges.
  o.AllowPeers = tg::ServerOptions{}.AllowPeers;
  tarn::etc::ReadInto("etc", &o);
  return o;
}

RegisterAddr SplitRegisterAddr(const std::string& svrAddr, const std::string& grpcAddr) {
  RegisterAddr a;
  a.host = svrAddr.substr(0, svrAddr.find(':'));
  // The port is the text between the first and the second ":".
  if (size_t first = grpcAddr.find(':'); first != std::string::npos) {
    size_t second = grpcAddr.find(':', first + 1);
    a.port = grpcAddr.substr(first + 1,
                             second == std::string::npos ? std::string::npos : second - first - 1);
  }
  // Only a plain decimal 1-65535 names a port the monitor could dial.
  int port = 0;
  const char* end = a.port.data() + a.port.size();
  auto [ptr, ec] = std::from_chars(a.port.data(), end, port);
  if (a.port.empty() || a.port.size() > 5 || ec != std::errc{} || ptr != end || port < 1 ||
      port > 65535) {
    a.port.clear();
  }
  return a;
}

bool PlainHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    const bool unusable = (a >> 24) == 0 ||       // 0.0.0.0/8
                          (a >> 16) == 0xa9fe ||  // 169.254.0.0/16, link-local
                          (a >> 28) >= 0xe;       // multicast, reserved, broadcast
    return !unusable;
  }
  // A DNS name: labels of letters, digits and inner hyphens, the last one not all digits.
  size_t start = 0;
  bool lastNumeric = false;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label(host.data() + start,
                           (dot == std::string::npos ? host.size() : dot) - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    lastNumeric = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      lastNumeric = lastNumeric && digit;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (lastNumeric) return false;
  // "unix:9100" and the like would be dialled as gRPC reads them, not as a host and a port.
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* scheme : {"dns", "ipv4", "ipv6", "unix", "unix-abstract", "vsock", "xds",
                             "google-c2p", "google-c2p-experimental"}) {
    if (lower == scheme) return false;
  }
  return true;
}

namespace {

// At most the first 64 bytes of a text a peer sent, for a log line.
std::string Cut(const std::string& s) { return s.size() <= 64 ? s : s.substr(0, 64) + "..."; }

// Whether a TCP connection to addr opens within wait (plain TCP: the server may speak TLS).
bool WaitListening(const std::string& addr, std::chrono::nanoseconds wait) {
  auto [host, port, err] = tarn::net::SplitHostPort(addr);
  if (err) return false;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  auto end = std::chrono::steady_clock::now() + wait;
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < end) {
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    timeval tv{1, 0};  // bounds the connect of an address that does not answer
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ok = ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
    ::close(fd);
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace

BattleMgrRpc::~BattleMgrRpc() { tarn::IgnoreOnTeardown(Close()); }

void BattleMgrRpc::Init() {
  BattleApiOptions o = BattleApiOptionsFromSettings();
  if (o.Addr.empty()) {
    log::Errorf("etc.cluster.node.addr2 is empty");
    return;
  }
  CheckCaller = o.CheckCaller;
  MaxServers = o.MaxServers;
  MaxRoomsPerServer = o.MaxRoomsPerServer;
  MaxUsersPerServer = o.MaxUsersPerServer;
  MaxEnergyDoubts = o.MaxEnergyDoubts;
  if (tarn::Error err = Serve(o)) log::Fatalf("监听端口失败: %v", err);
  // The mesh server, in-process calls and asynchronous RPC: the same methods, the same callers.
  auto [provider, perr] = NewMeshProvider(this, o.AllowPeers);
  if (perr) {
    log::Errorf("BattleMgrApi mesh provider: %v", perr);
  } else {
    if (tarn::Error aerr = rpc_admin::AddRPCServer(
            kBattleMgrApiName, &tarn::pbgrpc::BattleMgrApi_ServiceDesc(), provider)) {
      log::Errorf("BattleMgrApi AddRPCServer: %v", aerr);
    }
  }
  log::Infof("BattleMgrRpc Init");
}

tarn::Error BattleMgrRpc::Serve(const BattleApiOptions& o) {
  if (server_) return tarn::errors::New("BattleMgrApi server already open");
  // The mesh server's transport with this service's own address and allow-list: a caller outside
  // the list gets PERMISSION_DENIED and a warning line.
  auto transporter = tg::NewTransporter({[&o](tg::Options& opts) {
    opts.Server.Addr = o.Addr;
    opts.Server.Expose = false;
    opts.Server.AllowPeers = o.AllowPeers;
    opts.Server.KeyFile = o.KeyFile;
    opts.Server.CertFile = o.CertFile;
    opts.Server.CAFile = o.CAFile;
  }});
  auto [server, err] = transporter->NewServer();
  if (err) return err;
  plain_ = NewPlainProvider(this);
  if (tarn::Error rerr = server->RegisterService(plain_.get())) return rerr;
  server_ = server;
  log::Infof("gRPC Server 正在监听 %s 端口...", o.Addr);
  serving_ = std::thread([s = server_] {
    if (tarn::Error serr = s->Start()) log::Fatalf("启动服务器失败: %v", serr);
  });
  // The listener opens on the serving task: answer once it takes connections, so a battle server
  // told the address right after is not refused.
  if (!WaitListening(server_->Addr(), kListenWait)) {
    tarn::IgnoreOnTeardown(Close());
    return tarn::errors::New("BattleMgrApi server is not listening on " + o.Addr);
  }
  return nullptr;
}

std::string BattleMgrRpc::Addr() const { return server_ ? server_->Addr() : std::string(); }

tarn::Error BattleMgrRpc::Close() {
  tarn::Error err;
  if (server_) err = server_->Stop();
  if (serving_.joinable()) serving_.join();
  server_.reset();
  return err;
}

std::string BattleMgrRpc::CallerHost(::grpc::ServerContext* ctx) {
  return ctx != nullptr ? tg::PeerHost(ctx->peer()) : std::string();
}

bool BattleMgrRpc::Served(::grpc::ServerContext* ctx) {
  return ctx != nullptr && !ctx->peer().empty();
}

bool BattleMgrRpc::CallerHoldsRoom(const std::string& callerHost, const char* method,
                                   const std::string& roomId, int32_t svrId, int32_t code,
                                   pb::SSCommonRes& res) {
  if (!CheckCaller || !Manager || Manager->CallerHoldsServer(callerHost, svrId)) return true;
  Refusals.Printf(
      std::string(method) + " caller", log::kWarnLevel,
      "BattleMgrApi %s refused: caller %s is not the battle server of room %q (svrid %d)", method,
      callerHost, Cut(roomId), svrId);
  res.set_code(code);
  res.set_message("caller is not the room's battle server");
  return false;
}

bool BattleMgrRpc::CallerHoldsLiveRoom(const std::string& callerHost, const char* method,
                                       const S_RoomInfo& room, int32_t code, pb::SSCommonRes& res) {
  if (CheckCaller && room.Unmatched && !callerHost.empty() && !room.ReportedBy.empty() &&
      room.ReportedBy != callerHost) {
    Refusals.Printf(std::string(method) + " caller", log::kWarnLevel,
                    "BattleMgrApi %s refused: caller %s is not the battle server of room %q "
                    "(reported by %s)",
                    method, callerHost, Cut(room.RoomId), room.ReportedBy);
    res.set_code(code);
    res.set_message("caller is not the room's battle server");
    return false;
  }
  return CallerHoldsRoom(callerHost, method, room.RoomId, room.SvrId, code, res);
}

::grpc::Status BattleMgrRpc::SSRegisterBattle(::grpc::ServerContext* ctx,
                                              const pb::SSRegisterBattleReq* req,
                                              pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  // A refusal is one line without a stack (the caller's fault), bounded per second.
  auto refuse = [&](const tarn::log::Level& level, const std::string& message,
                    tarn::log::Fmt format, const auto&... args) {
    Refusals.Printf("SSRegisterBattle refused", level, format, args...);
    res->set_code(kApiRefused);
    if (!message.empty()) res->set_message(message);
    return ::grpc::Status::OK;
  };

  auto info = std::make_shared<S_BattleInfo>();
  info->BattleName = req->battle_name();
  info->MaxRoom = req->max_room();
  info->ServerId = req->server_id();
  info->Status = req->status();
  info->GrpcAddr = req->grpc_addr();
  info->SvrAddr = req->svr_addr();

  RegisterAddr a = SplitRegisterAddr(req->svr_addr(), req->grpc_addr());
  if (a.host.empty())
    return refuse(log::kErrorLevel, "", "SSRegisterBattle failed: svr_ip is empty");
  // Without a port the monitor would dial a broken address and retire the server's rooms.
  if (a.port.empty()) {
    return refuse(log::kErrorLevel, "",
                  "SSRegisterBattle failed: grpc port is invalid: grpc_addr=%q",
                  Cut(req->grpc_addr()));
  }
  // The address is dialled every few seconds and handed to clients: a plain host and an
  // optional port, nothing a dialler would read otherwise.
  const std::string& svr = req->svr_addr();
  const size_t colon = svr.find(':');
  const bool svrPortOk =
      colon == std::string::npos ||
      (svr.find(':', colon + 1) == std::string::npos && !SplitRegisterAddr(svr, svr).port.empty());
  if (!PlainHost(a.host) || !svrPortOk) {
    return refuse(log::kErrorLevel, "invalid svr_addr",
                  "SSRegisterBattle failed: svr_addr is not a host and port: svr_addr=%q",
                  Cut(svr));
  }
  info->GrpcAddr = a.host + ":" + a.port;
  if (CheckCaller) info->CallerHost = CallerHost(ctx);
  BattleInfoPtr listed;
  if (Manager) {
    if (tarn::Error err = Manager->AdmitBattleInfo(info, MaxServers, &listed)) {
      return refuse(log::kWarnLevel, err.Text(),
                    "SSRegisterBattle refused: server_id=%d caller=%s: %v", req->server_id(),
                    info->CallerHost, err);
    }
  }
  log::Infof("SSRegisterBattle successful: server_id=%d", req->server_id());
  log::Debugf("SSRegisterBattle successful: req=%v", tarn::proto::Short(*req));
  // The server is chosen for rooms once its address answers: asked now, so a live server is
  // chosen from its registration's answer on.
  if (Manager) Manager->CheckRegistration(listed);
  log::Debugf("SSRegisterBattle successful: res=%v", tarn::proto::Short(*res));
  return ::grpc::Status::OK;
}

}  // namespace battlemgr::service
