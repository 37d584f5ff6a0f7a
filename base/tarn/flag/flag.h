// The command line as a table of flags.
//
// A flag is one or two dashes and a name; its value follows an "=" in the same argument, or is
// the next argument when that does not begin with "-". Flags are not declared: any name is kept,
// the last occurrence winning. Parsing stops at the first argument that is not a flag and after
// "--".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::flag {

class FlagSet {
 public:
  // Parses args (the program's own name excluded) in one pass. A malformed argument (dashes,
  // then "-" or "=") is reported once as "bad flag syntax: <arg>" on the standard error and ends
  // parsing; it and what follows stay unparsed.
  void Parse(std::vector<std::string> args);

  // The flag's value when present (possibly empty).
  std::optional<std::string> Lookup(std::string_view key) const;
  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }

  // The flag's value when present, even when empty; else def.
  std::string String(std::string_view key, std::string_view def = {}) const;
  // The flag's value as an integer (the framework's text-to-integer conversion) when present;
  // else def.
  int64_t Int(std::string_view key, int64_t def = 0) const;

  // The arguments left unparsed.
  const std::vector<std::string>& Args() const { return args_; }
  const std::map<std::string, std::string, std::less<>>& Values() const { return values_; }

 private:
  std::vector<std::string> args_;
  std::map<std::string, std::string, std::less<>> values_;
};

// Parses the process's command line into the process-wide set. Called once at start.
void Init(int argc, const char* const* argv);

// The process-wide set (empty before Init).
const FlagSet& CommandLine();

inline std::optional<std::string> Lookup(std::string_view key) { return CommandLine().Lookup(key); }
inline bool Has(std::string_view key) { return CommandLine().Has(key); }
inline std::string String(std::string_view key, std::string_view def = {}) {
  return CommandLine().String(key, def);
}
inline int64_t Int(std::string_view key, int64_t def = 0) { return CommandLine().Int(key, def); }

}  // namespace tarn::flag
