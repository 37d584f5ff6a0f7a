#include "tarn/encoding/xml/xml.h"

#include <cmath>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tarn/encoding/internal/fields.h"
#include "tarn/encoding/json/json.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::xml {
namespace {

using encoding::internal::FieldKey;

// An element a list repeats once is a list of one.
const encoding::internal::KeyRules kRules{"xml", false, false, true};

// The element name of a value written without a field: its type's name, unqualified.
std::string ElementName(const Dyn& v) {
  std::string name = xfmt::TypeName(v);
  size_t colon = name.rfind("::");
  if (colon != std::string::npos) name = name.substr(colon + 2);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  return name;
}

Error Unsupported(const Dyn& v) {
  return NewTextError("xml: unsupported type: " + xfmt::TypeName(v));
}

// The text of a scalar, or an error for a value that has none.
Error ScalarText(const Dyn& v, std::string* out) {
  switch (v.type()) {
    case Type::Bool:
      *out = v.AsBool() ? "true" : "false";
      return nullptr;
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Duration:
      *out = std::to_string(v.AsInt());
      return nullptr;
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      *out = std::to_string(v.AsUint());
      return nullptr;
    case Type::Float32:
    case Type::Float64: {
      out->clear();
      double f = v.AsFloat();
      if (std::isnan(f)) {
        *out = "NaN";
      } else if (std::isinf(f)) {
        *out = f > 0 ? "+Inf" : "-Inf";
      } else {
        xfmt::AppendFloat(*out, f, 'g', -1, v.type() == Type::Float32 ? 32 : 64);
      }
      return nullptr;
    }
    case Type::String:
      *out = v.AsString();
      return nullptr;
    case Type::Bytes:
      out->assign(v.AsBytes().begin(), v.AsBytes().end());
      return nullptr;
    case Type::Time:
      return encoding::internal::TimeText(v, out);
    default:
      return Unsupported(v);
  }
}

bool IsScalar(const Dyn& v) {
  switch (v.type()) {
    case Type::List:
    case Type::Array:
    case Type::Map:
    case Type::Record:
    case Type::Pointer:
    case Type::Nil:
    case Type::Complex64:
    case Type::Complex128:
    case Type::Func:
    case Type::Chan:
    case Type::Interface:
    case Type::UnsafePointer:
    case Type::Any:
      return false;
    default:
      return true;
  }
}

Error WriteElement(pugi::xml_node parent, const std::string& name, const Dyn& v, int depth,
                   int hops);

Error WriteFields(pugi::xml_node node, const RecordRef& r, int depth, int hops) {
  return encoding::internal::ForEachField(r, kRules, [&](FieldKey& k, Dyn& value) -> Error {
    if (k.Has("innerxml") || k.Has("comment") || k.Has("any")) return nullptr;
    const bool attr = k.Has("attr");
    if (attr || k.Has("chardata")) {
      const Dyn& target = value.Indirect();
      if (target.IsNil()) return nullptr;
      std::string text;
      if (Error err = ScalarText(target, &text)) return err;
      if (attr) {
        node.append_attribute(k.key.c_str()).set_value(text.c_str());
      } else {
        node.append_child(pugi::node_pcdata).set_value(text.c_str());
      }
      return nullptr;
    }
    return WriteElement(node, k.key, value, depth + 1, hops + 1);
  });
}

// depth: how many elements hold the one written (the root is held by none); hops: how many
// fields and lists, which bound the recursion (a list's items are elements of its level).
Error WriteElement(pugi::xml_node parent, const std::string& name, const Dyn& value, int depth,
                   int hops) {
  const Dyn& v = value.Indirect();
  if (v.IsNil()) return nullptr;
  if (depth >= kMaxDepth || hops > 2 * kMaxDepth) {
    return NewTextError("xml: value nested too deeply");
  }
  if (v.type() == Type::List || v.type() == Type::Array) {
    for (const Dyn& item : v.AsList()) {
      if (Error err = WriteElement(parent, name, item, depth, hops + 1)) return err;
    }
    return nullptr;
  }
  if (v.type() == Type::Map) return Unsupported(v);
  pugi::xml_node node = parent.append_child(name.c_str());
  if (v.type() == Type::Record) return WriteFields(node, v.AsRecord(), depth, hops);
  if (!IsScalar(v)) return Unsupported(v);
  std::string text;
  if (Error err = ScalarText(v, &text)) return err;
  if (!text.empty()) node.append_child(pugi::node_pcdata).set_value(text.c_str());
  return nullptr;
}

// ---- reading ------------------------------------------------------------------------------------

// A text as the record may want it: a number or boolean when it reads as one (typed), else text.
Dyn TextValue(const char* text, bool typed) {
  std::string s = text;
  if (!typed) return Dyn::Text(std::move(s));
  if (s == "true") return Dyn::Boolean(true);
  if (s == "false") return Dyn::Boolean(false);
  if (!s.empty()) {
    int64_t i;
    auto r = std::from_chars(s.data(), s.data() + s.size(), i);
    // Only the canonical form: "007" stays a text.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && std::to_string(i) == s) {
      return Dyn::Int(i);
    }
    double d;
    auto rf = std::from_chars(s.data(), s.data() + s.size(), d);
    if (rf.ec == std::errc() && rf.ptr == s.data() + s.size() && std::isfinite(d)) return Dyn(d);
  }
  return Dyn::Text(std::move(s));
}

// An element as a map of its attributes and child elements (repeated children become lists), or
// as its text when it has neither.
Dyn ElementValue(pugi::xml_node node, bool typed, int depth) {
  bool has_structure = node.first_attribute() != nullptr;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element) has_structure = true;
  }
  if (!has_structure) return TextValue(node.child_value(), typed);
  DynMap m;
  // The element's own text, for a ",chardata" field.
  std::string text;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
    m.Append(Dyn::Text("#text"), TextValue(text.c_str(), typed));
  }
  for (pugi::xml_attribute a : node.attributes()) {
    m.Set(Dyn::Text(a.name()), TextValue(a.value(), typed));
  }
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    Dyn key = Dyn::Text(c.name());
    Dyn value = ElementValue(c, typed, depth + 1);
    const Dyn* seen = m.Find(key);
    if (!seen) {
      m.Append(std::move(key), std::move(value));
    } else if (seen->type() == Type::List) {
      DynList items = seen->AsList();
      items.push_back(std::move(value));
      m.Set(std::move(key), Dyn::List(std::move(items)));
    } else {
      m.Set(std::move(key), Dyn::List({*seen, std::move(value)}));
    }
  }
  return Dyn::Map(std::move(m));
}

// How deep the elements of a document nest, found without recursion.
int ElementDepth(const pugi::xml_document& doc) {
  int depth = 0, max = 0;
  pugi::xml_node n = doc.first_child();
  if (n) depth = 1;
  while (n) {
    if (n.type() == pugi::node_element && depth > max) max = depth;
    if (n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      --depth;
      if (n == doc) return max;
    }
    if (n) n = n.next_sibling();
  }
  return max;
}

NeverDestroyed<codec> default_codec;

}  // namespace

codec* const DefaultCodec = &default_codec.value;

std::pair<std::string, Error> codec::Marshal(const Dyn& value) const {
  pugi::xml_document doc;
  const Dyn& v = value.Indirect();
  if (Error err = WriteElement(doc, ElementName(v), v, 0, 0)) return {std::string(), err};
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // pugixml leaves a carriage return in a text as it is, which a reader turns into a line feed;
  // nothing else it writes holds one raw (attributes have theirs escaped).
  std::string text = out.str();
  for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at)) {
    text.replace(at, 1, "&#13;");
  }
  return {std::move(text), nullptr};
}

Error codec::Unmarshal(std::string_view data, encoding::Target target) const {
  if (target.IsNull()) return NewTextError("xml: Unmarshal(nil)");
  pugi::xml_document doc;
  // A text of blanks alone is kept: a field holding one was written so.
  pugi::xml_parse_result r =
      doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!r) {
    return NewTextError(std::string("xml: ") + r.description() + " at offset " +
                        std::to_string(r.offset));
  }
  if (ElementDepth(doc) > kMaxDepth) return NewTextError("xml: document nested too deeply");
  // No generic table is filled.
  if (target.As<Dyn>() || target.As<DynMap>()) return nullptr;
  // Texts that read as numbers or booleans are offered typed first and as texts second, one
  // field at a time, so a record with both number and text fields fills whole.
  pugi::xml_node root = doc.document_element();
  Dyn typed = encoding::internal::ToJsonKeys(ElementValue(root, true, 0), target.Record(),
                                             target.object(), kRules);
  Dyn texts = encoding::internal::ToJsonKeys(ElementValue(root, false, 0), target.Record(),
                                             target.object(), kRules);
  if (typed.type() != Type::Map) return nullptr;  // a root without children fills nothing
  auto fill = [&](const Dyn& key, const Dyn& value) -> Error {
    DynMap one;
    one.Append(key, value);
    auto [json, err] = json::Marshal(Dyn::Map(std::move(one)));
    return err ? err : target.FillFromJson(json);
  };
  Error first;
  for (const auto& [key, value] : typed.AsMap()) {
    Error err = fill(key, value);
    if (err) {
      const Dyn* text = texts.AsMap().Find(key);
      if (text && !fill(key, *text)) err = nullptr;
    }
    if (err && !first) first = err;
  }
  return first;
}

std::pair<std::string, Error> Marshal(const Dyn& value) { return DefaultCodec->Marshal(value); }

Error Unmarshal(std::string_view data, encoding::Target target) {
  return DefaultCodec->Unmarshal(data, target);
}

}  // namespace tarn::xml
