#include "proto/pb/pbjson.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarn::pbjson {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

Error WriteMessage(json::Writer& w, const Message& m);

void WriteBytes(json::Writer& w, const std::string& b) {
  w.Base64(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// One value of a singular field, or element `index` of a repeated one (index < 0: singular).
Error WriteValue(json::Writer& w, const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      w.Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      return nullptr;
    case FieldDescriptor::CPPTYPE_INT64:
      w.Int(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      return nullptr;
    case FieldDescriptor::CPPTYPE_UINT32:
      w.Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      return nullptr;
    case FieldDescriptor::CPPTYPE_UINT64:
      w.Uint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      return nullptr;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return w.Float(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), 32);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return w.Float(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), 64);
    case FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      return nullptr;
    case FieldDescriptor::CPPTYPE_ENUM:
      w.Int(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      return nullptr;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        WriteBytes(w, s);
      } else {
        w.String(s);
      }
      return nullptr;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return WriteMessage(w, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

// The map key as text: integers in decimal, strings as they are.
std::string KeyText(const Message& entry, const FieldDescriptor* key) {
  const Reflection* r = entry.GetReflection();
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(entry, key));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(entry, key));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(entry, key));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(entry, key));
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(entry, key) ? "true" : "false";
    default:
      return r->GetString(entry, key);
  }
}

Error WriteMap(json::Writer& w, const Message& m, const FieldDescriptor* f, int size) {
  const Reflection* r = m.GetReflection();
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  std::vector<std::pair<std::string, const Message*>> entries;
  entries.reserve(size);
  for (int i = 0; i < size; ++i) {
    const Message& entry = r->GetRepeatedMessage(m, f, i);
    entries.emplace_back(KeyText(entry, key), &entry);
  }
  // Keys are compared as text, so 10 sorts before 2. A key that the wire form repeated is
  // written once, with its last value, as the decoded map holds it.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    w.Key(entries[i].first);
    if (Error e = WriteValue(w, *entries[i].second, value, -1)) return e;
  }
  w.EndObject();
  return nullptr;
}

// Whether a singular field holds its zero value (for messages: is absent).
bool IsZero(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(m, f) == 0;  // -0 is zero too
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(m, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return r->GetStringReference(m, f, &scratch).empty();
    }
    default:
      return !r->HasField(m, f);
  }
}

Error WriteMessage(json::Writer& w, const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  w.BeginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) {
      const int size = r->FieldSize(m, f);
      if (size == 0) continue;
      w.Key(f->name());
      if (f->is_map()) {
        if (Error e = WriteMap(w, m, f, size)) return e;
        continue;
      }
      w.BeginArray();
      for (int j = 0; j < size; ++j) {
        if (Error e = WriteValue(w, m, f, j)) return e;
      }
      w.EndArray();
      continue;
    }
    if (IsZero(m, f)) continue;
    w.Key(f->name());
    if (Error e = WriteValue(w, m, f, -1)) return e;
  }
  w.EndObject();
  return nullptr;
}

}  // namespace

Error Write(json::Writer& w, const Message& msg) {
  if (w.style() == json::Style::kStandard) return WriteMessage(w, msg);
  // The form always sorts and escapes: write it on its own and splice it in.
  auto [text, err] = Marshal(msg);
  if (err) return err;
  w.Raw(text);
  return nullptr;
}

std::pair<std::string, Error> Marshal(const Message& msg) {
  std::string out;
  json::Writer w(&out, json::Style::kStandard);
  if (Error e = WriteMessage(w, msg)) return {std::string(), e};
  return {std::move(out), nullptr};
}

Error Unmarshal(std::string_view data, Message* msg) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(data.data(), data.size()), msg, options);
  if (!status.ok()) {
    return NewTextError("pbjson: cannot read " + msg->GetTypeName() + ": " +
                        std::string(status.message()));
  }
  return nullptr;
}

}  // namespace tarn::pbjson
