// The login service of login_web: POST "/login", "/login/external" and "/register", each a
// signed envelope answered by a signed reply whose record carries the outcome code.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mode/login_ws/service/peers.h"
#include "mode/login_ws/service/player_manager.h"
#include "mode/login_ws/service/records.h"
#include "tarn/admit/lines.h"
#include "tarn/component/http/http.h"
#include "tarn/core/net/net.h"
#include "tarn/crypto/crypto.h"
#include "tarn/errors/error.h"

namespace pb {
class SSLoginResDB;
}  // namespace pb

namespace redis {
class Client;
}

namespace login_ws::service {

// A service the program initialises.
class Service {
 public:
  virtual ~Service() = default;
  virtual tarn::Error Close() = 0;
  virtual void Init() = 0;
};

// The session key for the client (Base64 of the RSA ciphertext) and for Redis (raw bytes); both
// empty when encryption is off.
struct loginCipher {
  std::string ClientAesKey;
  std::vector<uint8_t> RedisAesKey;
};
[[nodiscard]] std::pair<loginCipher, tarn::Error> buildLoginCipher(
    const tarn::crypto::Encryptor* encryptor);

// The identity the account platform confirmed.
struct LunvikLoginData {
  std::string UserID;
  std::string OpenID;
  bool IsWhite = false;
};
// Checks a platform token (bounded by the platform client's time-out).
using LunvikValidate = std::function<std::pair<LunvikLoginData, tarn::Error>(const std::string&)>;

tarn::Error validateExternalLoginIdentity(const ExternalLoginReq* req, const LunvikLoginData* data);

// What tests replace; the program leaves every field at its default.
struct Deps {
  const Clock* clock = &tarn::xtime::SystemClock();
  Sleeper sweepSleep;                      // the sweeper's wait (default: real time)
  Sleeper queueSleep;                      // the worker's wait (default: real time)
  std::optional<int64_t> sEnv;             // default: the s_env flag
  std::optional<std::string> localIP;      // default: GetLocalIP
  LunvikValidate lunvik;                   // default: the account-platform client from the settings
  std::optional<int64_t> queueLimit;       // default: etc.login.queueLimit
  std::optional<int64_t> queuePerAddress;  // default: etc.login.queuePerAddress
};

// A gate address: "host:port" with exactly one colon and a port from 1 to 32767.
struct Gate {
  std::string host;
  int16_t port = 0;
};

class LoginApi final : public Service {
 public:
  LoginApi(tarn::http::Proxy* proxy, Deps deps = {});
  ~LoginApi() override;

  void Init() override;
  tarn::Error Close() override { return nullptr; }
  void ParseArgs();

  tarn::Error Login(tarn::http::Context& ctx);
  tarn::Error Register(tarn::http::Context& ctx);
  tarn::Error ExternalLogin(tarn::http::Context& ctx);

  // Runs one queued login (the queue worker calls it).
  void handlePlayerLogin(QueueItem& item);

  // The stop-server window check of external logins: true when the login may go on.
  bool checkStopWhiteList(const std::string& ip, int64_t uid);
  void checkStopServerTs();

  // The gate of this environment, logged at info (direct paths) or error level (queue).
  [[nodiscard]] std::pair<Gate, tarn::Error> gateLookup(redis::Client& rc, bool errorLevel);
  // The gate from the value read (or the read's failure), logged as gateLookup does.
  [[nodiscard]] std::pair<Gate, tarn::Error> parseGate(const std::string& value,
                                                       tarn::Error readErr, bool errorLevel) const;

  PlayerManager& playerManager() { return playerManager_; }
  PeerCalls& loginDB() { return loginDB_; }
  QueueManager& queueManager() { return queueManager_; }
  int64_t sEnv() const { return sEnv_; }
  const std::string& localIP() const { return localIP_; }

 private:
  // The storage service's login answer on a direct path: false when the handler answers at once
  // with res.code, the service's own negative code or -2 for an answer without a player (logged).
  bool acceptLoginDB(const pb::SSLoginResDB& dbRes, const std::string& account, LoginRes& res);
  // Session key, session hash and gate lookup shared by the direct paths (for a client at
  // address); fills res or sets its code.
  void finishLogin(LoginRes& res, const std::string& address, int64_t uid, const std::string& token,
                   const std::string& account, std::vector<uint8_t>* key);
  // The process's Redis client for sessions (no PING per login), built on first use and kept as
  // long as the service.
  [[nodiscard]] std::pair<redis::Client*, tarn::Error> sessionRedis();
  // The session hash written (its failure in session) and, withGate, the gate entry read in the
  // same round trip (its value, or the read's failure in gateErr).
  struct SessionWrite {
    tarn::Error session;
    std::string gateValue;
    tarn::Error gateErr;
  };
  SessionWrite writeSession(redis::Client& rc, int64_t uid, const std::string& token,
                            const std::vector<uint8_t>& key, const std::string& account,
                            bool withGate);
  // The same within the bound of Redis calls in flight (a client at address waits on it, its
  // worker handed over); a session error past the bound.
  SessionWrite boundedSession(redis::Client& rc, const std::string& address, int64_t uid,
                              const std::string& token, const std::vector<uint8_t>& key,
                              const std::string& account, bool withGate);
  // The storage's login call for a client at address, within the bound of such calls in flight.
  template <class Req, class Res>
  tarn::Error callLoginDB(const std::string& address, const std::any& client, const Req& req,
                          Res* res);

  tarn::http::Proxy* proxy_;
  Deps deps_;
  // The lines of refused and failed requests, bounded whatever the clients and peers do.
  tarn::admit::Lines lines_;
  // The calls in flight to each peer a request waits on.
  PeerCalls loginDB_;
  PeerCalls platform_;
  PeerCalls sessions_;
  PlayerManager playerManager_;
  QueueManager queueManager_;
  LunvikValidate lunvik_;
  std::string lunvikProvider_;
  int64_t sEnv_ = 0;
  std::string localIP_;
  std::shared_ptr<redis::Client> RedisClient;
  std::chrono::nanoseconds callTimeout_{std::chrono::seconds(3)};  // each storage call
  std::mutex redisMu_;                                             // building sessionRedis_
  std::shared_ptr<redis::Client> sessionRedis_;
  std::atomic<redis::Client*> sessionClient_{nullptr};  // sessionRedis_ once built

  // The stop-server state, read by every external login and refreshed at most every 300 s.
  std::mutex stopMu_;
  int64_t StopServerTs = 0;
  std::vector<std::string> WhiteIpList;
  std::vector<int64_t> WhiteUidList;
  int64_t CheckServerTs = 0;
};

std::shared_ptr<LoginApi> NewLoginAPI(tarn::http::Proxy* proxy, Deps deps = {});

// The generated client of the service type (normalised as the RPC table does) over the mesh
// connection of "discovery://<type>"; the transporter keeps one connection per target.
// ErrInvalidRPCType for a type the table does not hold.
[[nodiscard]] std::pair<std::any, tarn::Error> GetRPCClient(tarn::http::Proxy* proxy,
                                                            const std::string& type);

// The first IPv4 address containing "192.168" on an interface that is up and not loopback.
[[nodiscard]] std::pair<std::string, tarn::Error> GetLocalIP();
// The same over a given interface list (the system's order).
[[nodiscard]] std::pair<std::string, tarn::Error> GetLocalIPOf(
    const std::vector<tarn::net::Interface>& ifaces);

}  // namespace login_ws::service
