// What a lost lease keep-alive says: one warning when it breaks, the failed attempts to register
// again counted, one line when the record is back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/registry/etcd/claims.h"
#include "tarn/registry/etcd/client.h"
#include "tarn/registry/etcd/etcd.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"

namespace tarn::registry::etcd {
namespace {

using namespace std::chrono_literals;

// An etcd whose keep-alive streams break when told, and whose grants fail while told.
class FlakyClient final : public Client {
 public:
  std::pair<int64_t, Error> Grant(std::stop_token, int64_t) override {
    std::lock_guard lock(mu_);
    ++grants_;
    if (failGrants_ > 0) {
      --failGrants_;
      return {0, errors::New("context deadline exceeded")};
    }
    return {++lease_, nullptr};
  }
  Error Put(std::stop_token, const std::string&, const std::string&, int64_t) override {
    return nullptr;
  }
  std::pair<std::optional<KeyValue>, Error> PutUnlessHeld(std::stop_token, const std::string&,
                                                          const std::string&, int64_t,
                                                          int64_t) override {
    return {std::nullopt, nullptr};
  }
  Error Delete(std::stop_token, const std::string&) override { return nullptr; }
  Error DeleteUnder(std::stop_token, const std::string&, int64_t) override { return nullptr; }
  std::pair<std::vector<KeyValue>, Error> Prefix(std::stop_token, const std::string&,
                                                 int64_t*) override {
    return {{}, nullptr};
  }
  std::pair<int64_t, Error> TimeToLive(std::stop_token, int64_t) override { return {-1, nullptr}; }
  Error KeepAlive(std::stop_token ctx, int64_t lease, std::chrono::nanoseconds,
                  const Renewed&) override {
    std::unique_lock lock(mu_);
    alive_ = lease;
    cv_.notify_all();
    cv_.wait(lock, ctx, [&] { return broken_ == lease; });
    alive_ = 0;
    return ctx.stop_requested() ? Error() : errors::New("keep-alive stream closed");
  }
  std::pair<std::unique_ptr<WatchStream>, Error> Watch(const std::string&, int64_t,
                                                       std::stop_token) override {
    return {nullptr, errors::New("no watch")};
  }
  Error Close() override { return nullptr; }

  // Breaks the keep-alive running now; the grants after fail `failing` times.
  void Break(int failing) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return alive_ != 0; });
    failGrants_ = failing;
    broken_ = alive_;
    cv_.notify_all();
  }
  // Waits until a keep-alive runs again.
  bool WaitAlive() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return alive_ != 0 && alive_ != broken_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t lease_ = 0, alive_ = 0, broken_ = 0;
  int failGrants_ = 0;
  int grants_ = 0;
};

TEST(EtcdKeepAlive, ALossIsOneWarningAndTheRecordsReturnIsOneLine) {
  // The programs' stack level: an error line would carry a stack.
  testenv::LogCapture logs("debug", "error");
  auto client = std::make_shared<FlakyClient>();
  auto reg = NewRegistry({WithClient(client), WithRetryInterval(1ms), WithNamespace("ka")});
  ServiceInstance ins;
  ins.ID = "7";
  ins.Name = "node";
  ins.Kind = "node";
  ASSERT_FALSE(reg->Register(std::stop_token(), ins));

  client->Break(3);
  ASSERT_TRUE(client->WaitAlive());
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        for (const std::string& m : logs.Messages("info")) {
          if (m.find("back") != std::string::npos) return true;
        }
        return false;
      },
      10s));
  IgnoreOnTeardown(reg->Deregister(std::stop_token(), ins));
  IgnoreOnTeardown(reg->Close());

  EXPECT_EQ(logs.Messages("error").size(), 0u);
  const auto warns = logs.Messages("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("/ka/node/7"), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("keep-alive stream closed"), std::string::npos) << warns[0];
  std::vector<std::string> back;
  for (const std::string& m : logs.Messages("info")) {
    if (m.find("back") != std::string::npos) back.push_back(m);
  }
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find("/ka/node/7"), std::string::npos) << back[0];
  EXPECT_NE(back[0].find("3 failed"), std::string::npos) << back[0];
  for (const auto& r : logs.Records()) EXPECT_EQ(r.frames, 0u) << r.level << ": " << r.message;
}

// The watch over a claimed record's lease, as its holder tells it: a lapse is told before the
// lease can have ended (its last renewal's sending plus its time-to-live), never after; a lease
// found gone is a lapse at once, and only a renewal asked after that finding is a return; an answer
// too late to say anything of now changes nothing.
TEST(EtcdClaimAssurance, ALapseIsToldBeforeTheLeaseCanHaveEnded) {
  using Clock = std::chrono::steady_clock;
  struct Told {
    bool lapsed;
    Clock::time_point at;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Told> told;
  internal::Assurance a([&](bool lapsed) {
    std::lock_guard l(mu);
    told.push_back({lapsed, Clock::now()});
    cv.notify_all();
  });
  auto waitFor = [&](size_t n) {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return told.size() >= n; })) << told.size();
    return told;
  };

  // A renewal of a 2 s lease: told lapsed before it ends, and back at the next renewal.
  Clock::time_point sent = Clock::now();
  a.Renewed(sent, 2);
  auto t = waitFor(1);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t[0].lapsed);
  EXPECT_LT(t[0].at, sent + 2s) << "told after the lease could have ended";
  EXPECT_GE(t[0].at, sent + 1s) << "told while the lease had most of its time left";
  a.Renewed(Clock::now(), 2);
  t = waitFor(2);
  EXPECT_FALSE(t[1].lapsed);

  // Found gone: told at once, however much time the renewals gave it.
  const Clock::time_point asked = Clock::now();
  a.Renewed(asked, 60);
  a.Gone(asked);
  {
    std::lock_guard l(mu);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_TRUE(told[2].lapsed);
  }
  // A renewal asked before the finding (answered late) is not a return; one asked after is.
  a.Renewed(asked - 1s, 60);
  a.Renewed(asked, 60);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(told.size(), 3u);
  }
  a.Renewed(Clock::now(), 60);
  t = waitFor(4);
  EXPECT_FALSE(t[3].lapsed);

  // An answer that came after the time it gave had passed says nothing of now.
  a.Gone(Clock::now());
  waitFor(5);
  a.Renewed(Clock::now() - 3s, 2);
  a.Stop();
  std::lock_guard l(mu);
  EXPECT_EQ(told.size(), 5u);
}

}  // namespace
}  // namespace tarn::registry::etcd
