#include "proto/pb/registry.h"

#include <google/protobuf/descriptor.h>

#include <functional>
#include <mutex>
#include <set>

namespace tarn::pbreg {

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

const FileDescriptor* Find(const std::string& name) {
  return DescriptorPool::generated_pool()->FindFileByName(name);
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
    if (!seen.insert(name).second) return;
    if (const FileDescriptor* fd = Find(name)) {
      for (int i = 0; i < fd->dependency_count(); ++i) visit(fd->dependency(i)->name());
    }
    order.push_back(name);
  };
  for (const auto& name : FileNames()) visit(name);
  return order;
}

Error Register() {
  static std::once_flag once;
  static Error* result = new Error();
  std::call_once(once, [] {
    for (const auto& name : RegistrationOrder()) {
      if (Find(name) == nullptr) {
        *result = NewTextError("pb: schema file " + name + " is not registered");
        return;
      }
    }
  });
  return *result;
}

}  // namespace tarn::pbreg
