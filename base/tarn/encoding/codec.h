// The codec interface: a value to bytes and back, under a name.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace tarn::json {
// Fills *object (a T) from JSON text; defined in tarn/encoding/json/json.h, which a translation
// unit that makes a Target of its own record or container type includes. Dyn, DynMap and the
// scalar types are instantiated once in the JSON library.
template <class T>
Error DecodeTarget(std::string_view data, void* object);
}  // namespace tarn::json

namespace tarn::encoding {

// A reference to the variable that Unmarshal fills: any T* of a type the codecs know (Dyn, a
// TARN_RECORD type, containers, scalars, protobuf messages).
class Target {
 public:
  using JsonFill = Error (*)(std::string_view data, void* object);

  template <class T>
  requires(!std::is_const_v<T>) Target(T* object) : object_(object), type_(&typeid(T)) {
    if constexpr (std::is_base_of_v<google::protobuf::MessageLite, T>) {
      message_ = object;
    } else {
      json_ = &json::DecodeTarget<T>;
    }
    if constexpr (IsRecord<T>) record_ = &RecordTypeOf<T>();
  }

  // The variable's address, and its exact type.
  void* object() const { return object_; }
  const std::type_info& type() const { return *type_; }
  bool IsNull() const { return object_ == nullptr; }

  // The variable when it is exactly a T, else nullptr.
  template <class T>
  T* As() const {
    return *type_ == typeid(T) ? static_cast<T*>(object_) : nullptr;
  }

  // The variable as a protobuf message, or nullptr when it is none.
  google::protobuf::MessageLite* Message() const { return message_; }

  // The field table when the variable is a TARN_RECORD type, else nullptr. Codecs whose tags
  // name fields differently from JSON map their keys with it before FillFromJson.
  const RecordType* Record() const { return record_; }

  // Fills the variable from JSON text with the framework JSON reader. Codecs that parse into a
  // Dyn first can hand the JSON form of that Dyn here to fill a typed variable.
  Error FillFromJson(std::string_view data) const;

 private:
  void* object_;
  const std::type_info* type_;
  JsonFill json_ = nullptr;
  google::protobuf::MessageLite* message_ = nullptr;
  const RecordType* record_ = nullptr;
};

// Each codec package's DefaultCodec lives in never-destroyed storage (NeverDestroyed): a node's
// loop or link handler may still encode through the registry while the process exits.
class Codec {
 public:
  virtual ~Codec() = default;
  [[nodiscard]] virtual std::pair<std::string, Error> Marshal(const Dyn& value) const = 0;
  virtual std::string Name() const = 0;
  virtual Error Unmarshal(std::string_view data, Target target) const = 0;
};

inline Error Target::FillFromJson(std::string_view data) const {
  if (!json_ || !object_) return NewTextError("json: Unmarshal(non-pointer or nil target)");
  return json_(data, object_);
}

}  // namespace tarn::encoding
