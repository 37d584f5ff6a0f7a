#include "tarn/log/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "tarn/core/stack/stack.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/alarm/alarm.h"
#include "tarn/log/console/console.h"
#include "tarn/log/file/file.h"
#include "tarn/log/internal/hold.h"
#include "tarn/log/internal/layout.h"
#include "tarn/log/internal/string.h"
#include "tarn/log/internal/thread_local.h"

namespace tarn::log {
namespace {

// The directory the compiler ran in. Source names are recorded as the compiler was given them,
// which may be relative to it (ccache's base_dir hands them over so); a full caller path is
// resolved against it.
#ifdef TARN_BUILD_DIR
constexpr std::string_view kBuildDir = TARN_BUILD_DIR;
#else
constexpr std::string_view kBuildDir;
#endif

void AppendFullPath(std::string& out, std::string_view file) {
  if (file.empty() || file.front() == '/' || kBuildDir.empty()) {
    out.append(file);
    return;
  }
  out.append((std::filesystem::path(kBuildDir) / file).lexically_normal().string());
}

// Records are the same whoever reads the clock in one minute; the zone offset is looked up once
// a minute per thread instead of at every record (the zone lookup takes a process-wide lock).
TimePoint ClockNow(const xtime::Clock& clock) {
  xtime::SysTime t = clock.Now();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  int64_t minute = sec >= 0 ? sec / 60 : (sec - 59) / 60;
  struct Cache {
    int64_t minute = INT64_MIN;
    std::string zone_name;
    int32_t offset = 0;
    std::string zone;
  };
  internal::ThreadLease<Cache> lease;
  Cache& cache = *lease;
  if (cache.minute != minute || cache.zone_name != xtime::ZoneName()) {
    TimePoint z = xtime::InZone(t);
    cache.minute = minute;
    cache.zone_name = xtime::ZoneName();
    cache.offset = z.offset;
    cache.zone = z.zone;
  }
  TimePoint tp = TimePoint::FromUnix(sec, nsec);
  tp.offset = cache.offset;
  tp.zone = cache.zone;
  return tp;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The file part of a source name the compiler gave. The names are constants, so the last one a
// thread looked at is remembered by its address.
std::string_view SourceBaseName(const char* file) {
  thread_local const char* last = nullptr;
  thread_local std::string_view base;
  if (file != last) {
    base = BaseName(file);
    last = file;
  }
  return base;
}

bool SameFile(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Debug information and the compiler may spell one path differently; the tail must agree.
  std::string_view shorter = a.size() < b.size() ? a : b;
  std::string_view longer = a.size() < b.size() ? b : a;
  return longer.ends_with(shorter) && longer[longer.size() - shorter.size() - 1] == '/';
}

struct Attached {
  std::shared_ptr<Syncer> syncer;
  std::vector<Level> levels;  // empty: every level

  bool Takes(const Level& level) const {
    if (levels.empty()) return true;
    for (const Level& l : levels) {
      if (l == level) return true;
    }
    return false;
  }
};

class DefaultLogger final : public Logger {
 public:
  explicit DefaultLogger(Options opts)
      : opts_(std::move(opts)),
        priority_(opts_.level.Priority()),
        stack_priority_(opts_.stackLevel.Priority()),
        stacks_(!opts_.stackLevel.name().empty() && opts_.stackLevel.name() != "none"),
        layout_(opts_.timeFormat) {
    for (const auto& [name, levels] : opts_.terminals) {
      std::shared_ptr<Syncer> syncer;
      for (const auto& s : opts_.syncers) {
        if (s && s->Name() == name) {
          syncer = s;
          break;
        }
      }
      if (!syncer) {
        if (name == internal::kTerminalConsole) {
          syncer = console::NewSyncer();
        } else if (name == internal::kTerminalFile) {
          syncer = file::NewSyncer();
        } else if (name == internal::kTerminalAlarm) {
          syncer = alarm::NewSyncer();
        } else {
          continue;  // unknown names are skipped
        }
      }
      terminals_.push_back(Attached{std::move(syncer), levels});
    }
  }

  bool Enabled(const Level& level) const override {
    return !terminals_.empty() && level.Priority() >= priority_;
  }

  tarn::Error Close() override {
    std::vector<tarn::Error> errs(terminals_.size());
    std::vector<std::thread> threads;
    threads.reserve(terminals_.size());
    for (size_t i = 0; i < terminals_.size(); ++i) {
      threads.emplace_back([this, &errs, i] { errs[i] = terminals_[i].syncer->Close(); });
    }
    for (auto& t : threads) t.join();
    for (const tarn::Error& e : errs) {
      if (e) return e;
    }
    return nullptr;
  }

  void Output(const Level& level, const Call& call) override {
    if (Enabled(level)) Print(level, call);
    if (call.op == Call::Op::Fatal) {
      // Everything accepted so far reaches the operating system before the process ends, and
      // nothing after it: other threads may still be logging.
      for (const Attached& t : terminals_) IgnoreOnTeardown(t.syncer->SyncForExit());
      ::_exit(1);
    }
  }

 private:
  // The thread's record, emptied when done (also when a value's text throws) but keeping its
  // room for the next one; the room of a rare huge message is not kept for the thread's life.
  struct Record {
    static constexpr size_t kKeep = 64 << 10;
    internal::ThreadLease<Entity> entity;
    ~Record() {
      entity->Reset();
      if (entity->Message.capacity() > kKeep) std::string().swap(entity->Message);
    }
  };

  void Print(const Level& level, const Call& call) {
    std::optional<Record> rec;
    for (const Attached& t : terminals_) {
      if (!t.Takes(level)) continue;
      if (!rec) {
        rec.emplace();
        Fill(*rec->entity, level, call);
      }
      // An output's write failure is not reported: the record still goes to the other outputs.
      IgnoreBestEffort(t.syncer->Write(*rec->entity));
    }
  }

  void Fill(Entity& e, const Level& level, const Call& call) {
    e.Now = ClockNow(*opts_.clock);
    layout_.AppendCached(e.Time, e.Now);
    e.Level = level;
    // Values may come from outside (an account name, a peer's reply): their control characters
    // are escaped, so none can end the line early, forge the next one or steer a terminal.
    if (call.formatted) {
      xfmt::Format(e.Message, call.format, call.args, xfmt::Style{.escapeControls = true});
      if (!e.Message.empty() && e.Message.back() == '\n') e.Message.pop_back();
    } else {
      internal::AppendMessage(e.Message, call.args);
    }
    e.TaskID = opts_.taskID ? opts_.taskID() : TaskID();
    bool whole = call.op != Call::Op::Print && stacks_ && level.Priority() >= stack_priority_;
    SetCaller(e, call, whole);
  }

  void AppendCaller(std::string& out, std::string_view file, int64_t line) const {
    if (opts_.callFullPath) {
      AppendFullPath(out, file);
    } else {
      out.append(BaseName(file));
    }
    AppendLine(out, line);
  }
  void AppendCaller(std::string& out, const internal::source_location& loc) const {
    if (opts_.callFullPath) {
      AppendFullPath(out, loc.file_name());
    } else {
      out.append(SourceBaseName(loc.file_name()));
    }
    AppendLine(out, loc.line());
  }
  static void AppendLine(std::string& out, int64_t line) {
    out.push_back(':');
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, line);
    out.append(tmp, r.ptr);
  }

  // The caller comes from where the call was made: no stack walk unless the record carries
  // the stack or the caller lies further out than the calling code.
  void SetCaller(Entity& e, const Call& call, bool whole) {
    const int skip = opts_.callSkip;
    if (skip <= 2) {
      internal::source_location loc = skip <= 0   ? internal::source_location::current()
                                      : skip == 1 ? call.package
                                                  : call.site;
      AppendCaller(e.Caller, loc);
      if (!whole) return;
    }
    stack::StackPtr st = stack::Callers(0, stack::Depth::Full);
    std::vector<stack::Frame> frames = st->Frames();
    st.reset();
    // The frame of the calling code; without debug information it can't be told apart, and
    // the stack is then listed whole.
    size_t at = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].Line == static_cast<int>(call.site.line()) &&
          SameFile(frames[i].File, call.site.file_name())) {
        at = i;
        break;
      }
    }
    size_t first = at == frames.size() ? 0 : at;
    if (skip > 2) {
      first = at == frames.size() ? frames.size() : at + static_cast<size_t>(skip - 2);
      if (first >= frames.size()) {
        e.Caller = ":0";  // beyond the outermost frame
        return;
      }
      AppendCaller(e.Caller, frames[first].File, frames[first].Line);
      if (!whole) return;
    }
    for (size_t i = first; i < frames.size(); ++i) {
      e.Frames.push_back(
          {std::string(frames[i].Function), std::string(frames[i].File), frames[i].Line});
    }
  }

  const Options opts_;
  const int priority_;
  const int stack_priority_;
  const bool stacks_;
  const internal::TimeLayout layout_;
  std::vector<Attached> terminals_;
};

std::atomic<Logger*> g_logger{nullptr};

}  // namespace

std::vector<std::pair<Terminal, std::vector<Level>>> DefaultTerminals() {
  return {{std::string(internal::kTerminalConsole), {}},
          {std::string(internal::kTerminalFile), {}},
          {std::string(internal::kTerminalAlarm), {}}};
}

Option WithLevel(Level level) {
  return [l = std::move(level)](Options& o) { o.level = l; };
}
Option WithSyncers(std::vector<std::shared_ptr<Syncer>> syncers) {
  return [s = std::move(syncers)](Options& o) { o.syncers = s; };
}
Option WithTerminals(std::vector<Terminal> names) {
  return [n = std::move(names)](Options& o) {
    o.terminals.clear();
    for (const Terminal& t : n) o.terminals.push_back({t, {}});
  };
}
Option WithTerminalLevels(std::vector<std::pair<Terminal, std::vector<Level>>> terminals) {
  return [t = std::move(terminals)](Options& o) { o.terminals = t; };
}
Option WithStackLevel(Level level) {
  return [l = std::move(level)](Options& o) { o.stackLevel = l; };
}
Option WithCallSkip(int skip) {
  return [skip](Options& o) { o.callSkip = skip; };
}
Option WithCallFullPath(bool full) {
  return [full](Options& o) { o.callFullPath = full; };
}
Option WithTimeFormat(std::string layout) {
  return [l = std::move(layout)](Options& o) { o.timeFormat = l; };
}
Option WithClock(const xtime::Clock* clock) {
  return [clock](Options& o) { o.clock = clock; };
}
Option WithTaskID(std::function<uint64_t()> task_id) {
  return [t = std::move(task_id)](Options& o) { o.taskID = t; };
}

std::shared_ptr<Logger> NewLogger(std::initializer_list<Option> opts) {
  Options o = DefaultOptions();
  for (const Option& opt : opts) opt(o);
  return std::make_shared<DefaultLogger>(std::move(o));
}

uint64_t TaskID() {
  thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

void Init() { SetLogger(NewLogger()); }

Logger* GlobalLogger() { return g_logger.load(std::memory_order_acquire); }

void SetLogger(std::shared_ptr<Logger> logger) {
  static std::mutex mu;
  static auto* keep = new std::vector<std::shared_ptr<Logger>>();
  std::lock_guard lock(mu);
  if (logger) keep->push_back(logger);
  Logger* old = g_logger.exchange(logger.get(), std::memory_order_acq_rel);
  if (old != nullptr) IgnoreOnTeardown(old->Close());
}

tarn::Error Close() {
  Logger* l = GlobalLogger();
  return l ? l->Close() : nullptr;
}

HoldLines::HoldLines() { internal::BeginHold(); }
HoldLines::~HoldLines() { internal::EndHold(); }

}  // namespace tarn::log
