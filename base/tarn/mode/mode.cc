#include "tarn/mode/mode.h"

#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "tarn/env/env.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/flag/flag.h"
#include "tarn/utils/xout/xout.h"

namespace tarn::mode {
namespace {

// Written once at start, before other threads exist; read-only afterwards.
std::string& Current() {
  static auto* mode = new std::string(DebugMode);
  return *mode;
}

// Bounded: a standard error nobody reads never holds the exit.
void WriteAll(std::string_view s) { IgnoreBestEffort(xout::Stderr().Write(s)); }

// etc.mode: the mode when neither the flag nor the environment names one.
struct modeSettings {
  std::string mode = std::string(DebugMode);
};
TARN_RECORD(modeSettings, TARN_FIELD(mode, R"(etc:"mode")"))

}  // namespace

std::pair<std::string, Error> Resolve(const std::optional<std::string>& flag,
                                      const std::optional<std::string>& env,
                                      const std::string& setting) {
  std::string m = flag ? *flag : env ? *env : setting;
  if (m.empty()) m = DebugMode;
  if (m != DebugMode && m != TestMode && m != ReleaseMode) {
    return {m, NewTextError("tarn mode unknown: " + m + " (available mode: debug test release)")};
  }
  return {m, nullptr};
}

void Init() {
  modeSettings s;
  etc::ReadInto("etc", &s);
  auto [m, err] = Resolve(flag::Lookup("mode"), env::Lookup("TARN_MODE"), s.mode);
  if (err) {
    // No logger exists yet: the message and the trace go straight to the standard error.
    WriteAll(err.Text() + "\n\n");
    void* frames[64];
    int n = backtrace(frames, 64);
    std::string trace;
    if (char** names = backtrace_symbols(frames, n)) {
      for (int i = 0; i < n; ++i) trace.append(names[i]).append("\n");
      std::free(names);
    }
    WriteAll(trace);
    std::_Exit(2);
  }
  Current() = m;
}

const std::string& GetMode() { return Current(); }
bool IsDebugMode() { return Current() == DebugMode; }
bool IsTestMode() { return Current() == TestMode; }
bool IsReleaseMode() { return Current() == ReleaseMode; }

}  // namespace tarn::mode
