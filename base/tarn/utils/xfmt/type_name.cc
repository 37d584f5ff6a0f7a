/*
 * Builds the type names that %T prints, for dynamic values and for C++ types. The name of a Dyn
 * grows recursively: a list, map or pointer writes its own brackets or star and asks a sample
 * element for the rest, so nesting of any depth is spelled out. Kinds with nothing more to tell
 * fall back to a fixed table. C++ types take a separate path through the ABI demangler.
 */
#include <cxxabi.h>

#include <cstdlib>

#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::xfmt {

// The results are string literals, so callers never free them. A value that matches no case gives
// "?".
const char* BasicTypeName(Type t) {
  switch (t) {
    case Type::Nil:
      return "<nil>";
    case Type::Bool:
      return "bool";
    case Type::Int:
      return "int";
    case Type::Int8:
      return "int8";
    case Type::Int16:
      return "int16";
    case Type::Int32:
      return "int32";
    case Type::Int64:
      return "int64";
    case Type::Uint:
      return "uint";
    case Type::Uint8:
      return "uint8";
    case Type::Uint16:
      return "uint16";
    case Type::Uint32:
      return "uint32";
    case Type::Uint64:
      return "uint64";
    case Type::Uintptr:
      return "uintptr";
    case Type::Float32:
      return "float32";
    case Type::Float64:
      return "float64";
    case Type::Complex64:
      return "complex64";
    case Type::Complex128:
      return "complex128";
    case Type::String:
      return "string";
    case Type::Bytes:
      return "[]uint8";
    case Type::Duration:
      return "time.Duration";
    case Type::Time:
      return "time.Time";
    case Type::Func:
      return "func()";
    case Type::Chan:
      return "chan interface {}";
    case Type::Interface:
      return "interface {}";
    case Type::UnsafePointer:
      return "unsafe.Pointer";
    case Type::Any:
      return "interface {}";
    case Type::Record:
      return "struct {}";
    case Type::Array:
      return "[]interface {}";
    case Type::List:
      return "[]interface {}";
    case Type::Map:
      return "map[string]interface {}";
    case Type::Pointer:
      return "*interface {}";
  }
  return "?";
}

namespace {
// The name of an element type; a sample element tells the record's name.
std::string ElemName(Type t, const Dyn* sample) {
  // An Any element type ignores the sample: a mixed list that starts with an int must read
  // "[]interface {}", not "[]int".
  if (sample && !sample->IsNil() && t != Type::Any) return TypeName(*sample);
  return BasicTypeName(t);
}
}  // namespace

std::string TypeName(const Dyn& v) {
  if (v.named()) return v.type_name();
  switch (v.type()) {
    case Type::Record: {
      // A record without a type description is still printable, under the generic name.
      const RecordType* rt = v.AsRecord().type;
      return rt ? rt->name : "struct {}";
    }
    case Type::List:
    case Type::Array: {
      const DynList& items = v.AsList();
      std::string name = "[";
      // The length is part of an array's name but not of a list's: two int16 values give
      // "[2]int16" as an Array and "[]int16" as a List.
      if (v.type() == Type::Array) name += std::to_string(items.size());
      name += ']';
      name += ElemName(v.elem(), items.empty() ? nullptr : &items.front());
      return name;
    }
    case Type::Map: {
      const DynMap& m = v.AsMap();
      // One entry stands for the whole map. An empty map has no sample, so its declared key and
      // element types decide.
      const DynMap::Entry* e = m.empty() ? nullptr : &*m.begin();
      return "map[" + ElemName(v.key(), e ? &e->first : nullptr) + "]" +
             ElemName(v.elem(), e ? &e->second : nullptr);
    }
    case Type::Pointer: {
      std::string name = "*";
      name += ElemName(v.elem(), v.Deref());
      return name;
    }
    default:
      return BasicTypeName(v.type());
  }
}

std::string TypeName(const std::type_info& t) {
  int status = 0;
  // Given no buffer, the demangler allocates the result with malloc, so it is copied into out
  // before std::free. On failure the mangled name is used, and freeing null does nothing.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

}  // namespace tarn::xfmt
