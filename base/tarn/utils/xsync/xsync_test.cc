#include "tarn/utils/xsync/xsync.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tarn::xsync {
namespace {

TEST(ChildContextTest, EndsWithParentOrItselfButNeverEndsParent) {
  std::stop_source parent;
  ChildContext a(parent.get_token());
  ChildContext b(parent.get_token());
  a.Cancel();
  EXPECT_TRUE(a.token().stop_requested());
  EXPECT_FALSE(b.token().stop_requested());
  EXPECT_FALSE(parent.stop_requested());
  parent.request_stop();
  EXPECT_TRUE(b.token().stop_requested());
  // A child made from an ended parent starts ended.
  ChildContext late(parent.get_token());
  EXPECT_TRUE(late.token().stop_requested());
}

TEST(SleepTest, ReportsCancellation) {
  std::stop_source src;
  EXPECT_TRUE(Sleep(src.get_token(), std::chrono::nanoseconds(0)));
  src.request_stop();
  EXPECT_FALSE(Sleep(src.get_token(), std::chrono::hours(1)));
}

TEST(BoundedQueueTest, KeepsOrderAndGivesUpOnceCancelled) {
  BoundedQueue<std::string> q(2);
  std::stop_source src;
  ASSERT_TRUE(q.Push("a", src.get_token()));
  ASSERT_TRUE(q.Push("b", src.get_token()));
  // Full: a blocked push is freed by the end of its context and drops the item.
  std::thread t([&] { src.request_stop(); });
  EXPECT_FALSE(q.Push("c", src.get_token()));
  t.join();
  std::stop_source live;
  EXPECT_EQ(q.Pop(live.get_token()), "a");
  EXPECT_EQ(q.Pop(live.get_token()), "b");
  // Empty: a cancelled pop returns nothing.
  EXPECT_EQ(q.Pop(src.get_token()), std::nullopt);
}

TEST(BoundedQueueTest, FullQueueWaitsForConsumer) {
  BoundedQueue<int> q(1);
  std::stop_source src;
  ASSERT_TRUE(q.Push(1, src.get_token()));
  std::thread consumer([&] {
    EXPECT_EQ(q.Pop(src.get_token()), 1);
    EXPECT_EQ(q.Pop(src.get_token()), 2);
  });
  EXPECT_TRUE(q.Push(2, src.get_token()));
  consumer.join();
}

TEST(BoundedQueueTest, TryPushRefusesWhenFullOrClosed) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.PopUntil(std::chrono::steady_clock::now()), 1);
  EXPECT_TRUE(q.TryPush(3));
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TryPush(4));
  std::stop_source live;
  EXPECT_FALSE(q.Push(4, live.get_token()));
  // What was queued before the close is still taken, in order; then nothing, without a wait.
  EXPECT_EQ(q.Pop(live.get_token()), 2);
  EXPECT_EQ(q.PopUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)), 3);
  EXPECT_EQ(q.Pop(live.get_token()), std::nullopt);
}

// Every kind of wait ends at the close, at its context's end, or (PopUntil) at its deadline.
TEST(BoundedQueueTest, WaitsEndAtCloseStopOrDeadline) {
  using Clock = std::chrono::steady_clock;
  const auto never = Clock::now() + std::chrono::hours(1);
  struct Case {
    const char* name;
    bool full;  // the wait is a push into a full queue, else a pop from an empty one
    bool timed;
    bool close;  // ended by Close, else by the context's end
  } cases[] = {
      {"push, closed", true, false, true},      {"push, stopped", true, false, false},
      {"pop, closed", false, false, true},      {"pop, stopped", false, false, false},
      {"timed pop, closed", false, true, true}, {"timed pop, stopped", false, true, false},
  };
  for (const Case& c : cases) {
    BoundedQueue<int> q(1);
    if (c.full) {
      ASSERT_TRUE(q.TryPush(0));
    }
    std::stop_source src;
    std::thread waiter([&] {
      if (c.full) {
        EXPECT_FALSE(q.Push(1, src.get_token())) << c.name;
      } else if (c.timed) {
        EXPECT_EQ(q.PopUntil(never, src.get_token()), std::nullopt) << c.name;
      } else {
        EXPECT_EQ(q.Pop(src.get_token()), std::nullopt) << c.name;
      }
    });
    if (c.close) {
      q.Close();
    } else {
      src.request_stop();
    }
    waiter.join();  // a wait that did not end hangs the test here
    EXPECT_EQ(q.Size(), c.full ? 1u : 0u) << c.name;
  }
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.PopUntil(Clock::now() + std::chrono::milliseconds(1)), std::nullopt);
}

}  // namespace
}  // namespace tarn::xsync
