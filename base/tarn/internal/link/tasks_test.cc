// The linkers' task group: Close ends and joins every task, waits for a task that is still busy,
// and a closed group starts nothing.
#include "tarn/internal/link/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "testing/support/eventually.h"
#include "testing/support/gate.h"

namespace tarn::link {
namespace {

using namespace std::chrono_literals;
using testenv::Eventually;

// A task waits at a gate (standing for a watch callback that is running) until it is opened.
using testenv::Gate;

// Each task blocks until its onStop releases it: Close must run every onStop (a task that saw
// the stop by itself and ended first may have its onStop dropped, so none polls the token here).
TEST(TaskGroupTest, CloseStopsWaitingTasksAndJoinsThem) {
  std::stop_source parent;
  TaskGroup group(parent.get_token());
  std::atomic<int> ended{0}, unblocked{0};
  std::vector<std::unique_ptr<Gate>> gates;
  for (int i = 0; i < 3; ++i) gates.push_back(std::make_unique<Gate>());
  for (auto& g : gates) {
    Gate* gate = g.get();
    ASSERT_TRUE(group.Go(
        [&, gate](std::stop_token) {
          gate->Wait();
          ++ended;
        },
        [&, gate] {
          ++unblocked;
          gate->Open();
        }));
  }
  group.Close();
  EXPECT_EQ(ended.load(), 3);  // joined: all ended before Close returned
  EXPECT_EQ(unblocked.load(), 3);
  EXPECT_FALSE(parent.stop_requested());  // the parent context is not the group's to end
  group.Close();                          // idempotent
}

TEST(TaskGroupTest, CloseWaitsForARunningCallbackAndEveryCallerReturnsAfterIt) {
  TaskGroup group{std::stop_token()};
  Gate gate;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(group.Go(
      [&](std::stop_token) {
        gate.Wait();  // busy in a callback: the stop request cannot cut it short
        finished = true;
      },
      [] {}));
  ASSERT_TRUE(Eventually([&] { return gate.Entered(); }));
  auto first = std::async(std::launch::async, [&] { group.Close(); });
  auto second = std::async(std::launch::async, [&] {
    group.Close();
    return finished.load();
  });
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  gate.Open();
  first.get();
  EXPECT_TRUE(second.get());  // the second Close also returned only after the task ended
}

TEST(TaskGroupTest, AClosedGroupStartsNothingAndAnEndedParentStopsTasks) {
  {
    TaskGroup group{std::stop_token()};
    group.Close();
    std::atomic<int> runs{0};
    EXPECT_FALSE(group.Go([&](std::stop_token) { ++runs; }, [&] { ++runs; }));
    EXPECT_EQ(runs.load(), 0);
  }
  {
    std::stop_source parent;
    TaskGroup group(parent.get_token());
    std::atomic<bool> ended{false};
    ASSERT_TRUE(group.Go(
        [&](std::stop_token done) {
          while (!done.stop_requested()) std::this_thread::sleep_for(1ms);
          ended = true;
        },
        [] {}));
    parent.request_stop();
    EXPECT_TRUE(Eventually([&] { return ended.load(); }));
  }  // the destructor joins
}

}  // namespace
}  // namespace tarn::link
