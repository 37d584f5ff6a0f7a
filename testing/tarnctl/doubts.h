// The goods ledger's way out, for operators: what the ledger holds in doubt or owes, per battle
// server host, and the resolution of a call in doubt as made or not made, through the ledger's
// own move (the entry goes on as if the node had seen the call's outcome).
//
//   tarnctl doubts list [--host 10.0.0.7]
//   tarnctl doubts resolve --key 'battle_energy:{10.0.0.7}:42:r1' --op cost --made|--none
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/redis/redis.h"
#include "tarn/errors/error.h"

namespace tarnctl {

struct DoubtEntry {
  std::string host;  // the battle server's ("-": none)
  std::string key;
  int64_t listedMs = 0;  // when it was last listed
  std::map<std::string, std::string> fields;
};

// Every entry listed under host ("": every host that ever listed one), oldest first.
[[nodiscard]] std::pair<std::vector<DoubtEntry>, tarn::Error> ListDoubts(redis::Client& rc,
                                                                         const std::string& host);

// What an entry holds, in one line: its state, the calls in doubt, owed and out.
std::string DoubtLine(const DoubtEntry& e);

// Resolves op's call of the entry key as made or not made. An error when the key is not a ledger
// entry's, or op is not in doubt there.
tarn::Error ResolveDoubt(const std::shared_ptr<redis::Client>& rc, const std::string& key,
                         const std::string& op, bool made, const std::string& who);

// "list" or "resolve" against the Redis at redisAddr; prints through out. 0 done, 1 failed.
int DoubtsCommand(const std::string& redisAddr, const std::vector<std::string>& words,
                  const std::map<std::string, std::string>& flags,
                  const std::function<void(const std::string&)>& out);

}  // namespace tarnctl
