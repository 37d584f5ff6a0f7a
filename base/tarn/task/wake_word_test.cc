#include "tarn/task/wake_word.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "testing/support/asleep.h"
#include "testing/support/eventually.h"

namespace tarn::task {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Busy for d: a sleep would hand the core back and stretch the wait past the expiry it sweeps.
void Spin(std::chrono::nanoseconds d) {
  for (const auto until = Clock::now() + d; Clock::now() < until;) {
  }
}

// The waiter of each round finds what its waker wrote before Wake, whether the wake comes before
// it waits or while it is known to sleep in the kernel, on the plain and the timed wait; rounds
// follow each other on one word.
TEST(WakeWord, EachRoundsWakeReachesItsWaiterWithWhatWasHandedOver) {
  struct Case {
    const char* name;
    bool timed;
    bool asleep;  // else woken before the wait
  };
  const Case cases[] = {
      {"woken before the wait", false, false},
      {"woken while asleep", false, true},
      {"timed, woken before the wait", true, false},
      {"timed, woken while asleep", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WakeWord word;
    int handed = 0;  // plain: the word orders it
    for (int round = 1; round <= 20; ++round) {
      if (!c.asleep) {
        handed = round;
        word.Wake();
      }
      std::atomic<pid_t> tid{0};
      std::promise<int> seen;
      std::future<int> got = seen.get_future();
      std::thread waiter([&] {
        tid = ::gettid();
        bool woken = true;
        if (c.timed) {
          woken = word.WaitFor(1h);
        } else {
          word.Wait();
        }
        seen.set_value(woken ? handed : -1);
      });
      if (c.asleep) {
        const bool asleep =
            testenv::Eventually([&] { return tid != 0 && testenv::AsleepOnFutex(tid); });
        handed = round;
        word.Wake();
        EXPECT_TRUE(asleep);
      }
      if (got.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "round " << round << ": the waiter was never woken";
        waiter.detach();  // asleep for good; the process ends with the test run
        return;
      }
      waiter.join();
      EXPECT_EQ(got.get(), round);
    }
  }
}

// A timed wait that runs out leaves the round open: the wake that comes later ends the next
// wait, plain or timed, at once.
TEST(WakeWord, AWakeAfterAWaitRanOutEndsTheNextWait) {
  for (bool timedNext : {false, true}) {
    SCOPED_TRACE(timedNext ? "next wait timed" : "next wait plain");
    WakeWord word;
    const auto start = Clock::now();
    EXPECT_FALSE(word.WaitFor(2ms));
    EXPECT_GE(Clock::now() - start, 2ms);
    word.Wake();
    auto next = std::async(std::launch::async, [&] {
      if (timedNext) return word.WaitFor(1h);
      word.Wait();
      return true;
    });
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(next.get());
    // The round ended: a wait without a wake runs out again.
    EXPECT_FALSE(word.WaitFor(1ms));
  }
}

// A wake that races the expiry of a timed wait is either that wait's or the next one's, never
// lost and never counted twice. The waker's delay sweeps across the expiry, so rounds end both
// ways.
TEST(WakeWord, AWakeRacingATimedWaitsExpiryIsNeitherLostNorDoubled) {
  constexpr int kRounds = 1000;
  constexpr auto kExpiry = 50us;
  WakeWord word;
  std::atomic<int> ready{0}, done{0};
  int handed = 0;
  int inTime = 0, late = 0;
  std::thread waiter([&] {
    for (int round = 1; round <= kRounds; ++round) {
      ready = round;
      if (word.WaitFor(kExpiry)) {
        ++inTime;
      } else {
        ++late;
        word.Wait();  // the round's wake is still to come, or came as the wait ran out
      }
      if (handed != round) ADD_FAILURE() << "round " << round << " saw " << handed;
      done = round;
    }
  });
  bool stuck = false;
  for (int round = 1; round <= kRounds && !stuck; ++round) {
    while (ready.load() != round) std::this_thread::yield();
    Spin(std::chrono::microseconds(round % 100 * 4));  // 0 to 396 us
    handed = round;
    word.Wake();
    for (const auto until = Clock::now() + 10s; done.load() != round && !stuck;) {
      std::this_thread::yield();
      stuck = Clock::now() > until;
    }
    EXPECT_FALSE(stuck) << "round " << round << "'s wake was lost";
  }
  if (stuck) {
    waiter.detach();  // asleep for good; the process ends with the test run
    return;
  }
  waiter.join();
  EXPECT_EQ(inTime + late, kRounds);
  EXPECT_GT(inTime, 0);
  EXPECT_GT(late, 0);
}

}  // namespace
}  // namespace tarn::task
