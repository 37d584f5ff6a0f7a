// The workers that run handlers: how many run at once, and what a handler's wait on a peer lets
// run meanwhile.
#include "tarn/component/http/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn/component/http/http.h"
#include "testing/support/eventually.h"
#include "testing/support/gate.h"

namespace tarn::http {
namespace {

using namespace std::chrono_literals;

using Hold = testenv::Gate;  // Wait: a task stays until Open

TEST(Workers, AtMostSizeRunAtOnceTheRestInOrder) {
  for (int size : {1, 2}) {
    Hold hold;
    std::mutex mu;
    std::vector<int> order;
    Workers w(size, 8);
    for (int i = 0; i < size; ++i) w.Run([&] { hold.Wait(); });
    for (int i = 0; i < 3; ++i) {
      w.Run([&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
      });
    }
    ASSERT_TRUE(testenv::Eventually([&] { return hold.Came() == size; }));
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(order.empty()) << "one more than " << size << " ran";
    }
    hold.Open();
    w.Release();
    if (size == 1) {
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    } else {
      EXPECT_EQ(order.size(), 3u);  // two at a time: in order taken, not in order done
    }
  }
}

// A handler that has waited on a peer a while, with a request waiting for a worker, lets another
// run in its place, up to the bound of such waits; past it a handler waits holding its place.
TEST(Workers, AHandlerWaitingOnAPeerLetsAnotherRun) {
  Hold peer;
  std::atomic<int> ran{0};
  Workers w(1, 2);
  auto waiting = [&] {
    PeerWait wait;
    peer.Wait();
  };
  w.Run(waiting);
  ASSERT_TRUE(testenv::Eventually([&] { return peer.Came() == 1; }));
  std::this_thread::sleep_for(Workers::kHandOverAfter + 100ms);
  EXPECT_EQ(w.HandedOver(), 0) << "handed over while no request waited for a worker";
  w.Run(waiting);
  w.Run([&] { ++ran; });
  EXPECT_TRUE(testenv::Eventually([&] { return ran.load() == 1; }))
      << "a request that needs no peer waited behind the ones that do";
  EXPECT_EQ(w.HandedOver(), 2);
  EXPECT_EQ(w.Threads(), 3);  // two waiting, one that ran in their place

  w.Run(waiting);  // past the bound: it holds the one place
  ASSERT_TRUE(testenv::Eventually([&] { return peer.Came() == 3; }));
  w.Run([&] { ++ran; });
  EXPECT_FALSE(testenv::Eventually([&] { return ran.load() == 2; }, 500ms));
  EXPECT_EQ(w.HandedOver(), 2);
  peer.Open();
  w.Release();
  EXPECT_EQ(ran.load(), 2);
}

// A handler back from a wait handed over runs again once a place is free, before any handler not
// yet begun: nothing runs beside the one that took its place meanwhile.
TEST(Workers, AHandlerBackFromItsWaitRunsBeforeANewOne) {
  Hold first, second;
  std::mutex mu;
  std::vector<std::string> order;
  auto done = [&](const char* what) {
    std::lock_guard lock(mu);
    order.push_back(what);
  };
  Workers w(1, 1);
  w.Run([&] {
    {
      PeerWait wait;
      first.Wait();
    }
    done("back");
  });
  ASSERT_TRUE(testenv::Eventually([&] { return first.Came() == 1; }));
  w.Run([&] {
    second.Wait();  // in the waiting one's place, once handed over
    done("second");
  });
  ASSERT_TRUE(testenv::Eventually([&] { return second.Came() == 1; }));
  first.Open();  // its wait ends: it waits for the place
  ASSERT_TRUE(testenv::Eventually([&] { return w.Returning() == 1; }));
  w.Run([&] { done("new"); });
  EXPECT_FALSE(testenv::Eventually(
      [&] {
        std::lock_guard lock(mu);
        return !order.empty();
      },
      200ms));
  second.Open();
  w.Release();
  EXPECT_EQ(order, (std::vector<std::string>{"second", "back", "new"}));
}

// A handler back from its wait takes the place the watcher frees when it hands the next wait
// over: nothing holds that place meanwhile, so the handler and the request behind it run while
// the stalled call goes on.
TEST(Workers, AHandOverWakesAHandlerBackFromItsWait) {
  Hold first, stalled;
  std::atomic<int> ran{0};
  Workers w(1, 4);
  w.Run([&] {
    {
      PeerWait wait;
      first.Wait();
    }
    ++ran;
  });
  ASSERT_TRUE(testenv::Eventually([&] { return first.Came() == 1; }));
  w.Run([&] {  // runs once the first wait is handed over, then stalls on its own peer
    PeerWait wait;
    stalled.Wait();
  });
  ASSERT_TRUE(testenv::Eventually([&] { return stalled.Came() == 1; }));
  w.Run([&] { ++ran; });  // waits for a worker: the stalled wait is handed over in time
  first.Open();           // back from its wait, it waits for a place
  EXPECT_TRUE(testenv::Eventually([&] { return ran.load() == 2; }, 10s))
      << "the handler back from its wait and the request behind it waited for the stalled call";
  stalled.Open();
  w.Release();
  EXPECT_EQ(ran.load(), 2);
}

// Release runs what is queued, also what a task queues meanwhile, then ends the threads.
TEST(Workers, ReleaseRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  Workers w(1, 0);
  for (int i = 0; i < 5; ++i) {
    w.Run([&] {
      if (ran.fetch_add(1) == 0) w.Run([&] { ++ran; });
    });
  }
  w.Release();
  EXPECT_EQ(ran.load(), 6);
  EXPECT_EQ(w.Threads(), 0);
}

}  // namespace
}  // namespace tarn::http
