/*
 * Checks that failures are logged rather than passed on, and that a group's wait ends on
 * completion, on its bound or on a stop request. Gates and promises fix the order between threads,
 * so that a function is known to be blocked or finished when a check runs. State that a function
 * may still use after Run has returned is held by shared pointers.
 */
#include "tarn/utils/xcall/xcall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "testing/support/gate.h"
#include "testing/support/log.h"

namespace tarn::xcall {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using testenv::Gate;

TEST(Call, LogsEachKindOfFailureAtThePanicLevelAndReturns) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::vector<std::string> want;  // panic-level messages
  };
  // The thrown kind picks the text: errors log their bare message, plain texts get the "panic
  // error: " prefix, and 42 is logged as an unknown failure instead of by its value.
  const Case cases[] = {
      {"error", [] { throw NewTextError("boom"); }, {"boom"}},
      {"panic with an error", [] { throw Panic(NewTextError("boom")); }, {"boom"}},
      {"panic with a value", [] { throw Panic(std::string("boom")); }, {"panic error: boom"}},
      {"std::exception", [] { throw std::runtime_error("boom"); }, {"boom"}},
      {"text", [] { throw std::string("boom"); }, {"panic error: boom"}},
      {"C text", [] { throw "boom"; }, {"panic error: boom"}},
      {"other value", [] { throw 42; }, {"panic error: unknown failure"}},
      {"no failure", [] {}, {}},
      {"empty function", std::function<void()>(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::LogCapture logs;
    Call(c.fn);  // returns normally
    EXPECT_EQ(logs.Messages("panic"), c.want);
    // The total is compared as well, so an extra record at another level fails the case.
    EXPECT_EQ(logs.Records().size(), c.want.size());
  }
}

TEST(Call, AcceptsNullFunctionPointersAndPlainCallables) {
  testenv::LogCapture logs;
  void (*none)() = nullptr;
  Call(none);
  // Handled by type at compile time, while the null pointer above is found by comparison at run
  // time.
  Call(nullptr);
  int calls = 0;
  Call([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(logs.Records(), IsEmpty());
}

TEST(CallAsync, RunsOnAnotherThreadAndCatches) {
  testenv::LogCapture logs;
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  auto id = ran->get_future();
  auto failed = std::make_shared<std::promise<void>>();
  auto fail_done = failed->get_future();
  CallAsync([ran] { ran->set_value(std::this_thread::get_id()); });
  EXPECT_NE(id.get(), std::this_thread::get_id());

  struct Done {
    std::shared_ptr<std::promise<void>> p;
    ~Done() { p->set_value(); }
  };
  CallAsync([failed] {
    // Only a destructor can signal here, since the throw leaves no later statement to run.
    Done d{failed};
    throw Panic(std::string("late"));
  });
  fail_done.wait();
  // The log record is written after the unwinding that set the promise.
  for (int i = 0; i < 1000 && logs.Messages("panic").empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_THAT(logs.Messages("panic"), ElementsAre("panic error: late"));
}

TEST(FuncGroup, WaitsForEveryFunctionWithoutBound) {
  testenv::LogCapture logs;
  std::atomic<int> done{0};
  Gate gate;
  FuncGroup g;
  g.Add(
      [&] {
        gate.Wait();
        done++;
      },
      [&] {
        done++;
        throw Panic(std::string("x"));
      });
  g.Add([&] { done++; });
  // Opens the gate once the other two functions have counted. Run one after another, they would
  // never start behind the blocked one and the test would hang.
  std::thread opener([&] {
    while (done.load() < 2) std::this_thread::yield();
    gate.Open();
  });
  // Zero means no bound, so Run waits for the full count; that is why these functions may capture
  // locals by reference.
  g.Run({}, 0s);
  EXPECT_EQ(done.load(), 3);  // the blocked one included: Run waited for it
  opener.join();
  EXPECT_THAT(logs.Messages("panic"), ElementsAre("panic error: x"));
}

TEST(FuncGroup, ReturnsAtTheBoundLeavingStragglersRunning) {
  testenv::LogCapture logs;
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  FuncGroup g;
  g.Add([gate, finished] {
    gate->Wait();
    *finished = true;
  });
  // The gate is still shut, so only the 20 ms bound can end this wait.
  g.Run({}, 20ms);
  EXPECT_FALSE(finished->load());  // still running in the background
  gate->Open();
  while (!finished->load()) std::this_thread::yield();
}

TEST(FuncGroup, ReturnsWhenTheContextStops) {
  auto gate = std::make_shared<Gate>();
  std::stop_source stop;
  FuncGroup g;
  g.Add([gate] { gate->Wait(); });
  // The stop may come before or during the wait; either ends it while the function is still held
  // at the gate.
  std::thread stopper([&] { stop.request_stop(); });
  g.Run(stop.get_token());
  stopper.join();
  gate->Open();
}

TEST(FuncGroup, EmptyGroupReturnsAtOnceEvenWhenTheContextNeverEnds) {
  std::stop_source never;
  FuncGroup g = NewFuncGroup();
  g.Run(never.get_token());
  EXPECT_EQ(g.Size(), 0u);
}

}  // namespace
}  // namespace tarn::xcall
