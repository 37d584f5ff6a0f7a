#include "tarn/task/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "tarn/utils/xcall/xcall.h"
#include "testing/support/eventually.h"
#include "testing/support/gate.h"
#include "testing/support/log.h"
#include "testing/support/settings.h"

namespace tarn::task {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using testenv::Gate;

template <class F>
void Eventually(F cond) {
  ASSERT_TRUE(testenv::Eventually(cond, 5s, 1ms));
}

// A one-shot signal that the task setting it keeps alive, so the test may move on while the
// setter is still returning.
template <class T = void>
struct Shot {
  std::shared_ptr<std::promise<T>> p = std::make_shared<std::promise<T>>();
  std::future<T> f = p->get_future();
};

// Puts a pool in the process-wide slot for one test and empties the slot afterwards.
struct SlotGuard {
  explicit SlotGuard(std::shared_ptr<Pool> p) { SetPool(std::move(p)); }
  ~SlotGuard() { SetPool(nullptr); }
};

// The options come from a settings file: keys that are set replace their defaults, absent keys
// keep them, and a size or thread cap of 0 or less counts as its default.
TEST(TaskPool, OptionsComeFromTheSettingsFile) {
  struct Case {
    const char* name;
    const char* yaml;
    int64_t size;
    bool nonblocking;
    bool disable_purge;
    int64_t max_threads;
  };
  const Case cases[] = {
      {"absent", "other: 1\n", 100000, true, true, 1024},
      {"every key",
       "task:\n  size: 8\n  nonblocking: false\n  disablePurge: false\n  maxThreads: 3\n", 8, false,
       false, 3},
      {"zero", "task:\n  size: 0\n  maxThreads: 0\n", 100000, true, true, 1024},
      {"negative", "task:\n  size: -5\n  maxThreads: -2\n", 100000, true, true, 1024},
      {"texts", "task:\n  size: \"16\"\n  nonblocking: \"true\"\n  disablePurge: \"false\"\n", 16,
       true, false, 1024},
      {"some keys", "task:\n  nonblocking: false\n", 100000, false, true, 1024},
  };
  testenv::TempSettings settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.Write("etc.yaml", c.yaml);
    const Options o = DefaultOptions();
    EXPECT_EQ(o.Size, c.size);
    EXPECT_EQ(o.Nonblocking, c.nonblocking);
    EXPECT_EQ(o.DisablePurge, c.disable_purge);
    EXPECT_EQ(o.MaxThreads, c.max_threads);
    EXPECT_EQ(o.Expiry, 1s);  // not a setting
    EXPECT_EQ(NewPool()->Cap(), c.size);
    // Option functions apply after the settings.
    EXPECT_EQ(NewPool({WithSize(3)})->Cap(), 3);
  }
  // The other tests see no task settings.
  settings.Write("etc.yaml", "other: 1\n");
}

// Past etc.task.maxThreads no thread is started: refused tasks wait, in order, for a thread to
// come free, and a burst of refusals writes its first line and a summary, not a line each.
TEST(TaskPool, ThreadCapQueuesRefusedTasksInOrder) {
  testenv::LogCapture logs;
  auto pool = NewPool({WithSize(100), WithMaxThreads(1)});
  SlotGuard slot(pool);
  Gate gate;
  std::atomic<bool> busy{false};
  AddTask([&] {
    busy = true;
    gate.Wait();
  });
  Eventually([&] { return busy.load(); });
  EXPECT_EQ(pool->AddTask([] {}), ErrPoolOverload);  // the cap refuses, well below the size

  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    AddTask([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  EXPECT_EQ(pool->Threads(), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(order, IsEmpty());  // nothing ran beside the held task
  }
  gate.Open();
  Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 50;
  });
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(pool->Threads(), 1);
  // The first refusal is logged as it is, the others summed up (at the latest when the pool
  // ends): each of the 50 is told, in a few lines.
  pool.reset();
  SetPool(nullptr);
  auto warns = logs.Messages("warn");
  int64_t told = 0;
  for (const std::string& m : warns) {
    int64_t more = 0;
    told += std::sscanf(m.c_str(), "refused tasks: %ld more in the last second", &more) == 1
                ? more
                : (m == "add task to the task pool failed: task pool is overloaded" ? 1 : 0);
  }
  EXPECT_EQ(told, 50) << ::testing::PrintToString(warns);
  EXPECT_LE(warns.size(), 4u) << ::testing::PrintToString(warns);
  ASSERT_FALSE(warns.empty());
  EXPECT_EQ(warns.front(), "add task to the task pool failed: task pool is overloaded");
  EXPECT_THAT(warns.back(), HasSubstr("; the last: add task to the task pool failed: task pool "
                                      "is overloaded"));
}

// A released pool still runs what it is handed, on spare threads up to the cap.
TEST(TaskPool, ReleasedPoolRunsOverflowUnderTheCap) {
  auto pool = NewPool({WithSize(100), WithMaxThreads(2)});
  SlotGuard slot(pool);
  Gate gate;
  std::atomic<int> started{0}, done{0};
  pool->Release();
  for (int i = 0; i < 10; ++i) {
    AddTask([&] {
      started++;
      gate.Wait();
      done++;
    });
  }
  Eventually([&] { return started.load() == 2; });
  EXPECT_LE(pool->Threads(), 2);
  EXPECT_EQ(started.load(), 2);
  gate.Open();
  Eventually([&] { return done.load() == 10 && pool->Threads() == 0; });
}

TEST(TaskPool, WorkersStartOnDemandAndAreReused) {
  auto pool = NewPool({WithSize(4)});
  EXPECT_EQ(pool->Workers(), 0);
  for (int i = 0; i < 20; ++i) {
    Shot done;
    ASSERT_FALSE(pool->AddTask([p = done.p] { p->set_value(); }));
    done.f.wait();
    Eventually([&] { return pool->Running() == 0; });
  }
  EXPECT_EQ(pool->Workers(), 1);
}

// Idle workers take tasks the last to come free first (its memory is the warmest).
TEST(TaskPool, TheWorkerThatCameFreeLastTakesTheNextTask) {
  auto pool = NewPool({WithSize(3)});
  Gate gates[3];
  std::thread::id ids[3];
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(pool->AddTask([&, i] {
      ids[i] = std::this_thread::get_id();
      started++;
      gates[i].Wait();
      finished++;
    }));
  }
  Eventually([&] { return started.load() == 3; });
  int freed = 0;
  for (int i : {1, 0, 2}) {  // worker 2 comes free last, worker 0 before it
    gates[i].Open();
    ++freed;
    Eventually([&] { return finished.load() == freed && pool->Running() == 3 - freed; });
  }
  // Each held until the next is handed over, so each takes another worker.
  Gate hold;
  for (std::thread::id want : {ids[2], ids[0], ids[1]}) {
    Shot<std::thread::id> ran;
    ASSERT_FALSE(pool->AddTask([p = ran.p, &hold] {
      p->set_value(std::this_thread::get_id());
      hold.Wait();
    }));
    EXPECT_EQ(ran.f.get(), want);
  }
  hold.Open();
  Eventually([&] { return pool->Running() == 0; });
  EXPECT_EQ(pool->Workers(), 3);
}

TEST(TaskPool, SaturatedPoolStillRunsTheTaskAndWarnsOnce) {
  testenv::LogCapture logs;
  auto pool = NewPool({WithSize(2)});
  SlotGuard slot(pool);
  Gate gate;
  std::atomic<int> busy{0};
  for (int i = 0; i < 2; ++i) {
    AddTask([&] {
      busy++;
      gate.Wait();
    });
  }
  Eventually([&] { return busy.load() == 2; });
  EXPECT_EQ(pool->AddTask([] {}), ErrPoolOverload);

  Shot ran;
  AddTask([p = ran.p] { p->set_value(); });  // every worker is held: runs on a thread of its own
  EXPECT_EQ(ran.f.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(logs.Messages("warn"),
              ElementsAre("add task to the task pool failed: task pool is overloaded"));
  gate.Open();
  Eventually([&] { return pool->Running() == 0; });
}

TEST(TaskPool, AFailingTaskIsReportedAtInfoAndTheWorkerGoesOn) {
  testenv::LogCapture logs;
  auto pool = NewPool({WithSize(1)});
  ASSERT_FALSE(pool->AddTask([] { throw NewTextError("boom"); }));
  Eventually([&] { return pool->Running() == 0; });
  ASSERT_FALSE(pool->AddTask([] { throw xcall::Panic(std::string("bad value")); }));
  // Reported, and the worker is free again (a queued task is not yet running).
  Eventually([&] { return logs.Messages("info").size() == 2 && pool->Running() == 0; });
  Shot ran;
  ASSERT_FALSE(pool->AddTask([p = ran.p] { p->set_value(); }));
  ran.f.wait();
  EXPECT_EQ(pool->Workers(), 1);
  auto info = logs.Messages("info");
  EXPECT_THAT(info[0], HasSubstr("boom"));
  EXPECT_THAT(info[1], HasSubstr("bad value"));
  EXPECT_THAT(logs.Messages("panic"), IsEmpty());
}

TEST(TaskPool, BlockingModeWaitsForAFreeWorker) {
  auto pool = NewPool({WithSize(1), WithNonblocking(false)});
  Gate gate;
  std::atomic<bool> first_done{false};
  ASSERT_FALSE(pool->AddTask([&] {
    gate.Wait();
    first_done = true;
  }));
  Shot second;
  std::thread submitter([&] { EXPECT_FALSE(pool->AddTask([p = second.p] { p->set_value(); })); });
  EXPECT_EQ(second.f.wait_for(50ms), std::future_status::timeout);
  gate.Open();
  submitter.join();
  second.f.wait();
  EXPECT_TRUE(first_done.load());
  EXPECT_EQ(pool->Workers(), 1);
}

TEST(TaskPool, ReleaseFinishesRunningTasksAndRefusesLaterOnes) {
  testenv::LogCapture logs;
  auto pool = NewPool({WithSize(2)});
  SlotGuard slot(pool);
  Gate gate;
  std::atomic<bool> finished{false};
  ASSERT_FALSE(pool->AddTask([&] {
    gate.Wait();
    finished = true;
  }));
  Release();
  EXPECT_EQ(pool->AddTask([] {}), ErrPoolClosed);

  Shot ran;
  AddTask([p = ran.p] { p->set_value(); });  // still run, on a thread of its own
  ran.f.wait();
  EXPECT_THAT(logs.Messages("warn"),
              ElementsAre("add task to the task pool failed: task pool is closed"));
  gate.Open();
  Eventually([&] { return finished.load() && pool->Workers() == 0; });
}

TEST(TaskPool, PurgeRetiresIdleWorkers) {
  auto pool = NewPool({WithSize(4), WithDisablePurge(false), WithExpiry(5ms)});
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(pool->AddTask([&] { ran++; }));
  Eventually([&] { return ran.load() == 3 && pool->Workers() == 0; });
  Shot again;
  ASSERT_FALSE(pool->AddTask([p = again.p] { p->set_value(); }));  // a retired pool grows back
  again.f.wait();
}

// Without purging, a burst leaves no more idle workers than the pool keeps: the others retire
// after the idle time, and those kept stay for their own, longer one.
TEST(TaskPool, WithoutPurgeTheWorkersABurstAddedRetireOnceIdle) {
  const int64_t kept = Options{}.KeepIdle;
  auto pool = NewPool({WithSize(1000), WithExpiry(5ms)});
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  constexpr int kBurst = 80;
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_FALSE(pool->AddTask([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return go; });
    }));
  }
  EXPECT_EQ(pool->Workers(), kBurst);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  Eventually([&] { return pool->Running() == 0 && pool->Workers() <= kept; });
  std::this_thread::sleep_for(50ms);  // ten idle times
  EXPECT_EQ(pool->Workers(), kept);
  // The kept ones take the next tasks; a burst grows the pool again.
  Shot again;
  ASSERT_FALSE(pool->AddTask([p = again.p] { p->set_value(); }));
  again.f.wait();
  EXPECT_EQ(pool->Workers(), kept);
}

// Without purging, the workers kept after a burst go back too once idle for their keep time,
// down to none; a worker that keeps being used more often than that stays.
TEST(TaskPool, WithoutPurgeTheKeptWorkersRetireOnceIdleForTheirKeepTime) {
  constexpr auto kKeep = 300ms;
  auto pool = NewPool({WithSize(1000), WithExpiry(5ms), WithKeptExpiry(kKeep)});
  Gate gate;
  constexpr int kBurst = 80;
  for (int i = 0; i < kBurst; ++i) ASSERT_FALSE(pool->AddTask([&] { gate.Wait(); }));
  EXPECT_EQ(pool->Workers(), kBurst);
  gate.Open();
  Eventually([&] { return pool->Running() == 0 && pool->Workers() == 0; });

  for (int i = 0; i < 20; ++i) {
    Shot shot;
    ASSERT_FALSE(pool->AddTask([p = shot.p] { p->set_value(); }));
    shot.f.wait();
    std::this_thread::sleep_for(kKeep / 10);
    EXPECT_EQ(pool->Workers(), 1) << i;
  }
}

// A task handed to the idle worker just as its wait runs out is run by that worker: it neither
// retires with the task nor runs it twice, and the counts stay right. The gap before each
// hand-over sweeps across the expiry, so hand-overs land before, at and after it.
TEST(TaskPool, AHandOverRacingTheIdleExpiryStillRunsTheTask) {
  constexpr auto kExpiry = 200us;
  auto pool = NewPool({WithSize(1), WithDisablePurge(false), WithExpiry(kExpiry)});
  std::atomic<int> ran{0};
  for (int i = 0; i < 400; ++i) {
    // The worker counts itself idle just before it waits.
    while (pool->Running() != 0) std::this_thread::yield();
    // Busy: a sleep would hand the core back and stretch the gap well past the expiry.
    for (const auto until = std::chrono::steady_clock::now() + i % 50 * 10us;
         std::chrono::steady_clock::now() < until;) {
    }
    Shot done;
    ASSERT_FALSE(pool->AddTask([&ran, p = done.p] {
      ran++;
      p->set_value();
    }));
    ASSERT_EQ(done.f.wait_for(10s), std::future_status::ready) << "task " << i << " never ran";
    EXPECT_LE(pool->Workers(), 1);
  }
  EXPECT_EQ(ran.load(), 400);
  Eventually([&] { return pool->Running() == 0 && pool->Workers() == 0; });
}

TEST(TaskPool, WithoutAPoolTasksRunOnTheirOwnThreadQuietly) {
  testenv::LogCapture logs;
  SetPool(nullptr);
  Shot<std::thread::id> ran;
  AddTask([p = ran.p] { p->set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.f.get(), std::this_thread::get_id());
  EXPECT_THAT(logs.Records(), IsEmpty());
}

}  // namespace
}  // namespace tarn::task
