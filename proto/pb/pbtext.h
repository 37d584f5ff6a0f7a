// The one-line text form of `pb` messages and the names of enum values, for log lines only.
//
// Values of string fields named `password` or `token` are written masked: log files outlive the
// sessions they record, and a token or password read from one would open the account.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>

namespace google::protobuf {
class EnumDescriptor;
class Message;
}  // namespace google::protobuf

namespace tarn::pbtext {

// The text written in place of a masked value.
inline constexpr const char kMasked[] = "***";

// The record in the Protocol Buffers text format on one line, fields as name and value.
std::string Format(const google::protobuf::Message& msg);

// The declared name of the value `number` of enum `e`, or the number in decimal when the enum
// does not declare it.
std::string EnumName(const google::protobuf::EnumDescriptor* e, int number);

template <class E>
std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace tarn::pbtext
