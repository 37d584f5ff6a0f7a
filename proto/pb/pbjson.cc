/*
 * Converts protobuf messages to JSON and back by walking their descriptors through reflection, so
 * it holds no code for a particular message type. Writing recurses from a message through its
 * fields to values, maps and nested messages, appending to one writer and stopping at the first
 * error. Reading mirrors that recursion over one shared scanner: a false return means the text
 * cannot be read further, while a value of the wrong type is recorded in the scanner and reading
 * goes on. Marshal and Unmarshal set up the writer or scanner and settle what the caller is left
 * with after a failure.
 */
#include "proto/pb/pbjson.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "tarn/encoding/json/reader.h"

namespace tarn::pbjson {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Declared ahead because the recursion is mutual: a message writes its values, and a value or map
// entry may be a message again.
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
      // The last argument is the width in bits. It matters because 0.1f widened to double is
      // 0.10000000149011612, which is not the text wanted for a float. Apart from nested messages,
      // the two floating-point cases are the ones here that can return an error.
      return w.Float(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), 32);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return w.Float(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), 64);
    case FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      return nullptr;
    case FieldDescriptor::CPPTYPE_ENUM:
      // The enum is read as its plain number, so a value with no name in the schema is still
      // written.
      w.Int(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      return nullptr;
    case FieldDescriptor::CPPTYPE_STRING: {
      // Reflection may return a reference to the stored string or fill scratch and return that, so
      // scratch has to live as long as s is used.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      // Strings and bytes share one cpp_type; only type() tells them apart.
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
  // Different keys of one key type give different texts, so WriteMap can find repeated keys by
  // comparing the text alone.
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

// Reflection shows a map as a repeated field of entry messages, each with a key and a value field.
// The entries are gathered, sorted by key text and written as one object. A value that is zero is
// still written, as in {"5":0}, because the entry itself carries meaning.
Error WriteMap(json::Writer& w, const Message& m, const FieldDescriptor* f, int size) {
  const Reflection* r = m.GetReflection();
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  // Each pair points at an entry inside m, so sorting moves no messages, and m must stay unchanged
  // until the loop below is done.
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
    // Equal keys are neighbours after the sort and stable_sort keeps their order, so skipping all
    // but the last of a run keeps the last value. With 7:a, 7:b, 9:c, index 0 is skipped and 7:b
    // and 9:c are written.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    w.Key(entries[i].first);
    if (Error e = WriteValue(w, *entries[i].second, value, -1)) return e;
  }
  w.EndObject();
  return nullptr;
}

// Whether a singular field holds its zero value (for messages: is absent).
bool IsZero(const Message& m, const FieldDescriptor* f) {
  // For singular fields only: the getters and HasField used here must not be called on a repeated
  // field, which is why WriteMessage deals with those first.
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
      // For a scalar without presence tracking, HasField itself means "not zero". For a message it
      // means "present", so a present but empty message is not skipped and comes out as {}.
      return !r->HasField(m, f);
  }
}

// Fields come out in the order the descriptor lists them, not in field number order. An error
// returns at once with the object still open, so the text written so far is not valid JSON and has
// to be thrown away.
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
      // A map field also counts as repeated, so this test must come before the array code, which
      // would otherwise write the entries as a list of key and value objects.
      if (f->is_map()) {
        if (Error e = WriteMap(w, m, f, size)) return e;
        continue;
      }
      w.BeginArray();
      for (int j = 0; j < size; ++j) {
        // Elements are not tested with IsZero: dropping a zero would shift the ones after it, so
        // [0,7] keeps both.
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

// ---- reading ----------------------------------------------------------------------------------
//
// Reading follows the rules of the standard JSON reader that the peers use on the same form: keys
// match field names exactly, else without regard to ASCII case; unknown keys are skipped; null
// leaves a scalar as it is and clears a list, map or message; integers must be integral and in
// range; a value of the wrong JSON type is an error, and the rest of the document is still read.

std::string GoType(const Descriptor* d) { return "pb." + d->name(); }

// Gives the type name used in error messages. The wire encodings of one integer type share a name,
// so int32, sint32 and sfixed32 are all "int32"; messages and enums get the "pb." prefix.
std::string GoScalarType(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
      return "int32";
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return "int64";
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      return "uint32";
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      return "uint64";
    case FieldDescriptor::TYPE_FLOAT:
      return "float32";
    case FieldDescriptor::TYPE_DOUBLE:
      return "float64";
    case FieldDescriptor::TYPE_BOOL:
      return "bool";
    case FieldDescriptor::TYPE_STRING:
      return "string";
    case FieldDescriptor::TYPE_BYTES:
      return "[]uint8";
    case FieldDescriptor::TYPE_ENUM:
      return "pb." + f->enum_type()->name();
    default:
      return GoType(f->message_type());
  }
}

// GCC 12 warns that the string concatenation below may copy overlapping memory (-Wrestrict); it
// cannot, the warning is a known false positive of that compiler's string inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Messages held in a list or map are named as pointers, such as "*pb.Item", while a singular
// message field is named without the star.
std::string GoElemType(const FieldDescriptor* f) {
  return f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ? "*" + GoScalarType(f)
                                                           : GoScalarType(f);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Names the whole field for a mismatch on its container: a map from int32 to string gives
// "map[int32]string", and a repeated message Item gives "[]*pb.Item". Maps are tested first
// because they are repeated as well.
std::string GoFieldType(const FieldDescriptor* f) {
  if (f->is_map()) {
    return "map[" + GoScalarType(f->message_type()->map_key()) + "]" +
           GoElemType(f->message_type()->map_value());
  }
  if (f->is_repeated()) return "[]" + GoElemType(f);
  return GoScalarType(f);
}

// The length check comes first and also keeps b[i] in range. Only A to Z are folded; other bytes,
// including those of multi-byte UTF-8 characters, must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Two passes, so that an exact match wins even over an earlier field that differs only in case.
// With fields ID and id in that order, the key "id" finds the second, while "Id" matches neither
// exactly and finds the first. Null means no field has that name.
const FieldDescriptor* FindField(const Descriptor* d, std::string_view key) {
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->name() == key) return d->field(i);
  }
  for (int i = 0; i < d->field_count(); ++i) {
    if (EqualFoldAscii(d->field(i)->name(), key)) return d->field(i);
  }
  return nullptr;
}

// One scalar read from JSON, before it is stored singly or appended.
struct Scalar {
  // ReadScalar fills one member by cpp_type: i for signed integers and enums, u for unsigned ones,
  // d for float and double, str for strings and decoded bytes. Store reads the same member back,
  // so the two must agree. The zero defaults matter, since a null list element is stored from
  // them.
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string str;
};

// The range check comes from the type of *out: "2147483648" fails for int32_t but fits int64_t,
// and "-1" fails for unsigned types. The end pointer test refuses trailing characters, so the map
// key "12a" fails although from_chars reads 12, and empty text fails too.
template <class T>
bool ParseInteger(std::string_view text, bool integral, T* out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return integral && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

std::string NumberWhat(std::string_view text) {
  // At most 32 characters are quoted, so a very long number cannot swell the error message.
  return "number " + std::string(text.substr(0, 32));
}

// Recursive descent over one scanner: Object picks a field for each key and hands it to Map, List
// or Value, and Value calls Object again for a nested message. In each method false means stop
// everything, so callers pass it straight up.
struct Reader {
  json::Scanner& s;
  const char* top;  // the record type named in type errors

  // Reads a scalar of f's type. *set is false when the value was null or did not fit (the type
  // error is kept by the scanner); false is returned on a syntax error only.
  bool ReadScalar(const FieldDescriptor* f, Scalar* v, bool* set) {
    *set = false;
    const json::Token t = s.Peek();
    if (t == json::Token::kNull) return s.ReadNull();
    const auto cpp = f->cpp_type();
    if (cpp == FieldDescriptor::CPPTYPE_BOOL) {
      if (t != json::Token::kTrue && t != json::Token::kFalse) {
        return s.Mismatch(s.TokenName(t), "bool");
      }
      *set = true;
      return s.ReadBool(&v->b);
    }
    if (cpp == FieldDescriptor::CPPTYPE_STRING) {
      if (t != json::Token::kString) return s.Mismatch(s.TokenName(t), GoScalarType(f));
      if (f->type() != FieldDescriptor::TYPE_BYTES) {
        *set = true;
        return s.ReadString(&v->str);
      }
      std::string text;
      // The string is taken from the input before it is decoded, so after bad Base64 the scanner
      // already stands behind the value and reading can go on.
      if (!s.ReadString(&text)) return false;
      Bytes raw;
      size_t bad = 0;
      if (!json::DecodeBase64(text, &raw, &bad)) {
        s.Fail(NewTextError("illegal base64 data at input byte " + std::to_string(bad)));
        return true;
      }
      v->str.assign(raw.begin(), raw.end());
      *set = true;
      return true;
    }
    if (t != json::Token::kNumber) return s.Mismatch(s.TokenName(t), GoScalarType(f));
    // Taken before ReadNumber moves on, so that a range error can point to where the number began.
    const size_t at = s.offset();
    std::string_view text;
    bool integral = false;
    if (!s.ReadNumber(&text, &integral)) return false;
    bool fits = false;
    switch (cpp) {
      case FieldDescriptor::CPPTYPE_INT32:
      // An enum is read as a 32-bit number and is not checked against the values the schema
      // declares; a name in quotes has already been refused as a mismatch.
      case FieldDescriptor::CPPTYPE_ENUM: {
        int32_t x = 0;
        fits = ParseInteger(text, integral, &x);
        v->i = x;
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64:
        fits = ParseInteger(text, integral, &v->i);
        break;
      case FieldDescriptor::CPPTYPE_UINT32: {
        uint32_t x = 0;
        fits = ParseInteger(text, integral, &x);
        v->u = x;
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64:
        fits = ParseInteger(text, integral, &v->u);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        fits = json::ParseFloat(text, &v->d) && std::fabs(v->d) <= FLT_MAX;
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        fits = json::ParseFloat(text, &v->d);
        break;
      default:
        break;
    }
    if (!fits) {
      s.TypeErrorAt(NumberWhat(text), GoScalarType(f), at);
      return true;
    }
    *set = true;
    return true;
  }

  // Appends to a repeated field and sets a singular one. The value field of a map entry is
  // singular, so it is set. The casts back to 32-bit integers lose nothing, because ReadScalar
  // parsed those values as 32 bits. Messages never get here; Value handles them itself.
  void Store(Message* m, const FieldDescriptor* f, const Scalar& v) {
    const Reflection* r = m->GetReflection();
    const bool add = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        add ? r->AddInt32(m, f, static_cast<int32_t>(v.i))
            : r->SetInt32(m, f, static_cast<int32_t>(v.i));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        add ? r->AddEnumValue(m, f, static_cast<int>(v.i))
            : r->SetEnumValue(m, f, static_cast<int>(v.i));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        add ? r->AddInt64(m, f, v.i) : r->SetInt64(m, f, v.i);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        add ? r->AddUInt32(m, f, static_cast<uint32_t>(v.u))
            : r->SetUInt32(m, f, static_cast<uint32_t>(v.u));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        add ? r->AddUInt64(m, f, v.u) : r->SetUInt64(m, f, v.u);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        add ? r->AddFloat(m, f, static_cast<float>(v.d))
            : r->SetFloat(m, f, static_cast<float>(v.d));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        add ? r->AddDouble(m, f, v.d) : r->SetDouble(m, f, v.d);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        add ? r->AddBool(m, f, v.b) : r->SetBool(m, f, v.b);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        add ? r->AddString(m, f, v.str) : r->SetString(m, f, v.str);
        break;
      default:
        break;
    }
  }

  // A value for a singular field, a list element or a map value.
  bool Value(Message* m, const FieldDescriptor* f, const json::FieldContext* ctx) {
    const Reflection* r = m->GetReflection();
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const json::Token t = s.Peek();
      if (t == json::Token::kNull) {
        if (f->is_repeated())
          r->AddMessage(m, f);  // a null element is an empty record
        else
          r->ClearField(m, f);
        return s.ReadNull();
      }
      if (t != json::Token::kObject) {
        // Nothing is added or changed for a value of the wrong type.
        return s.Mismatch(s.TokenName(t), GoType(f->message_type()));
      }
      // MutableMessage returns the message already there, so a key given twice merges:
      // {"a":{"x":1},"a":{"y":2}} leaves both x and y set.
      Message* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      return Object(sub, ctx);
    }
    Scalar v;
    bool set = false;
    if (!ReadScalar(f, &v, &set)) return false;
    if (set || f->is_repeated()) Store(m, f, v);  // a null element is a zero element
    return true;
  }

  // The list is cleared only once the value is known to be null or an array, so a value of another
  // type leaves the field as it was. A key given twice keeps just its last list: [1,2] followed by
  // [3] gives [3].
  bool List(Message* m, const FieldDescriptor* f, const json::FieldContext* ctx) {
    const json::Token t = s.Peek();
    if (t == json::Token::kNull) {
      m->GetReflection()->ClearField(m, f);
      return s.ReadNull();
    }
    if (t != json::Token::kArray) return s.Mismatch(s.TokenName(t), GoFieldType(f));
    m->GetReflection()->ClearField(m, f);
    // Enter and Leave must pair up on success, or the scanner's nesting count would drift. The
    // early returns skip Leave because nothing more is read after false.
    if (!s.Enter() || !s.BeginArray()) return false;
    bool more = false;
    while (true) {
      if (!s.NextElement(&more)) return false;
      if (!more) break;
      if (!Value(m, f, ctx)) return false;
    }
    s.Leave();
    return true;
  }

  // Unlike List, an object does not clear the field first, so a map key given twice in the record
  // gathers the entries of both. A null value still leaves its entry behind with a zero or empty
  // value: {"5":null} maps 5 to 0 in an integer map.
  bool Map(Message* m, const FieldDescriptor* f, const json::FieldContext* ctx) {
    const Reflection* r = m->GetReflection();
    const json::Token t = s.Peek();
    if (t == json::Token::kNull) {
      r->ClearField(m, f);
      return s.ReadNull();
    }
    if (t != json::Token::kObject) return s.Mismatch(s.TokenName(t), GoFieldType(f));
    const FieldDescriptor* key_field = f->message_type()->map_key();
    const FieldDescriptor* value_field = f->message_type()->map_value();
    if (!s.Enter() || !s.BeginObject()) return false;
    std::string scratch;
    bool more = false;
    std::string_view key;
    while (true) {
      // Noted before NextMember consumes the key, so that a key that does not fit is not reported
      // at the place of its value.
      const size_t at = s.offset();
      if (!s.NextMember(&more, &key, &scratch)) return false;
      if (!more) break;
      Message* entry = r->AddMessage(m, f);
      const Reflection* er = entry->GetReflection();
      bool fits = true;
      switch (key_field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          er->SetString(entry, key_field, std::string(key));
          break;
        case FieldDescriptor::CPPTYPE_INT32: {
          int32_t k = 0;
          fits = ParseInteger(key, true, &k);
          er->SetInt32(entry, key_field, k);
          break;
        }
        case FieldDescriptor::CPPTYPE_INT64: {
          int64_t k = 0;
          fits = ParseInteger(key, true, &k);
          er->SetInt64(entry, key_field, k);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT32: {
          uint32_t k = 0;
          fits = ParseInteger(key, true, &k);
          er->SetUInt32(entry, key_field, k);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT64: {
          uint64_t k = 0;
          fits = ParseInteger(key, true, &k);
          er->SetUInt64(entry, key_field, k);
          break;
        }
        default:
          fits = false;
          break;
      }
      if (!fits) {
        // The entry was added before its key was parsed, so it is taken out again. The value must
        // then be skipped as well, or the next NextMember call would start in the middle of this
        // member.
        r->RemoveLast(m, f);
        s.TypeErrorAt(NumberWhat(key), GoScalarType(key_field), at);
        if (!s.Skip()) return false;
        continue;
      }
      // A repeated key keeps its last value: later entries replace earlier ones.
      if (!Value(entry, value_field, ctx)) return false;
    }
    s.Leave();
    return true;
  }

  bool Object(Message* m, const json::FieldContext* parent) {
    const Descriptor* d = m->GetDescriptor();
    if (!s.Enter() || !s.BeginObject()) return false;
    std::string scratch;
    bool more = false;
    std::string_view key;
    while (true) {
      if (!s.NextMember(&more, &key, &scratch)) return false;
      if (!more) break;
      const FieldDescriptor* f = FindField(d, key);
      if (f == nullptr) {
        if (!s.Skip()) return false;
        continue;
      }
      // Links this field to the enclosing ones, so a type error deep inside can name its whole
      // path. The top record name is the same at each depth.
      json::FieldContext ctx{top, f->name(), parent};
      s.set_context(&ctx);
      bool ok;
      // Maps are tested before lists because is_repeated() is true for both.
      if (f->is_map()) {
        ok = Map(m, f, &ctx);
      } else if (f->is_repeated()) {
        ok = List(m, f, &ctx);
      } else {
        ok = Value(m, f, &ctx);
      }
      // The scanner holds a pointer to ctx, which dies at the end of this pass, so the parent is
      // put back before the result is even looked at.
      s.set_context(parent);
      if (!ok) return false;
    }
    s.Leave();
    return true;
  }
};

}  // namespace

// In the standard style the message goes straight into w, and an error leaves part of it there. In
// other styles it is built apart first, so a failure adds nothing to w.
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
  // Partial text is dropped on failure, so the caller gets an empty string with the error.
  if (Error e = WriteMessage(w, msg)) return {std::string(), e};
  return {std::move(out), nullptr};
}

Error Unmarshal(std::string_view data, Message* msg) {
  // Needed because reading only adds to what is there: absent keys and null scalars leave old
  // values alone, and nested messages merge.
  msg->Clear();
  json::Scanner s(data);
  Reader reader{s, msg->GetDescriptor()->name().c_str()};
  const json::Token t = s.Peek();
  bool ok;
  // A bare null is accepted and leaves the message empty, whereas another non-object such as [1]
  // is a type error and empty input goes to BadValue.
  if (t == json::Token::kNull) {
    ok = s.ReadNull();
  } else if (t == json::Token::kObject) {
    ok = reader.Object(msg, nullptr);
  } else if (t == json::Token::kEnd || t == json::Token::kBad) {
    ok = s.BadValue();
  } else {
    ok = s.Mismatch(s.TokenName(t), GoType(msg->GetDescriptor()));
  }
  if (ok) s.Finish();
  // A document that is not JSON leaves the record empty, as if it had never been read.
  if (s.failed()) msg->Clear();
  return s.error();
}

}  // namespace tarn::pbjson
