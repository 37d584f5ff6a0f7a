#include "tarn/encoding/proto/proto.h"

#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>

#include <limits>

namespace tarn::proto {
namespace {

// Messages have no fields of their own in the record table: they are only carried.
const RecordType kMessageType{
    "proto.Message", {}, [](const void*) -> std::shared_ptr<const void> { return nullptr; }};

// Never destroyed, as every fixed error: a late thread may still marshal at exit.
const Error& ErrNotMessage() {
  static const Error& err =
      *new Error(NewTextError("can't marshal a value that not implements proto.Buffer interface"));
  return err;
}

const Error& ErrNotMessageTarget() {
  static const Error& err =
      *new Error(NewTextError("can't unmarshal to a value that not implements proto.Buffer"));
  return err;
}

codec default_codec;

}  // namespace

codec* const DefaultCodec = &default_codec;

const RecordType& MessageType() { return kMessageType; }

Dyn Message(std::shared_ptr<const google::protobuf::MessageLite> message) {
  if (!message) return Dyn::NullPointer(Type::Record);
  return Dyn::Record(RecordRef{std::shared_ptr<const void>(std::move(message)), &kMessageType});
}

Dyn Ref(const google::protobuf::MessageLite& message) {
  // An empty owner: the caller keeps the message alive.
  return Dyn::Record(RecordRef{std::shared_ptr<const void>(std::shared_ptr<const void>(), &message),
                               &kMessageType});
}

const google::protobuf::MessageLite* MessageOf(const Dyn& value) {
  const Dyn& v = value.Indirect();
  if (v.type() != Type::Record) return nullptr;
  const RecordRef& r = v.AsRecord();
  if (r.type != &kMessageType) return nullptr;
  return static_cast<const google::protobuf::MessageLite*>(r.object.get());
}

std::pair<std::string, Error> codec::Marshal(const Dyn& value) const {
  const google::protobuf::MessageLite* m = MessageOf(value);
  if (!m) return {std::string(), ErrNotMessage()};
  std::string out;
  if (!m->SerializeToString(&out)) {
    return {std::string(), NewTextError("proto: failed to marshal " + m->GetTypeName())};
  }
  return {std::move(out), nullptr};
}

Error codec::Unmarshal(std::string_view data, encoding::Target target) const {
  google::protobuf::MessageLite* m = target.Message();
  if (!m) return ErrNotMessageTarget();
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !m->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return NewTextError("proto: cannot parse invalid wire-format data");
  }
  return nullptr;
}

void Short::Format(std::string& out, char, bool) const { out += message_.ShortDebugString(); }

}  // namespace tarn::proto
