#include "tarn/encoding/proto/proto.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>

#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tarn/errors/fixed.h"

namespace tarn::proto {
namespace {

// Never destroyed, as every fixed value: a late thread may still marshal at exit. Messages have
// no fields of their own in the record table: they are only carried.
TARN_NEVER_DESTROYED(RecordType, kMessageType,
                     RecordType{
                         "proto.Message", {}, [](const void*) -> std::shared_ptr<const void> {
                           return nullptr;
                         }});

TARN_NEVER_DESTROYED(Error, ErrNotMessage,
                     NewTextError("can't marshal a value that not implements proto.Buffer "
                                  "interface"));
TARN_NEVER_DESTROYED(Error, ErrNotMessageTarget,
                     NewTextError("can't unmarshal to a value that not implements proto.Buffer"));

// How many messages the reader lets nest below the one it reads (map entries count, being
// messages on the wire).
int ReaderDepth() { return google::protobuf::io::CodedInputStream::GetDefaultRecursionLimit(); }

// How deep messages of a type may nest below one of them, from the schema alone; -1 when without
// bound (a type that holds itself, directly or not). Made once per type; each thread keeps what
// it asked, so a marshal takes no lock.
int SchemaDepth(const google::protobuf::Descriptor* d) {
  thread_local std::unordered_map<const google::protobuf::Descriptor*, int> asked;
  if (auto it = asked.find(d); it != asked.end()) return it->second;
  static std::mutex mu;
  static auto* known = new std::unordered_map<const google::protobuf::Descriptor*, int>();
  std::lock_guard lock(mu);
  // Depth-first over the types a type holds; a type met again on the way holds itself.
  std::vector<const google::protobuf::Descriptor*> path;
  auto depth = [&](auto&& self, const google::protobuf::Descriptor* t) -> int {
    if (auto it = known->find(t); it != known->end()) return it->second;
    for (const auto* on : path) {
      if (on == t) return -1;
    }
    path.push_back(t);
    int most = 0;
    for (int i = 0; i < t->field_count() && most >= 0; ++i) {
      const google::protobuf::Descriptor* held = t->field(i)->message_type();
      if (!held) continue;
      const int below = self(self, held);
      most = below < 0 ? -1 : std::max(most, below + 1);
    }
    path.pop_back();
    known->emplace(t, most);
    return most;
  };
  const int found = depth(depth, d);
  asked.emplace(d, found);
  return found;
}

// Whether the message nests deeper than the reader takes, counted without recursion and only for
// types whose schema lets them.
bool NestsTooDeep(const google::protobuf::Message& root) {
  const int limit = ReaderDepth();
  const int schema = SchemaDepth(root.GetDescriptor());
  if (schema >= 0 && schema <= limit) return false;
  std::vector<std::pair<const google::protobuf::Message*, int>> todo{{&root, 0}};
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  while (!todo.empty()) {
    auto [m, depth] = todo.back();
    todo.pop_back();
    if (depth > limit) return true;
    const google::protobuf::Reflection* r = m->GetReflection();
    fields.clear();
    r->ListFields(*m, &fields);
    for (const auto* f : fields) {
      if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      if (!f->is_repeated()) {
        todo.push_back({&r->GetMessage(*m, f), depth + 1});
        continue;
      }
      for (int i = 0; i < r->FieldSize(*m, f); ++i) {
        todo.push_back({&r->GetRepeatedMessage(*m, f, i), depth + 1});
      }
    }
  }
  return false;
}

NeverDestroyed<codec> default_codec;

}  // namespace

codec* const DefaultCodec = &default_codec.value;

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
  if (!m) return {std::string(), ErrNotMessage};
  // What the reader would refuse is refused here (a message without a schema is not checked).
  if (const auto* full = dynamic_cast<const google::protobuf::Message*>(m);
      full && NestsTooDeep(*full)) {
    return {std::string(), NewTextError("proto: message nested too deeply")};
  }
  std::string out;
  if (!m->SerializeToString(&out)) {
    return {std::string(), NewTextError("proto: failed to marshal " + m->GetTypeName())};
  }
  return {std::move(out), nullptr};
}

Error codec::Unmarshal(std::string_view data, encoding::Target target) const {
  google::protobuf::MessageLite* m = target.Message();
  if (!m) return ErrNotMessageTarget;
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !m->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return NewTextError("proto: cannot parse invalid wire-format data");
  }
  return nullptr;
}

void Short::Format(std::string& out, char, bool) const { out += message_.ShortDebugString(); }

}  // namespace tarn::proto
