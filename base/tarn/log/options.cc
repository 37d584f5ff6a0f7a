#include "tarn/config/config.h"
#include "tarn/core/value/value.h"
#include "tarn/etc/etc.h"
#include "tarn/log/log.h"

namespace tarn::log {
namespace {

// The terminals setting: a list of names, or a map from name to the levels it takes. Anything
// else, empty, or not readable leaves the default.
void ReadTerminals(const config::Configurator& c, Options* o) {
  std::optional<Dyn> found = c.Lookup("etc.log.terminals");
  if (!found) return;
  value::Value v(*found);
  if (v.IsSlice() || v.IsArray()) {
    std::vector<std::string> names;
    if (v.Scan(&names) || names.empty()) return;
    o->terminals.clear();
    for (std::string& n : names) o->terminals.push_back({std::move(n), {}});
    return;
  }
  if (!v.IsMap()) return;
  const Dyn& m = found->Indirect();
  std::vector<std::pair<Terminal, std::vector<Level>>> terminals;
  for (const auto& [key, val] : m.AsMap()) {
    std::vector<std::string> levels;
    if (!val.IsNil() && value::Value(val).Scan(&levels)) return;
    std::vector<Level> set(levels.begin(), levels.end());
    terminals.push_back({value::Value(key).String(), std::move(set)});
  }
  if (!terminals.empty()) o->terminals = std::move(terminals);
}

}  // namespace

Options DefaultOptions() { return DefaultOptions(*etc::Configurator()); }

Options DefaultOptions(const config::Configurator& c) {
  Options o;
  o.level = c.Get("etc.log.level", "info").String();
  o.stackLevel = c.Get("etc.log.stackLevel", "error").String();
  o.timeFormat = c.Get("etc.log.timeFormat", std::string(internal::kDefaultTimeFormat)).String();
  o.callSkip = static_cast<int>(c.Get("etc.log.callSkip", 2).Int());
  o.callFullPath = c.Get("etc.log.callFullPath", false).Bool();
  o.terminals = DefaultTerminals();
  ReadTerminals(c, &o);
  return o;
}

}  // namespace tarn::log
