/*
 * Turns an argument list into a name-to-value map plus the unparsed tail, and answers typed
 * lookups from that map. Init fills one process-wide set, which CommandLine hands out read-only;
 * Init writes it without a lock, so it must finish before other threads read.
 */
#include "tarn/flag/flag.h"

#include "tarn/core/dyn/dyn.h"
#include "tarn/env/plain_log.h"
#include "tarn/utils/xconv/xconv.h"

namespace tarn::flag {
namespace {

FlagSet& Process() {
  static auto* set = new FlagSet();  // never destroyed: read by late tasks
  return *set;
}

}  // namespace

void FlagSet::Parse(std::vector<std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    if (s == "--") {
      ++i;
      break;
    }
    // A view into args[i], so args must stay unmodified in that element until the name is copied
    // into the map.
    std::string_view name(s);
    name.remove_prefix(s[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      env::PlainLog("bad flag syntax: " + s);
      break;
    }
    ++i;
    std::string value;
    // The value is cut out before name is shortened, since both come from the same view: "a=b=c"
    // gives "b=c", then "a".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    } else if (i < args.size() && (args[i].empty() || args[i][0] != '-')) {
      // A negative number needs the "=" form: "-n -5" stores n as empty and then a flag named 5.
      value = args[i++];
    }
    values_.insert_or_assign(std::string(name), std::move(value));
  }
  args_.assign(std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(i)),
               std::make_move_iterator(args.end()));
}

std::optional<std::string> FlagSet::Lookup(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string FlagSet::String(std::string_view key, std::string_view def) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string(def) : it->second;
}

int64_t FlagSet::Int(std::string_view key, int64_t def) const {
  auto it = values_.find(key);
  // A present but empty value is converted too, so def is not used for it.
  return it == values_.end() ? def : xconv::Int(Dyn::Text(it->second));
}

void Init(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Process().Parse(std::move(args));
}

const FlagSet& CommandLine() { return Process(); }

}  // namespace tarn::flag
