#include "tarn/config/config.h"
#include "tarn/core/value/value.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"

namespace tarn::log {
namespace {

constexpr std::string_view kTerminalNames = "console|file|alarm";
constexpr std::string_view kLevelNames = "debug|info|warn|error|fatal|panic";

tarn::Error NotTerminals() {
  return NewTextError("not a list of outputs or a table of their levels");
}

using Terminals = std::vector<std::pair<Terminal, std::vector<Level>>>;

// The terminals setting: a list of output names, or a table from output name to the levels it
// takes, each name one of the outputs' and each level one of the six; anything else cannot be
// read. Nothing, or an empty list or table, gives none (the default holds).
tarn::Error ParseTerminals(const Dyn& in, Terminals* out) {
  const Dyn& d = in.Indirect();
  if (d.IsNil()) return nullptr;
  value::Value v(in);
  if (v.IsSlice() || v.IsArray()) {
    std::vector<std::string> names;
    if (v.Scan(&names)) return NotTerminals();
    for (std::string& n : names) {
      if (tarn::Error err = etc::read_into_detail::NotNamed(kTerminalNames, false, n)) return err;
      out->push_back({std::move(n), {}});
    }
    return nullptr;
  }
  if (!v.IsMap()) return NotTerminals();
  for (const auto& [key, val] : d.AsMap()) {
    std::string name = value::Value(key).String();
    if (tarn::Error err = etc::read_into_detail::NotNamed(kTerminalNames, false, name)) return err;
    std::vector<std::string> levels;
    if (!val.IsNil() && value::Value(val).Scan(&levels)) return NotTerminals();
    for (const std::string& l : levels) {
      if (tarn::Error err = etc::read_into_detail::NotNamed(kLevelNames, false, l)) return err;
    }
    out->push_back({std::move(name), std::vector<Level>(levels.begin(), levels.end())});
  }
  return nullptr;
}

// One that cannot be read is told as such and leaves the value in force.
void ReadTerminals(const config::Configurator& c, Options* o) {
  std::optional<Dyn> found = etc::ReadSetting(c, "etc.log.terminals", [](const Dyn& v) {
    Terminals t;
    return ParseTerminals(v, &t);
  });
  Terminals t;
  if (found && !ParseTerminals(*found, &t) && !t.empty()) o->terminals = std::move(t);
}

// etc.log.*, as written: the levels by name.
struct logSettings {
  std::string level;
  std::string stackLevel;
  std::string timeFormat;
  int callSkip;
  bool callFullPath;
};
TARN_RECORD(
    logSettings, TARN_FIELD(level, R"(etc:"level,oneof=debug|info|warn|error|fatal|panic")"),
    TARN_FIELD(stackLevel, R"(etc:"stackLevel,oneof=|none|debug|info|warn|error|fatal|panic")"),
    TARN_FIELD(timeFormat, R"(etc:"timeFormat")"), TARN_FIELD(callSkip, R"(etc:"callSkip")"),
    TARN_FIELD(callFullPath, R"(etc:"callFullPath")"))

}  // namespace

Options DefaultOptions() { return DefaultOptions(*etc::Configurator()); }

Options DefaultOptions(const config::Configurator& c) {
  Options o;
  // The options' own defaults, as the settings spell them.
  logSettings s{o.level.name(), o.stackLevel.name(), o.timeFormat, o.callSkip, o.callFullPath};
  etc::ReadInto(c, "etc.log", &s);
  o.level = s.level;
  o.stackLevel = s.stackLevel;
  o.timeFormat = std::move(s.timeFormat);
  o.callSkip = s.callSkip;
  o.callFullPath = s.callFullPath;
  o.terminals = DefaultTerminals();
  ReadTerminals(c, &o);
  return o;
}

}  // namespace tarn::log
