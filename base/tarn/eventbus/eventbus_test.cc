/*
 * Checks handler identity across copies and separate wraps, and that an empty handler ignores
 * calls.
 */
#include "tarn/eventbus/eventbus.h"

#include <gtest/gtest.h>

namespace tarn::eventbus {
namespace {

TEST(EventHandler, ComparesByIdentitySoUnsubscribeFindsTheOneGiven) {
  int calls = 0;
  // Adding 100 for any other topic keeps a misdelivered event from passing as one call.
  EventHandler h = [&](const Event& e) { calls += e.Topic == "t" ? 1 : 100; };
  EventHandler copy = h;
  EventHandler same_code = [&](const Event& e) { calls += e.Topic == "t" ? 1 : 100; };
  EXPECT_EQ(copy, h);
  EXPECT_FALSE(same_code == h);

  Event e;
  e.Topic = "t";
  copy(e);
  EXPECT_EQ(calls, 1);

  EventHandler empty;
  EXPECT_FALSE(empty);
  empty(e);  // nothing to call
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarn::eventbus
