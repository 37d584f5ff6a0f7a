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
  BoundedQueue<std::string, 2> q;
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
  BoundedQueue<int, 1> q;
  std::stop_source src;
  ASSERT_TRUE(q.Push(1, src.get_token()));
  std::thread consumer([&] {
    EXPECT_EQ(q.Pop(src.get_token()), 1);
    EXPECT_EQ(q.Pop(src.get_token()), 2);
  });
  EXPECT_TRUE(q.Push(2, src.get_token()));
  consumer.join();
}

}  // namespace
}  // namespace tarn::xsync
