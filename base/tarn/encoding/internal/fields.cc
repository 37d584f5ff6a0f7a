/*
 * Works out, from a record field's tag, the key and options a format uses for it, and moves
 * decoded documents into the caller's variable. KeyOf splits the tag and asks Has about its
 * options. FillTarget takes typed variables through ToJsonKeys, json::Marshal and the target's own
 * JSON reader.
 */
#include "tarn/encoding/internal/fields.h"

#include <cctype>

#include "tarn/encoding/json/json.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::encoding::internal {

bool FieldKey::Has(std::string_view option) const {
  for (size_t p = options.find(','); p != std::string_view::npos; p = options.find(',', p + 1)) {
    // In ",omitempty,attr" p is 0 and the next comma 10, so 9 characters are compared. For the
    // last option find gives npos and substr stops at the end.
    if (options.substr(p + 1, options.find(',', p + 1) - p - 1) == option) return true;
  }
  return false;
}

Error CheckKey(const Dyn& key, std::string_view format) {
  const Dyn& k = key.Indirect();
  switch (k.type()) {
    case Type::List:
    case Type::Array:
    case Type::Map:
    case Type::Record:
      return NewTextError(std::string(format) + ": unsupported map key type " + xfmt::TypeName(k));
    default:
      return nullptr;
  }
}

FieldKey KeyOf(const RecordField& f, const KeyRules& rules) {
  FieldKey k;
  if (rules.exported_only && !(f.name[0] >= 'A' && f.name[0] <= 'Z')) {
    k.skip = true;
    return k;
  }
  std::string_view tag = RecordType::TagValue(f.tag, rules.tag).value_or("");
  const size_t comma = tag.find(',');
  std::string_view name = tag.substr(0, comma);
  if (name == "-" && tag.size() == 1) {
    k.skip = true;
    return k;
  }
  if (comma != std::string_view::npos) k.options = tag.substr(comma);
  k.omit_empty = k.Has("omitempty");
  if (!name.empty()) {
    k.key = name;
  } else {
    k.key = f.name;
    if (rules.lower_default) {
      for (char& c : k.key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return k;
}

Error FillTarget(Dyn value, const Target& target, const KeyRules& rules,
                 Error (*not_a_map)(const Dyn& value)) {
  if (Dyn* d = target.As<Dyn>()) {
    *d = std::move(value);
    return nullptr;
  }
  if (DynMap* m = target.As<DynMap>()) {
    if (not_a_map && value.type() != Type::Map) return not_a_map(value);
    // The target map is not cleared first: entries under keys the document lacks stay.
    for (const auto& [k, item] : value.AsMap()) m->Set(k, item);
    return nullptr;
  }
  // Must come before Marshal, since FillFromJson looks fields up by their JSON keys.
  value = ToJsonKeys(value, target.Record(), target.object(), rules);
  auto [json, err] = json::Marshal(value);
  if (err) return err;
  return target.FillFromJson(json);
}

// Cuts the first and last byte, the quotes, so t must hold a time.
Error TimeText(const Dyn& t, std::string* out) {
  auto [json, err] = json::Marshal(t);
  if (err) return err;
  *out = json.size() >= 2 ? json.substr(1, json.size() - 2) : json;
  return nullptr;
}

}  // namespace tarn::encoding::internal
