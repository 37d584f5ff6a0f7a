#include "mode/login_ws/service/login_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace login_ws::service {
namespace {

// The end reaches its caller with its status whether the queue's thread finishes it before the
// caller waits or while the caller sleeps; each side lets go once (a sanitizer build sees a use
// after the free or a leak).
TEST(CallEnd, HandsTheStatusOverWhicheverSideComesFirst) {
  struct Case {
    const char* name;
    bool finishFirst;
  } cases[] = {{"ended before the wait", true}, {"ended while the caller sleeps", false}};
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      CallEnd* end = CallEnd::New();
      auto finish = [end, i] {
        *end->status() = ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, std::to_string(i));
        end->Finish();
      };
      std::thread other;
      if (c.finishFirst) {
        finish();
      } else {
        other = std::thread([finish] {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          finish();
        });
      }
      ::grpc::Status st = end->Wait();
      if (other.joinable()) other.join();
      EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED) << c.name;
      EXPECT_EQ(st.error_message(), std::to_string(i)) << c.name;
    }
  }
}

}  // namespace
}  // namespace login_ws::service
