#include "mode/login_ws/service/login_api.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <charconv>
#include <ctime>

#include "base/redis/redis.h"
#include "mode/login_ws/service/signed_request.h"
#include "ss_game.pb.h"
#include "tarn/core/net/net.h"
#include "tarn/encoding/json/json.h"
#include "tarn/env/env.h"
#include "tarn/errors/errors.h"
#include "tarn/etc/etc.h"
#include "tarn/flag/flag.h"
#include "tarn/log/log.h"
#include "tarn/transport/transport.h"

namespace login_ws::service {

namespace log = tarn::log;
using tarn::Error;

namespace {

std::string Base64(const uint8_t* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

int64_t Unix(const SysTime& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The service name as the RPC table compares it: lower case, cut before the first "-".
std::string NormalizeRPCType(std::string t) {
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto dash = t.find('-'); dash != std::string::npos) t.resize(dash);
  return t;
}

// Writes the session hash; its result is checked: a login never answers 0 without a session.
Error WriteSession(redis::Client& rc, int64_t uid, const std::string& token,
                   const std::vector<uint8_t>& key, const std::string& account, int64_t now) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"token", token},
      {"aes_key", key.empty() ? std::string() : Base64(key.data(), key.size())},
      {"account", account},
      {"login_ts", std::to_string(now)},
      {"uid", std::to_string(uid)},
  };
  return rc.HMSet("uid_" + std::to_string(uid), fields);
}

std::string PlayerText(const pb::SSLoginResDB& r) {
  return tarn::Sprintf("{uid:%d nickname:%s level:%d}", r.player().uid(), r.player().nickname(),
                       r.player().level());
}

}  // namespace

// A mesh client of the storage service; the transporter keeps one connection per target.
std::pair<std::shared_ptr<tarn::transport::Client>, Error> GetRPCClient(tarn::http::Proxy* proxy,
                                                                        const std::string& type) {
  const std::string t = NormalizeRPCType(type);
  const std::string target = "discovery://" + t;
  auto [client, err] = proxy->NewMeshClient(target);
  if (err) return {nullptr, err};
  log::Infof("Connected to %s service at %s", t, target);
  return {client, nullptr};
}

std::pair<loginCipher, Error> buildLoginCipher(const tarn::crypto::Encryptor* encryptor) {
  if (encryptor == nullptr) return {{}, tarn::errors::New("encryptor is null")};
  auto [key, rerr] = tarn::crypto::RandomBytes(16);
  if (rerr) return {{}, rerr};
  auto [ct, eerr] = encryptor->Encrypt(key);
  if (eerr) return {{}, eerr};
  if (tarn::env::Get("need_encrypt", "false").Bool()) {
    return {loginCipher{Base64(ct.data(), ct.size()), std::move(key)}, nullptr};
  }
  log::Info("not need encrypt");
  return {loginCipher{}, nullptr};
}

Error validateExternalLoginIdentity(const ExternalLoginReq* req, const LunvikLoginData* data) {
  if (req == nullptr || data == nullptr)
    return tarn::errors::New("external login identity is empty");
  if (req->sdk_user_id != data->UserID) return tarn::errors::New("sdk_user_id mismatch");
  if (!data->OpenID.empty() && data->OpenID != req->sdk_open_id) {
    return tarn::errors::New("sdk_open_id mismatch");
  }
  return nullptr;
}

LoginApi::LoginApi(tarn::http::Proxy* proxy, Deps deps)
    : proxy_(proxy),
      deps_(std::move(deps)),
      playerManager_(deps_.clock, deps_.sweepSleep),
      queueManager_(deps_.clock, deps_.queueSleep) {}

LoginApi::~LoginApi() {
  // The worker calls back into this service: stop it first.
  queueManager_.Stop();
  playerManager_.Stop();
}

std::shared_ptr<LoginApi> NewLoginAPI(tarn::http::Proxy* proxy, Deps deps) {
  return std::make_shared<LoginApi>(proxy, std::move(deps));
}

void LoginApi::ParseArgs() {
  sEnv_ = deps_.sEnv ? *deps_.sEnv : tarn::flag::Int("s_env", 0);
  log::Infof("server env: %d\n", sEnv_);
}

LunvikValidate NewLunvikValidate();  // lunvik.cc

void LoginApi::Init() {
  ParseArgs();
  lunvikProvider_ = tarn::etc::Get("etc.sdk.lunvik.provider", "morla").String();
  lunvik_ = deps_.lunvik ? deps_.lunvik : NewLunvikValidate();

  auto router = proxy_->Router();
  router->Post("/login", [this](tarn::http::Context& c) { return Login(c); });
  router->Post("/login/external", [this](tarn::http::Context& c) { return ExternalLogin(c); });
  router->Post("/register", [this](tarn::http::Context& c) { return Register(c); });

  playerManager_.Start();
  queueManager_.Start([this](QueueItem& item) { handlePlayerLogin(item); });

  if (deps_.localIP) {
    localIP_ = *deps_.localIP;
  } else if (auto [ip, err] = GetLocalIP(); err) {
    log::Infof("failed to get local IP: %v", err);
  } else {
    log::Infof("local IP: %s\n", ip);
    localIP_ = ip;
  }

  if (auto [rc, err] = redis::NewRedisClient(); err) {
    log::Errorf("failed to connect to redis: %v", err);
  } else {
    log::Info("Redis connected successfully");
    RedisClient = rc;
  }
}

std::pair<Gate, Error> LoginApi::gateLookup(redis::Client& rc, bool errorLevel) {
  auto say = [errorLevel](const char* format, const std::string& arg) {
    if (errorLevel) {
      log::Errorf(format, arg);
    } else {
      log::Infof(format, arg);
    }
  };
  auto [value, err] = rc.HGet("gate_proxy", std::to_string(sEnv_));
  if (err) {
    say("获取哈希字段失败: %v\n", err.Text());
    return {{}, err};
  }
  std::vector<std::string> pieces;
  for (size_t from = 0;;) {
    size_t colon = value.find(':', from);
    pieces.push_back(
        value.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (pieces.size() != 2) {
    say("gate_port format error: %s", value);
    return {{}, tarn::errors::New("gate_port format error")};
  }
  int16_t port = 0;
  const std::string& p = pieces[1];
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The port travels as a signed 16-bit number; below 1 it cannot be connected to.
  if (ec != std::errc() || end != p.data() + p.size() || p.empty() || port < 1) {
    say("port format error: %s", p);
    return {{}, tarn::errors::New("port format error")};
  }
  Gate g{pieces[0], port};
  if (sEnv_ == 2 && !localIP_.empty()) {
    g.host = localIP_;
    say("gate_port.ip: %s", g.host);
  }
  return {g, nullptr};
}

bool LoginApi::acceptLoginDB(const pb::SSLoginResDB& dbRes, const std::string& account,
                             LoginRes& res) {
  if (dbRes.code() < 0) {
    res.code = dbRes.code();
    return false;
  }
  if (!dbRes.has_player()) {
    log::Errorf("login response player is nil: account=%s, code=%d, message=%s", account,
                dbRes.code(), dbRes.message());
    res.code = -2;
    return false;
  }
  return true;
}

void LoginApi::finishLogin(LoginRes& res, int64_t uid, const std::string& token,
                           const std::string& account, std::vector<uint8_t>* key) {
  auto [cipher, kerr] = buildLoginCipher(proxy_->Encryptor().get());
  if (kerr) {
    log::Infof("build login cipher failed: %v", kerr);
    res.code = -2;
    return;
  }
  res.aes_key = cipher.ClientAesKey;
  auto [rc, rerr] = redis::NewRedisClient();
  if (rerr) {
    log::Infof("failed to connect to redis: %v", rerr);
    res.code = -5;
    return;
  }
  if (Error werr =
          WriteSession(*rc, uid, token, cipher.RedisAesKey, account, Unix(deps_.clock->Now()))) {
    log::Errorf("write session failed: uid=%d, err=%v", uid, werr);
    res.code = -5;
    return;
  }
  log::Infof("server env: %d", sEnv_);
  auto [gate, gerr] = gateLookup(*rc, false);
  if (gerr) {
    res.code = -5;
    return;
  }
  res.code = 0;
  res.gate = gate.host;
  res.port = gate.port;
  res.token = token;
  res.uid = uid;
  *key = std::move(cipher.RedisAesKey);
}

Error LoginApi::Login(tarn::http::Context& ctx) {
  LoginRes res;
  LoginReq req;
  if (!ReadSignedRequest(ctx, &req, "parse signature failed: %v",
                         "unmarshal request body failed: %v")) {
    res.code = -1;
    return ctx.Success(res);
  }
  log::Debugf("login request arrived: account=%s, login_type=%d", req.account, req.login_type);
  if (Error err = Validate(req)) {
    log::Errorf("validate request failed: %v", err);
    res.code = -1;
    return ctx.Success(res);
  }

  if (auto held = playerManager_.StoredFor(req.account, req.password)) {
    log::Infof("Player %s is already get token, kicking old connection", req.account);
    // Only a finished login has a session; a stored failure is answered as it is.
    if (held->ResInfo.code == 0 && held->Uid > 0) {
      auto [rc, rerr] = redis::NewRedisClient();
      if (rerr) {
        log::Infof("failed to connect to redis: %v", rerr);
        res.code = -5;
        return ctx.Success(res);
      }
      if (Error werr = WriteSession(*rc, held->Uid, held->ResInfo.token, held->AesKey, req.account,
                                    Unix(deps_.clock->Now()))) {
        log::Errorf("write session failed: uid=%d, err=%v", held->Uid, werr);
        res.code = -5;
        return ctx.Success(res);
      }
    }
    return ctx.Success(held->ResInfo);
  }

  const SysTime now = deps_.clock->Now();
  Player fresh;
  fresh.Account = req.account;
  fresh.CreateTime = now;
  fresh.ReadyTime = now;
  if (playerManager_.AddAndCount(std::move(fresh)) >= kQueueFrom) {
    auto [place, length, qerr] = queueManager_.GetQueueInfo(req.account);
    if (qerr) place = queueManager_.AddToQueue(req.account, this, req, ctx.IP());
    log::Infof("Player %s added to queue, position: %d", req.account, place);
    res.code = -3;
    res.queue_count = static_cast<int32_t>(place);
    return ctx.Success(res);
  }

  auto [client, cerr] = GetRPCClient(proxy_, "logindb");
  if (cerr) {
    log::Infof("create client failed: %v", cerr);
    res.code = -4;
    return ctx.Success(res);
  }
  log::Debugf("login request: account=%s, device_id=%s", req.account, ctx.IP());
  pb::SSLoginReqDB dbReq;
  dbReq.set_account(req.account);
  dbReq.set_password(req.password);
  dbReq.set_device_id(ctx.IP());
  pb::SSLoginResDB dbRes;
  // The transport's client deadline (etc.transport.grpc.client.timeout) bounds the call.
  if (Error err = client->Call({}, "pb.LoginDB", "SSLogin_ws", dbReq, &dbRes)) {
    log::Infof("login failed: %v", err);
    res.code = -4;
    return ctx.Success(res);
  }
  if (!acceptLoginDB(dbRes, req.account, res)) return ctx.Success(res);
  log::Debugf("login response: code=%d, message=%s, player=%s, queue_position=%d", dbRes.code(),
              dbRes.message(), PlayerText(dbRes), dbRes.queue_position());

  const int64_t uid = dbRes.player().uid();
  std::vector<uint8_t> key;
  finishLogin(res, uid, dbRes.token(), req.account, &key);
  if (res.code != 0) return ctx.Success(res);
  res.login_type = dbRes.login_type();
  log::Debugf("login success: player=%s, queue_position=%d", PlayerText(dbRes),
              dbRes.queue_position());

  auto digest = PasswordDigest(req.password);
  const SysTime ready = deps_.clock->Now();
  playerManager_.Update(req.account, [&](Player& p) {
    p.Uid = uid;
    p.ReadyTime = ready;
    p.ResInfo = res;
    p.AesKey = key;
    p.PwdDigest = digest;
  });
  queueManager_.RemoveFromQueue(req.account);
  return ctx.Success(res);
}

void LoginApi::handlePlayerLogin(QueueItem& item) {
  const std::string& account = item.Account;
  if (!playerManager_.GetPlayerByAccount(account)) {
    log::Errorf("Player %s is not exist", account);
    return;
  }
  log::Infof("Player %s login from queue", account);

  // Only the storage service's own answers are stored for the client to collect; a local or
  // transient failure leaves the record waiting, so the client's next /login tries again.
  auto store = [&](const LoginRes& res, int64_t uid, std::vector<uint8_t> key) {
    auto digest = PasswordDigest(item.LoginInfo.password);
    const SysTime now = deps_.clock->Now();
    auto fill = [&](Player& p) {
      p.Uid = uid;
      p.ReadyTime = now;
      p.ResInfo = res;
      p.AesKey = key;
      p.PwdDigest = digest;
    };
    if (!playerManager_.Update(account, fill)) {
      Player p;
      p.Account = account;
      p.CreateTime = now;
      fill(p);
      playerManager_.AddPlayer(std::move(p));
    }
  };

  auto [client, cerr] = GetRPCClient(proxy_, "logindb");
  if (cerr) {
    log::Errorf("create client failed: %v", cerr);
    return;
  }
  log::Debugf("login request: account=%s, login_type=%s", account, item.LoginInfo.login_type);
  pb::SSLoginReqDB dbReq;
  dbReq.set_account(item.LoginInfo.account);
  dbReq.set_password(item.LoginInfo.password);
  dbReq.set_device_id(item.DeviceId);
  pb::SSLoginResDB dbRes;
  Error callErr = client->Call({}, "pb.LoginDB", "SSLogin_ws", dbReq, &dbRes);
  Wipe(*dbReq.mutable_password());
  if (callErr) {
    log::Errorf("login failed: %v", callErr);
    return;
  }
  LoginRes res;
  if (dbRes.code() < 0) {
    log::Errorf("login response failed: account=%s, code=%d, message=%s", account, dbRes.code(),
                dbRes.message());
    res.code = dbRes.code();
    store(res, -1, {});
    return;
  }
  if (!dbRes.has_player()) {
    log::Errorf("login response player is nil: account=%s, code=%d, message=%s", account,
                dbRes.code(), dbRes.message());
    return;
  }
  auto [cipher, kerr] = buildLoginCipher(proxy_->Encryptor().get());
  if (kerr) {
    log::Infof("build login cipher failed: %v", kerr);
    return;
  }
  const int64_t uid = dbRes.player().uid();
  res.aes_key = cipher.ClientAesKey;
  res.token = dbRes.token();
  res.uid = uid;
  res.login_type = dbRes.login_type();
  log::Debugf("login response: code=%d, message=%s, player=%s, queue_position=%d", dbRes.code(),
              dbRes.message(), PlayerText(dbRes), dbRes.queue_position());
  auto [rc, rerr] = redis::NewRedisClient();
  if (rerr) {
    log::Errorf("failed to connect to redis: %v", rerr);
    return;
  }
  if (Error werr = WriteSession(*rc, uid, dbRes.token(), cipher.RedisAesKey, item.LoginInfo.account,
                                Unix(deps_.clock->Now()))) {
    log::Errorf("write session failed: uid=%d, err=%v", uid, werr);
    return;
  }
  log::Debugf("login success: player=%s, queue_position=%d", PlayerText(dbRes),
              dbRes.queue_position());
  auto [gate, gerr] = gateLookup(*rc, true);
  if (gerr) return;
  res.code = 0;
  res.gate = gate.host;
  res.port = gate.port;
  store(res, uid, std::move(cipher.RedisAesKey));
}

Error LoginApi::Register(tarn::http::Context& ctx) {
  RegisterRes res;
  log::Debugf("register request from %s: ctx=%v", ctx.IP(), ctx.Path());
  RegisterReq req;
  if (!ReadSignedRequest(ctx, &req, "parse signature failed: %v", "%v")) {
    res.code = -1;
    return ctx.Success(res);
  }
  if (Error err = Validate(req)) {
    log::Errorf("validate request failed: %v", err);
    res.code = -1;
    return ctx.Success(res);
  }
  res.account = req.account;
  log::Debugf("register request: account=%s, nickname=%s", req.account, req.nickname);
  auto [client, cerr] = GetRPCClient(proxy_, "logindb");
  if (cerr) {
    log::Infof("create client failed: %v", cerr);
    res.code = -2;
    return ctx.Success(res);
  }
  pb::SSRegisterReqDB dbReq;
  dbReq.set_account(req.account);
  dbReq.set_password(req.password);
  dbReq.set_nickname(req.nickname);
  dbReq.set_clientip(ctx.IP());
  dbReq.set_device_id(ctx.IP());
  dbReq.set_login_type(req.login_type);
  pb::SSRegisterResDB dbRes;
  if (Error err = client->Call({}, "pb.LoginDB", "SSRegister", dbReq, &dbRes)) {
    log::Infof("register failed: %v", err);
    res.code = -2;
    return ctx.Success(res);
  }
  res.code = dbRes.code();
  log::Debugf("register success reply:%v, account=%s, nickname=%s",
              tarn::Sprintf("{code:%d message:%s}", dbRes.code(), dbRes.message()), req.account,
              req.nickname);
  return ctx.Success(res);
}

std::pair<std::string, Error> GetLocalIP() {
  auto [ifaces, err] = tarn::net::Interfaces();
  if (err) return {"", err};
  return GetLocalIPOf(ifaces);
}

std::pair<std::string, Error> GetLocalIPOf(const std::vector<tarn::net::Interface>& ifaces) {
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& addr : i.addrs) {
      in6_addr v6{};
      in_addr v4{};
      const bool isV4 = inet_pton(AF_INET, addr.c_str(), &v4) == 1;
      const bool isV6 = !isV4 && inet_pton(AF_INET6, addr.c_str(), &v6) == 1;
      if (!isV4 && !isV6) continue;
      std::string text = addr;
      bool v4form = isV4;
      if (isV4) {
        if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      } else {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) continue;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
          char buf[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof(buf));
          text = buf;
          v4form = true;
        }
      }
      log::Infof("interface: %s, addr: %s", i.name, addr);
      if (v4form && text.find("192.168") != std::string::npos) {
        log::Infof("local IPv4 address: %s", text);
        return {text, nullptr};
      }
    }
  }
  return {"", tarn::errors::New("no valid local IPv4 address found")};
}

}  // namespace login_ws::service
