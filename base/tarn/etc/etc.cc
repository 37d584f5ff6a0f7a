#include "tarn/etc/etc.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>

#include "tarn/config/file/core/source.h"
#include "tarn/encoding/json/json.h"
#include "tarn/env/env.h"
#include "tarn/env/plain_log.h"
#include "tarn/etc/read_into.h"
#include "tarn/flag/flag.h"
#include "tarn/utils/xconv/xconv.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::etc {
namespace {

// One opened store. Never freed: a reader may still hold the raw pointer when a later Init
// replaces it (Init runs once in a program; more often only in tests).
struct Opened {
  std::shared_ptr<config::Configurator> store;
  std::string dir;
  const Opened* replaced = nullptr;  // keeps the earlier ones reachable
};

std::atomic<const Opened*>& Latest() {
  static std::atomic<const Opened*> current{nullptr};
  return current;
}

const Opened& Empty() {
  static const auto* empty = new Opened{config::NewConfigurator(), ""};
  return *empty;
}

const Opened& Process() {
  const Opened* o = Latest().load(std::memory_order_acquire);
  return o ? *o : Empty();
}

// The handlers of settings that cannot be read. Never freed: a store's watching thread may report
// while the process exits.
struct Handlers {
  std::mutex mu;
  UnreadableHandlers h;
};

Handlers& CurrentHandlers() {
  static auto* handlers = new Handlers();
  return *handlers;
}

UnreadableHandlers CopyHandlers() {
  Handlers& hs = CurrentHandlers();
  std::lock_guard lock(hs.mu);
  return hs.h;
}

// A file of the process-wide store that does not decode.
void ReportFile(const config::Configuration& file, const Error& err, bool reload) {
  UnreadableHandlers h = CopyHandlers();
  if (h.file) {
    h.file(file.FullPath, err, reload);
  } else if (!reload) {
    env::PlainLog("decode configure failed: " + file.FullPath + ": " + err.Text());
  }
}

// The settings folder cannot be read at the store's opening.
void ReportFolder(const std::string& dir, const Error& err) {
  UnreadableHandlers h = CopyHandlers();
  if (h.folder) {
    h.folder(dir, err);
  } else {
    env::PlainLog("load configure failed: " + err.Text());
  }
}

}  // namespace

std::string ResolveDir(const std::optional<std::string>& flag,
                       const std::optional<std::string>& env) {
  std::string dir = flag ? *flag : env ? *env : std::string("./etc");
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

void Init() { Init(ResolveDir(flag::Lookup("etc"), env::Lookup("TARN_ETC"))); }

void Init(const std::string& dir) {
  auto* opened = new Opened{
      config::NewConfigurator(
          {config::WithSources({config::file::core::NewSource(dir, config::ReadOnly)}),
           config::WithDecodeFailures(ReportFile),
           config::WithLoadFailures([dir](const Error& err) { ReportFolder(dir, err); })}),
      dir};
  // A key edited to a value that does not read is told at the reload that brought it, not only
  // at its next read (a setting read once at start has none). A store another Init replaced
  // tells nothing more.
  config::Configurator* store = opened->store.get();
  store->Watch([store](const std::vector<std::string>&) {
    if (&Current() == store) read_into_detail::Recheck(*store);
  });
  opened->replaced = Latest().load(std::memory_order_acquire);
  Latest().store(opened, std::memory_order_release);
  if (opened->replaced) opened->replaced->store->Close();
}

const std::string& Dir() { return Process().dir; }

std::shared_ptr<config::Configurator> Configurator() { return Process().store; }
config::Configurator& Current() { return *Process().store; }

void Close() { Process().store->Close(); }

void OnUnreadable(UnreadableHandlers handlers) {
  Handlers& hs = CurrentHandlers();
  std::lock_guard lock(hs.mu);
  hs.h = std::move(handlers);
}

void ReportUnreadable(const Refused& r) {
  UnreadableHandlers h = CopyHandlers();
  if (h.setting) h.setting(r);
}

namespace {

// Whether a setting may hold a secret (a password, a key, a salt): its value is never shown.
bool Secret(std::string_view key) {
  std::string last(key.substr(key.rfind('.') + 1));
  for (char& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"password", "secret", "salt", "token", "key"}) {
    if (last.find(word) != std::string::npos) return true;
  }
  return last == "iv" || last == "nonce";
}

// A value as it was written: a text quoted, anything else as JSON; cut short past limit.
std::string Shown(const Dyn& in, size_t limit = std::string::npos) {
  const Dyn& v = in.Indirect();
  if (v.type() == Type::String) return Sprintf("%q", v.AsString().substr(0, limit));
  auto [json, err] = json::Marshal(v);
  std::string shown = err ? xconv::String(v) : std::move(json);
  if (shown.size() > limit) shown = shown.substr(0, limit) + "...";
  return shown;
}

constexpr size_t kShown = 200;

}  // namespace

std::string Refused::Text() const {
  const std::string shown = Secret(key) ? "(not shown)" : Shown(value.value(), kShown);
  return key + " = " + shown + " (" + (err ? err.Text() : std::string("refused")) + ")";
}

std::string Refused::KeptText() const {
  if (!kept) return "its default";
  return "the value in force " + (Secret(key) ? "(not shown)" : Shown(kept->value(), kShown));
}

std::optional<Dyn> ReadSetting(const config::Configurator& store, const std::string& key,
                               const config::Readings::Check& check) {
  const read_into_detail::MakeCheck make = [&] { return check; };
  uint64_t generation = 0;
  std::optional<Dyn> found = store.Lookup(key, &generation);
  if (!found || found->Indirect().IsNil()) {
    read_into_detail::Took(store, key, generation, nullptr, make);
    return std::nullopt;
  }
  if (Error err = check(*found)) {
    Refused r = read_into_detail::Refuse(store, key, generation, *found, err, make);
    if (!r.kept) return std::nullopt;
    return r.kept->value();
  }
  read_into_detail::Took(store, key, generation, &*found, make);
  return found;
}

namespace read_into_detail {

void Took(const config::Configurator& store, const std::string& key, uint64_t generation,
          const Dyn* v, const MakeCheck& make) {
  store.readings().Took(key, generation, v, make);
}

Refused Refuse(const config::Configurator& store, const std::string& key, uint64_t generation,
               const Dyn& v, const Error& err, const MakeCheck& make) {
  config::Readings::Refusal left = store.readings().Refuse(key, generation, Shown(v), make);
  Refused r{.key = key,
            .value = value::Value(v),
            .err = err,
            .unreadable = true,
            .kept = left.kept ? std::optional<value::Value>(value::Value(std::move(*left.kept)))
                              : std::nullopt};
  if (left.tell) ReportUnreadable(r);
  return r;
}

void Recheck(const config::Configurator& store) {
  for (const auto& [key, check] : store.readings().Checks()) {
    uint64_t generation = 0;
    std::optional<Dyn> found = store.Lookup(key, &generation);
    const bool set = found && !found->Indirect().IsNil();
    Error err = set ? check(*found) : nullptr;
    if (!err) {
      store.readings().Took(key, generation, set ? &*found : nullptr, {});
      continue;
    }
    Refuse(store, key, generation, *found, err, {});
  }
}

// Made when a setting is refused, which is rare: nothing shared outlives the process's exit.
Error OutOfRange() { return NewTextError("out of range"); }
Error NotPositive() { return NewTextError("not above zero"); }

namespace {

Error NotBool() { return NewTextError("not true or false"); }
Error NotWhole() { return NewTextError("not a whole number"); }
Error NotSize() { return NewTextError("not a size"); }
Error NotReal() { return NewTextError("not a number"); }
Error NotDuration() { return NewTextError("not a duration"); }
Error NotText() { return NewTextError("not a text"); }
Error NotTexts() { return NewTextError("not a list of texts"); }

// The names of a oneof option ("a|b|c") as the error writes them ("a, b, c").
std::string NameList(std::string_view names) {
  std::string out;
  for (char c : names) {
    if (c == '|') {
      out += ", ";
    } else {
      out += c;
    }
  }
  return out;
}

bool IsSigned(Type t) {
  return t == Type::Int || t == Type::Int8 || t == Type::Int16 || t == Type::Int32 ||
         t == Type::Int64;
}
bool IsUnsigned(Type t) {
  return t == Type::Uint || t == Type::Uint8 || t == Type::Uint16 || t == Type::Uint32 ||
         t == Type::Uint64;
}
bool IsFloat(Type t) { return t == Type::Float32 || t == Type::Float64; }

// An optional sign and nothing but decimal digits: an integer, perhaps beyond 64 bits.
bool IntegerText(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr double kTwo64 = 18446744073709551616.0;

}  // namespace

Error NotNamed(std::string_view names, bool anycase, std::string_view text) {
  for (std::string_view rest = names;;) {
    const size_t bar = rest.find('|');
    const std::string_view name = rest.substr(0, bar);
    if (anycase ? xfmt::EqualFold(name, text) : name == text) return nullptr;
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return NewTextError("not one of " + NameList(names));
}

Error ReadBool(const Dyn& in, bool* out) {
  const Dyn& v = in.Indirect();
  if (v.type() == Type::Bool) {
    *out = v.AsBool();
    return nullptr;
  }
  if (IsSigned(v.type()) || IsUnsigned(v.type()) || IsFloat(v.type())) {
    const double d = IsFloat(v.type())    ? v.AsFloat()
                     : IsSigned(v.type()) ? static_cast<double>(v.AsInt())
                                          : static_cast<double>(v.AsUint());
    if (d != 0 && d != 1) return NotBool();
    *out = d == 1;
    return nullptr;
  }
  if (v.type() == Type::String) {
    const std::string& s = v.AsString();
    if (xfmt::EqualFold(s, "true") || s == "1") {
      *out = true;
      return nullptr;
    }
    if (xfmt::EqualFold(s, "false") || s == "0") {
      *out = false;
      return nullptr;
    }
  }
  return NotBool();
}

Error ReadWhole(const Dyn& in, bool size, __int128* out) {
  const Dyn& v = in.Indirect();
  if (IsSigned(v.type())) {
    *out = v.AsInt();
    return nullptr;
  }
  if (IsUnsigned(v.type())) {
    *out = v.AsUint();
    return nullptr;
  }
  if (IsFloat(v.type())) {
    const double d = v.AsFloat();
    if (!std::isfinite(d) || d != std::trunc(d)) return NotWhole();
    if (d >= kTwo64 || d <= -kTwo64) return OutOfRange();
    *out = static_cast<__int128>(d);
    return nullptr;
  }
  if (v.type() != Type::String) return size ? NotSize() : NotWhole();
  const std::string& s = v.AsString();
  if (auto n = xconv::ParseInt64(s)) {
    *out = *n;
    return nullptr;
  }
  if (size) {
    if (auto b = xconv::ParseSize(s)) {
      if (*b >= kTwo64) return OutOfRange();
      *out = static_cast<__int128>(*b);
      return nullptr;
    }
  }
  if (IntegerText(s)) return OutOfRange();  // beyond 64 bits
  return size ? NotSize() : NotWhole();
}

Error ReadReal(const Dyn& in, bool size, double* out) {
  const Dyn& v = in.Indirect();
  double d = 0;
  if (IsSigned(v.type())) {
    d = static_cast<double>(v.AsInt());
  } else if (IsUnsigned(v.type())) {
    d = static_cast<double>(v.AsUint());
  } else if (IsFloat(v.type())) {
    d = v.AsFloat();
  } else if (v.type() != Type::String) {
    return NotReal();
  } else if (auto f = xconv::ParseFloat64(v.AsString())) {
    d = *f;
  } else if (auto b = size ? xconv::ParseSize(v.AsString()) : std::nullopt) {
    d = *b;
  } else {
    return size ? NotSize() : NotReal();
  }
  if (!std::isfinite(d)) return NotReal();
  *out = d;
  return nullptr;
}

Error ReadDuration(const Dyn& in, std::optional<int64_t>* count, Duration* out) {
  const Dyn& v = in.Indirect();
  if (v.type() == Type::Duration) {
    *out = v.AsDuration();
    return nullptr;
  }
  if (IsSigned(v.type()) || IsUnsigned(v.type()) || IsFloat(v.type())) {
    __int128 n = 0;
    if (ReadWhole(v, false, &n)) return NotDuration();
    if (n < std::numeric_limits<int64_t>::min() || n > std::numeric_limits<int64_t>::max()) {
      return OutOfRange();
    }
    *count = static_cast<int64_t>(n);
    return nullptr;
  }
  if (v.type() != Type::String) return NotDuration();
  const std::string& s = v.AsString();
  if (auto n = xconv::ParseInt64(s)) {
    *count = *n;
    return nullptr;
  }
  if (auto d = xconv::ParseDuration(s)) {
    *out = *d;
    return nullptr;
  }
  return IntegerText(s) ? OutOfRange() : NotDuration();
}

Error ReadText(const Dyn& in, std::string* out) {
  const Dyn& v = in.Indirect();
  switch (v.type()) {
    case Type::String:
      *out = v.AsString();
      return nullptr;
    case Type::Bool:
    case Type::Bytes:
    case Type::Time:
    case Type::Duration:
      *out = xconv::String(v);
      return nullptr;
    default:
      if (IsSigned(v.type()) || IsUnsigned(v.type()) || IsFloat(v.type())) {
        *out = xconv::String(v);
        return nullptr;
      }
      return NotText();
  }
}

Error ReadTexts(const Dyn& in, std::vector<std::string>* out) {
  const Dyn& v = in.Indirect();
  if (v.type() != Type::List && v.type() != Type::Array) return NotTexts();
  std::vector<std::string> texts;
  texts.reserve(v.AsList().size());
  for (const Dyn& item : v.AsList()) {
    std::string t;
    if (ReadText(item, &t)) return NotTexts();
    texts.push_back(std::move(t));
  }
  *out = std::move(texts);
  return nullptr;
}

Error ReadBytes(const Dyn& in, Bytes* out) {
  const Dyn& v = in.Indirect();
  if (v.type() == Type::Bytes) {
    *out = v.AsBytes();
    return nullptr;
  }
  if (v.type() != Type::String) return NotText();
  *out = xconv::Bytes(v);
  return nullptr;
}

}  // namespace read_into_detail

}  // namespace tarn::etc
