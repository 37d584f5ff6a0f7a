// login_web's speed, the program itself on N pinned cores:
//   - fresh logins per second at its peak beside the bound of the same cores, the signs per second
//     of `openssl speed -multi N rsa2048` (each login signs its reply once), measured in
//     alternating rounds, medians printed; the CPU login_web spends per login beside the CPU of
//     one signature, the kernel's part of it, and its context switches per login (the preempted
//     ones apart);
//   - latency (p50, p99) at half that peak, the load due at a fixed rate;
//   - failures from 16 up to 1,000 connections;
//   - stored replies (a repeated login) and refused signatures at 64 connections.
// The load generator posts envelopes signed beforehand (no signing while the load runs) and checks
// every reply: status 200, its signature, its code. It runs on the other cores with the fake
// LoginDB and Redis. A fresh login is an account's login with a password it did not use last, so
// the storage service is called every time; 90 accounts (and 8 of stored replies) keep the held
// ones under the 100 that queue logins.
//
// Needs TARN_TEST_REDIS_ADDR and TARN_TEST_ETCD_ADDR (scripts/bench starts them). Knobs:
//   TARN_LOGIN_BENCH_CORES    login_web's cores (taskset list; default: the first half)
//   TARN_LOGIN_BENCH_ROUNDS   alternating rounds of openssl and peak load (default 3)
//   TARN_LOGIN_BENCH_SECONDS  length of each load (default 5)
//   TARN_LOGIN_BENCH_BIN      the login_web program to run (default: the one built beside it)
//   TARN_LOGIN_BENCH_WORKERS  its etc.http.workers (default 64, as in the sample settings)
//   TARN_LOGIN_BENCH_RATE     the latency load's rate (default: half the peak)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/redis/redis.h"
#include "tarn/crypto/envelope/envelope.h"
#include "tarn/crypto/rsa/signer.h"
#include "tarn/etc/etc.h"
#include "testing/fake_services/fake_services.h"
#include "testing/login_client/load.h"
#include "testing/support/listening.h"
#include "testing/support/stats.h"

namespace {

using namespace std::chrono_literals;
namespace envelope = tarn::crypto::envelope;
using tarn::testenv::LoadAverage;
using tarn::testenv::Median;

const std::string kKeys = TARN_RSA_TESTDATA;
constexpr int kAccounts = 90;
constexpr int kPasswords = 64;

// ---- cores -------------------------------------------------------------------------------------

std::set<int> ParseCores(const std::string& list) {
  std::set<int> out;
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    auto dash = part.find('-');
    int a = std::atoi(part.substr(0, dash).c_str());
    int b = dash == std::string::npos ? a : std::atoi(part.substr(dash + 1).c_str());
    for (int c = a; c <= b; ++c) out.insert(c);
  }
  return out;
}

std::string CoreList(const std::set<int>& cores) {
  std::string out;
  for (int c : cores) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

bool Pin(pid_t pid, const std::set<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return sched_setaffinity(pid, sizeof(set), &set) == 0;
}

// Pins every thread of a process (sched_setaffinity on a pid pins one thread only).
void PinProcess(pid_t pid, const std::set<int>& cores) {
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    Pin(static_cast<pid_t>(std::atoi(t.path().filename().c_str())), cores);
  }
}

// ---- the bound ---------------------------------------------------------------------------------

// Signs per second of `openssl speed -multi n rsa2048` on the cores; 0 when it cannot be read.
double OpensslSigns(const std::set<int>& cores, int seconds) {
  std::string cmd = "taskset -c " + CoreList(cores) + " openssl speed -seconds " +
                    std::to_string(seconds) + " -multi " + std::to_string(cores.size()) +
                    " rsa2048 2>/dev/null";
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

// ---- login_web as a process --------------------------------------------------------------------

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// CPU seconds a process has used: user and system (the kernel's share: sockets, wake-ups).
struct CPUTimes {
  double user = 0;
  double system = 0;
};
CPUTimes CPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(line.substr(close + 2));
  std::string field;
  // state is field 3; utime and stime are fields 14 and 15
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

// Context switches of every thread of a process so far: a login's waits and wake-ups, and of
// these the ones where a thread that could still run was taken off its core (preempted).
struct Switches {
  double all = 0;
  double preempted = 0;
};
Switches ContextSwitches(pid_t pid) {
  Switches total;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    for (std::string line; std::getline(f, line);) {
      if (line.find("ctxt_switches:") == std::string::npos) continue;
      const double n = std::atof(line.c_str() + line.find(':') + 1);
      total.all += n;
      if (line.rfind("nonvoluntary", 0) == 0) total.preempted += n;
    }
  }
  return total;
}

// A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double RSSMegabytes(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024;
  }
  return 0;
}

struct World {
  bool ok = false;
  std::string why;
  std::set<int> serverCores, loadCores;
  std::shared_ptr<fake_services::LoginDB> db =
      std::make_shared<fake_services::LoginDB>(fake_services::LoginDB::kCreateOnLogin);
  fake_services::Host host;
  std::shared_ptr<tarn::crypto::Signer> signer;
  std::filesystem::path dir;
  pid_t child = -1;
  int port = 0;
  int seconds = 5;
  int rounds = 3;
  // Bodies signed beforehand: fresh[account][k], the stored one per account, a bad signature.
  std::vector<std::vector<std::string>> fresh;
  std::array<std::atomic<uint32_t>, kAccounts> turn{};
  std::vector<std::string> stored;
  std::string badSign;
  double peak = 0;  // fresh logins per second at the peak (median)

  World() {
    const char* r = std::getenv("TARN_TEST_REDIS_ADDR");
    const char* e = std::getenv("TARN_TEST_ETCD_ADDR");
    if (!r || !e) {
      why = "needs TARN_TEST_REDIS_ADDR and TARN_TEST_ETCD_ADDR";
      return;
    }
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    const char* cores = std::getenv("TARN_LOGIN_BENCH_CORES");
    serverCores = ParseCores(cores ? cores : "0-" + std::to_string(std::max(0, cpus / 2 - 1)));
    for (int c = 0; c < cpus; ++c) {
      if (!serverCores.count(c)) loadCores.insert(c);
    }
    if (serverCores.empty() || loadCores.empty()) {
      why = "TARN_LOGIN_BENCH_CORES must leave cores for the load";
      return;
    }
    if (const char* s = std::getenv("TARN_LOGIN_BENCH_SECONDS"))
      seconds = std::max(1, std::atoi(s));
    if (const char* s = std::getenv("TARN_LOGIN_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(s));
    // This process (load, fake LoginDB) and Redis stay off login_web's cores.
    PinProcess(getpid(), loadCores);
    if (const char* d = std::getenv("TARN_TEST_SERVICES_DIR")) {
      std::ifstream pidFile(std::string(d) + "/redis.pid");
      pid_t redisPid = 0;
      if (pidFile >> redisPid && redisPid > 0) PinProcess(redisPid, loadCores);
    }

    const std::string ns = "loginbench-" + std::to_string(getpid());
    // Hundreds of thousands of logins: the store keeps none of them (a record growing by each
    // would stall every call while it moves).
    db->recordCalls = false;
    host.Add(db);
    if (auto err = host.Start({e, ns})) {
      why = "fake LoginDB: " + err.Text();
      return;
    }
    using namespace tarn::crypto::rsa;
    signer =
        NewSigner({WithSignerPublicKey(kKeys + "/public_pkix.pem"),
                   WithSignerPrivateKey(kKeys + "/private_pkcs8.pem"), WithSignerPadding(PKCS)});

    auto store = tarn::etc::Configurator();
    if (store->Set("etc.redis.default.addrs", tarn::Dyn::List({tarn::Dyn(std::string(r))})))
      std::abort();
    auto [rc, rerr] = redis::NewRedisClient();
    if (rerr) {
      why = "redis: " + rerr.Text();
      return;
    }
    if (rc->HSet("gate_proxy", "1", "10.0.0.5:7000")) std::abort();

    Sign();
    if (!StartLoginWeb(r, e, ns)) return;
    ok = true;
  }

  ~World() {
    if (child > 0) {
      kill(child, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(child, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    host.Stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  void Sign() {
    auto body = [&](const std::string& account, const std::string& password) {
      auto [b, err] = envelope::EncodeRequest(
          "login",
          R"({"login_type":1,"account":")" + account + R"(","password":")" + password + "\"}",
          signer.get());
      return b;
    };
    const std::string tag = std::to_string(getpid());
    fresh.resize(kAccounts);
    // Signing takes a while: on every core this process has.
    std::vector<std::thread> signers;
    const int n = static_cast<int>(loadCores.size());
    for (int t = 0; t < n; ++t) {
      signers.emplace_back([&, t] {
        for (int a = t; a < kAccounts; a += n) {
          for (int k = 0; k < kPasswords; ++k) {
            fresh[a].push_back(
                body("bench" + tag + "-" + std::to_string(a), "pw" + std::to_string(k)));
          }
        }
      });
    }
    for (auto& t : signers) t.join();
    // A fresh login changes its account's password: the store takes any password for these.
    for (int a = 0; a < kAccounts; ++a) db->AddAccount("bench" + tag + "-" + std::to_string(a), "");
    // Few: with the fresh logins' accounts they stay under the 100 held accounts that queue.
    for (int a = 0; a < 8; ++a)
      stored.push_back(body("stored" + tag + "-" + std::to_string(a), "same"));
    badSign = body("nobody", "x");
    badSign.replace(badSign.find("\"sign\":\"") + 8, 4, "AAAA");
  }

  bool StartLoginWeb(const std::string& redisAddr, const std::string& etcdAddr,
                     const std::string& ns) {
    dir = std::filesystem::temp_directory_path() / ("login-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "etc");
    port = FreePort();
    const char* workers = std::getenv("TARN_LOGIN_BENCH_WORKERS");
    std::ofstream(dir / "etc" / "etc.yaml")
        << "mode: test\n"
        << "log:\n  level: info\n  terminals: [console]\n"
        << "http:\n  id: \"1\"\n  addr: \"127.0.0.1:" << port << "\"\n  needEncrypt: true\n"
        << "  bodyLimit: 64K\n  workers: " << (workers && *workers ? workers : "64") << "\n"
        << "crypto:\n  rsa:\n"
        << "    signer:\n      padding: PKCS\n      publicKey: " << kKeys << "/public_pkix.pem\n"
        << "      privateKey: " << kKeys << "/private_pkcs8.pem\n"
        << "    encryptor:\n      padding: PKCS\n      publicKey: " << kKeys << "/public_pkix.pem\n"
        << "      privateKey: " << kKeys << "/private_pkcs8.pem\n"
        << "redis:\n  default:\n    addrs: [\"" << redisAddr << "\"]\n    poolSize: 200\n"
        << "registry:\n  etcd:\n    addrs: [\"" << etcdAddr << "\"]\n    namespace: " << ns << "\n"
        << "transport:\n  grpc:\n    client:\n      timeout: 3s\n"
        << "sdk:\n  lunvik:\n    loginValidateURL: http://127.0.0.1:1/validate\n";
    const char* other = std::getenv("TARN_LOGIN_BENCH_BIN");
    const std::string bin = other && *other ? other : TARN_LOGIN_WEB_BIN;
    child = fork();
    if (child == 0) {
      Pin(0, serverCores);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      chdir(dir.c_str());
      execl(bin.c_str(), bin.c_str(), "--etc", "etc", "--s_env", "1", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!tarn::testenv::WaitListening(port, 30s)) {
      why = "login_web did not start (" + bin + ")";
      return false;
    }
    // The first login finds the storage service through etcd.
    login_client::LoadOptions o = Options(1, 1s);
    o.request = [&](uint64_t) -> const std::string& { return fresh[0][0]; };
    o.check = Checker({0});
    for (int i = 0; i < 50; ++i) {
      if (login_client::RunLoad(o).ok > 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    why = "login_web answered no login";
    return false;
  }

  login_client::LoadOptions Options(int connections, std::chrono::nanoseconds d) const {
    login_client::LoadOptions o;
    o.port = port;
    o.connections = connections;
    o.threads = static_cast<int>(loadCores.size());
    o.duration = d;
    return o;
  }

  // A reply is good when it is a signed reply envelope with the signature matching and the
  // record's code as expected.
  std::function<bool(std::string_view)> Checker(std::vector<int> codes) const {
    std::vector<std::string> want;
    for (int c : codes) want.push_back("{\"code\":" + std::to_string(c) + ",");
    return [this, want](std::string_view body) {
      envelope::SignedResp r;
      if (envelope::ParseResp(body, &r) || r.code != 0 || !r.data) return false;
      if (envelope::VerifyResp(*signer, r)) return false;
      for (const auto& w : want) {
        if (r.data->rfind(w, 0) == 0) return true;
      }
      return false;
    };
  }

  // The next fresh login's body: the account of i, and that account's next password.
  const std::string& Fresh(uint64_t i) {
    const size_t a = i % kAccounts;
    const uint32_t k = turn[a].fetch_add(1, std::memory_order_relaxed);
    return fresh[a][k % kPasswords];
  }

  login_client::LoadResult FreshLoad(int connections, double rate) {
    login_client::LoadOptions o = Options(connections, std::chrono::seconds(seconds));
    o.rate = rate;
    o.request = [this](uint64_t i) -> const std::string& { return Fresh(i); };
    o.check = Checker({0});
    return login_client::RunLoad(o);
  }

  // A fresh load with what login_web spent on each good login: CPU (us, and the kernel's part of
  // it) and context switches (and the preempted ones among them).
  struct Costed {
    login_client::LoadResult r;
    double cpuUs = 0;
    double sysUs = 0;
    double switches = 0;
    double preempted = 0;
  };
  Costed CostedFreshLoad(int connections, double rate) {
    const CPUTimes cpu0 = CPUSeconds(child);
    const Switches switches0 = ContextSwitches(child);
    Costed c{FreshLoad(connections, rate)};
    const double n = static_cast<double>(c.r.ok);
    if (n > 0) {
      const CPUTimes cpu = CPUSeconds(child);
      const Switches switches = ContextSwitches(child);
      c.cpuUs = (cpu.user + cpu.system - cpu0.user - cpu0.system) / n * 1e6;
      c.sysUs = (cpu.system - cpu0.system) / n * 1e6;
      c.switches = (switches.all - switches0.all) / n;
      c.preempted = (switches.preempted - switches0.preempted) / n;
    }
    return c;
  }
  // The counters of a costed load.
  static void Costs(benchmark::State& state, const Costed& c) {
    state.counters["cpu_us/login"] = c.cpuUs;
    state.counters["sys_us/login"] = c.sysUs;
    state.counters["switches/login"] = c.switches;
    state.counters["preempted/login"] = c.preempted;
  }
};

World* world = nullptr;

World& W() {
  if (!world) world = new World();
  return *world;
}

void Report(benchmark::State& state, const login_client::LoadResult& r) {
  state.counters["logins/s"] = r.Rate();
  state.counters["p50_ms"] = r.Quantile(0.5);
  state.counters["p99_ms"] = r.Quantile(0.99);
  state.counters["failed"] = static_cast<double>(r.failed);
  if (r.failed > 0) std::fprintf(stderr, "first failure: %s\n", r.firstFailure.c_str());
}

// The peak beside the bound: rounds of openssl on login_web's cores, then the closed-loop load,
// one after the other; medians.
void BM_FreshLoginPeak(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  const int connections = static_cast<int>(state.range(0));
  std::vector<double> signs, logins, ratio, cpuPerLogin, sysPerLogin, switchesPerLogin,
      preemptedPerLogin, p99;
  int64_t failed = 0;
  for (auto _ : state) {
    for (int round = 0; round < w.rounds; ++round) {
      const double s = OpensslSigns(w.serverCores, 2);
      World::Costed c = w.CostedFreshLoad(connections, 0);
      const login_client::LoadResult& r = c.r;
      signs.push_back(s);
      logins.push_back(r.Rate());
      ratio.push_back(s > 0 ? r.Rate() / s : 0);
      cpuPerLogin.push_back(c.cpuUs);
      sysPerLogin.push_back(c.sysUs);
      switchesPerLogin.push_back(c.switches);
      preemptedPerLogin.push_back(c.preempted);
      p99.push_back(r.Quantile(0.99));
      failed += r.failed;
      if (r.failed > 0) std::fprintf(stderr, "first failure: %s\n", r.firstFailure.c_str());
      state.SetIterationTime(r.seconds);
    }
  }
  const double s = Median(signs);
  w.peak = std::max(w.peak, Median(logins));
  state.counters["openssl_signs/s"] = s;
  state.counters["logins/s"] = Median(logins);
  state.counters["vs_openssl"] = Median(ratio);
  // One signature's CPU on these cores, and what login_web spent per login.
  state.counters["sign_us"] = s > 0 ? 1e6 * static_cast<double>(w.serverCores.size()) / s : 0;
  state.counters["cpu_us/login"] = Median(cpuPerLogin);
  state.counters["sys_us/login"] = Median(sysPerLogin);
  state.counters["switches/login"] = Median(switchesPerLogin);
  state.counters["preempted/login"] = Median(preemptedPerLogin);
  state.counters["p99_ms"] = Median(p99);
  state.counters["failed"] = static_cast<double>(failed);
}

// Latency with the load due at half the peak.
// With TARN_LOGIN_BENCH_RATE, at that rate instead (no peak needed): login_web's CPU and context
// switches per login at one fixed rate compare two builds on a busy machine better than their
// peaks do.
void BM_FreshLoginHalfPeak(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  const char* fixed = std::getenv("TARN_LOGIN_BENCH_RATE");
  const double rate = fixed && std::atof(fixed) > 0 ? std::atof(fixed) : w.peak / 2;
  if (rate <= 0) return state.SkipWithError("no peak measured");
  for (auto _ : state) {
    World::Costed c = w.CostedFreshLoad(static_cast<int>(state.range(0)), rate);
    state.SetIterationTime(c.r.seconds);
    Report(state, c.r);
    state.counters["rate"] = rate;
    World::Costs(state, c);
  }
}

// Failures as the connections grow, and what a login costs login_web with that many waiting.
void BM_FreshLoginConnections(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  for (auto _ : state) {
    World::Costed c = w.CostedFreshLoad(static_cast<int>(state.range(0)), 0);
    state.SetIterationTime(c.r.seconds);
    Report(state, c.r);
    World::Costs(state, c);
  }
}

void BM_StoredReply(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  login_client::LoadOptions o = w.Options(64, std::chrono::seconds(w.seconds));
  o.request = [&w](uint64_t i) -> const std::string& { return w.stored[i % w.stored.size()]; };
  o.check = w.Checker({0});
  for (auto _ : state) {
    login_client::LoadResult r = login_client::RunLoad(o);
    state.SetIterationTime(r.seconds);
    Report(state, r);
  }
}

void BM_BadSignature(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  login_client::LoadOptions o = w.Options(64, std::chrono::seconds(w.seconds));
  o.request = [&w](uint64_t) -> const std::string& { return w.badSign; };
  o.check = w.Checker({-1});
  for (auto _ : state) {
    login_client::LoadResult r = login_client::RunLoad(o);
    state.SetIterationTime(r.seconds);
    Report(state, r);
  }
}

// Memory under a flood: distinct accounts, each signed, while 100 or more are held, so that every
// login queues until the queue is full and is answered at once past it. login_web's resident set
// before and after (and its peak). Last: the accounts it leaves held queue every later login.
void BM_QueueFlood(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError(w.why.c_str());
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> bodies(static_cast<size_t>(n));
  {
    const std::string tag = std::to_string(getpid());
    const std::string password(128, 'p');  // the longest taken
    std::vector<std::thread> signers;
    const int t = static_cast<int>(w.loadCores.size());
    for (int k = 0; k < t; ++k) {
      signers.emplace_back([&, k] {
        for (int i = k; i < n; i += t) {
          std::string account = "flood" + tag + "-" + std::to_string(i);
          account.resize(128, 'f');  // the longest taken
          const std::string data =
              R"({"login_type":1,"account":")" + account + R"(","password":")" + password + R"("})";
          bodies[static_cast<size_t>(i)] =
              envelope::EncodeRequest("login", data, w.signer.get()).first;
        }
      });
    }
    for (auto& th : signers) th.join();
  }
  const double before = RSSMegabytes(w.child, "VmRSS");
  // Every body goes out once; the duration only bounds it.
  login_client::LoadOptions o = w.Options(64, std::chrono::seconds(120));
  o.request = [&](uint64_t i) -> const std::string& { return bodies[i % bodies.size()]; };
  o.maxRequests = static_cast<uint64_t>(n);
  // queued, or past the cap answered at once; the first few may still log in directly
  o.check = w.Checker({-3, 0});
  for (auto _ : state) {
    login_client::LoadResult r = login_client::RunLoad(o);
    state.SetIterationTime(r.seconds);
    Report(state, r);
    state.counters["requests"] = static_cast<double>(r.ok + r.failed);
  }
  state.counters["rss_mb_before"] = before;
  state.counters["rss_mb_after"] = RSSMegabytes(w.child, "VmRSS");
  state.counters["rss_mb_peak"] = RSSMegabytes(w.child, "VmHWM");
}

BENCHMARK(BM_FreshLoginPeak)->Arg(128)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FreshLoginHalfPeak)
    ->Arg(256)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_FreshLoginConnections)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_StoredReply)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BadSignature)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_QueueFlood)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  World& w = W();
  if (w.ok) {
    std::printf(
        "login_web on cores %s, load on %s; load average %s\n"
        "baseline: openssl speed -multi %zu rsa2048 on the same cores (one reply signature per "
        "login); goal: logins/s >= 0.7 of it, p99 < 10 ms at half the peak, no failure up to "
        "1,000 connections\n",
        CoreList(w.serverCores).c_str(), CoreList(w.loadCores).c_str(), LoadAverage().c_str(),
        w.serverCores.size());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (w.ok) std::printf("load average at the end: %s\n", LoadAverage().c_str());
  // Ends login_web and the fake LoginDB; left to the exit, login_web kept running.
  delete world;
  return 0;
}
