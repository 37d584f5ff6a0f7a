#include "tarn/log/libraries/libraries.h"

#include <google/protobuf/wrappers.pb.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "testing/support/eventually.h"
#include "testing/support/log.h"

namespace tarn::log::libraries {
namespace {

// The lines of one place of a library: those logged as they came, and those summed up.
struct Told {
  int64_t logged = 0;
  int64_t summed = 0;
};

Told Count(const std::vector<std::string>& messages, const std::string& line,
           const std::string& kind) {
  Told t;
  const std::regex sum(kind + ": ([0-9]+) more in the last second; the last: .*");
  for (const std::string& m : messages) {
    std::smatch n;
    if (m == line) {
      ++t.logged;
    } else if (std::regex_match(m, n, sum)) {
      t.summed += std::stoll(n[1]);
    }
  }
  return t;
}

// gRPC's and protobuf's own lines, one per event a peer may cause, reach the logger (nothing of
// theirs goes to the standard error) as a line or two a second per place, each counted.
TEST(LibraryLines, GrpcAndProtobufLinesReachTheLoggerWithinTheLimits) {
  Route();
  gpr_log_verbosity_init();  // as gRPC's start does: errors are logged from here
  // Records at the error level would carry their stack: none of these may.
  testenv::LogCapture logs("debug", "error");
  constexpr int kEvents = 1000;
  const auto began = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  const int grpcLine = __LINE__ + 2;
  for (int i = 0; i < kEvents; ++i) {
    gpr_log(GPR_ERROR, "Failed getpeername: %s", "Transport endpoint is not connected");
  }
  // A string field that is no UTF-8, as a peer may send.
  google::protobuf::StringValue v;
  for (int i = 0; i < kEvents; ++i) EXPECT_FALSE(v.ParseFromString(std::string("\x0a\x01\xff", 3)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::string grpc = "grpc: libraries_test.cc:" + std::to_string(grpcLine) +
                           ": Failed getpeername: Transport endpoint is not connected";
  const std::string grpcKind = "grpc lines at libraries_test.cc:" + std::to_string(grpcLine);
  // Every event is told, as a line or within a sum, once its second has ended.
  EXPECT_TRUE(testenv::Eventually([&] {
    const Told g = Count(logs.Messages("error"), grpc, grpcKind);
    return g.logged + g.summed == kEvents;
  }));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::vector<std::string> errors = logs.Messages("error");
  const Told g = Count(errors, grpc, grpcKind);
  EXPECT_EQ(g.logged + g.summed, kEvents);
  EXPECT_LE(g.logged, seconds + 1);
  int64_t protobuf = 0;
  for (const std::string& m : errors) {
    if (m.starts_with("protobuf: ") &&
        m.find("String field 'google.protobuf.StringValue.value' contains invalid UTF-8") !=
            std::string::npos) {
      ++protobuf;
    }
  }
  EXPECT_GE(protobuf, 1);
  EXPECT_LE(protobuf, seconds + 1);
  // A line or two a second per place, whatever the events.
  EXPECT_LE(static_cast<double>(errors.size()), 4 * (seconds + 1));
  for (const testenv::Record& r : logs.Records()) EXPECT_EQ(r.frames, 0u) << r.message;
}

}  // namespace
}  // namespace tarn::log::libraries
