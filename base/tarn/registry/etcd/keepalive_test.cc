// What a lost lease keep-alive says: one warning when it breaks, the failed attempts to register
// again counted, one line when the record is back.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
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

}  // namespace
}  // namespace tarn::registry::etcd
