// The calls in flight to one peer: a total, and a share of it for each address group.
#include "mode/login_ws/service/peers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace login_ws::service {
namespace {

TEST(PeerCalls, OneAddressHoldsItsShareAndTheTotalHoldsAll) {
  struct Case {
    std::string name;
    int64_t max;
    std::vector<std::string> held;  // one call each, in flight
    std::string next;
    bool in;
    std::string why;  // of a refusal
  } cases[] = {
      {"an address below its share", 8, {"10.0.0.1"}, "10.0.0.1", true, ""},
      {"an address at its share (a quarter)",
       8,
       {"10.0.0.1", "10.0.0.1"},
       "10.0.0.1",
       false,
       "lunvik: 2 calls in flight for 10.0.0.1 already"},
      {"another address beside it", 8, {"10.0.0.1", "10.0.0.1"}, "10.0.0.2", true, ""},
      {"an IPv6 host is its /64",
       8,
       {"2001:db8::1", "2001:db8::2"},
       "2001:db8::3",
       false,
       "lunvik: 2 calls in flight for 2001:db8::/64 already"},
      {"the total",
       4,
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
       "10.0.0.5",
       false,
       "lunvik: 4 calls in flight already"},
      {"a bound of one: one address may hold it", 1, {}, "10.0.0.1", true, ""},
  };
  for (const auto& c : cases) {
    PeerCalls calls("lunvik", c.max);
    std::vector<tarn::admit::Place> held;
    for (const auto& a : c.held) {
      held.push_back(calls.Enter(a));
      ASSERT_TRUE(held.back()) << c.name << ": " << a;
    }
    auto next = calls.Enter(c.next);
    EXPECT_EQ(static_cast<bool>(next), c.in) << c.name;
    if (!c.in) {
      EXPECT_EQ(calls.Busy(c.next).Text(), c.why) << c.name;
    }
    // A call that ends gives its place back.
    held.clear();
    next.Release();
    EXPECT_EQ(calls.InFlight(), 0) << c.name;
  }
}

}  // namespace
}  // namespace login_ws::service
