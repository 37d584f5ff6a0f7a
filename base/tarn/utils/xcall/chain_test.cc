/*
 * Records the order in which callbacks run when a chain is fired from either end, cancelled or
 * refilled, and checks that a throwing callback is logged while its neighbours still run.
 */
#include "tarn/utils/xcall/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/log.h"

namespace tarn::xcall {
namespace {

using ::testing::ElementsAre;

TEST(Chain, FiresInEitherDirectionAndEmpties) {
  struct Case {
    const char* name;
    void (Chain::*fire)();
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"head", &Chain::FireHead, {"two", "one", "three"}},
      {"tail", &Chain::FireTail, {"three", "one", "two"}},
      {"cancel", &Chain::Cancel, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    Chain chain = NewChain();
    chain.AddToHead([&] { got.push_back("one"); });
    // Goes in front of "one", so the chain holds two, one, three, and firing from the tail gives
    // the reverse.
    chain.AddToHead([&] { got.push_back("two"); });
    chain.AddToTail([&] { got.push_back("three"); });
    (chain.*c.fire)();
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(chain.Empty());

    // Refilled after a fire or cancel, it runs only the new callback.
    got.clear();
    chain.AddToTail([&] { got.push_back("again"); });
    chain.FireHead();
    EXPECT_THAT(got, ElementsAre("again"));
  }
}

TEST(Chain, AFailingCallbackDoesNotStopTheRest) {
  testenv::LogCapture logs;
  std::vector<int> got;
  Chain chain;
  chain.AddToTail([&] { got.push_back(1); });
  // The exception stops inside Call, so FireHead's loop goes on to the next callback and the text
  // turns up in the log under "panic".
  chain.AddToTail([] { throw NewTextError("boom"); });
  chain.AddToTail([&] { got.push_back(3); });
  chain.FireHead();
  EXPECT_THAT(got, ElementsAre(1, 3));
  EXPECT_THAT(logs.Messages("panic"), ElementsAre("boom"));
}

}  // namespace
}  // namespace tarn::xcall
