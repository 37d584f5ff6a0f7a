// The JSON form of `pb` messages that asynchronous RPC carries its arguments and results in.
//
// It is not the Protocol Buffers JSON mapping: keys are the schema field names letter for letter,
// fields holding their zero value are left out (a present message whose fields are all zero is
// {}), 64-bit integers and enums are bare numbers, bytes are padded standard Base64, map keys are
// written as text in sorted order, and <, > and & are escaped, as the standard JSON writer does
// for every value it writes. Unknown fields are never written.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tarn/encoding/json/writer.h"
#include "tarn/errors/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tarn::pbjson {

// Writes msg as one JSON value into w (any style; this form always sorts and escapes).
Error Write(json::Writer& w, const google::protobuf::Message& msg);

// The JSON text of msg. Fails only for a float that JSON cannot hold (NaN, infinities).
std::pair<std::string, Error> Marshal(const google::protobuf::Message& msg);

// Reads the JSON form into msg, which is reset first. Keys that name no field are skipped.
Error Unmarshal(std::string_view data, google::protobuf::Message* msg);

}  // namespace tarn::pbjson
