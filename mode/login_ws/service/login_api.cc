/*
 * Serves password login and registration, works off the queued logins, and holds the steps that
 * external login shares. Init reads the settings, registers the routes, then starts the player
 * manager and the queue worker, which calls handlePlayerLogin. A login first looks for a stored
 * result in playerManager_; without one it joins queueManager_ or goes on to the storage service,
 * a session key, and the session hash and gate address in Redis. Storage calls and session writes
 * pass a bound per peer. The queue worker leaves its result in the player record, where the
 * client's next login collects it.
 */
#include "mode/login_ws/service/login_api.h"

#include <arpa/inet.h>
#include <grpcpp/channel.h>
#include <openssl/evp.h>

#include <charconv>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/redis/redis.h"
#include "base/rpc_admin/rpc_admin.h"
#include "mode/login_ws/service/login_db.h"
#include "mode/login_ws/service/logs.h"
#include "mode/login_ws/service/lunvik/lunvik_client.h"
#include "mode/login_ws/service/signed_request.h"
#include "ss_game.pb.h"
#include "tarn/core/net/net.h"
#include "tarn/encoding/json/json.h"
#include "tarn/env/env.h"
#include "tarn/errors/errors.h"
#include "tarn/etc/read_into.h"
#include "tarn/flag/flag.h"
#include "tarn/log/log.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/transport/transport.h"

namespace login_ws::service {

namespace log = tarn::log;
using tarn::Error;

namespace {

// Four characters for each three bytes begun: 16 bytes give 4 * (18 / 3) = 24. EVP_EncodeBlock
// also writes a closing NUL past them, which lands on the string's own terminator; a plain buffer
// of the same size would be one byte short.
std::string Base64(const uint8_t* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Redis failing is an outage of a peer, not a fault of this code: no stack, and bounded (with
// Redis down every login says it).
void SayWriteFailed(tarn::admit::Lines& lines, int64_t uid, const tarn::Error& err) {
  Say(lines, "failed session writes", log::kErrorLevel, "write session failed: uid=%d, err=%v", uid,
      err);
}

// The calls in flight to one peer: what the workers hand over.
int64_t PeerBound(tarn::http::Proxy* proxy) {
  // Without a proxy the default worker count stands in, so the constructor can compute its bounds
  // from a null pointer. With 8 workers and 2 waits for each, the bound would be 16.
  return (proxy != nullptr ? proxy->Workers() : tarn::http::options{}.workers) *
         tarn::http::kPeerWaitsPerWorker;
}

int64_t Unix(const SysTime& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The session hash's fields.
redis::Argv SessionArgv(int64_t uid, const std::string& token, const std::vector<uint8_t>& key,
                        const std::string& account, int64_t now) {
  // HMSET replaces just the named fields of the hash. An empty key is still written, as an empty
  // text, so that the aes_key of an earlier login does not stay behind.
  return {"HMSET",    "uid_" + std::to_string(uid),
          "token",    token,
          "aes_key",  key.empty() ? std::string() : Base64(key.data(), key.size()),
          "account",  account,
          "login_ts", std::to_string(now),
          "uid",      std::to_string(uid)};
}

std::string PlayerText(const pb::SSLoginResDB& r) {
  return tarn::Sprintf("{uid:%d nickname:%s level:%d}", r.player().uid(), r.player().nickname(),
                       r.player().level());
}

}  // namespace

namespace {

// The generated client last built for each service type, with the connection it wraps. A client
// is built once per connection: building one registers every method of the service with the
// channel, under the channel's lock, which cost more than the call itself.
class ClientCache {
 public:
  // Returns the client kept for this type, or builds and keeps a new one when the connection has
  // changed. The build runs outside the lock: two threads that miss together each build one and
  // use their own, and the one stored last stays.
  rpc_admin::RPCClient Get(const std::string& type, const std::shared_ptr<::grpc::Channel>& conn,
                           rpc_admin::RPCConnBuilder build) {
    {
      // Every login looks its client up: readers share the lock.
      std::shared_lock lock(mu_);
      auto it = built_.find(type);
      // Compares the channel's identity. The entry holds a reference to its channel, so the
      // address cannot pass to a new channel while the entry stands, and an equal pointer means
      // the same connection.
      if (it != built_.end() && it->second.conn == conn) return it->second.client;
    }
    rpc_admin::RPCClient client = build(conn);
    std::unique_lock lock(mu_);
    built_[type] = Built{conn, client};
    return client;
  }

 private:
  struct Built {
    std::shared_ptr<::grpc::Channel> conn;
    rpc_admin::RPCClient client;
  };
  std::shared_mutex mu_;
  std::map<std::string, Built, std::less<>> built_;
};

ClientCache& Clients() {
  static auto* cache = new ClientCache();  // never destroyed: handlers may run during exit
  return *cache;
}

}  // namespace

// Asks the mesh for a connection to the service and wraps it in the generated client for its type.
// The type is normalised first, so the discovery target, the builder table and the cache share one
// spelling. On an error the client returned is empty.
std::pair<rpc_admin::RPCClient, Error> GetRPCClient(tarn::http::Proxy* proxy,
                                                    const std::string& type) {
  const std::string t = rpc_admin::normalizeRPCType(type);
  const std::string target = "discovery://" + t;
  auto [client, err] = proxy->NewMeshClient(target);
  if (err) return {{}, err};
  auto conn = client->Conn();
  log::Infof("Connected to %s service at %s", t, target);
  const auto& table = rpc_admin::MapRPCConn();
  auto builder = table.find(t);
  if (builder == table.end()) return {{}, rpc_admin::ErrInvalidRPCType};
  return {Clients().Get(t, conn, builder->second), nullptr};
}

// Makes a fresh 16-byte key in two forms: encrypted and in Base64 for the client, raw for the
// session hash. The key is made and encrypted before need_encrypt is read, so a failure of either
// step fails the login whatever that setting says.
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
  // Both forms stay empty, so the client receives no key and the session hash gets an empty
  // aes_key.
  return {loginCipher{}, nullptr};
}

// The user id must match exactly. The open id is compared only when the platform returned one:
// with an empty OpenID, any sdk_open_id passes, and ExternalLogin sends storage the platform's
// empty value rather than the client's.
Error validateExternalLoginIdentity(const ExternalLoginReq* req, const LunvikLoginData* data) {
  if (req == nullptr || data == nullptr)
    return tarn::errors::New("external login identity is empty");
  if (req->sdk_user_id != data->UserID) return tarn::errors::New("sdk_user_id mismatch");
  if (!data->OpenID.empty() && data->OpenID != req->sdk_open_id) {
    return tarn::errors::New("sdk_open_id mismatch");
  }
  return nullptr;
}

// Each peer has a bound of its own, so calls stuck on one do not use up those of another. The
// initialisers read the member deps_, since the parameter has been moved from; deps_ must
// therefore stay declared ahead of the members built from it.
LoginApi::LoginApi(tarn::http::Proxy* proxy, Deps deps)
    : proxy_(proxy),
      deps_(std::move(deps)),
      lines_(std::chrono::seconds(1), kLinesPerSecond),
      loginDB_("logindb", PeerBound(proxy)),
      platform_("lunvik", PeerBound(proxy)),
      sessions_("redis", PeerBound(proxy)),
      playerManager_(deps_.clock, deps_.sweepSleep),
      queueManager_(deps_.clock, deps_.queueSleep) {}

LoginApi::~LoginApi() {
  // The worker calls back into this service: stop it first.
  queueManager_.Stop();
  // Comes after the queue's stop because the queue worker reads and updates player records until
  // it ends.
  playerManager_.Stop();
}

// Only constructs the service: the routes and both managers' workers wait for Init.
std::shared_ptr<LoginApi> NewLoginAPI(tarn::http::Proxy* proxy, Deps deps) {
  return std::make_shared<LoginApi>(proxy, std::move(deps));
}

// An injected value wins over the s_env flag. sEnv_ selects the field read from gate_proxy and
// decides in parseGate whether the gate's host is replaced.
void LoginApi::ParseArgs() {
  sEnv_ = deps_.sEnv ? *deps_.sEnv : tarn::flag::Int("s_env", 0);
  log::Infof("server env: %d\n", sEnv_);
}

LunvikValidate NewLunvikValidate();  // lunvik.cc

namespace {

// etc.login.*; a queue limit that is not a positive count falls back to the default, said at
// start.
struct loginSettings {
  int64_t queueLimit = kDefaultQueueLimit;
  int64_t queuePerAddress = kDefaultQueuePerAddress;
};
TARN_RECORD(loginSettings, TARN_FIELD(queueLimit, R"(etc:"queueLimit,positive")"),
            TARN_FIELD(queuePerAddress, R"(etc:"queuePerAddress,positive")"))

loginSettings QueueSettings() {
  loginSettings s;
  std::vector<tarn::etc::Refused> refused;
  tarn::etc::ReadInto("etc.login", &s, &refused);
  for (const auto& r : refused) {
    if (r.key == "etc.login.queuePerAddress") {
      log::Warnf("%s is not a positive count (%v): one address holds at most %d queued logins",
                 r.key, r.value.String(), s.queuePerAddress);
    } else {
      log::Warnf("%s is not a positive count (%v): the login queue holds at most %d logins", r.key,
                 r.value.String(), s.queueLimit);
    }
  }
  return s;
}

}  // namespace

// Must run before requests are served. The provider, the validator, the call timeout and the queue
// limits are set before the routes and workers that use them. A failure to find the local address
// or to reach Redis is logged and does not stop the start.
void LoginApi::Init() {
  ParseArgs();
  const LunvikSettings lunvik = LunvikSettingsFromEtc();
  lunvikProvider_ = lunvik.provider;
  if (lunvik.loginValidateURL.empty()) {
    log::Warnf(
        "etc.sdk.lunvik.loginValidateURL is not set: every external login answers -2 until it "
        "names the account platform's validate endpoint");
  }
  lunvik_ = deps_.lunvik ? deps_.lunvik : NewLunvikValidate();
  callTimeout_ = tarn::transport::grpc::OptionsFromSettings().Client.Timeout;
  // A timeout of zero or less becomes 3 seconds, so that each storage call has a deadline. Without
  // one, a stalled service would keep its callers' places under the loginDB_ bound taken.
  if (callTimeout_.count() <= 0) callTimeout_ = std::chrono::seconds(3);
  const loginSettings queue = QueueSettings();
  // One value serves twice: as the queued logins an address may hold, and as its share of the
  // logins under way in the player manager.
  const int64_t perAddress = deps_.queuePerAddress ? *deps_.queuePerAddress : queue.queuePerAddress;
  queueManager_.SetLimit(deps_.queueLimit ? *deps_.queueLimit : queue.queueLimit, perAddress);
  playerManager_.SetShare(perAddress);

  auto router = proxy_->Router();
  // The handlers capture a bare this, so the service must outlive the router's use of them.
  router->Post("/login", [this](tarn::http::Context& c) { return Login(c); });
  router->Post("/login/external", [this](tarn::http::Context& c) { return ExternalLogin(c); });
  router->Post("/register", [this](tarn::http::Context& c) { return Register(c); });

  // Started ahead of the queue, whose handler looks up and updates the records kept here.
  playerManager_.Start();
  queueManager_.Start([this](QueueItem& item) { handlePlayerLogin(item); });

  // When no address is found localIP_ stays empty, and parseGate then keeps the host that Redis
  // names.
  if (deps_.localIP) {
    localIP_ = *deps_.localIP;
  } else if (auto [ip, err] = GetLocalIP(); err) {
    log::Infof("failed to get local IP: %v", err);
  } else {
    log::Infof("local IP: %s\n", ip);
    localIP_ = ip;
  }

  // RedisClient serves the stop-server check, which returns early while it is unset. Sessions go
  // through sessionRedis, which tries again at the next login after a failure.
  if (auto [rc, err] = redis::NewRedisClient(); err) {
    log::Errorf("failed to connect to redis: %v", err);
  } else {
    log::Info("Redis connected successfully");
    RedisClient = rc;
  }
}

std::pair<redis::Client*, Error> LoginApi::sessionRedis() {
  // Every login reads it: no lock once it is built.
  if (redis::Client* c = sessionClient_.load(std::memory_order_acquire)) return {c, nullptr};
  // The process's one handle, built on first use (outside the lock: a server that cannot be
  // reached holds no other login); no PING of its own per login: a server that cannot be reached
  // fails the login's own commands.
  auto [h, err] = redis::Instance();
  if (err) return {nullptr, tarn::NewTextError(tarn::Sprintf("连接Redis失败: %v", err))};
  auto client = std::make_shared<redis::Client>(h, std::stop_token());
  std::lock_guard lock(redisMu_);
  // Two first logins may each build a client; the one that gets the lock first stores its own, and
  // the other drops its copy and returns the stored one. Since it is set only while empty, the
  // bare pointers handed out earlier stay valid.
  if (!sessionRedis_) {
    sessionRedis_ = std::move(client);
    sessionClient_.store(sessionRedis_.get(), std::memory_order_release);
  }
  return {sessionRedis_.get(), nullptr};
}

// Turns a "host:port" text into a Gate, or passes on the error of the read that fetched it, so
// callers have one result to check. errorLevel picks the log level: the queue worker asks for
// errors, finishLogin for info.
std::pair<Gate, Error> LoginApi::parseGate(const std::string& value, Error readErr,
                                           bool errorLevel) const {
  auto say = [errorLevel](tarn::log::Fmt format, const auto& arg) {
    if (errorLevel) {
      log::Errorf(format, arg);
    } else {
      log::Infof(format, arg);
    }
  };
  if (readErr) {
    say("获取哈希字段失败: %v\n", readErr.Text());
    return {{}, readErr};
  }
  std::vector<std::string_view> pieces;
  std::string_view rest = value;
  for (;;) {
    size_t colon = rest.find(':');
    // With no colon left, substr takes the rest, so the last piece is kept before the loop ends.
    // "gate1:7001" gives two pieces; an empty value gives one and "a:b:7001" three, and both are
    // refused. The pieces are views into value and hold no text of their own.
    pieces.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (pieces.size() != 2) {
    say("gate_port format error: %s", Clip(value));
    return {{}, tarn::errors::New("gate_port format error")};
  }
  int16_t port = 0;
  std::string_view p = pieces[1];
  // A number too large for int16_t is reported in ec rather than wrapped: 32767 passes, 40000 is
  // refused. Trailing characters leave end short, as in "7001x".
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The port travels as a signed 16-bit number; below 1 it cannot be connected to.
  if (ec != std::errc() || end != p.data() + p.size() || p.empty() || port < 1) {
    say("port format error: %s", Clip(p));
    return {{}, tarn::errors::New("port format error")};
  }
  Gate g{std::string(pieces[0]), port};
  // Only the host is replaced by this machine's address; the port still comes from Redis.
  if (sEnv_ == 2 && !localIP_.empty()) {
    g.host = localIP_;
    say("gate_port.ip: %s", g.host);
  }
  return {g, nullptr};
}

std::pair<Gate, Error> LoginApi::gateLookup(redis::Client& rc, bool errorLevel) {
  auto [value, err] = rc.HGet("gate_proxy", std::to_string(sEnv_));
  return parseGate(value, err, errorLevel);
}

// Writes the session hash and, with withGate, reads the gate in the same exchange. The two
// outcomes come back separately: session holds the write's error, gateErr and gateValue go to
// parseGate. A repeated login passes false, since its stored answer already names the gate.
LoginApi::SessionWrite LoginApi::writeSession(redis::Client& rc, int64_t uid,
                                              const std::string& token,
                                              const std::vector<uint8_t>& key,
                                              const std::string& account, bool withGate) {
  SessionWrite out;
  auto session = SessionArgv(uid, token, key, account, Unix(deps_.clock->Now()));
  if (!withGate) {
    out.session = rc.Do(std::move(session)).second;
    return out;
  }
  // The gate's read goes in the same round trip as the session's write.
  auto [replies, err] = rc.PipelineExec([&](redis::Pipeline& p) {
    // The order fixes the replies: the session's answer is replies[0] and the gate's is
    // replies[1].
    p.Do(std::move(session));
    p.Do({"HGET", "gate_proxy", std::to_string(sEnv_)});
  });
  if (replies.size() != 2) {
    // Without both replies the write cannot be taken as done. ErrNil fills in when the pipeline
    // reported no error of its own, so that session is never left looking like a success.
    out.session = err ? err : tarn::redis::ErrNil();
    return out;
  }
  out.session = tarn::redis::ReplyError(replies[0]);
  out.gateErr = tarn::redis::ReplyError(replies[1]);
  out.gateValue = std::move(replies[1].str);
  return out;
}

// A refusal by the bound is returned as a session error, so callers treat it just as they treat a
// failed write.
LoginApi::SessionWrite LoginApi::boundedSession(redis::Client& rc, const std::string& address,
                                                int64_t uid, const std::string& token,
                                                const std::vector<uint8_t>& key,
                                                const std::string& account, bool withGate) {
  auto call = sessions_.Enter(address);
  if (!call) {
    SessionWrite out;
    out.session = sessions_.Busy(address);
    return out;
  }
  tarn::http::PeerWait wait;  // another worker runs meanwhile
  return writeSession(rc, uid, token, key, account, withGate);
}

// Holds a place under the storage bound for the length of the call and picks the stub's method
// from the request type at compile time. The last branch takes whatever is neither a login nor a
// registration, so a new request type needs its own branch before it.
template <class Req, class Res>
Error LoginApi::callLoginDB(const std::string& address, const std::any& client, const Req& req,
                            Res* res) {
  auto call = loginDB_.Enter(address);
  if (!call) return loginDB_.Busy(address);
  tarn::http::PeerWait wait;  // another worker runs meanwhile
  if constexpr (std::is_same_v<Req, pb::SSLoginReqDB>) {
    return CallLoginDB(client, &LoginDBStub::AsyncSSLogin_ws, callTimeout_, req, res);
  } else if constexpr (std::is_same_v<Req, pb::SSRegisterReqDB>) {
    return CallLoginDB(client, &LoginDBStub::AsyncSSRegister, callTimeout_, req, res);
  } else {
    return CallLoginDB(client, &LoginDBStub::AsyncSSExternalLogin, callTimeout_, req, res);
  }
}

// The template's body lives here while ExternalLogin calls it from another source file; without
// this instantiation that call would not link.
template Error LoginApi::callLoginDB(const std::string&, const std::any&,
                                     const pb::SSExternalLoginReqDB&, pb::SSLoginResDB*);

// False means the login ends here with res.code already set, and the caller just answers. A
// negative storage code reaches the client unchanged; zero and positive codes go on to the check
// for a player, so after true the caller may read player().
bool LoginApi::acceptLoginDB(const pb::SSLoginResDB& dbRes, const std::string& account,
                             LoginRes& res) {
  if (dbRes.code() < 0) {
    res.code = dbRes.code();
    return false;
  }
  if (!dbRes.has_player()) {
    Say(lines_, "storage answers without a player", log::kErrorLevel,
        "login response player is nil: account=%s, code=%d, message=%s", Clip(account),
        dbRes.code(), Clip(dbRes.message()));
    res.code = code::kNoPlayer;
    return false;
  }
  return true;
}

// The steps Login and ExternalLogin share once storage has accepted the user. The caller must test
// res.code: only with kOK are the gate, token, uid and *key filled, while aes_key may be set on a
// failure too. login_type is left to the caller. handlePlayerLogin runs the same steps itself, so
// a change here usually belongs there as well.
void LoginApi::finishLogin(LoginRes& res, const std::string& address, int64_t uid,
                           const std::string& token, const std::string& account,
                           std::vector<uint8_t>* key) {
  auto [cipher, kerr] = buildLoginCipher(proxy_->Encryptor().get());
  if (kerr) {
    Say(lines_, "failed session keys", log::kInfoLevel, "build login cipher failed: %v", kerr);
    res.code = code::kNoSessionKey;
    return;
  }
  res.aes_key = cipher.ClientAesKey;
  auto [rc, rerr] = sessionRedis();
  if (rerr) {
    Say(lines_, "failed Redis connections", log::kInfoLevel, "failed to connect to redis: %v",
        rerr);
    res.code = code::kSessionStoreFailed;
    return;
  }
  SessionWrite w = boundedSession(*rc, address, uid, token, cipher.RedisAesKey, account, true);
  if (w.session) {
    SayWriteFailed(lines_, uid, w.session);
    res.code = code::kSessionStoreFailed;
    return;
  }
  log::Infof("server env: %d", sEnv_);
  auto [gate, gerr] = parseGate(w.gateValue, w.gateErr, false);
  // The session hash has been written by now although the login fails; the user's next login
  // overwrites its fields.
  if (gerr) {
    res.code = code::kSessionStoreFailed;
    return;
  }
  res.code = code::kOK;
  res.gate = gate.host;
  res.port = gate.port;
  res.token = token;
  res.uid = uid;
  *key = std::move(cipher.RedisAesKey);
}

// Ends in one of three ways: with the stored answer of an earlier login, with a place in the
// queue, or with a login made on this worker. The client learns which from res.code, and a queued
// client calls again to collect its result.
Error LoginApi::Login(tarn::http::Context& ctx) {
  LoginRes res;
  LoginReq req;
  if (!ReadSignedRequest(ctx, &req, lines_, "parse signature failed: %v",
                         "unmarshal request body failed: %v")) {
    res.code = code::kBadRequest;
    return ctx.Success(res);
  }
  log::Debugf("login request arrived: account=%s, login_type=%d", Clip(req.account),
              req.login_type);
  if (Error err = Validate(req)) {
    Refused(lines_, "validate request failed: %v", err);
    res.code = code::kBadRequest;
    return ctx.Success(res);
  }

  // One digest of the password serves the held record's check and, after a fresh login, the
  // record itself.
  auto digest = PasswordDigest(req.password);
  // A stored refusal is collected once: its record ends here.
  if (auto held = playerManager_.Collect(req.account, digest)) {
    Say(lines_, "repeated logins", log::kInfoLevel,
        "Player %s is already get token, kicking old connection", Clip(req.account));
    // Only a finished login has a session; a stored failure is answered as it is.
    if (held->ResInfo.code == code::kOK && held->Uid > 0) {
      auto [rc, rerr] = sessionRedis();
      if (rerr) {
        Say(lines_, "failed Redis connections", log::kInfoLevel, "failed to connect to redis: %v",
            rerr);
        res.code = code::kSessionStoreFailed;
        return ctx.Success(res);
      }
      // The earlier token and key are written again, which renews login_ts and restores the hash
      // if it was gone. The stored answer is then sent as it stands.
      SessionWrite w = boundedSession(*rc, ctx.IP(), held->Uid, held->ResInfo.token, held->AesKey,
                                      req.account, false);
      if (w.session) {
        SayWriteFailed(lines_, held->Uid, w.session);
        res.code = code::kSessionStoreFailed;
        return ctx.Success(res);
      }
    }
    return ctx.Success(held->ResInfo);
  }

  const SysTime now = deps_.clock->Now();
  // The record goes in before any call to storage, so that logins still running are counted when
  // the next ones decide whether to queue.
  Player fresh;
  fresh.Account = req.account;
  fresh.CreateTime = now;
  fresh.ReadyTime = now;
  fresh.UnderWay = true;
  fresh.Group = tarn::admit::AddressGroup(ctx.IP());
  std::shared_ptr<const Player> added;
  // A login that ends here without success, or refused by the queue, leaves no record: only logins
  // under way (each address to its share) and logins that succeeded hold a place among those
  // that queue fresh ones.
  struct Unless {
    PlayerManager& pm;
    const std::string& account;
    // A reference because AddAndCount fills added after this guard is built; the destructor must
    // see the later value.
    const std::shared_ptr<const Player>& added;
    bool kept = false;
    ~Unless() {
      if (!kept) pm.Withdraw(account, added);
    }
  } withdraw{playerManager_, req.account, added};
  // At kQueueFrom or above the login is queued; below it, this worker goes on to storage itself.
  if (playerManager_.AddAndCount(std::move(fresh), &added) >= kQueueFrom) {
    // Queued, or its place when it is queued already, in one step of the queue.
    Enqueued q = queueManager_.Enqueue(
        QueueItem{req.account, ctx.IP(), this, req.password, req.login_type, now});
    res.code = code::kQueued;
    if (q.place == 0) {
      // The queue is full, or holds its address's share: answered at once, and nothing of the
      // login is kept.
      if (q.addressFull) {
        Say(lines_, "logins past their address's share of the queue", log::kInfoLevel,
            "Player %s not queued, its address holds its share of the login queue: %s",
            Clip(req.account), ctx.IP());
      } else {
        Say(lines_, "logins past a full queue", log::kInfoLevel,
            "Player %s not queued, the login queue is full: %d", Clip(req.account), q.length);
      }
      // A refused login is told the place it would have had: with 500 queued, 501. The cap keeps
      // the 64-bit sum within the field's 32 bits.
      res.queue_count = static_cast<int32_t>(std::min<int64_t>(q.length + 1, INT32_MAX));
      return ctx.Success(res);
    }
    // The record must outlive this request: handlePlayerLogin gives up on an account that has
    // none.
    withdraw.kept = true;
    Say(lines_, "queued logins", log::kInfoLevel, "Player %s added to queue, position: %d",
        Clip(req.account), q.place);
    res.queue_count = static_cast<int32_t>(q.place);
    return ctx.Success(res);
  }

  auto [client, cerr] = GetRPCClient(proxy_, "logindb");
  if (cerr) {
    Say(lines_, "failed storage clients", log::kInfoLevel, "create client failed: %v", cerr);
    res.code = code::kStorageUnavailable;
    return ctx.Success(res);
  }
  log::Debugf("login request: account=%s, device_id=%s", Clip(req.account), ctx.IP());
  pb::SSLoginReqDB dbReq;
  dbReq.set_account(req.account);
  dbReq.set_password(req.password);
  // The client's address serves as the device id; the queued item carries the same value for the
  // worker's request.
  dbReq.set_device_id(ctx.IP());
  pb::SSLoginResDB dbRes;
  Error callErr = callLoginDB(ctx.IP(), client, dbReq, &dbRes);
  // Done before the outcome is looked at, so that the failing paths clear the message's copy of
  // the password too.
  Wipe(*dbReq.mutable_password());
  if (callErr) {
    Say(lines_, "failed logins", log::kInfoLevel, "login failed: %v", callErr);
    res.code = code::kStorageUnavailable;
    return ctx.Success(res);
  }
  if (!acceptLoginDB(dbRes, req.account, res)) return ctx.Success(res);
  log::Debugf("login response: code=%d, message=%s, player=%s, queue_position=%d", dbRes.code(),
              Clip(dbRes.message()), PlayerText(dbRes), dbRes.queue_position());

  const int64_t uid = dbRes.player().uid();
  std::vector<uint8_t> key;
  finishLogin(res, ctx.IP(), uid, dbRes.token(), req.account, &key);
  if (res.code != code::kOK) return ctx.Success(res);
  res.login_type = dbRes.login_type();
  log::Debugf("login success: player=%s, queue_position=%d", PlayerText(dbRes),
              dbRes.queue_position());

  const SysTime ready = deps_.clock->Now();
  withdraw.kept = true;
  // The whole result enters the record in one update. UnderWay goes false so that the login no
  // longer counts as running, and the digest lets Collect check the password of a repeated login.
  playerManager_.Update(req.account, [&](Player& p) {
    p.Uid = uid;
    p.ReadyTime = ready;
    p.ResInfo = res;
    p.AesKey = key;
    p.PwdDigest = digest;
    p.UnderWay = false;
  });
  // An earlier request may have left the account in the queue; its item would otherwise log the
  // user in a second time.
  queueManager_.RemoveFromQueue(req.account);
  return ctx.Success(res);
}

// Performs a queued login on the queue's worker. No request is waiting, so the outcome goes into
// the player record through store, and each early return without it leaves the record to settle.
void LoginApi::handlePlayerLogin(QueueItem& item) {
  const std::string& account = item.Account;
  if (!playerManager_.GetPlayerByAccount(account)) {
    log::Errorf("Player %s is not exist", Clip(account));
    return;
  }
  log::Infof("Player %s login from queue", Clip(account));

  // Only the storage service's own answers are stored for the client to collect; a local or
  // transient failure leaves the record waiting, no longer under way (it holds no place among the
  // logins that queue others), so the client's next /login tries again.
  struct Settle {
    PlayerManager& pm;
    const std::string& account;
    bool stored = false;
    ~Settle() {
      if (!stored) pm.Update(account, [](Player& p) { p.UnderWay = false; });
    }
  } settle{playerManager_, account};
  // Marks the outcome as stored first, so that settle leaves the record alone, then writes the
  // result with the password's digest that Login passes to Collect.
  auto store = [&](const LoginRes& res, int64_t uid, std::vector<uint8_t> key) {
    settle.stored = true;
    auto digest = PasswordDigest(item.Password);
    const SysTime now = deps_.clock->Now();
    auto fill = [&](Player& p) {
      p.Uid = uid;
      p.ReadyTime = now;
      p.ResInfo = res;
      p.AesKey = key;
      p.PwdDigest = digest;
      p.UnderWay = false;
    };
    // The record may have gone while storage was being asked. A new one is added then, so the
    // client still finds its result.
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
    Say(lines_, "failed storage clients", log::kErrorLevel, "create client failed: %v", cerr);
    return;
  }
  log::Debugf("login request: account=%s, login_type=%s", Clip(account), item.LoginType);
  pb::SSLoginReqDB dbReq;
  dbReq.set_account(account);
  dbReq.set_password(item.Password);
  dbReq.set_device_id(item.DeviceId);
  pb::SSLoginResDB dbRes;
  Error callErr = callLoginDB(item.DeviceId, client, dbReq, &dbRes);
  Wipe(*dbReq.mutable_password());
  if (callErr) {
    Say(lines_, "failed logins", log::kErrorLevel, "login failed: %v", callErr);
    return;
  }
  LoginRes res;
  if (dbRes.code() < 0) {
    Refused(lines_, "login response failed: account=%s, code=%d, message=%s", Clip(account),
            dbRes.code(), Clip(dbRes.message()));
    res.code = dbRes.code();
    // With uid -1 and a negative code, Login hands this answer out without writing a session.
    store(res, -1, {});
    return;
  }
  if (!dbRes.has_player()) {
    Say(lines_, "storage answers without a player", log::kErrorLevel,
        "login response player is nil: account=%s, code=%d, message=%s", Clip(account),
        dbRes.code(), Clip(dbRes.message()));
    return;
  }
  auto [cipher, kerr] = buildLoginCipher(proxy_->Encryptor().get());
  if (kerr) {
    Say(lines_, "failed session keys", log::kInfoLevel, "build login cipher failed: %v", kerr);
    return;
  }
  const int64_t uid = dbRes.player().uid();
  res.aes_key = cipher.ClientAesKey;
  res.token = dbRes.token();
  res.uid = uid;
  res.login_type = dbRes.login_type();
  log::Debugf("login response: code=%d, message=%s, player=%s, queue_position=%d", dbRes.code(),
              Clip(dbRes.message()), PlayerText(dbRes), dbRes.queue_position());
  auto [rc, rerr] = sessionRedis();
  if (rerr) {
    Say(lines_, "failed Redis connections", log::kErrorLevel, "failed to connect to redis: %v",
        rerr);
    return;
  }
  // The write counts against the client's address, carried in DeviceId, just as a direct login's
  // would.
  SessionWrite w =
      boundedSession(*rc, item.DeviceId, uid, dbRes.token(), cipher.RedisAesKey, account, true);
  if (w.session) {
    SayWriteFailed(lines_, uid, w.session);
    return;
  }
  log::Debugf("login success: player=%s, queue_position=%d", PlayerText(dbRes),
              dbRes.queue_position());
  auto [gate, gerr] = parseGate(w.gateValue, w.gateErr, true);
  // The session is written but no result is stored, so the client's next login starts over and
  // overwrites the hash.
  if (gerr) return;
  res.code = code::kOK;
  res.gate = gate.host;
  res.port = gate.port;
  store(res, uid, std::move(cipher.RedisAesKey));
}

// Passes the registration to storage and answers with its code. It creates no session and no
// player record, and it does not go through the login queue.
Error LoginApi::Register(tarn::http::Context& ctx) {
  RegisterRes res;
  log::Debugf("register request from %s: ctx=%v", ctx.IP(), Clip(ctx.Path()));
  RegisterReq req;
  if (!ReadSignedRequest(ctx, &req, lines_, "parse signature failed: %v", "%v")) {
    res.code = registercode::kBadRequest;
    return ctx.Success(res);
  }
  if (Error err = Validate(req)) {
    Refused(lines_, "validate request failed: %v", err);
    res.code = registercode::kBadRequest;
    return ctx.Success(res);
  }
  // Set once the request is valid, so the answers from here on name the account, failures
  // included.
  res.account = req.account;
  log::Debugf("register request: account=%s, nickname=%s", Clip(req.account), Clip(req.nickname));
  auto [client, cerr] = GetRPCClient(proxy_, "logindb");
  if (cerr) {
    Say(lines_, "failed storage clients", log::kInfoLevel, "create client failed: %v", cerr);
    res.code = registercode::kStorageUnavailable;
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
  Error callErr = callLoginDB(ctx.IP(), client, dbReq, &dbRes);
  Wipe(*dbReq.mutable_password());
  // A registration that may have been made changes what a stored answer of the account judged:
  // the account's next login is judged anew.
  if (callErr || dbRes.code() == 0) playerManager_.EndStored(req.account);
  if (callErr) {
    Say(lines_, "failed registrations", log::kInfoLevel, "register failed: %v", callErr);
    res.code = registercode::kStorageUnavailable;
    return ctx.Success(res);
  }
  // Storage's code is passed on unchanged, whether it reports success or a refusal.
  res.code = dbRes.code();
  log::Debugf("register success reply:%v, account=%s, nickname=%s",
              tarn::Sprintf("{code:%d message:%s}", dbRes.code(), Clip(dbRes.message())),
              Clip(req.account), Clip(req.nickname));
  return ctx.Success(res);
}

std::pair<std::string, Error> GetLocalIP() {
  auto [ifaces, err] = tarn::net::Interfaces();
  if (err) return {"", err};
  return GetLocalIPOf(ifaces);
}

// Returns the first address, in the order of the interfaces, whose IPv4 text contains 192.168.
// Other candidates are just logged, and finding none is an error, after which Init leaves localIP_
// empty.
std::pair<std::string, Error> GetLocalIPOf(const std::vector<tarn::net::Interface>& ifaces) {
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& addr : i.addrs) {
      in6_addr v6{};
      in_addr v4{};
      // inet_pton takes a bare address only: one with a prefix length such as /24 parses as
      // neither family and is passed over.
      const bool isV4 = inet_pton(AF_INET, addr.c_str(), &v4) == 1;
      const bool isV6 = !isV4 && inet_pton(AF_INET6, addr.c_str(), &v6) == 1;
      if (!isV4 && !isV6) continue;
      std::string text = addr;
      bool v4form = isV4;
      if (isV4) {
        // s_addr is in network byte order; after ntohl the first octet is the top byte, so the
        // shift by 24 leaves 127 for the whole loopback range.
        if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      } else {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) continue;
        // An IPv4-mapped address carries its IPv4 form in the last four of its 16 bytes, from
        // index 12. It is turned into dotted text so that the test below treats it like a plain
        // IPv4 address.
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
