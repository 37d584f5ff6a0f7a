// The process-wide logger.
//
//   tarn::log::Infof("user %d joined room %s", uid, room);
//   tarn::log::Error("save failed:", err);
//
// Every call becomes one record, filtered by level and handed to the outputs (console, rotating
// file, alarm file). Records at or above the stack level carry the whole call stack.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn/errors/error.h"
#include "tarn/log/internal/entity.h"
#include "tarn/log/internal/layout.h"
#include "tarn/log/internal/source_location.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::config {
class Configurator;
}  // namespace tarn::config

namespace tarn::log {

using internal::Entity;
using internal::Level;
using internal::Syncer;
using internal::Terminal;

using internal::kDebugLevel;
using internal::kErrorLevel;
using internal::kFatalLevel;
using internal::kInfoLevel;
using internal::kPanicLevel;
using internal::kWarnLevel;

// The first value of a call, with the place the call was made.
struct First {
  template <class T>
  First(const T& v, internal::source_location loc = internal::source_location::current())  // NOLINT
      : arg(v), site(loc) {}
  xfmt::Arg arg;
  internal::source_location site;
};

// A format text, with the place the call was made.
struct Fmt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Fmt(
      const S& s, internal::source_location loc = internal::source_location::current())  // NOLINT
      : text(s), site(loc) {}
  std::string_view text;
  internal::source_location site;
};

// What one call asks the logger to write.
struct Call {
  enum class Op : uint8_t {
    Leveled,  // Debug ... Panic and their f variants: may carry a stack
    Print,    // Print and Printf: never a stack
    Fatal,    // Fatal and Fatalf: the process ends after the record is out
  };
  Op op = Op::Leveled;
  bool formatted = false;
  std::string_view format;
  std::span<const xfmt::Arg> args;
  internal::source_location site;     // the code that called the operation
  internal::source_location package;  // the package-level function, when one was used
};

class Logger {
 public:
  virtual ~Logger() = default;

  // Closes every output and returns the first error.
  virtual ::tarn::Error Close() = 0;
  // Whether a record of the level passes the logger's level.
  virtual bool Enabled(const Level& level) const = 0;
  // Writes one record; every operation below ends here.
  virtual void Output(const Level& level, const Call& call) = 0;

  void Debug(internal::source_location loc = internal::source_location::current()) {
    Emit(internal::kDebugLevel, Call::Op::Leveled, loc);
  }
  template <class... A>
  void Debug(First first, const A&... rest) {
    Emit(internal::kDebugLevel, Call::Op::Leveled, first, rest...);
  }
  template <class... A>
  void Debugf(Fmt format, const A&... args) {
    Emitf(internal::kDebugLevel, Call::Op::Leveled, format, args...);
  }
  void Info(internal::source_location loc = internal::source_location::current()) {
    Emit(internal::kInfoLevel, Call::Op::Leveled, loc);
  }
  template <class... A>
  void Info(First first, const A&... rest) {
    Emit(internal::kInfoLevel, Call::Op::Leveled, first, rest...);
  }
  template <class... A>
  void Infof(Fmt format, const A&... args) {
    Emitf(internal::kInfoLevel, Call::Op::Leveled, format, args...);
  }
  void Warn(internal::source_location loc = internal::source_location::current()) {
    Emit(internal::kWarnLevel, Call::Op::Leveled, loc);
  }
  template <class... A>
  void Warn(First first, const A&... rest) {
    Emit(internal::kWarnLevel, Call::Op::Leveled, first, rest...);
  }
  template <class... A>
  void Warnf(Fmt format, const A&... args) {
    Emitf(internal::kWarnLevel, Call::Op::Leveled, format, args...);
  }
  void Error(internal::source_location loc = internal::source_location::current()) {
    Emit(internal::kErrorLevel, Call::Op::Leveled, loc);
  }
  template <class... A>
  void Error(First first, const A&... rest) {
    Emit(internal::kErrorLevel, Call::Op::Leveled, first, rest...);
  }
  template <class... A>
  void Errorf(Fmt format, const A&... args) {
    Emitf(internal::kErrorLevel, Call::Op::Leveled, format, args...);
  }
  // Fatal and Fatalf end the process with status 1 once the record is written.
  void Fatal(internal::source_location loc = internal::source_location::current()) {
    Emit(internal::kFatalLevel, Call::Op::Fatal, loc);
  }
  template <class... A>
  void Fatal(First first, const A&... rest) {
    Emit(internal::kFatalLevel, Call::Op::Fatal, first, rest...);
  }
  template <class... A>
  void Fatalf(Fmt format, const A&... args) {
    Emitf(internal::kFatalLevel, Call::Op::Fatal, format, args...);
  }
  // Panic and Panicf only write the record; the caller goes on.
  void Panic(internal::source_location loc = internal::source_location::current()) {
    Emit(internal::kPanicLevel, Call::Op::Leveled, loc);
  }
  template <class... A>
  void Panic(First first, const A&... rest) {
    Emit(internal::kPanicLevel, Call::Op::Leveled, first, rest...);
  }
  template <class... A>
  void Panicf(Fmt format, const A&... args) {
    Emitf(internal::kPanicLevel, Call::Op::Leveled, format, args...);
  }
  // A record of any level, never with a stack.
  template <class... A>
  void Print(const Level& level, First first, const A&... rest) {
    Emit(level, Call::Op::Print, first, rest...);
  }
  template <class... A>
  void Printf(const Level& level, Fmt format, const A&... args) {
    Emitf(level, Call::Op::Print, format, args...);
  }

  // The forms the package-level functions use: `package` is their own location.
  template <class... A>
  void EmitFrom(internal::source_location package, const Level& level, Call::Op op, First first,
                const A&... rest) {
    if (op != Call::Op::Fatal && !Enabled(level)) return;
    const xfmt::Arg args[] = {first.arg, xfmt::Arg(rest)...};
    Output(level, Call{op, false, {}, args, first.site, package});
  }
  void EmitFrom(internal::source_location package, const Level& level, Call::Op op,
                internal::source_location site) {
    if (op != Call::Op::Fatal && !Enabled(level)) return;
    Output(level, Call{op, false, {}, {}, site, package});
  }
  template <class... A>
  void EmitfFrom(internal::source_location package, const Level& level, Call::Op op, Fmt format,
                 const A&... args) {
    if (op != Call::Op::Fatal && !Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      Output(level, Call{op, true, format.text, {}, format.site, package});
    } else {
      const xfmt::Arg list[] = {xfmt::Arg(args)...};
      Output(level, Call{op, true, format.text, list, format.site, package});
    }
  }

 private:
  template <class... A>
  void Emit(const Level& level, Call::Op op, First first, const A&... rest) {
    EmitFrom(first.site, level, op, first, rest...);
  }
  void Emit(const Level& level, Call::Op op, internal::source_location site) {
    EmitFrom(site, level, op, site);
  }
  template <class... A>
  void Emitf(const Level& level, Call::Op op, Fmt format, const A&... args) {
    EmitfFrom(format.site, level, op, format, args...);
  }
};

// The logger's settings.
struct Options {
  Level level = internal::kInfoLevel;
  // Ready-made outputs: a terminal of the same name uses one of them.
  std::vector<std::shared_ptr<Syncer>> syncers;
  // The outputs by name, each with the levels it takes (none listed: every level).
  std::vector<std::pair<Terminal, std::vector<Level>>> terminals;
  Level stackLevel = internal::kErrorLevel;
  int callSkip = 2;
  bool callFullPath = false;
  std::string timeFormat = std::string(internal::kDefaultTimeFormat);

  // Not settings: where time and task numbers come from (tests pin both).
  const xtime::Clock* clock = &xtime::SystemClock();
  std::function<uint64_t()> taskID;
};

// "console", "file", "alarm".
std::vector<std::pair<Terminal, std::vector<Level>>> DefaultTerminals();

using Option = std::function<void(Options&)>;

Option WithLevel(Level level);
Option WithSyncers(std::vector<std::shared_ptr<Syncer>> syncers);
Option WithTerminals(std::vector<Terminal> names);
Option WithTerminalLevels(std::vector<std::pair<Terminal, std::vector<Level>>> terminals);
Option WithStackLevel(Level level);
Option WithCallSkip(int skip);
Option WithCallFullPath(bool full);
Option WithTimeFormat(std::string layout);
Option WithClock(const xtime::Clock* clock);
Option WithTaskID(std::function<uint64_t()> task_id);

// The options from the settings under etc.log: of the process-wide store, or of the one given.
Options DefaultOptions();
Options DefaultOptions(const config::Configurator& c);

// A logger from the settings, the option setters applied in order.
std::shared_ptr<Logger> NewLogger(std::initializer_list<Option> opts = {});

// The number of the calling thread: unique in the process, never 0.
uint64_t TaskID();

// The start-up step that makes the process-wide logger from the settings:
// SetLogger(NewLogger()).
void Init();

// The process-wide logger, or null.
Logger* GlobalLogger();
// Closes the logger in the slot, if any, and installs this one. Loggers once installed stay
// alive until the process ends, so a call that raced the swap never meets a destroyed one.
void SetLogger(std::shared_ptr<Logger> logger);
// Closes the process-wide logger, if there is one.
::tarn::Error Close();

// Within its scope the calling thread's console records are gathered and written together when
// the outermost scope ends (or once they fill a buffer, or a fatal record ends the process). A
// record of any other thread written meanwhile is written after them, so the output's order is
// the order the records were accepted in. For work of bounded length, such as serving a request:
// what it logs costs one write instead of one per record. Scopes nest.
class HoldLines {
 public:
  HoldLines();
  ~HoldLines();
  HoldLines(const HoldLines&) = delete;
  HoldLines& operator=(const HoldLines&) = delete;
};

// Package-level operations: each goes to the process-wide logger and does nothing without one
// (Fatal included). Warnings go through Warnf.
#define TARN_LOG_FORMAT_FUNC(Name, LevelConst, OpKind)                                         \
  template <class... A>                                                                        \
  void Name(Fmt format, const A&... args) {                                                    \
    if (Logger* l = GlobalLogger())                                                            \
      l->EmitfFrom(internal::source_location::current(), LevelConst, OpKind, format, args...); \
  }
#define TARN_LOG_LEVEL_FUNCS(Name, LevelConst, OpKind)                                       \
  inline void Name(internal::source_location loc = internal::source_location::current()) {   \
    if (Logger* l = GlobalLogger())                                                          \
      l->EmitFrom(internal::source_location::current(), LevelConst, OpKind, loc);            \
  }                                                                                          \
  template <class... A>                                                                      \
  void Name(First first, const A&... rest) {                                                 \
    if (Logger* l = GlobalLogger())                                                          \
      l->EmitFrom(internal::source_location::current(), LevelConst, OpKind, first, rest...); \
  }                                                                                          \
  TARN_LOG_FORMAT_FUNC(Name##f, LevelConst, OpKind)

TARN_LOG_LEVEL_FUNCS(Debug, internal::kDebugLevel, Call::Op::Leveled)
TARN_LOG_LEVEL_FUNCS(Info, internal::kInfoLevel, Call::Op::Leveled)
TARN_LOG_FORMAT_FUNC(Warnf, internal::kWarnLevel, Call::Op::Leveled)
TARN_LOG_LEVEL_FUNCS(Error, internal::kErrorLevel, Call::Op::Leveled)
TARN_LOG_LEVEL_FUNCS(Fatal, internal::kFatalLevel, Call::Op::Fatal)
TARN_LOG_LEVEL_FUNCS(Panic, internal::kPanicLevel, Call::Op::Leveled)

#undef TARN_LOG_LEVEL_FUNCS
#undef TARN_LOG_FORMAT_FUNC

// A record of the given level that never carries a stack, whatever the stack level. For what is
// expected to happen and is no failure of the system, such as a client request refused for its
// own fault (no signature, a wrong password): one line at its level, no call stack, so a client
// can't make the log grow by a stack per request.
//
//   tarn::log::Printf(tarn::log::kErrorLevel, "parse signature failed: %v", err);
template <class... A>
void Printf(const Level& level, Fmt format, const A&... args) {
  if (Logger* l = GlobalLogger()) {
    l->EmitfFrom(internal::source_location::current(), level, Call::Op::Print, format, args...);
  }
}
template <class... A>
void Print(const Level& level, First first, const A&... rest) {
  if (Logger* l = GlobalLogger()) {
    l->EmitFrom(internal::source_location::current(), level, Call::Op::Print, first, rest...);
  }
}

}  // namespace tarn::log
