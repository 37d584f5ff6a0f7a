// Start-up pieces of login_web: the environment variables, the local address and the profiling
// listener.
#include "mode/login_ws/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "tarn/core/net/net.h"
#include "tarn/env/env.h"
#include "tarn/etc/etc.h"
#include "tarn/flag/flag.h"
#include "testing/support/log.h"

namespace login_ws {
namespace {

// The cases run in order against one settings store and one environment, so each pass sets its
// flags and settings before ParseArgs reads them.
TEST(ParseArgs, EnvironmentVariables) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<bool> needEncrypt;
    std::string wantEnv, wantEncrypt;
  } cases[] = {
      {{"login_web"}, std::nullopt, "0", "false"},
      {{"login_web", "-s_env", "2"}, true, "2", "true"},
      {{"login_web", "--s_env=7"}, false, "7", "false"},
  };
  for (const auto& k : cases) {
    // Both flag spellings are covered, a separate value and one joined by an equals sign; without
    // the flag ParseArgs falls back to 0, which the first case expects as text.
    tarn::flag::Init(static_cast<int>(k.argv.size()), k.argv.data());
    auto store = tarn::etc::Configurator();
    ASSERT_FALSE(store->Set("etc.http.id", tarn::Dyn("login-1")));
    if (k.needEncrypt) {
      ASSERT_FALSE(store->Set("etc.http.needEncrypt", tarn::Dyn(*k.needEncrypt)));
    } else {
      // An empty value stands for a setting nobody gave: needEncrypt in ParseArgs then keeps its
      // false default.
      ASSERT_FALSE(store->Set("etc.http.needEncrypt", tarn::Dyn()));
    }
    ParseArgs();
    EXPECT_EQ(tarn::env::Lookup("s_env"), k.wantEnv);
    EXPECT_EQ(tarn::env::Lookup("need_encrypt"), k.wantEncrypt);
    EXPECT_EQ(tarn::env::Lookup("node_id"), "login-1");
  }
}

TEST(GetLocalIP, AddressesContaining192168) {
  using tarn::net::Interface;
  struct Case {
    std::string name;
    std::vector<Interface> ifaces;
    std::string want;  // empty: the not-found error
  } cases[] = {
      {"only 10/8", {{"eth0", true, false, {"10.1.2.3"}}}, ""},
      {"inside the text", {{"eth0", true, false, {"10.192.168.7"}}}, "10.192.168.7"},
      {"ipv6 never returned", {{"eth0", true, false, {"fe80::192:168:1:1"}}}, ""},
      {"v4-mapped", {{"eth0", true, false, {"::ffff:192.168.3.4"}}}, "192.168.3.4"},
      {"down and loopback skipped",
       {{"lo", true, true, {"192.168.0.1"}},
        {"eth0", false, false, {"192.168.0.2"}},
        {"eth1", true, false, {"127.0.0.1", "192.168.0.3"}}},
       "192.168.0.3"},
      {"first wins",
       {{"eth0", true, false, {"10.0.0.1", "192.168.1.20"}},
        {"eth1", true, false, {"192.168.9.9"}}},
       "192.168.1.20"},
  };
  for (const auto& k : cases) {
    auto [ip, err] = service::GetLocalIPOf(k.ifaces);
    EXPECT_EQ(ip, k.want) << k.name;
    if (k.want.empty()) {
      EXPECT_EQ(err.Text(), "no valid local IPv4 address found") << k.name;
    }
  }
}

TEST(Pprof, PagesOnLoopbackOnly) {
  auto [port, perr] = tarn::net::AssignRandPort("127.0.0.1");
  ASSERT_FALSE(perr);
  // Capturing begins before Start, which logs the announcement before it returns.
  tarn::testenv::LogCapture logs;
  const std::string announced =
      "pprof http service listening on 127.0.0.1:" + std::to_string(port) + ", path /debug/pprof";
  Pprof p;
  p.Start("127.0.0.1", port);
  // Start returns nothing, so the port is the only sign of success; it stays 0 when the bind
  // fails.
  ASSERT_EQ(p.Port(), port);
  EXPECT_EQ(logs.Messages("warn"), std::vector<std::string>{announced});
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(5);
  struct Case {
    std::string path;
    int status;
    std::string has;
  } cases[] = {
      {"/debug/pprof/", 200, "cmdline"},
      {"/debug/pprof/cmdline", 200, "login_ws_app_test"},
      {"/debug/pprof/threads", 200, "threads: "},
      {"/debug/pprof/memory", 200, "VmRSS"},
      {"/debug/pprof/heap", 404, ""},
      {"/debug/pprof/profile", 404, ""},
      {"/", 404, ""},
  };
  for (const auto& k : cases) {
    auto res = c.Get(k.path);
    // A result is false when no response came at all; stopping here keeps the next lines from
    // dereferencing it.
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_NE(res->body.find(k.has), std::string::npos) << k.path << ": " << res->body;
  }
  // Another address of this machine is refused.
  if (auto [ip, err] = tarn::net::DefaultPrivateIP(); !err) {
    httplib::Client other(ip, port);
    other.set_connection_timeout(1);
    // Even a 404 would count as a response, so this holds only if no HTTP exchange took place.
    EXPECT_FALSE(other.Get("/debug/pprof/")) << ip;
  }
  // A second listener on the same port goes on without profiling.
  // It is not announced as listening.
  logs.Clear();
  // Free binds without SO_REUSEPORT, so it fails while p holds the port, and Start returns before
  // it logs or sets a port.
  Pprof second;
  second.Start("127.0.0.1", port);
  EXPECT_EQ(second.Port(), 0);
  // The message operand is evaluated only on failure, so the index never touches an empty list.
  EXPECT_TRUE(logs.Messages("warn").empty()) << logs.Messages("warn")[0];
  p.Stop();
}

}  // namespace
}  // namespace login_ws
