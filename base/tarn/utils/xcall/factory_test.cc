/*
 * Drives Factory::Get from several threads and from one, counting constructor calls to tell a
 * shared or stored instance from a fresh build. The threaded tests rely on a handshake: each
 * thread bumps arrived before calling Get, and the constructor spins until the full number is
 * reached, so the requests overlap. The last test covers constructors that throw or return neither
 * an instance nor an error.
 */
#include "tarn/utils/xcall/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarn::xcall {
namespace {

using namespace std::chrono_literals;

struct Client {
  std::string name;
};
using ClientPtr = std::shared_ptr<Client>;

// Runs Get(name) on n threads at once while the constructor holds every one of them inside the
// same construction; returns what each got.
std::vector<std::pair<ClientPtr, Error>> GetTogether(Factory<ClientPtr>& f, const std::string& name,
                                                     int n, std::atomic<int>& arrived) {
  // Sized before the threads start, so each writes its own element without a lock; growing the
  // vector meanwhile could move elements under the writers.
  std::vector<std::pair<ClientPtr, Error>> got(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      // Counted before Get, because a waiter leaves Get after the construction ends; counting
      // afterwards would keep the constructor spinning forever.
      arrived++;
      got[i] = f.Get(name);
    });
  }
  for (auto& t : threads) t.join();
  return got;
}

TEST(Factory, ConcurrentFirstGetsShareOneConstruction) {
  const int kThreads = 8;
  std::atomic<int> arrived{0};
  std::atomic<int> calls{0};
  Factory<ClientPtr> f([&](const std::string& name) -> std::pair<ClientPtr, Error> {
    calls++;
    while (arrived.load() < kThreads) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // let the last arrival reach Get
    return {std::make_shared<Client>(Client{name}), nullptr};
  });

  auto got = GetTogether(f, "default", kThreads, arrived);
  EXPECT_EQ(calls.load(), 1);
  for (auto& [c, err] : got) {
    EXPECT_FALSE(err);
    EXPECT_EQ(c, got[0].first);
  }
  ASSERT_TRUE(got[0].first);
  EXPECT_EQ(got[0].first->name, "default");

  // Built once for good; another name builds its own.
  EXPECT_EQ(f.Get("default").first, got[0].first);
  auto [other, err] = f.Get("other");
  EXPECT_FALSE(err);
  EXPECT_NE(other, got[0].first);
  EXPECT_EQ(calls.load(), 2);
}

TEST(Factory, AFailureReachesEverySharerAndIsNotKept) {
  const int kThreads = 4;
  const Error boom = NewTextError("boom");
  std::atomic<int> arrived{0};
  std::atomic<int> calls{0};
  Factory<ClientPtr> f([&](const std::string&) -> std::pair<ClientPtr, Error> {
    if (calls++ == 0) {
      while (arrived.load() < kThreads) std::this_thread::yield();
      // arrived shows that a thread is about to call Get, not that it has joined the flight. One
      // that came after the failure would find nothing stored and start a second construction,
      // making calls 2.
      std::this_thread::sleep_for(20ms);
      return {nullptr, boom};
    }
    return {std::make_shared<Client>(), nullptr};
  });

  for (auto& [c, err] : GetTogether(f, "x", kThreads, arrived)) {
    EXPECT_EQ(err, boom);
    EXPECT_FALSE(c);
  }
  EXPECT_EQ(calls.load(), 1);

  auto [c, err] = f.Get("x");  // tries again
  EXPECT_FALSE(err);
  EXPECT_TRUE(c);
  EXPECT_EQ(calls.load(), 2);
}

TEST(Factory, ThrowingOrEmptyConstructorsKeepNothing) {
  int calls = 0;
  Factory<ClientPtr> f([&](const std::string& name) -> std::pair<ClientPtr, Error> {
    ++calls;
    if (name == "throws") throw std::runtime_error("broken");
    return {nullptr, nullptr};
  });
  auto [c1, e1] = f.Get("throws");
  EXPECT_FALSE(c1);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.Text(), "broken");

  auto [c2, e2] = f.Get("empty");
  EXPECT_FALSE(c2);
  EXPECT_FALSE(e2);
  EXPECT_FALSE(f.Get("empty").second);
  // One call for "throws" and two for "empty", since a null instance is handed back without being
  // stored.
  EXPECT_EQ(calls, 3);  // neither result was kept
}

}  // namespace
}  // namespace tarn::xcall
