// A peer's address against the record it claims, and the host it is counted under.
#include "tarn/internal/transporter/internal/server/peer_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "tarn/errors/errors.h"

namespace tarn::transporter::server::internal {
namespace {

asio::ip::address IP(const std::string& s) { return asio::ip::make_address(s); }

// Resolved names of the table below; any other name does not resolve.
const std::map<std::string, std::vector<std::string>> kNames = {
    {"battle1.internal", {"10.0.0.5", "10.0.0.6"}},
    {"local.internal", {"127.0.0.1"}},
};

// The record's host checked against a connection from peer to local, names resolved from kNames.
std::string Check(const std::string& record, const std::string& peer, const std::string& local) {
  auto [host, err] = RecordHost(record);
  if (err) return err.Text();
  Addrs want;
  if (auto a = Literal(host)) {
    want.push_back(*a);
  } else {
    auto it = kNames.find(host);
    if (it == kNames.end()) return "does not resolve";
    for (const std::string& s : it->second) want.push_back(IP(s));
  }
  const Addrs localAddrs = {IP("192.168.1.5"), IP("fd00::2")};
  return HostMismatch(want, host, Plain(IP(peer)), Plain(IP(local)), localAddrs);
}

TEST(LinkPeerHost, APeerComesFromTheHostItsRecordNames) {
  struct Case {
    const char* name;
    std::string record, peer, local;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"IPv4 literal", "drpc://10.0.0.5:7000?is_secure=false", "10.0.0.5", "10.0.0.1", true},
      {"IPv4 literal, another host", "drpc://10.0.0.5:7000", "10.0.0.7", "10.0.0.1", false},
      {"IPv4-mapped record", "drpc://[::ffff:10.0.0.5]:7000", "10.0.0.5", "10.0.0.1", true},
      {"IPv4-mapped peer", "drpc://10.0.0.5:7000", "::ffff:10.0.0.5", "10.0.0.1", true},
      {"IPv6 literal", "drpc://[2001:db8::5]:7000", "2001:db8::5", "2001:db8::1", true},
      {"IPv6 of the same /64 is not the host", "drpc://[2001:db8::5]:7000", "2001:db8::6",
       "2001:db8::1", false},
      {"link-local, the registrant's zone", "drpc://[fe80::5%eth0]:7000", "fe80::5%1", "fe80::1%1",
       true},
      {"link-local, zone escaped", "drpc://[fe80::5%25eth0]:7000", "fe80::5%1", "fe80::1%1", true},
      {"link-local, another address", "drpc://[fe80::5%eth0]:7000", "fe80::6%1", "fe80::1%1",
       false},
      {"name, its first address", "drpc://battle1.internal:7000", "10.0.0.5", "10.0.0.1", true},
      {"name, its second address", "drpc://battle1.internal:7000", "10.0.0.6", "10.0.0.1", true},
      {"name, another host", "drpc://battle1.internal:7000", "10.0.0.7", "10.0.0.1", false},
      {"name that does not resolve", "drpc://nowhere.internal:7000", "10.0.0.5", "10.0.0.1", false},
      {"no host", "drpc://:7000", "10.0.0.5", "10.0.0.1", false},
      // A peer of this machine: it comes from the address it dialled.
      {"loopback record, from our address", "drpc://127.0.0.9:7000", "127.0.0.1", "127.0.0.1",
       true},
      {"loopback record, from another loopback", "drpc://127.0.0.9:7000", "127.0.0.2", "127.0.0.1",
       false},
      {"name of this machine", "drpc://local.internal:7000", "127.0.0.3", "127.0.0.3", true},
      {"record of a local address, from our address", "drpc://192.168.1.5:7000", "127.0.0.1",
       "127.0.0.1", true},
      {"record of a local IPv6 address", "drpc://[fd00::2]:7000", "::1", "::1", true},
      {"record of another machine, from our address", "drpc://10.0.0.5:7000", "127.0.0.1",
       "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    std::string why = Check(c.record, c.peer, c.local);
    EXPECT_EQ(why.empty(), c.ok) << c.name << ": " << why;
  }
  // A refusal names what the record stands for.
  EXPECT_EQ(Check("drpc://battle1.internal:7000", "10.0.0.7", "10.0.0.1"),
            "it registered from battle1.internal (10.0.0.5, 10.0.0.6), not 10.0.0.7");
}

// A resolver of the test: answers from kNames, counts its calls, and waits for the caller to give
// up on "slow.internal".
struct FakeResolver {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  HostNames::Resolver Make() const {
    return [calls = calls](const std::string& name, std::stop_token stop) {
      ++*calls;
      if (name == "slow.internal") {
        while (!stop.stop_requested()) std::this_thread::yield();
        return std::pair<Addrs, Error>{{}, errors::New("gave up")};
      }
      auto it = kNames.find(name);
      if (it == kNames.end()) return std::pair<Addrs, Error>{{}, errors::New("no such host")};
      Addrs out;
      for (const std::string& s : it->second) out.push_back(IP(s));
      return std::pair<Addrs, Error>{out, nullptr};
    };
  }
};

TEST(LinkPeerHost, ANamesAnswerIsKeptAWhileAndAGiveUpIsNot) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  FakeResolver r;
  struct Step {
    const char* what;
    std::string name;
    bool stopped;      // the caller gives up at once
    bool resolves;     // the answer has addresses
    int calls;         // resolutions so far
    bool cachedAfter;  // an answer is at hand afterwards
  };
  {
    HostNames names(r.Make(), hours(1), hours(1), 2);
    const std::vector<Step> steps = {
        {"a name", "battle1.internal", false, true, 1, true},
        {"the same name: kept", "battle1.internal", false, true, 1, true},
        {"a name that fails: kept too", "nowhere.internal", false, false, 2, true},
        {"the failure again", "nowhere.internal", false, false, 2, true},
        {"a third name: the oldest entry goes", "local.internal", false, true, 3, true},
        {"the first name again: resolved anew", "battle1.internal", false, true, 4, true},
        {"a resolution given up: nothing kept", "slow.internal", true, false, 5, false},
    };
    for (const Step& st : steps) {
      std::stop_source stop;
      if (st.stopped) stop.request_stop();
      HostNames::Answer a = names.Get(st.name, stop.get_token());
      EXPECT_EQ(a.failure.empty(), st.resolves) << st.what << ": " << a.failure;
      EXPECT_EQ(a.addrs.empty(), !st.resolves) << st.what;
      EXPECT_EQ(r.calls->load(), st.calls) << st.what;
      EXPECT_EQ(names.Cached(st.name).has_value(), st.cachedAfter) << st.what;
    }
  }
  // A failure is kept for a shorter while than an answer.
  HostNames brief(r.Make(), hours(1), milliseconds(0));
  const int before = r.calls->load();
  brief.Get("battle1.internal", {});
  brief.Get("nowhere.internal", {});
  EXPECT_TRUE(brief.Cached("battle1.internal"));
  EXPECT_FALSE(brief.Cached("nowhere.internal"));
  EXPECT_EQ(r.calls->load(), before + 2);
}

// The system's resolver: a name of this machine, without asking any name server.
TEST(LinkPeerHost, TheSystemResolverResolvesLocalhost) {
  auto [addrs, err] = SystemResolve("localhost", {});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(addrs.empty());
  for (const auto& a : addrs) EXPECT_TRUE(a.is_loopback()) << a.to_string();
}

}  // namespace
}  // namespace tarn::transporter::server::internal
