#include "tarn/config/config.h"
#include "tarn/core/value/value.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"

namespace tarn::log {
namespace {

// The terminals setting: a list of names, or a map from name to the levels it takes. Empty, it
// leaves the default; anything else cannot be read (told as such) and leaves the default too.
void ReadTerminals(const config::Configurator& c, Options* o) {
  std::optional<Dyn> found = c.Lookup("etc.log.terminals");
  if (!found || found->Indirect().IsNil()) return;
  value::Value v(*found);
  auto unreadable = [&] {
    etc::ReportUnreadable({"etc.log.terminals", v,
                           NewTextError("not a list of outputs or a table of their levels"), true});
  };
  if (v.IsSlice() || v.IsArray()) {
    std::vector<std::string> names;
    if (v.Scan(&names)) return unreadable();
    if (names.empty()) return;
    o->terminals.clear();
    for (std::string& n : names) o->terminals.push_back({std::move(n), {}});
    return;
  }
  if (!v.IsMap()) return unreadable();
  const Dyn& m = found->Indirect();
  std::vector<std::pair<Terminal, std::vector<Level>>> terminals;
  for (const auto& [key, val] : m.AsMap()) {
    std::vector<std::string> levels;
    if (!val.IsNil() && value::Value(val).Scan(&levels)) return unreadable();
    std::vector<Level> set(levels.begin(), levels.end());
    terminals.push_back({value::Value(key).String(), std::move(set)});
  }
  if (!terminals.empty()) o->terminals = std::move(terminals);
}

// etc.log.*, as written: the levels by name.
struct logSettings {
  std::string level;
  std::string stackLevel;
  std::string timeFormat;
  int callSkip;
  bool callFullPath;
};
TARN_RECORD(logSettings, TARN_FIELD(level, R"(etc:"level")"),
            TARN_FIELD(stackLevel, R"(etc:"stackLevel")"),
            TARN_FIELD(timeFormat, R"(etc:"timeFormat")"),
            TARN_FIELD(callSkip, R"(etc:"callSkip")"),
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
