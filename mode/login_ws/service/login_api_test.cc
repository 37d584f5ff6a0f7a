// The login routes end to end: real Redis and etcd, the fake LoginDB registered in etcd, real
// HTTP with signed envelopes; redis-cli and openssl as second opinions.
#include "mode/login_ws/service/login_api.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/redis/redis.h"
#include "mode/login_ws/service/logs.h"
#include "mode/login_ws/service/lunvik/lunvik_client.h"
#include "tarn/core/net/net.h"
#include "tarn/crypto/rsa/encryptor.h"
#include "tarn/crypto/rsa/signer.h"
#include "tarn/encoding/json/reader.h"
#include "tarn/env/env.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/etc.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/fake_services/fake_services.h"
#include "testing/login_client/login_client.h"
#include "testing/support/eventually.h"
#include "testing/support/gate.h"
#include "testing/support/log.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace login_ws::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kKeys = tarn::testenv::SourceDir() + "/base/tarn/crypto/rsa/testdata";
const std::string kPub = kKeys + "/public_pkix.pem";
const std::string kPriv = kKeys + "/private_pkcs8.pem";

using tarn::testenv::Shell;

std::vector<uint8_t> FromBase64(const std::string& s) {
  tarn::Bytes b;
  size_t bad = 0;
  if (!tarn::json::DecodeBase64(s, &b, &bad)) return {};
  return b;
}

// Posts body to path from the address from (a host of 127.0.0.0/8), without waiting for the
// answer; the connection's descriptor, or -1.
int RawPost(int port, const char* from, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from, &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                    "application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  for (std::string_view rest = req; !rest.empty();) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return fd;
}

// One login_web in-process: its HTTP component on a free port, the login service, the fake
// storage service behind etcd.
class LoginWeb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redisAddr_ = tarn::testenv::RedisAddr();
    etcdAddr_ = tarn::testenv::EtcdAddr();
    if (redisAddr_.empty() || etcdAddr_.empty()) return;
    auto store = tarn::etc::Configurator();
    ASSERT_FALSE(store->Set("etc.redis.default.addrs", tarn::Dyn::List({tarn::Dyn(redisAddr_)})));
    // The stop-server keys are the base admin test's too: a database of this binary's own.
    ASSERT_FALSE(
        store->Set("etc.redis.default.db", tarn::Dyn(int64_t{tarn::testenv::kRedisDbLoginApi})));
    ASSERT_FALSE(store->Set("etc.transport.grpc.client.timeout", tarn::Dyn("2s")));
  }
  void SetUp() override {
    TARN_REQUIRE_SERVICE(!redisAddr_.empty(), "TARN_TEST_REDIS_ADDR");
    TARN_REQUIRE_SERVICE(!etcdAddr_.empty(), "TARN_TEST_ETCD_ADDR");
    ns_ = "loginweb-" + std::to_string(getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    host_.Add(db_);
    ASSERT_FALSE(host_.Start({etcdAddr_, ns_}));
    registry_ = tarn::registry::etcd::NewRegistry(
        {tarn::registry::etcd::WithAddrs({etcdAddr_}), tarn::registry::etcd::WithNamespace(ns_)});
    using namespace tarn::crypto::rsa;
    signer_ = NewSigner(
        {WithSignerPublicKey(kPub), WithSignerPrivateKey(kPriv), WithSignerPadding(PKCS)});
    encryptor_ = NewEncryptor({WithEncryptorPublicKey(kPub), WithEncryptorPrivateKey(kPriv),
                               WithEncryptorPadding("PKCS")});
    tarn::http::options o;
    o.addr = "127.0.0.1:0";
    o.registry = registry_;
    o.transporter = tarn::transport::grpc::NewTransporter();
    o.encryptor = encryptor_;
    o.signer = signer_;
    if (workers_ > 0) o.workers = workers_;
    server_ = std::make_shared<tarn::http::Server>(std::move(o));
    deps_.sEnv = sEnv_;
    deps_.clock = clockOverride_ ? clockOverride_ : &clock_;
    logs_ = std::make_unique<tarn::testenv::LogCapture>("info");
    deps_.localIP = "192.168.1.20";
    if (!deps_.lunvik) deps_.lunvik = [this](const std::string& token) { return lunvik(token); };
    api_ = NewLoginAPI(server_->Proxy(), deps_);
    api_->Init();
    server_->Start();
    auto [h, p, e] = tarn::net::SplitHostPort(server_->ListenAddr());
    port_ = std::atoi(p.c_str());
    // Time enough for a first login on a loaded machine (the sanitizer builds).
    client_ = std::make_unique<login_client::Client>("127.0.0.1", port_, signer_, 30);
    auto [rc, err] = redis::NewRedisClient();
    ASSERT_FALSE(err) << err.Text();
    redis_ = rc;
    SetGate("10.0.0.5:7000");
    tarn::env::Set("need_encrypt", "false");
  }
  void TearDown() override {
    client_.reset();  // a kept-alive connection would hold the server's worker until it times out
    if (server_) server_->Destroy();
    api_.reset();
    host_.Stop();
    if (registry_) tarn::IgnoreOnTeardown(registry_->Close());
    tarn::log::SetLogger(nullptr);
  }

  void SetGate(const std::string& v) {
    if (v.empty()) {
      ASSERT_FALSE(redis_->HDel("gate_proxy", std::to_string(sEnv_)));
    } else {
      ASSERT_FALSE(redis_->HSet("gate_proxy", std::to_string(sEnv_), v));
    }
  }

  struct Answer {
    json data;             // the reply record
    std::string dataText;  // as received
    login_client::Reply reply;
  };
  Answer Post(const std::string& path, const json& payload) {
    return PostText(path, payload.dump());
  }
  Answer PostText(const std::string& path, const std::string& payload) {
    auto [reply, err] = client_->Post(path, path.substr(1), payload);
    EXPECT_FALSE(err) << err.Text();
    return Parse(reply);
  }
  Answer PostRaw(const std::string& path, const std::string& body) {
    auto [reply, err] = client_->PostRaw(path, body);
    EXPECT_FALSE(err) << err.Text();
    return Parse(reply);
  }
  Answer Parse(const login_client::Reply& reply) {
    Answer a;
    a.reply = reply;
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.parsed) << reply.body;
    EXPECT_FALSE(reply.signErr) << reply.signErr.Text() << " " << reply.body;
    EXPECT_EQ(reply.resp.code, 0);
    if (reply.resp.data) {
      a.dataText = *reply.resp.data;
      a.data = json::parse(a.dataText);
    }
    return a;
  }
  static json LoginData(const std::string& account, const std::string& password, int type = 1) {
    return {{"login_type", type}, {"account", account}, {"password", password}};
  }

  [[nodiscard]] std::pair<LunvikLoginData, tarn::Error> lunvik(const std::string& token) {
    ++lunvikCalls_;
    if (token == "bad") return {{}, tarn::errors::New("lunvik validate failed code=7 msg=bad")};
    if (token == "open") return {{"u-" + token, "open-1", false}, nullptr};
    return {{"u-" + token, "", false}, nullptr};
  }

  static inline std::string redisAddr_, etcdAddr_;
  int64_t sEnv_ = 1;
  int64_t workers_ = 0;  // the HTTP workers, set before SetUp (0: the default)
  tarn::xtime::ManualClock clock_{std::chrono::system_clock::now()};
  const tarn::xtime::Clock* clockOverride_ = nullptr;  // in place of clock_, set before SetUp
  std::unique_ptr<tarn::testenv::LogCapture> logs_;
  std::string ns_;
  std::shared_ptr<fake_services::LoginDB> db_ =
      std::make_shared<fake_services::LoginDB>(fake_services::LoginDB::kCreateOnLogin);
  fake_services::Host host_;
  std::shared_ptr<tarn::registry::etcd::EtcdRegistry> registry_;
  std::shared_ptr<tarn::crypto::Signer> signer_;
  std::shared_ptr<tarn::crypto::rsa::Encryptor> encryptor_;
  std::shared_ptr<tarn::http::Server> server_;
  Deps deps_;
  std::shared_ptr<LoginApi> api_;
  int port_ = 0;
  std::unique_ptr<login_client::Client> client_;
  std::shared_ptr<redis::Client> redis_;
  std::atomic<int> lunvikCalls_{0};
};

TEST_F(LoginWeb, SignedLoginWritesTheSessionAndRepeatsWithoutStorage) {
  tarn::env::Set("need_encrypt", "true");
  const int64_t uid = db_->AddAccount("alice", "secret", 424242);
  auto a = Post("/login", LoginData("alice", "secret"));
  ASSERT_EQ(a.data["code"], 0) << a.dataText;
  const std::string token = a.data["token"];
  EXPECT_EQ(token, db_->TokenOf(uid));
  // keys in order, every key written
  const std::string head =
      R"({"code":0,"uid":424242,"login_type":1,"gate":"10.0.0.5","port":7000,"token":")" + token +
      R"(","aes_key":")";
  EXPECT_EQ(a.dataText.rfind(head, 0), 0u) << a.dataText;
  const std::string tail = R"(","queue_count":0})";
  EXPECT_EQ(a.dataText.substr(a.dataText.size() - tail.size()), tail);
  EXPECT_EQ(db_->Logins().back().device_id(), "127.0.0.1");

  // redis-cli's view of the session
  auto [host, port, e] = tarn::net::SplitHostPort(redisAddr_);
  std::string all = Shell("redis-cli -h " + host + " -p " + port + " -n " +
                          std::to_string(tarn::testenv::kRedisDbLoginApi) + " HGETALL uid_424242");
  std::map<std::string, std::string> hash;
  {
    std::istringstream in(all);
    std::string k, v;
    while (std::getline(in, k) && std::getline(in, v)) hash[k] = v;
  }
  EXPECT_EQ(hash["token"], token);
  EXPECT_EQ(hash["account"], "alice");
  EXPECT_EQ(hash["uid"], "424242");
  // The service's clock: the test's, which stands still.
  EXPECT_EQ(
      std::stoll(hash["login_ts"]),
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
  auto key = FromBase64(hash["aes_key"]);
  ASSERT_EQ(key.size(), 16u);

  // openssl decrypts the client's key to the very bytes stored in Redis
  auto dir = std::filesystem::temp_directory_path() / ("tarn-login-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto ct = FromBase64(a.data["aes_key"]);
  ASSERT_EQ(ct.size(), 256u);
  std::ofstream(dir / "ct", std::ios::binary)
      .write(reinterpret_cast<const char*>(ct.data()), static_cast<std::streamsize>(ct.size()));
  std::string plain = Shell("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " +
                            kPriv + " -in " + (dir / "ct").string());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), key);

  // the same login again: the same reply, no storage call, the session written again
  ASSERT_FALSE(redis_->Delete("uid_424242"));
  auto again = Post("/login", LoginData("alice", "secret"));
  EXPECT_EQ(again.dataText, a.dataText);
  EXPECT_EQ(db_->Calls("SSLogin_ws"), 1);
  auto [t2, terr] = redis_->HGet("uid_424242", "token");
  EXPECT_EQ(t2, token);
  // another password is a fresh login
  auto other = Post("/login", LoginData("alice", "wrong"));
  EXPECT_EQ(other.data["code"], -10);
  EXPECT_EQ(db_->Calls("SSLogin_ws"), 2);
}

TEST_F(LoginWeb, NoEncryptionLeavesTheKeysEmpty) {
  db_->AddAccount("bob", "pw", 5001);
  auto a = Post("/login", LoginData("bob", "pw"));
  ASSERT_EQ(a.data["code"], 0);
  EXPECT_EQ(a.data["aes_key"], "");
  auto [k, err] = redis_->HGet("uid_5001", "aes_key");
  EXPECT_FALSE(err);
  EXPECT_EQ(k, "");
}

TEST_F(LoginWeb, BadEnvelopesAndRequestsAnswerMinusOne) {
  const std::string data = LoginData("carol", "pw").dump();
  auto [good, err] = client_->Envelope("login", data);
  ASSERT_FALSE(err);
  json wrongSign = json::parse(good);
  wrongSign["sign"] = json::parse(client_->Envelope("login", "{}").first)["sign"];
  json noSign = json::parse(good);
  noSign.erase("sign");
  json objectData = json::parse(good);
  objectData["data"] = json::parse(data);
  for (const auto& body : {wrongSign.dump(), noSign.dump(), objectData.dump(), std::string("{")}) {
    auto a = PostRaw("/login", body);
    EXPECT_EQ(a.data["code"], -1) << body;
  }
  for (const auto& payload : {LoginData("", "pw"), LoginData("c", ""), LoginData("c", "pw", 0),
                              LoginData("c", "pw", -1), json{{"account", 5}}}) {
    EXPECT_EQ(Post("/login", payload).data["code"], -1) << payload.dump();
  }
  EXPECT_EQ(db_->Calls("SSLogin_ws"), 0);
}

TEST_F(LoginWeb, GateAddresses) {
  struct Case {
    std::string value;
    int code;
    std::string gate;
    int port;
  } cases[] = {
      {"10.0.0.5:7000", 0, "10.0.0.5", 7000},
      {"10.0.0.5:0", -5, "", 0},
      {"10.0.0.5:-3", -5, "", 0},
      {"10.0.0.5", -5, "", 0},
      {"10.0.0.5:7000:1", -5, "", 0},
      {"", -5, "", 0},
      {"10.0.0.5:40000", -5, "", 0},
      {"10.0.0.5:32767", 0, "10.0.0.5", 32767},
  };
  int i = 0;
  for (const auto& k : cases) {
    SetGate(k.value);
    auto a = Post("/login", LoginData("gate" + std::to_string(i++), "pw"));
    EXPECT_EQ(a.data["code"], k.code) << k.value;
    EXPECT_EQ(a.data["gate"], k.gate) << k.value;
    EXPECT_EQ(a.data["port"], k.port) << k.value;
  }
}

TEST_F(LoginWeb, StorageOutcomes) {
  struct Case {
    std::string name;
    std::function<void()> knob;
    int code;
  } cases[] = {
      {"code -2", [&] { db_->knobs.code = -2; }, -2},
      {"code -4", [&] { db_->knobs.code = -4; }, -4},
      {"code -10", [&] { db_->knobs.code = -10; }, -10},
      {"no player", [&] { db_->knobs.noPlayer = true; }, -2},
      {"down", [&] { db_->knobs.down = true; }, -4},
      {"slow past the client deadline", [&] { db_->knobs.latencyMs = 2500; }, -4},
  };
  int i = 0;
  for (const auto& k : cases) {
    db_->knobs.code = 0;
    db_->knobs.noPlayer = false;
    db_->knobs.down = false;
    db_->knobs.latencyMs = 0;
    k.knob();
    auto a = Post("/login", LoginData("store" + std::to_string(i++), "pw"));
    EXPECT_EQ(a.data["code"], k.code) << k.name;
    EXPECT_EQ(a.data["token"], "") << k.name;
  }
  db_->knobs.latencyMs = 0;
}

// Logins that wait on a peer, each from its address, on threads of their own; their codes once
// answered (1 while none came). Whatever holds the peer lets it go before they are joined.
class WaitingLogins {
 public:
  WaitingLogins(int port, std::shared_ptr<tarn::crypto::Signer> signer, std::function<void()> letGo)
      : port_(port), signer_(std::move(signer)), letGo_(std::move(letGo)) {}
  ~WaitingLogins() { Finish(); }
  // A login of an account of its own (path "/login"), or an external one with a token of its own.
  void Send(const std::string& path, const std::string& from) {
    const size_t i = codes_.size();
    codes_.push_back(std::make_unique<std::atomic<int>>(1));
    threads_.emplace_back([this, i, from, path] {
      login_client::Client c("127.0.0.1", port_, signer_, 120);
      c.From(from);
      const std::string n = std::to_string(i);
      const json payload =
          path == "/login"
              ? json{{"account", "waiting" + n}, {"login_type", 1}, {"password", "pw"}}
              : json{{"provider", "morla"}, {"sdk_token", "t" + n}, {"sdk_user_id", "u-t" + n}};
      auto [reply, err] = c.Post(path, path.substr(1), payload.dump());
      if (!err && reply.resp.data) *codes_[i] = json::parse(*reply.resp.data)["code"];
    });
  }
  int Count(int code) const {
    int n = 0;
    for (const auto& c : codes_) n += *c == code;
    return n;
  }
  void Finish() {
    letGo_();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  int port_;
  std::shared_ptr<tarn::crypto::Signer> signer_;
  std::function<void()> letGo_;
  std::vector<std::unique_ptr<std::atomic<int>>> codes_;  // before the threads: they write here
  std::vector<std::thread> threads_;
};

// Two HTTP workers, and storage calls that wait as long as the test holds them.
class LoginWebFewWorkers : public LoginWeb {
 protected:
  void SetUp() override {
    workers_ = 2;
    ASSERT_FALSE(
        tarn::etc::Configurator()->Set("etc.transport.grpc.client.timeout", tarn::Dyn("60s")));
    LoginWeb::SetUp();
  }
  void TearDown() override {
    db_->Release("SSLogin_ws");
    LoginWeb::TearDown();
    EXPECT_FALSE(
        tarn::etc::Configurator()->Set("etc.transport.grpc.client.timeout", tarn::Dyn("2s")));
  }
};

// A stalled storage service holds each login's call until its deadline. While a handler waits on
// it another worker runs in its place (up to four such waits a worker, the bound of storage calls
// in flight; one more is answered -4 at once), so a request that needs no storage is answered
// while the calls still wait.
TEST_F(LoginWebFewWorkers, AStalledStorageLeavesWorkersForRequestsThatNeedNone) {
  db_->Hold("SSLogin_ws");
  constexpr int kLogins = 9;  // four waits for each of the two workers, and one more
  WaitingLogins logins(port_, signer_, [this] { db_->Release("SSLogin_ws"); });
  // Two from each address (its share of the 8), the last alone.
  for (int i = 0; i < kLogins; ++i) logins.Send("/login", "127.0.0." + std::to_string(10 + i / 2));
  ASSERT_TRUE(tarn::testenv::Eventually([&] {
    return db_->Holding("SSLogin_ws") == kLogins - 1 && logins.Count(-4) == 1;
  })) << "held "
      << db_->Holding("SSLogin_ws");

  auto a = Post("/login", LoginData("", "pw"));  // refused by its fields: no storage call
  EXPECT_EQ(a.data["code"], -1);
  EXPECT_EQ(db_->Holding("SSLogin_ws"), kLogins - 1)
      << "answered only once the storage calls ended";
  logins.Finish();
  EXPECT_EQ(logins.Count(0), kLogins - 1);
}

// An account platform that stalls: each external login's validate call waits as long as the test
// holds it. Two HTTP workers.
class LoginWebStalledPlatform : public LoginWeb {
 protected:
  void SetUp() override {
    workers_ = 2;
    deps_.lunvik = [this](const std::string& token) {
      platform_.Wait();
      return lunvik(token);
    };
    LoginWeb::SetUp();
  }
  void TearDown() override {
    platform_.Open();
    LoginWeb::TearDown();
  }
  tarn::testenv::Gate platform_;
};

// While the platform stalls, a login that needs no platform is answered: the external logins'
// waits give their workers over, and past the bound of calls in flight (four a worker) an external
// login is answered at once (-2) instead of waiting.
TEST_F(LoginWebStalledPlatform, OrdinaryLoginsAreAnsweredWhileThePlatformStalls) {
  db_->AddAccount("plain", "pw", 5150);
  constexpr int kExternal = 9;  // the bound of two workers' calls in flight, and one more
  WaitingLogins logins(port_, signer_, [this] { platform_.Open(); });
  // Two from each address (its share of the 8), the last alone.
  for (int i = 0; i < kExternal; ++i)
    logins.Send("/login/external", "127.0.0." + std::to_string(10 + i / 2));
  EXPECT_TRUE(tarn::testenv::Eventually(
      [&] { return platform_.Came() == kExternal - 1 && logins.Count(-2) == 1; }, 10s))
      << platform_.Came() << " calls in flight";
  login_client::Client quick("127.0.0.1", port_, signer_, 5);
  auto [reply, err] = quick.Post("/login", "login", LoginData("plain", "pw").dump());
  ASSERT_FALSE(err) << "the ordinary login waited for the platform: " << err.Text();
  ASSERT_TRUE(reply.resp.data);
  EXPECT_EQ(json::parse(*reply.resp.data)["code"], 0);
  logins.Finish();
  EXPECT_EQ(logins.Count(0), kExternal - 1);
  EXPECT_EQ(logins.Count(-2), 1);
}

// One address calling a stalled platform holds at most its share of the calls in flight (a
// quarter): past it its own logins are answered at once (-2), and another address's call still
// goes to the platform.
TEST_F(LoginWebStalledPlatform, OneAddressHoldsItsShareOfThePlatformsCalls) {
  constexpr int kBound = 8;  // two workers' calls in flight
  WaitingLogins logins(port_, signer_, [this] { platform_.Open(); });
  for (int i = 0; i < kBound; ++i) logins.Send("/login/external", "127.0.0.20");
  EXPECT_TRUE(tarn::testenv::Eventually(
      [&] { return platform_.Came() == kBound / 4 && logins.Count(-2) == kBound - kBound / 4; },
      10s))
      << platform_.Came() << " calls in flight, " << logins.Count(-2) << " refused";
  logins.Send("/login/external", "127.0.0.21");
  EXPECT_TRUE(tarn::testenv::Eventually([&] { return platform_.Came() == kBound / 4 + 1; }, 10s))
      << "the other address's login was not let through: " << logins.Count(-2) << " refused";
  logins.Finish();
  EXPECT_EQ(logins.Count(0), kBound / 4 + 1);
  EXPECT_EQ(logins.Count(-2), kBound - kBound / 4);
}

// A storage service that is down fails every login: the lines say so a few times a second and
// sum up the rest, rather than one line a login; none is forgotten.
TEST_F(LoginWeb, AStorageOutageWritesAFewLinesASecondNotOneALogin) {
  db_->knobs.down = true;
  constexpr int kLogins = 60;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLogins; ++i) {
    ASSERT_EQ(Post("/login", LoginData("down" + std::to_string(i), "pw")).data["code"], -4) << i;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  db_->knobs.down = false;
  auto told = [&](int64_t* plain) {
    int64_t n = 0;
    *plain = 0;
    for (const auto& m : logs_->Messages("info")) {
      if (m.rfind("login failed: ", 0) == 0) {
        ++n;
        ++*plain;
      } else if (m.rfind("failed logins: ", 0) == 0) {
        n += std::atoll(m.c_str() + std::strlen("failed logins: "));
      }
    }
    return n;
  };
  int64_t plain = 0;
  EXPECT_TRUE(tarn::testenv::Eventually([&] { return told(&plain) == kLogins; }, 10s))
      << told(&plain) << " of " << kLogins << " logins told";
  EXPECT_LE(plain, 5 * (seconds + 1)) << "in " << seconds << " s";
}

TEST_F(LoginWeb, AFailedSessionWriteNeverAnswersZero) {
  logs_ = std::make_unique<tarn::testenv::LogCapture>("info", "error");
  db_->AddAccount("frank", "pw", 31337);
  ASSERT_FALSE(redis_->Set("uid_31337", "not a hash"));  // HMSET now fails with WRONGTYPE
  auto a = Post("/login", LoginData("frank", "pw"));
  EXPECT_EQ(a.data["code"], -5);
  EXPECT_EQ(a.data["token"], "");
  // A failing peer is one line per login, never a stack: while Redis is down every login says it.
  size_t lines = 0;
  for (const auto& r : logs_->Records()) {
    if (r.message.rfind("write session failed: uid=31337, err=", 0) != 0) continue;
    ++lines;
    EXPECT_EQ(r.level, "error");
    EXPECT_EQ(r.frames, 0u) << r.message;
  }
  EXPECT_EQ(lines, 1u);
  // nothing was stored: once the key is fixed the same login goes to storage again
  ASSERT_FALSE(redis_->Delete("uid_31337"));
  auto b = Post("/login", LoginData("frank", "pw"));
  EXPECT_EQ(b.data["code"], 0);
  EXPECT_EQ(db_->Calls("SSLogin_ws"), 2);
}

TEST_F(LoginWeb, RegisterNeverEchoesThePassword) {
  auto a = Post("/register",
                {{"login_type", 1}, {"account", "dave"}, {"nickname", "D"}, {"password", "pw"}});
  EXPECT_EQ(a.dataText, R"({"account":"dave","password":"","code":0})");
  auto regs = db_->Registers();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].clientip(), "127.0.0.1");
  EXPECT_EQ(regs[0].device_id(), "127.0.0.1");
  EXPECT_EQ(regs[0].login_type(), 1);
  auto dup = Post("/register",
                  {{"login_type", 1}, {"account", "dave"}, {"nickname", "D"}, {"password", "pw"}});
  EXPECT_EQ(dup.dataText, R"({"account":"dave","password":"","code":102})");
  db_->knobs.down = true;
  auto down = Post("/register",
                   {{"login_type", 1}, {"account", "erin"}, {"nickname", "E"}, {"password", "pw"}});
  EXPECT_EQ(down.dataText, R"({"account":"erin","password":"","code":-2})");
  auto bad = Post("/register", {{"login_type", 1}, {"account", "x"}});
  EXPECT_EQ(bad.dataText, R"({"account":"","password":"","code":-1})");
}

TEST_F(LoginWeb, LongAccountsPasswordsAndNicknamesAnswerMinusOne) {
  const std::string account(kMaxAccount, 'a'), password(kMaxPassword, 'p');
  const std::string nickname(kMaxNickname, 'n');
  auto reg = [](const std::string& a, const std::string& n, const std::string& p) {
    return json{{"login_type", 1}, {"account", a}, {"nickname", n}, {"password", p}};
  };
  struct Case {
    std::string path;
    json data;
    int code;
  } cases[] = {
      {"/login", LoginData(account + "a", "pw"), -1},
      {"/login", LoginData("bounded", password + "p"), -1},
      {"/register", reg(account + "a", "n", "pw"), -1},
      {"/register", reg("bounded", nickname + "n", "pw"), -1},
      {"/register", reg("bounded", "n", password + "p"), -1},
      // at the bounds: taken
      {"/register", reg(account, nickname, password), 0},
      {"/login", LoginData(account, password), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(c.path, c.data).data["code"], c.code) << c.path << " " << c.data.dump();
  }
  EXPECT_EQ(db_->Calls("SSLogin_ws"), 1);
  EXPECT_EQ(db_->Registers().size(), 1u);
}

// The records of a test's own logger with the default stack level, stacks counted.
class StackSink final : public tarn::log::Syncer {
 public:
  tarn::Error Close() override { return nullptr; }
  std::string_view Name() const override { return "console"; }
  tarn::Error Write(const tarn::log::Entity& e) override {
    std::lock_guard lock(mu_);
    records_.push_back({e.Level.name(), e.Message, e.Frames.size()});
    return nullptr;
  }
  struct Line {
    std::string level, message;
    size_t frames;
  };
  std::vector<Line> Errors() {
    std::lock_guard lock(mu_);
    std::vector<Line> out;
    for (const auto& r : records_) {
      if (r.level == "error") out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Line> records_;
};

// A client's refused request writes one error line, without a stack, and never more of the
// client's values than a short prefix.
TEST_F(LoginWeb, RefusedRequestsLogOneShortLineWithoutAStack) {
  auto sink = std::make_shared<StackSink>();
  tarn::log::SetLogger(
      tarn::log::NewLogger({tarn::log::WithSyncers({sink}), tarn::log::WithTerminals({"console"}),
                            tarn::log::WithLevel("info")}));
  const std::string data = LoginData("carol", "pw").dump();
  json noSign = json::parse(client_->Envelope("login", data).first);
  noSign.erase("sign");
  json badSign = noSign;
  badSign["sign"] = "AAAA";
  const std::string longProvider(20000, 'x');
  struct Case {
    std::string path, body;  // a body as it is, or else a payload to sign
    json payload;
    std::string starts;
  } cases[] = {
      {"/login", noSign.dump(), {}, "parse signature failed: "},
      {"/login", badSign.dump(), {}, "parse signature failed: "},
      {"/register", "{", {}, "parse signature failed: "},
      {"/login", "", LoginData("", "pw"), "validate request failed: "},
      {"/login", "", LoginData(std::string(5000, 'a'), "pw"), "validate request failed: "},
      {"/login/external",
       "",
       {{"provider", longProvider}, {"sdk_token", "t"}, {"sdk_user_id", "u"}},
       "unsupported external login provider: "},
      {"/login/external",
       "",
       {{"provider", "morla"}, {"sdk_token", "t"}, {"sdk_user_id", std::string(20000, 'u')}},
       "external login identity mismatch: "},
  };
  for (const auto& c : cases) {
    size_t before = sink->Errors().size();
    auto a = c.body.empty() ? Post(c.path, c.payload) : PostRaw(c.path, c.body);
    EXPECT_NE(a.data["code"], 0);
    auto errors = sink->Errors();
    ASSERT_EQ(errors.size(), before + 1) << c.starts;
    const auto& line = errors.back();
    EXPECT_EQ(line.message.rfind(c.starts, 0), 0u) << line.message;
    EXPECT_EQ(line.frames, 0u) << line.message;
    EXPECT_LT(line.message.size(), 600u) << line.message.substr(0, 200);
  }
}

TEST_F(LoginWeb, StartWarnsWhenTheValidateURLIsUnset) {
  EXPECT_THAT(logs_->Messages("warn"),
              ::testing::Contains(::testing::HasSubstr("etc.sdk.lunvik.loginValidateURL")));
}

// A queue limit that is not a positive count is said at start; the default holds.
class LoginWebBadQueueLimit : public LoginWeb {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tarn::etc::Configurator()->Set("etc.login.queueLimit", tarn::Dyn("none")));
    LoginWeb::SetUp();
  }
  void TearDown() override {
    LoginWeb::TearDown();
    EXPECT_FALSE(tarn::etc::Configurator()->Set("etc.login", tarn::Dyn::Map(tarn::DynMap{})));
  }
};

TEST_F(LoginWebBadQueueLimit, IsSaidAtStart) {
  EXPECT_THAT(logs_->Messages("warn"),
              ::testing::Contains("etc.login.queueLimit is not a positive count (none): the login "
                                  "queue holds at most 3600 logins"));
}

class LoginWebQueue : public LoginWeb {
 protected:
  // n players logged in.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      Player p;
      p.Account = "held" + std::to_string(i);
      p.Uid = 1000 + i;
      p.ReadyTime = std::chrono::system_clock::now();
      api_->playerManager().AddPlayer(p);
    }
  }
  // Polls /login until it stops answering -3, bounded.
  Answer Collect(const json& payload, std::chrono::milliseconds* took) {
    auto start = std::chrono::steady_clock::now();
    Answer a;
    for (int i = 0; i < 60; ++i) {
      a = Post("/login", payload);
      if (a.data["code"] != -3) break;
      std::this_thread::sleep_for(100ms);
    }
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
    return a;
  }
  json LoginBesideStalled(const std::vector<std::pair<std::string, int>>& floods);
};

TEST_F(LoginWebQueue, NinetyEightHeldLogsInDirectly) {
  Fill(98);
  auto a = Post("/login", LoginData("direct", "pw"));
  EXPECT_EQ(a.data["code"], 0);
}

TEST_F(LoginWebQueue, HundredthAccountQueuesThenCollectsItsOutcome) {
  Fill(99);
  auto a = Post("/login", LoginData("late", "pw"));
  ASSERT_EQ(a.data["code"], -3) << a.dataText;
  EXPECT_EQ(a.data["queue_count"], 1);
  auto again = Post("/login", LoginData("late", "pw"));
  EXPECT_EQ(again.data["code"], -3);
  EXPECT_EQ(again.data["queue_count"], 1);
  EXPECT_EQ(std::get<1>(api_->queueManager().GetQueueInfo("late")), 1);
  std::chrono::milliseconds took{};
  auto done = Collect(LoginData("late", "pw"), &took);
  ASSERT_EQ(done.data["code"], 0) << done.dataText;
  EXPECT_LT(took, 2000ms);
  EXPECT_EQ(done.data["gate"], "10.0.0.5");
  EXPECT_EQ(db_->Calls("SSLogin_ws"), 1);
  auto [t, err] = redis_->HGet("uid_" + std::to_string(done.data["uid"].get<int64_t>()), "token");
  EXPECT_EQ(t, done.data["token"]);
  // a wrong password does not collect the stored reply
  auto wrong = Post("/login", LoginData("late", "other"));
  EXPECT_EQ(wrong.data["code"], -3);
}

// The storage's refusal of a queued login is kept for its client: the poll that collects it is
// answered without a new call, and the refusal ends there (the next login is judged anew).
TEST_F(LoginWebQueue, StoredStorageRefusalIsCollectedOnceWithoutANewCall) {
  logs_ = std::make_unique<tarn::testenv::LogCapture>("info", "error");
  Fill(99);
  db_->knobs.code = -10;
  ASSERT_EQ(Post("/login", LoginData("refused", "pw")).data["code"], -3);
  std::chrono::milliseconds took{};
  auto done = Collect(LoginData("refused", "pw"), &took);
  EXPECT_EQ(done.data["code"], -10);
  // The storage's refusal (an unknown account, a wrong password) is the client's: its line
  // carries no stack.
  size_t refusals = 0;
  for (const auto& r : logs_->Records()) {
    if (r.message.rfind("login response failed: account=refused, code=-10", 0) != 0) continue;
    ++refusals;
    EXPECT_EQ(r.level, "error");
    EXPECT_EQ(r.frames, 0u) << r.message;
  }
  EXPECT_EQ(refusals, 1u);
  EXPECT_EQ(db_->Calls("SSLogin_ws"), 1);
  // a stored failure writes no session
  EXPECT_EQ(redis_->HGetAll("uid_-1").first.size(), 0u);
  // Collected: the next login is queued again, and refused again by the storage.
  EXPECT_EQ(Post("/login", LoginData("refused", "pw")).data["code"], -3);
  EXPECT_EQ(Collect(LoginData("refused", "pw"), &took).data["code"], -10);
  EXPECT_EQ(db_->Calls("SSLogin_ws"), 2);
}

// Only logins that succeeded or are under way count toward the 100 that queue fresh logins:
// logins the storage refuses (accounts that do not exist) leave nothing that queues others.
TEST_F(LoginWebQueue, RefusedLoginsNeverQueueOthers) {
  db_->knobs.code = -10;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Post("/login", LoginData("nobody" + std::to_string(i), "pw")).data["code"], -10) << i;
  }
  db_->knobs.code = 0;
  auto a = Post("/login", LoginData("honest", "pw"));
  EXPECT_EQ(a.data["code"], 0) << a.dataText;
  EXPECT_EQ(api_->playerManager().GetOnlineCount(), 1);
}

// A queued login the storage refuses leaves the count as it was: its refusal is kept for its
// client to collect, but holds no place among the 100.
TEST_F(LoginWebQueue, AQueuedLoginTheStorageRefusesHoldsNoPlace) {
  Fill(99);
  db_->knobs.code = -10;
  ASSERT_EQ(Post("/login", LoginData("nobody", "pw")).data["code"], -3);
  std::chrono::milliseconds took{};
  EXPECT_EQ(Collect(LoginData("nobody", "pw"), &took).data["code"], -10);
  EXPECT_EQ(api_->playerManager().GetOnlineCount(), 99);
}

TEST_F(LoginWebQueue, AQueuedLoginWhoseSessionWriteFailsIsNotStored) {
  Fill(99);
  db_->AddAccount("grace", "pw", 31338);
  ASSERT_FALSE(redis_->Set("uid_31338", "not a hash"));
  ASSERT_EQ(Post("/login", LoginData("grace", "pw")).data["code"], -3);
  for (int i = 0; i < 40 && db_->Calls("SSLogin_ws") == 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(api_->playerManager().GetPlayerByAccount("grace")->Uid, 0);
  ASSERT_FALSE(redis_->Delete("uid_31338"));
  std::chrono::milliseconds took{};
  auto done = Collect(LoginData("grace", "pw"), &took);
  EXPECT_EQ(done.data["code"], 0) << done.dataText;
}

TEST_F(LoginWebQueue, TransientFailuresAreNotStored) {
  Fill(99);
  db_->knobs.down = true;
  ASSERT_EQ(Post("/login", LoginData("unlucky", "pw")).data["code"], -3);
  for (int i = 0; i < 40 && db_->Calls("SSLogin_ws") == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(db_->Calls("SSLogin_ws"), 1);
  db_->knobs.down = false;
  // The record is still waiting: the next /login queues again and then logs in.
  std::chrono::milliseconds took{};
  auto done = Collect(LoginData("unlucky", "pw"), &took);
  EXPECT_EQ(done.data["code"], 0) << done.dataText;
}

// A refusal stored for a queued login answers the login it judged, once: its client collects it,
// and the next login is judged anew. A registration through this login_web ends it at once, and
// a change at the storage made elsewhere (another login_web, the storage's own tools) reaches the
// next login after the collection: a refusal not yet collected is answered that once more.
TEST_F(LoginWebQueue, AStoredRefusalEndsWhenCollectedOrWhenTheAccountIsRegistered) {
  db_->autoCreate = false;
  struct Case {
    std::string name;
    bool collectFirst;  // the client collects the refusal before the change
    // the change that makes the same login right: a registration here, or the storage's own
    std::function<void(const std::string& account)> change;
    bool refusedOnceMore = false;  // the stored refusal is collected after the change
  };
  auto registerHere = [&](const std::string& account) {
    auto r = Post("/register",
                  {{"login_type", 1}, {"account", account}, {"nickname", "N"}, {"password", "pw"}});
    ASSERT_EQ(r.data["code"], 0) << r.dataText;
  };
  const Case cases[] = {
      {"registered here after the refusal was collected", true, registerHere},
      {"registered here before the refusal was collected", false, registerHere},
      {"made at the storage elsewhere after the refusal was collected", true,
       [&](const std::string& account) { db_->AddAccount(account, "pw"); }},
      {"made at the storage elsewhere before the refusal was collected", false,
       [&](const std::string& account) { db_->AddAccount(account, "pw"); }, true},
  };
  Fill(99);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account = "newcomer" + std::to_string(i++);
    ASSERT_EQ(Post("/login", LoginData(account, "pw")).data["code"], -3);
    std::chrono::milliseconds took{};
    if (c.collectFirst) {
      ASSERT_EQ(Collect(LoginData(account, "pw"), &took).data["code"], -10);
    } else {
      // Stored, not collected.
      ASSERT_TRUE(tarn::testenv::Eventually([&] {
        auto p = api_->playerManager().GetPlayerByAccount(account);
        return p && p->Uid == -1;
      }));
    }
    c.change(account);
    if (c.refusedOnceMore) {
      EXPECT_EQ(Post("/login", LoginData(account, "pw")).data["code"], -10);
    }
    auto done = Collect(LoginData(account, "pw"), &took);
    EXPECT_EQ(done.data["code"], 0) << done.dataText;
  }
}

// What a login from 127.0.0.1 is answered while the storage holds the logins sent from each
// address given (address, how many); the storage lets them all go after.
json LoginWebQueue::LoginBesideStalled(const std::vector<std::pair<std::string, int>>& floods) {
  db_->Hold("SSLogin_ws");
  struct Held {
    int fd = -1;
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::vector<Held> flood;
  flood.reserve(64);
  for (const auto& [from, n] : floods) {
    for (int i = 0; i < n; ++i) {
      auto [body, err] = client_->Envelope(
          "login", LoginData("flood" + std::to_string(flood.size()), "pw").dump());
      EXPECT_FALSE(err);
      flood.emplace_back().fd = RawPost(port_, from.c_str(), "/login", body);
      EXPECT_GE(flood.back().fd, 0);
    }
  }
  // Each flood login is at the storage or was answered.
  auto settled = [&] {
    int64_t answered = 0;
    for (const Held& h : flood) {
      pollfd p{h.fd, POLLIN, 0};
      answered += ::poll(&p, 1, 0) > 0;
    }
    return db_->Holding("SSLogin_ws") + answered;
  };
  EXPECT_TRUE(
      tarn::testenv::Eventually([&] { return settled() >= static_cast<int64_t>(flood.size()); }));
  // The held calls may end at their deadline meanwhile, on a slow machine: the honest login's
  // is known by its arrival.
  const int64_t before = db_->Calls("SSLogin_ws");
  json honest;
  std::atomic<bool> answered{false};
  std::thread t([&] {
    honest = Post("/login", LoginData("honest", "pw")).data;
    answered = true;
  });
  EXPECT_TRUE(
      tarn::testenv::Eventually([&] { return answered || db_->Calls("SSLogin_ws") > before; }));
  db_->Release("SSLogin_ws");
  t.join();
  return honest;
}

// Logins under way count toward the 100 that queue fresh ones each address to its share: logins
// of one address stalled at the storage never queue another address's.
TEST_F(LoginWebQueue, LoginsUnderWayFromOneAddressCountOnlyItsShare) {
  Fill(80);
  json honest = LoginBesideStalled({{"127.0.0.2", 30}});
  EXPECT_EQ(honest["code"], 0) << honest.dump();
}

// Each address's logins under way count, up to its share: many addresses logging in at once
// still switch fresh logins to the queue.
TEST_F(LoginWebQueue, LoginsUnderWayOfSeveralAddressesEachCount) {
  Fill(80);
  json honest = LoginBesideStalled({{"127.0.0.2", 12}, {"127.0.0.3", 12}});
  EXPECT_EQ(honest["code"], -3) << honest.dump();
}

// The queue worker never runs: the queue holds what was put in.
class LoginWebHeldQueue : public LoginWebQueue {
 protected:
  void SetUp() override {
    deps_.queueSleep = [this](std::chrono::nanoseconds) {
      std::unique_lock lock(pauseMu_);
      pauseCv_.wait(lock, [&] { return released_; });
      return false;
    };
    LoginWebQueue::SetUp();
  }
  void TearDown() override {
    {
      std::lock_guard lock(pauseMu_);
      released_ = true;
    }
    pauseCv_.notify_all();
    LoginWebQueue::TearDown();
  }
  std::mutex pauseMu_;
  std::condition_variable pauseCv_;
  bool released_ = false;
};

class LoginWebSmallQueue : public LoginWebHeldQueue {
 protected:
  void SetUp() override {
    deps_.queueLimit = 2;
    LoginWebHeldQueue::SetUp();
  }
};

// One address holds at most its share of the queue (16 logins): past it a login of that address
// is answered at once, behind the whole queue, and not kept, as past the queue's cap.
TEST_F(LoginWebHeldQueue, OneAddressHoldsAtMostItsShareOfTheQueue) {
  Fill(99);
  for (int i = 0; i < 16; ++i) {
    auto a = Post("/login", LoginData("q" + std::to_string(i), "pw"));
    ASSERT_EQ(a.data["code"], -3) << i;
    ASSERT_EQ(a.data["queue_count"], i + 1) << i;
  }
  auto a = Post("/login", LoginData("q16", "pw"));
  EXPECT_EQ(a.data["code"], -3);
  EXPECT_EQ(a.data["queue_count"], 17);
  EXPECT_TRUE(std::get<2>(api_->queueManager().GetQueueInfo("q16")))
      << "queued past its address's share";
  EXPECT_FALSE(api_->playerManager().GetPlayerByAccount("q16"));
}

// Past the cap a login is answered at once, behind the whole queue, and nothing of it is kept;
// a queued account still learns its place.
TEST_F(LoginWebSmallQueue, PastTheCapALoginIsAnsweredAtOnceAndNotKept) {
  Fill(99);
  EXPECT_EQ(Post("/login", LoginData("q1", "pw")).data["queue_count"], 1);
  EXPECT_EQ(Post("/login", LoginData("q2", "pw")).data["queue_count"], 2);
  const int64_t held = api_->playerManager().GetOnlineCount();
  for (int i = 0; i < 3; ++i) {
    auto a = Post("/login", LoginData("late" + std::to_string(i), "pw"));
    EXPECT_EQ(a.data["code"], -3);
    EXPECT_EQ(a.data["queue_count"], 3);
    EXPECT_EQ(std::get<0>(api_->queueManager().GetQueueInfo("late" + std::to_string(i))), 0);
    EXPECT_FALSE(api_->playerManager().GetPlayerByAccount("late" + std::to_string(i)));
  }
  EXPECT_EQ(api_->playerManager().GetOnlineCount(), held);
  auto again = Post("/login", LoginData("q2", "pw"));
  EXPECT_EQ(again.data["code"], -3);
  EXPECT_EQ(again.data["queue_count"], 2);
  EXPECT_EQ(std::get<1>(api_->queueManager().GetQueueInfo("q1")), 2);
  EXPECT_EQ(db_->Calls("SSLogin_ws"), 0);
}

TEST_F(LoginWebHeldQueue, AQueuedLineNamesALongAccountShortly) {
  Fill(99);
  const std::string account(kMaxAccount, 'z');
  ASSERT_EQ(Post("/login", LoginData(account, "pw")).data["code"], -3);
  EXPECT_THAT(
      logs_->Messages("info"),
      ::testing::Contains("Player " + std::string(kClipBytes, 'z') + "...(" +
                          std::to_string(kMaxAccount) + " bytes) added to queue, position: 1"));
}

// Each call of Now on an armed thread waits until the other armed thread makes its call of the
// same rank: two requests then walk their handlers side by side.
class LockstepClock final : public tarn::xtime::Clock {
 public:
  explicit LockstepClock(const tarn::xtime::Clock* base) : base_(base) {}
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  tarn::xtime::SysTime Now() const override {
    std::unique_lock lock(mu_);
    if (armed_) {
      const int rank = ++calls_[std::this_thread::get_id()];
      ++arrived_[rank];
      cv_.notify_all();
      // Bounded: a lone call goes on after a while.
      cv_.wait_for(lock, std::chrono::seconds(3), [&] { return arrived_[rank] >= 2; });
    }
    return base_->Now();
  }
  tarn::xtime::SteadyTime Steady() const override { return base_->Steady(); }

 private:
  const tarn::xtime::Clock* base_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::map<std::thread::id, int> calls_;
  mutable std::map<int, int> arrived_;
  bool armed_ = false;
};

class LoginWebLockstep : public LoginWebHeldQueue {
 protected:
  void SetUp() override {
    clockOverride_ = &lockstep_;
    LoginWebHeldQueue::SetUp();
  }
  LockstepClock lockstep_{&clock_};
};

// Two logins of one account at the same moment queue it once.
TEST_F(LoginWebLockstep, TwoLoginsOfOneAccountAtOnceQueueItOnce) {
  Fill(99);
  login_client::Client other("127.0.0.1", port_, signer_, 30);
  lockstep_.Arm();
  json first, second;
  std::thread a([&] {
    auto [r, e] = client_->Post("/login", "login", LoginData("dup", "pw").dump());
    first = json::parse(*r.resp.data);
  });
  std::thread b([&] {
    auto [r, e] = other.Post("/login", "login", LoginData("dup", "pw").dump());
    second = json::parse(*r.resp.data);
  });
  a.join();
  b.join();
  EXPECT_EQ(first["code"], -3);
  EXPECT_EQ(second["code"], -3);
  EXPECT_EQ(first["queue_count"], 1);
  EXPECT_EQ(second["queue_count"], 1);
  auto [place, length, err] = api_->queueManager().GetQueueInfo("dup");
  EXPECT_EQ(place, 1);
  EXPECT_EQ(length, 1);
}

TEST_F(LoginWeb, ExternalLogin) {
  auto ext = [&](const std::string& provider, const std::string& token, const std::string& user,
                 const std::string& open = "") {
    json d = {{"provider", provider}, {"sdk_token", token}, {"sdk_user_id", user}};
    if (!open.empty()) d["sdk_open_id"] = open;
    return Post("/login/external", d);
  };
  auto ok = ext("morla", "t1", "u-t1");
  ASSERT_EQ(ok.data["code"], 0) << ok.dataText;
  auto ins = db_->ExternalLogins();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].provider_user_id(), "u-t1");
  EXPECT_EQ(ins[0].client_ip(), "127.0.0.1");
  auto [acc, aerr] =
      redis_->HGet("uid_" + std::to_string(ok.data["uid"].get<int64_t>()), "account");
  EXPECT_EQ(acc, "morla:u-t1");
  EXPECT_EQ(api_->playerManager().GetPlayerByAccount("morla:u-t1")->Uid, ok.data["uid"]);

  int calls = lunvikCalls_;
  EXPECT_EQ(ext("other", "t1", "u-t1").data["code"], -2);
  EXPECT_EQ(lunvikCalls_, calls);  // no platform call
  EXPECT_EQ(ext("morla", "bad", "u-bad").data["code"], -2);
  EXPECT_EQ(ext("morla", "t2", "someone-else").data["code"], -2);
  EXPECT_EQ(ext("morla", "open", "u-open").data["code"], -2);  // open id required then
  EXPECT_EQ(ext("morla", "open", "u-open", "open-1").data["code"], 0);
  EXPECT_EQ(Post("/login/external", {{"provider", "morla"}}).data["code"], -1);
}

// The same route through the real platform client and the fake account platform.
class LoginWebPlatform : public LoginWeb {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.Start());
    deps_.lunvik = login_ws::service::LunvikClient::Validator(
        std::make_shared<login_ws::service::LunvikClient>(platform_.URL(), 1s));
    LoginWeb::SetUp();
  }
  void TearDown() override {
    LoginWeb::TearDown();
    platform_.Stop();
  }
  Answer Ext(const std::string& provider, const std::string& user = "u-1001",
             const std::string& open = "o-1001") {
    return Post("/login/external", {{"provider", provider},
                                    {"sdk_token", "tok+/ en"},
                                    {"sdk_user_id", user},
                                    {"sdk_open_id", open},
                                    {"device_id", "dev-1"}});
  }
  fakeplatform::Server platform_;
};

TEST_F(LoginWebPlatform, PlatformOutcomes) {
  auto ok = Ext("morla");
  ASSERT_EQ(ok.data["code"], 0) << ok.dataText;
  auto seen = platform_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].token, "tok+/ en");
  EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
  auto ins = db_->ExternalLogins();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].open_id(), "o-1001");
  EXPECT_EQ(ins[0].device_id(), "dev-1");

  EXPECT_EQ(Ext("steam").data["code"], -2);
  EXPECT_EQ(platform_.Requests().size(), 1u);  // no platform call for another provider
  EXPECT_EQ(Ext("morla", "u-other").data["code"], -2);

  struct Case {
    fakeplatform::Mode mode;
    const char* name;
  } failing[] = {{fakeplatform::Mode::kStatus500, "500"},
                 {fakeplatform::Mode::kCode7, "code 7"},
                 {fakeplatform::Mode::kEmptyUserID, "empty user_id"},
                 {fakeplatform::Mode::kGarbage, "not json"},
                 {fakeplatform::Mode::kSlow, "slow"}};
  platform_.SetLatency(1500ms);
  for (const auto& k : failing) {
    platform_.SetMode(k.mode);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ext("morla").data["code"], -2) << k.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms) << k.name;
  }
  EXPECT_EQ(db_->ExternalLogins().size(), 1u);
}

TEST_F(LoginWebPlatform, StopServerWindowUnlessWhiteListed) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  ASSERT_FALSE(redis_->Set("vq-stop_server_ts", std::to_string(now + 600)));
  ASSERT_FALSE(redis_->Delete("vq-stop_server_white_ip_list"));
  ASSERT_FALSE(redis_->Delete("vq-stop_server_white_uid_list"));
  EXPECT_EQ(Ext("morla").data["code"], -6);
  // the storage service had already accepted the login
  EXPECT_EQ(db_->Calls("SSExternalLogin"), 1);
  ASSERT_FALSE(redis_->Set("vq-stop_server_white_ip_list", "127.0.0.1"));
  clock_.Advance(301s);
  EXPECT_EQ(Ext("morla").data["code"], 0);
  tarn::IgnoreOnTeardown(redis_->Delete("vq-stop_server_ts"));
  tarn::IgnoreOnTeardown(redis_->Delete("vq-stop_server_white_ip_list"));
}

TEST_F(LoginWeb, StopServerWindow) {
  auto ext = [&](const std::string& token) {
    return Post("/login/external",
                {{"provider", "morla"}, {"sdk_token", token}, {"sdk_user_id", "u-" + token}});
  };
  const int64_t now = std::time(nullptr);
  ASSERT_FALSE(redis_->Set("vq-stop_server_ts", std::to_string(now + 600)));
  ASSERT_FALSE(redis_->Set("vq-stop_server_white_ip_list", "10.9.9.9 ,127.0.0.2"));
  // the white-listed uid is the one the fake will hand to "u-w"
  const int64_t whiteUid = db_->AddAccount("morla:u-w", "", 777001);
  ASSERT_FALSE(redis_->Set("vq-stop_server_white_uid_list", std::to_string(whiteUid) + ",x,5"));
  EXPECT_EQ(ext("blocked").data["code"], -6);
  EXPECT_EQ(ext("w").data["code"], 0);
  db_->AddAccount("plain", "pw", 0);
  EXPECT_EQ(Post("/login", LoginData("plain", "pw")).data["code"], 0);  // direct logins pass
  // after the next refresh: the address list holds 127.0.0.1 only with a trailing blank
  ASSERT_FALSE(redis_->Set("vq-stop_server_white_ip_list", "127.0.0.1 "));
  clock_.Advance(301s);
  EXPECT_EQ(ext("blocked2").data["code"], -6);
  ASSERT_FALSE(redis_->Set("vq-stop_server_white_ip_list", "10.9.9.9,127.0.0.1"));
  clock_.Advance(301s);
  EXPECT_EQ(ext("blocked3").data["code"], 0);
  // outside the window everybody passes
  ASSERT_FALSE(redis_->Set("vq-stop_server_ts", std::to_string(now - 1)));
  clock_.Advance(301s);
  EXPECT_EQ(ext("blocked4").data["code"], 0);
  tarn::IgnoreOnTeardown(redis_->Delete("vq-stop_server_ts"));
  tarn::IgnoreOnTeardown(redis_->Delete("vq-stop_server_white_ip_list"));
  tarn::IgnoreOnTeardown(redis_->Delete("vq-stop_server_white_uid_list"));
}

TEST_F(LoginWeb, StopServerStateRefreshesEveryFiveMinutes) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  ASSERT_FALSE(redis_->Set("vq-stop_server_ts", std::to_string(now + 1000)));
  ASSERT_FALSE(redis_->Set("vq-stop_server_white_uid_list", "9"));
  EXPECT_FALSE(api_->checkStopWhiteList("1.2.3.4", 8));
  EXPECT_TRUE(api_->checkStopWhiteList("1.2.3.4", 9));
  // changed within the 300 s: still the old list
  ASSERT_FALSE(redis_->Set("vq-stop_server_white_uid_list", "8"));
  clock_.Advance(299s);
  EXPECT_TRUE(api_->checkStopWhiteList("1.2.3.4", 9));
  // a removed uid no longer passes after the next refresh
  clock_.Advance(2s);
  EXPECT_FALSE(api_->checkStopWhiteList("1.2.3.4", 9));
  EXPECT_TRUE(api_->checkStopWhiteList("1.2.3.4", 8));
  // a deleted time key leaves the last time read in force until it passes
  ASSERT_FALSE(redis_->Delete("vq-stop_server_ts"));
  clock_.Advance(301s);
  EXPECT_FALSE(api_->checkStopWhiteList("1.2.3.4", 1));
  clock_.Advance(400s);
  EXPECT_TRUE(api_->checkStopWhiteList("1.2.3.4", 1));
  tarn::IgnoreOnTeardown(redis_->Delete("vq-stop_server_white_uid_list"));
}

}  // namespace
}  // namespace login_ws::service
