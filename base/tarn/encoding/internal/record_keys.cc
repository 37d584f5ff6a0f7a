#include "tarn/encoding/internal/record_keys.h"

#include <cctype>
#include <string>
#include <vector>

#include "tarn/utils/xconv/xconv.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::encoding::internal {
namespace {

std::string_view TagName(const char* tag, std::string_view key) {
  std::string_view v = RecordType::TagValue(tag, key).value_or("");
  return v.substr(0, v.find(','));
}

struct FieldKeys {
  const RecordField* field;
  std::string format_key;  // empty: the format leaves the field out
  std::string json_key;    // empty: JSON can't fill it
};

// A duration written as its text ("1h30m0s", as YAML and TOML write one) as its nanoseconds,
// which is what the JSON reader takes for a duration; anything else as it is.
Dyn DurationAsNumber(const Dyn& value) {
  if (value.type() != Type::String) return value;
  if (auto d = xconv::ParseDuration(value.AsString())) return Dyn::Int(d->count());
  return value;
}

// The value for a field whose current value is `current`: durations, alone or in a list, as
// numbers.
Dyn DurationsAsNumbers(const Dyn& value, const Dyn& current) {
  if (current.type() == Type::Duration) return DurationAsNumber(value);
  const bool list = current.type() == Type::List || current.type() == Type::Array;
  if (!list || current.elem() != Type::Duration || value.type() != Type::List) return value;
  DynList items;
  items.reserve(value.AsList().size());
  for (const Dyn& item : value.AsList()) items.push_back(DurationAsNumber(item));
  return Dyn::List(std::move(items));
}

}  // namespace

Dyn ToJsonKeys(const Dyn& doc, const RecordType* type, const void* object, const KeyRules& rules) {
  if (!type || !object || doc.type() != Type::Map) return doc;
  std::vector<FieldKeys> fields;
  fields.reserve(type->fields.size());
  for (const RecordField& f : type->fields) {
    FieldKeys k{&f, {}, {}};
    std::string_view tagged = TagName(f.tag, rules.tag);
    bool exported = f.name[0] >= 'A' && f.name[0] <= 'Z';
    std::string_view options = RecordType::TagValue(f.tag, rules.tag).value_or("");
    bool chardata = options.find(",chardata") != std::string_view::npos;
    if (tagged != "-" && (exported || !rules.exported_only)) {
      if (chardata) {
        k.format_key = "#text";
      } else if (!tagged.empty()) {
        k.format_key = tagged;
      } else {
        k.format_key = f.name;
        if (rules.lower_default) {
          for (char& c : k.format_key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
      }
    }
    std::string_view json = TagName(f.tag, "json");
    if (json != "-") k.json_key = json.empty() ? std::string(f.name) : std::string(json);
    fields.push_back(std::move(k));
  }
  DynMap out;
  for (const auto& [key, value] : doc.AsMap()) {
    if (key.type() != Type::String) {
      out.Append(key, value);
      continue;
    }
    const std::string& k = key.AsString();
    const FieldKeys* match = nullptr;
    for (const FieldKeys& f : fields) {
      if (!f.format_key.empty() && f.format_key == k) {
        match = &f;
        break;
      }
    }
    if (!match) {
      // A key naming a field the format leaves out must not reach it through JSON's lookup.
      bool left_out = false;
      for (const FieldKeys& f : fields) {
        if (f.format_key.empty() &&
            (xfmt::EqualFold(f.field->name, k) || xfmt::EqualFold(f.json_key, k))) {
          left_out = true;
        }
      }
      if (!left_out) out.Append(key, value);
      continue;
    }
    if (match->json_key.empty()) continue;
    Dyn current = match->field->get(object, *match->field);
    Dyn mapped = DurationsAsNumbers(value, current);
    if (rules.one_as_list && (current.type() == Type::List || current.type() == Type::Array) &&
        mapped.type() != Type::List) {
      mapped = Dyn::List({std::move(mapped)});
    }
    const Dyn& nested = current.Indirect();
    if (nested.type() == Type::Record) {
      const RecordRef& r = nested.AsRecord();
      mapped = ToJsonKeys(value, r.type, r.object.get(), rules);
    }
    out.Set(Dyn::Text(match->json_key), std::move(mapped));
  }
  return Dyn::Map(std::move(out), doc.key(), doc.elem());
}

}  // namespace tarn::encoding::internal
