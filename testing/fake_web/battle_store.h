// The battle-store web service on the fake: "/battle_store_set" keeps a player's content,
// "/battle_store_get" gives it back, both as signed envelopes over the define records.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "testing/fake_web/fake_web.h"

namespace fakeweb {

class BattleStore {
 public:
  // Serves both paths on server (replacing their scripts). The store must outlive the server's
  // serving.
  void Install(Server& server);

  void Put(int64_t uid, std::string content);
  std::optional<std::string> Get(int64_t uid) const;

 private:
  // A request whose envelope or signature is bad, or whose body does not decode: code 9.
  static Reply Refused();

  mutable std::mutex mu_;
  std::map<int64_t, std::string> contents_;
};

}  // namespace fakeweb
