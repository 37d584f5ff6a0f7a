// login_web's throughput over real HTTP: fresh logins (a new password per request, the fake
// LoginDB answering at once, local Redis), stored replies (same password) and refused bad
// signatures, at 16 to 64 connections, with p50/p99 latency. Baseline from the same run:
// `openssl speed -multi N rsa2048` signs/s on the same cores (every login reply is signed once).
// Needs TARN_TEST_REDIS_ADDR and TARN_TEST_ETCD_ADDR (scripts/bench starts them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "base/redis/redis.h"
#include "mode/login_ws/service/login_api.h"
#include "tarn/core/net/net.h"
#include "tarn/crypto/rsa/encryptor.h"
#include "tarn/crypto/rsa/signer.h"
#include "tarn/etc/etc.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/fake_services/fake_services.h"
#include "testing/login_client/login_client.h"

namespace {

using namespace login_ws::service;

const std::string kKeys = TARN_RSA_TESTDATA;

// Signs per second of `openssl speed -multi n rsa2048`, 0 when it cannot be read.
double OpensslSigns(int n) {
  std::string cmd = "openssl speed -seconds 2 -multi " + std::to_string(n) + " rsa2048 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  std::array<char, 512> buf;
  while (size_t k = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), k);
  pclose(p);
  // "rsa 2048 bits 0.000712s 0.000021s   1404.5  47619.0"
  std::smatch m;
  std::regex re(R"(rsa\s+2048 bits\s+\S+\s+\S+\s+([0-9.]+))");
  if (std::regex_search(out, m, re)) return std::stod(m[1]);
  return 0;
}

struct World {
  World() {
    const char* r = std::getenv("TARN_TEST_REDIS_ADDR");
    const char* e = std::getenv("TARN_TEST_ETCD_ADDR");
    if (!r || !e) return;
    auto store = tarn::etc::Configurator();
    store->Set("etc.redis.default.addrs", tarn::Dyn::List({tarn::Dyn(std::string(r))}));
    store->Set("etc.transport.grpc.client.timeout", tarn::Dyn("3s"));
    const std::string ns = "loginbench-" + std::to_string(getpid());
    host.Add(db);
    if (host.Start({e, ns})) return;
    registry = tarn::registry::etcd::NewRegistry(
        {tarn::registry::etcd::WithAddrs({e}), tarn::registry::etcd::WithNamespace(ns)});
    using namespace tarn::crypto::rsa;
    signer =
        NewSigner({WithSignerPublicKey(kKeys + "/public_pkix.pem"),
                   WithSignerPrivateKey(kKeys + "/private_pkcs8.pem"), WithSignerPadding(PKCS)});
    tarn::http::options o;
    o.addr = "127.0.0.1:0";
    o.registry = registry;
    o.transporter = tarn::transport::grpc::NewTransporter();
    o.encryptor = NewEncryptor({WithEncryptorPublicKey(kKeys + "/public_pkix.pem"),
                                WithEncryptorPrivateKey(kKeys + "/private_pkcs8.pem")});
    o.signer = signer;
    server = std::make_shared<tarn::http::Server>(std::move(o));
    Deps d;
    d.sEnv = 1;
    d.localIP = "";
    api = NewLoginAPI(server->Proxy(), d);
    api->Init();
    server->Start();
    auto [h, p, err] = tarn::net::SplitHostPort(server->ListenAddr());
    port = std::atoi(p.c_str());
    auto [rc, rerr] = redis::NewRedisClient();
    if (rerr) return;
    rc->HSet("gate_proxy", "1", "10.0.0.5:7000");
    ok = true;
  }
  bool ok = false;
  std::shared_ptr<fake_services::LoginDB> db = std::make_shared<fake_services::LoginDB>();
  fake_services::Host host;
  std::shared_ptr<tarn::registry::etcd::EtcdRegistry> registry;
  std::shared_ptr<tarn::crypto::Signer> signer;
  std::shared_ptr<tarn::http::Server> server;
  std::shared_ptr<LoginApi> api;
  int port = 0;
};

World& W() {
  static World* w = new World();
  return *w;
}

std::mutex latMu;
std::vector<double> latencies;

enum class Kind { kFresh, kStored, kBadSign };

void Run(benchmark::State& state, Kind kind) {
  World& w = W();
  if (!w.ok) {
    state.SkipWithError("needs TARN_TEST_REDIS_ADDR and TARN_TEST_ETCD_ADDR");
    return;
  }
  if (state.thread_index() == 0) {
    std::lock_guard l(latMu);
    latencies.clear();
  }
  login_client::Client c("127.0.0.1", w.port, w.signer, 10);
  const std::string account = "bench" + std::to_string(state.thread_index());
  auto [bad, berr] = c.Envelope("login", R"({"login_type":1,"account":"x","password":"y"})");
  bad.replace(bad.find("\"sign\":\"") + 8, 4, "AAAA");
  int64_t n = 0, failed = 0;
  std::vector<double> mine;
  mine.reserve(4096);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    login_client::Reply r;
    if (kind == Kind::kBadSign) {
      r = c.PostRaw("/login", bad).first;
    } else {
      std::string pw = kind == Kind::kFresh ? "pw" + std::to_string(n) : "same";
      r = c.Post("/login", "login",
                 R"({"login_type":1,"account":")" + account + R"(","password":")" + pw + "\"}")
              .first;
    }
    mine.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 200 ||
        r.body.find(kind == Kind::kBadSign ? "\"code\":-1" : "\"code\":0,\"uid\"") ==
            std::string::npos) {
      ++failed;
    }
    ++n;
  }
  state.counters["logins/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  static const double bound = OpensslSigns(static_cast<int>(std::thread::hardware_concurrency()));
  if (bound > 0) {
    // requests/s over openssl's signs/s on the same cores
    state.counters["vs_openssl"] =
        benchmark::Counter(static_cast<double>(n) / bound, benchmark::Counter::kIsRate);
  }
  state.counters["failed"] =
      benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
  {
    std::lock_guard l(latMu);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  }
  if (state.thread_index() == 0) {
    // Latency quantiles once every thread has added its own (thread 0 finishes among the last).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard l(latMu);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      state.counters["p50_ms"] = latencies[latencies.size() / 2];
      state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
    }
  }
}

void BM_FreshLogin(benchmark::State& s) { Run(s, Kind::kFresh); }
void BM_StoredReply(benchmark::State& s) { Run(s, Kind::kStored); }
void BM_BadSignature(benchmark::State& s) { Run(s, Kind::kBadSign); }

BENCHMARK(BM_FreshLogin)
    ->Threads(8)
    ->Threads(16)
    ->Threads(32)
    ->Threads(64)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(BM_StoredReply)->Threads(16)->Threads(64)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BadSignature)->Threads(16)->Threads(64)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  std::printf(
      "baseline: openssl speed -multi %d rsa2048: %.0f signs/s (the bound: one reply sign per "
      "login)\n",
      cores, OpensslSigns(cores));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
