/*
 * Answers questions about the kind of the held dynamic value and supplies the non-template half of
 * Scan. Map runs Scan into a dynamic target, and Scan asks HeldText whether the value is a
 * document to parse directly or must first be written as JSON.
 */
#include "tarn/core/value/value.h"

#include "tarn/utils/xreflect/xreflect.h"

namespace tarn::value {

tarn::Kind Value::Kind() const { return xreflect::Value(v_).kind; }

bool Value::IsComplex() const {
  const tarn::Kind k = Kind();
  return k == tarn::Kind::Complex64 || k == tarn::Kind::Complex128;
}

bool Value::IsNumber() const {
  const tarn::Kind k = Kind();
  return (k >= tarn::Kind::Int && k <= tarn::Kind::Uint64) || k == tarn::Kind::Float32 ||
         k == tarn::Kind::Float64;
}

Dyn Value::Map() const {
  Dyn out;
  // Text such as "[1]" parses without error but gives a list, so the type is checked as well.
  if (Error err = Scan(&out); err || out.type() != Type::Map) {
    return Dyn::NullMap(Type::String, Type::Any);
  }
  return out;
}

bool Value::HeldText(std::string_view* text) const {
  // A plain text or byte sequence, held directly or through one pointer.
  const Dyn* v = &v_;
  if (v->type() == Type::Pointer) {
    v = v->Deref();
    if (!v) return false;
  }
  // Refusing a named text makes Scan encode it as a JSON string instead of parsing its content.
  if (v->named()) return false;
  if (v->type() == Type::String) {
    *text = v->AsString();
    return true;
  }
  if (v->type() == Type::Bytes) {
    *text = xconv::BytesToString(v->AsBytes());
    return true;
  }
  return false;
}

Error Value::NullTarget() { return NewTextError("value: Scan into a null target"); }

}  // namespace tarn::value
