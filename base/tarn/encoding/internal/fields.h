// Record plumbing shared by the YAML, TOML, XML and MessagePack codecs: field keys from the
// format's tag, the empty test of ",omitempty", and handing a decoded document to the variable
// Unmarshal fills.
#pragma once

#include <string>
#include <string_view>

#include "tarn/core/dyn/dyn.h"
#include "tarn/core/dyn/empty.h"
#include "tarn/encoding/codec.h"
#include "tarn/encoding/internal/record_keys.h"
#include "tarn/errors/error.h"

namespace tarn::encoding::internal {

// A record field as the format writes it.
struct FieldKey {
  std::string key;
  std::string_view options;  // the tag from its first comma on (",omitempty,attr"), or empty
  bool omit_empty = false;
  bool skip = false;

  // Whether the tag lists the option.
  bool Has(std::string_view option) const;
};

// The key and options of a field from the format's tag (rules.tag). A tag of exactly "-" leaves
// the field out; an untagged field keeps its name (lower-cased under rules.lower_default).
FieldKey KeyOf(const RecordField& f, const KeyRules& rules);

// Calls fn(FieldKey&, Dyn&) for every field of the record the format writes, in order, skipping
// left-out fields and empty ",omitempty" ones; stops at the first error fn returns.
template <class Fn>
Error ForEachField(const RecordRef& r, const KeyRules& rules, Fn&& fn) {
  if (!r.type || !r.object) return nullptr;
  for (const RecordField& f : r.type->fields) {
    FieldKey k = KeyOf(f, rules);
    if (k.skip) continue;
    Dyn value = f.get(r.object.get(), f);
    if (k.omit_empty && IsEmptyValue(value)) continue;
    if (Error err = fn(k, value)) return err;
  }
  return nullptr;
}

// Fills the target from a decoded document: a Dyn takes it whole, a DynMap its entries (a
// document that is not a map gets not_a_map's error when given), anything else goes through the
// JSON reader with the format's keys renamed to JSON's.
Error FillTarget(Dyn value, const Target& target, const KeyRules& rules,
                 Error (*not_a_map)(const Dyn& value) = nullptr);

// The text-keyed formats (TOML, YAML) write a map key as its text. A list, map or record (also
// through a pointer) has none that reads back as the key it was: such a key is refused, as the
// JSON writers refuse it, with an error naming the format and the key's type.
Error CheckKey(const Dyn& key, std::string_view format);

// A time point as RFC 3339 text with nanoseconds, as the JSON writer gives it, without quotes.
Error TimeText(const Dyn& t, std::string* out);

}  // namespace tarn::encoding::internal
