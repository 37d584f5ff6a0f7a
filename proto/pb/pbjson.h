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
[[nodiscard]] std::pair<std::string, Error> Marshal(const google::protobuf::Message& msg);

// Reads the JSON form into msg, which is reset first. Keys match field names exactly, else
// without regard to ASCII case; keys that name no field are skipped; null leaves a scalar as it
// is and clears a list, map or message. A value of the wrong type (a string for an integer, 1.5
// for an int32, a key that is not a number for an integer-keyed map) is reported after the rest
// of the document has been read; a document that is not JSON leaves msg empty.
Error Unmarshal(std::string_view data, google::protobuf::Message* msg);

}  // namespace tarn::pbjson
