// What the outside libraries write on their own (gRPC's and protobuf's loggers, librdkafka's log
// and error reports) goes through the process's logger like every line of ours: with its level,
// through the bounded console writer, and within line limits, so a library that logs once per
// event a peer causes (a connection reset at once, a malformed message) writes a line or two a
// second, not one per event, and never a blocking write of its own to a standard error that
// nobody reads.
//
//   tarn::log::libraries::Route();  // Boot does it, before any thread exists
//   tarn::log::libraries::Line("kafka", log::kWarnLevel, "FAIL", text);
#pragma once

#include <string_view>

#include "tarn/log/log.h"

namespace tarn::log::libraries {

// In each second a place of a library writes this many lines; the others are counted and summed
// up in one line as the second ends ("grpc lines at tcp_server_posix.cc:250: 3993 more in the
// last second; the last: ...").
inline constexpr int64_t kLinesPerSecond = 1;

// Hands gRPC's and protobuf's loggers to Line. Once, before any thread of the libraries exists.
void Route();

// A line of library (its name: "grpc", "protobuf", "kafka") written at where (its source file and
// line, or its own name of the facility), without a call stack: "<library>: <where>: <text>".
void Line(std::string_view library, const Level& level, std::string_view where,
          std::string_view text);

}  // namespace tarn::log::libraries
