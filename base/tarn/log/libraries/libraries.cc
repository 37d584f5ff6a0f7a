/*
 * Sends the log output of gRPC and protobuf through one shared line limiter. Route installs a
 * handler for each of the two; the handler maps the library's severity to a level, shortens the
 * source position to a place and calls Line. Line can also be called directly for a library
 * without a handler here, and forms the key and text that go to the limiter.
 */
#include "tarn/log/libraries/libraries.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <string>

#include "tarn/admit/lines.h"

namespace tarn::log::libraries {
namespace {

// Built on the first call; the language runs this initialization once even when several threads
// arrive together.
admit::Lines& Limits() {
  // Never destroyed: a library's thread may still log while the process exits.
  static auto* lines = new admit::Lines(std::chrono::seconds(1), kLinesPerSecond);
  return *lines;
}

// A library's source path as it gave it, without its folders.
std::string_view Base(const char* file) {
  // A string_view must not be built from a null pointer, so null becomes empty text.
  // "src/core/tcp.cc" comes out as "tcp.cc".
  std::string_view f = file != nullptr ? file : "";
  const size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

std::string Place(const char* file, int line) {
  return std::string(Base(file)) + ":" + std::to_string(line);
}

void FromGrpc(gpr_log_func_args* args) {
  // Severities other than error and info fall to debug.
  const Level& level = args->severity == GPR_LOG_SEVERITY_ERROR  ? kErrorLevel
                       : args->severity == GPR_LOG_SEVERITY_INFO ? kInfoLevel
                                                                 : kDebugLevel;
  Line("grpc", level, Place(args->file, args->line), args->message ? args->message : "");
}

void FromProtobuf(google::protobuf::LogLevel severity, const char* file, int line,
                  const std::string& message) {
  using google::protobuf::LogLevel;
  // A fatal one ends the process in protobuf itself, once told.
  const Level& level = severity == LogLevel::LOGLEVEL_FATAL     ? kPanicLevel
                       : severity == LogLevel::LOGLEVEL_ERROR   ? kErrorLevel
                       : severity == LogLevel::LOGLEVEL_WARNING ? kWarnLevel
                                                                : kInfoLevel;
  Line("protobuf", level, Place(file, line), message);
}

}  // namespace

void Route() {
  gpr_set_log_function(FromGrpc);
  google::protobuf::SetLogHandler(FromProtobuf);
}

// The kind leaves out the text, so differing messages from one place share a key. "kafka", "FAIL"
// and "x\n" give the kind "kafka lines at FAIL" and the line "kafka: FAIL: x".
void Line(std::string_view library, const Level& level, std::string_view where,
          std::string_view text) {
  std::string kind(library);
  kind.append(" lines at ").append(where);
  std::string line(library);
  line.append(": ").append(where).append(": ").append(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  Limits().Note(kind, level, std::move(line));
}

}  // namespace tarn::log::libraries
