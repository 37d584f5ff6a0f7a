#include "mode/login_ws/service/login_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "testing/support/asleep.h"
#include "testing/support/eventually.h"

namespace login_ws::service {
namespace {

// The end reaches its caller with its status whether the queue's thread finishes it before the
// caller waits, as the caller goes to sleep, or once the caller is known to sleep in the kernel;
// each side lets go once (a sanitizer build sees a use after the free or a leak).
TEST(CallEnd, HandsTheStatusOverWhicheverSideComesFirst) {
  enum class When { kBeforeTheWait, kAsTheCallerSleeps, kWhileTheCallerSleeps };
  struct Case {
    const char* name;
    When when;
  } cases[] = {{"ended before the wait", When::kBeforeTheWait},
               {"ended as the caller goes to sleep", When::kAsTheCallerSleeps},
               {"ended while the caller sleeps", When::kWhileTheCallerSleeps}};
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      CallEnd* end = CallEnd::New();
      auto finish = [end, i] {
        *end->status() = ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, std::to_string(i));
        end->Finish();
      };
      if (c.when == When::kBeforeTheWait) finish();
      std::atomic<pid_t> tid{0};
      std::promise<::grpc::Status> got;
      std::future<::grpc::Status> status = got.get_future();
      std::thread caller([&] {
        tid = ::gettid();
        got.set_value(end->Wait());
      });
      if (c.when == When::kAsTheCallerSleeps) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        finish();
      } else if (c.when == When::kWhileTheCallerSleeps) {
        const bool asleep = tarn::testenv::Eventually(
            [&] { return tid != 0 && tarn::testenv::AsleepOnFutex(tid); });
        finish();
        EXPECT_TRUE(asleep) << c.name;
      }
      if (status.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << c.name << ": the caller was never woken";
        caller.detach();  // asleep for good; the process ends with the test run
        return;
      }
      caller.join();
      ::grpc::Status st = status.get();
      EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED) << c.name;
      EXPECT_EQ(st.error_message(), std::to_string(i)) << c.name;
    }
  }
}

}  // namespace
}  // namespace login_ws::service
