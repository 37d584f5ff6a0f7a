// The logging vocabulary shared by the logger, the line formats and the outputs: levels, the log
// record, the output interface and the output names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/core/dyn/time_point.h"
#include "tarn/core/lifetime/never_destroyed.h"
#include "tarn/errors/error.h"

namespace tarn::log::internal {

// A level name. Names compare byte for byte: "INFO" is not "info" and maps like "none".
class Level {
 public:
  Level() : name_("none") {}
  Level(std::string_view name) : name_(name), priority_(PriorityOf(name_)) {}
  Level(const char* name) : name_(name), priority_(PriorityOf(name_)) {}
  Level(std::string name) : name_(std::move(name)), priority_(PriorityOf(name_)) {}

  const std::string& name() const { return name_; }
  // 1 (debug) to 6 (panic); 0 for any other text.
  int Priority() const { return priority_; }
  // Four letters: "DEBU", "INFO", ..., "NONE" for any other text.
  std::string_view Label() const;
  // The ANSI colour sequence the console puts before the label.
  std::string_view Color() const;

  friend bool operator==(const Level& a, const Level& b) { return a.name_ == b.name_; }

 private:
  static int PriorityOf(std::string_view name);

  std::string name_;
  int priority_ = 0;  // worked out once: every record tests it, often more than once
};

inline constexpr std::string_view kColorReset = "\x1b[0m";

// Never destroyed: a thread may still log while the process exits.
TARN_NEVER_DESTROYED_INLINE(Level, kDebugLevel, "debug");
TARN_NEVER_DESTROYED_INLINE(Level, kInfoLevel, "info");
TARN_NEVER_DESTROYED_INLINE(Level, kWarnLevel, "warn");
TARN_NEVER_DESTROYED_INLINE(Level, kErrorLevel, "error");
TARN_NEVER_DESTROYED_INLINE(Level, kFatalLevel, "fatal");
TARN_NEVER_DESTROYED_INLINE(Level, kPanicLevel, "panic");
TARN_NEVER_DESTROYED_INLINE(Level, kNoneLevel, "none");

// One frame of a captured stack: the function's full name, the source's full path, the line.
struct Frame {
  std::string Function;
  std::string File;
  int Line = 0;
};

// One log record. Records are pooled by the logger and cleared when they go back.
struct Entity {
  TimePoint Now;
  std::string Time;
  internal::Level Level;
  std::string Message;
  std::string Caller;
  uint64_t TaskID = 0;
  std::vector<Frame> Frames;  // innermost first; empty unless the record carries a stack

  void Reset();
};

// An output of the logger.
class Syncer {
 public:
  virtual ~Syncer() = default;
  virtual tarn::Error Close() = 0;
  virtual std::string_view Name() const = 0;
  virtual tarn::Error Write(const Entity& entity) = 0;
  // Pushes every record accepted so far down to the operating system. The fatal level calls it
  // before the process ends, so nothing it logged is lost.
  virtual tarn::Error Sync() { return nullptr; }
  // Sync for a process about to end: afterwards the output writes nothing more, so no write is
  // in progress when the process ends (one cut short would leave half a line behind). Records
  // written later are dropped or wait for good.
  virtual tarn::Error SyncForExit() { return Sync(); }
};

// The name of an output: "console", "file" or "alarm".
using Terminal = std::string;

inline constexpr std::string_view kTerminalConsole = "console";
inline constexpr std::string_view kTerminalFile = "file";
inline constexpr std::string_view kTerminalAlarm = "alarm";

}  // namespace tarn::log::internal
