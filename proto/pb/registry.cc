/*
 * Looks up the package's schema files in the generated descriptor pool and asks for the class of
 * each message type, so that problems surface at start-up. The fixed list of names is put in
 * import order, checked file by file until the first error, and the outcome is kept for later
 * calls.
 */
#include "proto/pb/registry.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <set>

namespace tarn::pbreg {

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// The pool builds a file's descriptors on the first lookup. Null means that the file is unknown or
// could not be built.
const FileDescriptor* Find(const std::string& name) {
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// The first message type of d (itself or nested, map entries included) that has no generated
// class, or null. Asking for the prototypes also sets up every type's reflection now, on the
// start-up path, instead of on the first use of each type.
const google::protobuf::Descriptor* MissingClass(const google::protobuf::Descriptor* d) {
  if (google::protobuf::MessageFactory::generated_factory()->GetPrototype(d) == nullptr) return d;
  for (int i = 0; i < d->nested_type_count(); ++i) {
    if (const auto* missing = MissingClass(d->nested_type(i))) return missing;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& FileNames() {
  static const auto* names = new std::vector<std::string>{
      "cs_activities.proto", "cs_base.proto",        "cs_battle_mgr.proto", "cs_chat.proto",
      "cs_code.proto",       "cs_collections.proto", "cs_equip.proto",      "cs_friend.proto",
      "cs_game_info.proto",  "cs_item.proto",        "cs_login_gate.proto", "cs_mail.proto",
      "cs_shop.proto",       "cs_task.proto",        "cs_team.proto",       "cs_udata.proto",
      "ss_activities.proto", "ss_battle.proto",      "ss_chat.proto",       "ss_chat_db.proto",
      "ss_game.proto",       "ss_rank.proto",        "ss_team.proto",
  };
  return *names;
}

std::vector<std::string> RegistrationOrder() {
  std::vector<std::string> order;
  std::set<std::string> seen;
  std::function<void(const std::string&)> visit = [&](const std::string& name) {
    // Marking the name before its imports are visited keeps each file to one place in the order.
    if (!seen.insert(name).second) return;
    if (const FileDescriptor* fd = Find(name)) {
      for (int i = 0; i < fd->dependency_count(); ++i) visit(fd->dependency(i)->name());
    }
    // Added after its imports: ss_battle.proto is listed before ss_game.proto but imports it, so
    // ss_game.proto lands first. A name that isn't found is added too, which lets Check report it.
    order.push_back(name);
  };
  for (const auto& name : FileNames()) visit(name);
  return order;
}

Error Check(const std::vector<std::string>& files) {
  for (const auto& name : files) {
    const FileDescriptor* fd = Find(name);
    if (fd == nullptr) return NewTextError("pb: schema file " + name + " is not registered");
    for (int i = 0; i < fd->message_type_count(); ++i) {
      if (const auto* missing = MissingClass(fd->message_type(i))) {
        return NewTextError("pb: message " + missing->full_name() + " of " + name +
                            " has no generated code");
      }
    }
  }
  return nullptr;
}

Error Register() {
  // The static is initialised once, even with concurrent callers, and a failure is kept just like
  // a success.
  static const Error* result = new Error(Check(RegistrationOrder()));
  return *result;
}

}  // namespace tarn::pbreg
