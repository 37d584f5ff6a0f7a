// The protobuf codec ("proto"): the proto3 binary encoding of protobuf messages, nothing else.
//
// A Dyn carries a message as a record of the type MessageType(). Make one with Message (shares
// or copies the message) or Ref (borrows it for the duration of one call); `Dyn(msg)` copies when
// this header is included. Protobuf headers stay out of this header: messages are only forward
// declared here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tarn/core/dyn/dyn.h"
#include "tarn/encoding/codec.h"
#include "tarn/errors/error.h"

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf

namespace tarn::proto {

class codec final : public encoding::Codec {
 public:
  [[nodiscard]] std::pair<std::string, Error> Marshal(const Dyn& value) const override;
  std::string Name() const override { return "proto"; }
  Error Unmarshal(std::string_view data, encoding::Target target) const override;
};

extern codec* const DefaultCodec;

// The record type of a Dyn that holds a protobuf message.
const RecordType& MessageType();

// A Dyn sharing the message.
Dyn Message(std::shared_ptr<const google::protobuf::MessageLite> message);

// A Dyn holding a copy of the message.
template <class M>
requires std::is_base_of_v<google::protobuf::MessageLite, M> Dyn Message(const M& message) {
  return Message(
      std::shared_ptr<const google::protobuf::MessageLite>(std::make_shared<const M>(message)));
}

// A Dyn borrowing the message, for one call that doesn't keep the Dyn (no copy).
Dyn Ref(const google::protobuf::MessageLite& message);

// The message a Dyn holds (through pointers), or nullptr.
const google::protobuf::MessageLite* MessageOf(const Dyn& value);

// A log argument printing a message's one-line text, made only when the line is written (a
// record below the logger's level costs nothing):
//   log::Debugf("request: req=%v", proto::Short(req));
class Short {
 public:
  explicit Short(const google::protobuf::Message& message) : message_(message) {}
  void Format(std::string& out, char verb, bool plus) const;

 private:
  const google::protobuf::Message& message_;
};

}  // namespace tarn::proto

namespace tarn {

// Generated message types convert to Dyn by copy wherever this header is seen.
template <class M>
requires(
    std::is_class_v<M>&& std::is_base_of_v<google::protobuf::MessageLite, M>) struct DynTraits<M> {
  static Dyn To(const M& message) { return proto::Message(message); }
};

}  // namespace tarn
