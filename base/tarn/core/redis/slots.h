// Where a command goes in a cluster: the slots of its keys and the redirects of the servers.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarn/core/redis/redis.h"

namespace tarn::redis {

constexpr int kSlots = 16384;
constexpr int kMaxRedirects = 3;

// The slot of a command: -1 without keys, or ErrCrossSlot when its keys span slots.
[[nodiscard]] std::pair<int, Error> CommandSlot(const Argv& argv);
// Where a command goes on its own or in a pipeline (every PUBLISH goes to the master of slot 0).
[[nodiscard]] std::pair<int, Error> RouteSlot(const Argv& argv);
// The slot shared by every command, -1 when none has keys.
[[nodiscard]] std::pair<int, Error> SharedSlot(const std::vector<Argv>& cmds);

struct Redirect {
  bool ask = false;
  std::string addr;
};

// A MOVED or ASK reply: where to go.
std::optional<Redirect> RedirectOf(const Reply& r);

bool SplitAddr(const std::string& addr, std::string* host, std::string* port);

}  // namespace tarn::redis
