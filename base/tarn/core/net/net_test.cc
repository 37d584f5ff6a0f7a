#include "tarn/core/net/net.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tarn/errors/errors.h"
#include "tarn/etc/etc.h"

namespace tarn::net {
namespace {

// Pins both resolvers for one test and restores the defaults after it.
class Resolvers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The private and public resolvers give different addresses, so the advertised host in a
    // result shows which of the two was asked.
    SetPrivateIPResolver([] { return std::make_pair(std::string("192.168.1.20"), Error()); });
    SetPublicIPResolver([] { return std::make_pair(std::string("203.0.113.7"), Error()); });
  }
  void TearDown() override {
    // The resolvers are shared by the whole process: without this, later tests in the same binary
    // would still see the pinned addresses, or the unset resolvers that ParseAddrErrors leaves.
    SetPrivateIPResolver(DefaultPrivateIP);
    SetPublicIPResolver(DefaultPublicIP);
  }
};

// Cuts after the last colon, so the colons inside a bracketed IPv6 host do no harm: "[::1]:7000"
// gives "7000".
std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

TEST_F(Resolvers, ParseAddrFillsPortAndAdvertisedHost) {
  struct Case {
    std::string addr;
    bool expose;
    std::string listen, advertise;  // "*" in place of a port: any free port, the same in both
  };
  const Case cases[] = {
      {"", false, "0.0.0.0:*", "192.168.1.20:*"},
      {":8080", false, "0.0.0.0:8080", "192.168.1.20:8080"},
      {":8080", true, "0.0.0.0:8080", "203.0.113.7:8080"},
      {"0.0.0.0:81", false, "0.0.0.0:81", "192.168.1.20:81"},
      {"[::]:82", false, "0.0.0.0:82", "192.168.1.20:82"},
      {"[::]:0", false, "0.0.0.0:*", "192.168.1.20:*"},
      {"10.0.0.5:9000", false, "10.0.0.5:9000", "10.0.0.5:9000"},
      {"10.0.0.5:9000", true, "10.0.0.5:9000", "10.0.0.5:9000"},
      {"127.0.0.1:0", false, "127.0.0.1:*", "127.0.0.1:*"},
      {"[::1]:7000", false, "[::1]:7000", "[::1]:7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + (c.expose ? " exposed" : ""));
    auto [listen, advertise, err] = ParseAddr(c.addr, c.expose);
    ASSERT_FALSE(err) << err.Text();
    if (c.listen.back() == '*') {
      std::string port = PortOf(listen);
      EXPECT_NE(port, "0");
      EXPECT_GT(std::stoi(port), 0);
      EXPECT_EQ(PortOf(advertise), port);
      EXPECT_EQ(listen, c.listen.substr(0, c.listen.size() - 1) + port);
      EXPECT_EQ(advertise, c.advertise.substr(0, c.advertise.size() - 1) + port);
    } else {
      EXPECT_EQ(listen, c.listen);
      EXPECT_EQ(advertise, c.advertise);
    }
  }
}

TEST_F(Resolvers, ParseAddrErrors) {
  struct Case {
    std::string addr;
    std::string want;
  };
  const Case cases[] = {
      {"10.0.0.5", "address 10.0.0.5: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::get<2>(ParseAddr(c.addr)).Text(), c.want);
  }
  // A port that cannot be probed on a foreign host, and a resolver that fails or is unset.
  EXPECT_TRUE(std::get<2>(ParseAddr("192.0.2.1:0")));
  SetPrivateIPResolver([] { return std::make_pair(std::string(), NewTextError("no nic")); });
  // The wildcard host needs the private address, so the resolver's own error comes through with
  // its text unchanged.
  EXPECT_EQ(std::get<2>(ParseAddr(":1")).Text(), "no nic");
  SetPrivateIPResolver(nullptr);
  EXPECT_EQ(std::get<2>(ParseAddr(":1")), errors::ErrNotFoundIPAddress);
  // The public resolver is still pinned here, so this also shows that InternalIP does not fall
  // back on it.
  EXPECT_EQ(InternalIP().second, errors::ErrNotFoundIPAddress);
  SetPublicIPResolver(nullptr);
  EXPECT_EQ(PublicIP().second, errors::ErrNotFoundIPAddress);
}

TEST(AssignRandPort, GivesAPortThatCanBeListenedOn) {
  // An IPv6 host is accepted with or without brackets. The two "::1" cases need a host with IPv6
  // loopback.
  for (std::string host : {"", "127.0.0.1", "::1", "[::1]"}) {
    SCOPED_TRACE(host);
    auto [port, err] = AssignRandPort(host);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);
  }
  // The .invalid domain is reserved and does not resolve, so this fails on any network.
  EXPECT_TRUE(AssignRandPort("not-an-address.invalid").second);
}

TEST(PrivateIP, ChoosesFromInterfaces) {
  using I = Interface;
  struct Case {
    const char* name;
    std::vector<Interface> ifaces;
    std::string want;  // empty: not found
  };
  // The braces of each interface give name, up, loopback and addresses, in that order.
  const Case cases[] = {
      {"192.168 wins over an earlier 10",
       {I{"eth0", true, false, {"10.1.2.3"}}, I{"eth1", true, false, {"192.168.0.7"}}},
       "192.168.0.7"},
      {"first private otherwise",
       {I{"eth0", true, false, {"172.16.5.5"}}, I{"eth1", true, false, {"10.1.2.3"}}},
       "172.16.5.5"},
      {"loopback and IPv6 only",
       {I{"lo", true, true, {"127.0.0.1", "::1"}},
        I{"eth0", true, false, {"fe80::1", "2001:db8::2"}}},
       ""},
      {"down and loopback interfaces are skipped",
       {I{"eth0", false, false, {"192.168.1.1"}}, I{"lo", true, true, {"10.0.0.1"}},
        I{"eth1", true, false, {"10.9.9.9"}}},
       "10.9.9.9"},
      {"public and edge-of-range addresses are not private",
       {I{"eth0",
          true,
          false,
          {"8.8.8.8", "172.32.0.1", "172.15.255.255", "192.169.0.1", "11.0.0.1"}}},
       ""},
      {"172.31 is the top of its range",
       {I{"eth0", true, false, {"172.31.255.254"}}},
       "172.31.255.254"},
      {"IPv4 in IPv6 form counts", {I{"eth0", true, false, {"::ffff:192.168.3.4"}}}, "192.168.3.4"},
      {"no interfaces", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ip, err] = PrivateIPOf(c.ifaces);
    if (c.want.empty()) {
      EXPECT_EQ(err, errors::ErrNotFoundIPAddress);
      EXPECT_EQ(err.Text(), "not found ip address");
    } else {
      ASSERT_FALSE(err);
      EXPECT_EQ(ip, c.want);
    }
  }
  // This host's own interfaces list without error; the loopback one is among them.
  auto [ifaces, err] = Interfaces();
  ASSERT_FALSE(err);
  bool lo = false;
  for (const auto& i : ifaces) lo = lo || i.loopback;
  EXPECT_TRUE(lo);
}

TEST(CanonicalIP, ExactAddressesOnly) {
  struct Case {
    std::string in, want;
  };
  // Letter case and zero groups are normalised, and an IPv4-mapped address comes back as plain
  // IPv4. A blank or line break around the address rejects it, which the "/nl" endpoint below
  // relies on.
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"203.0.113.9\n", ""},
      {" 203.0.113.9", ""},
      {"203.0.113", ""},
      {"", ""},
      {"<html>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalIP(c.in), c.want) << c.in;
}

// An address-echo service over HTTPS on 127.0.0.1, with a certificate made for the test.
class EchoService : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/net_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key_ + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content("203.0.113.9", "text/plain");
    });
    server_->Get("/nl", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content("203.0.113.9\n", "text/plain");
    });
    server_->Get("/v6", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = 500;  // the status is not looked at
      res.set_content("2001:db8::1", "text/plain");
    });
    // Binding comes first so that port_ is known before the thread starts and Url can use it.
    // listen_after_bind blocks until stop, hence the thread of its own.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // stop makes listen_after_bind return; joining before that would hang.
    server_->stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  std::string Url(const std::string& scheme, const std::string& path) {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::string dir_, cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Raised on the server's threads and read on the test's thread, so it has to be atomic.
  std::atomic<int> hits_{0};
};

TEST_F(EchoService, FirstAddressFromVerifiedHttpsWins) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    bool trusted;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {"plain answer", {Url("https", "/")}, true, "203.0.113.9"},
      {"IPv6 answer, any status", {Url("https", "/v6")}, true, "2001:db8::1"},
      {"a trailing line break is no address", {Url("https", "/nl")}, true, ""},
      {"a failing endpoint beside a good one",
       {Url("https", "/nl"), Url("https", "/")},
       true,
       "203.0.113.9"},
      {"an untrusted certificate is refused", {Url("https", "/")}, false, ""},
      {"no endpoints", {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicIPOptions o;
    o.urls = c.urls;
    // Left empty, the system's roots apply. The fresh self-signed certificate is not among them,
    // so the connection is refused.
    if (c.trusted) o.caFile = cert_;
    // No case waits on a slow answer: the default half second is for the outside world, and a
    // TLS handshake in a sanitizer build on a busy machine can take longer.
    o.timeoutMs = 10000;
    auto [ip, err] = PublicIPOf(o);
    if (c.want.empty()) {
      EXPECT_EQ(err, errors::ErrNotFoundIPAddress);
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(ip, c.want);
    }
  }
}

TEST_F(EchoService, PlainHttpEndpointsAreNeverAsked) {
  PublicIPOptions o;
  o.caFile = cert_;
  // The CA file is the right one, so a missing root cannot be what keeps these two endpoints from
  // answering.
  o.urls = {Url("http", "/"), "ftp://127.0.0.1/"};
  EXPECT_EQ(PublicIPOf(o).second, errors::ErrNotFoundIPAddress);
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(EchoService, EndpointsComeFromSettingsWithNoDefault) {
  auto store = etc::Configurator();
  // The configurator is shared, so "etc.net" is emptied before the test, to drop leftovers, and
  // again at the end for the tests that follow. Set returns an error, so a false value means
  // success.
  ASSERT_FALSE(store->Set("etc.net", Dyn::Map(DynMap{})));
  EXPECT_TRUE(PublicIPOptionsFromSettings().urls.empty());
  EXPECT_EQ(DefaultPublicIP().second, errors::ErrNotFoundIPAddress);
  EXPECT_EQ(hits_.load(), 0);
  ASSERT_FALSE(store->Set("etc.net.publicIP.urls", Dyn::List({Dyn::Text(Url("https", "/"))})));
  ASSERT_FALSE(store->Set("etc.net.publicIP.caFile", Dyn::Text(cert_)));
  EXPECT_EQ(DefaultPublicIP(), std::make_pair(std::string("203.0.113.9"), Error()));
  ASSERT_FALSE(store->Set("etc.net", Dyn::Map(DynMap{})));
}

}  // namespace
}  // namespace tarn::net
