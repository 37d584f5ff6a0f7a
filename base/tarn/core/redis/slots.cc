#include "tarn/core/redis/slots.h"

namespace tarn::redis {
namespace {

uint16_t Crc16(std::string_view s) {
  // CRC-16/XMODEM, as Redis Cluster uses.
  uint16_t crc = 0;
  for (unsigned char c : s) {
    crc ^= static_cast<uint16_t>(c) << 8;
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Commands without keys: any node answers them.
bool Keyless(const std::string& cmd) {
  static const char* const kNames[] = {
      "PING",   "ECHO",    "INFO",      "PUBLISH", "SCRIPT",   "CLUSTER",  "COMMAND", "TIME",
      "DBSIZE", "FLUSHDB", "FLUSHALL",  "CONFIG",  "CLIENT",   "ACL",      "AUTH",    "SELECT",
      "MULTI",  "EXEC",    "DISCARD",   "UNWATCH", "READONLY", "ASKING",   "WAIT",    "LASTSAVE",
      "SAVE",   "BGSAVE",  "RANDOMKEY", "KEYS",    "SCAN",     "FUNCTION", "SLOWLOG", "DEBUG",
      "HELLO",  "ROLE",    "LATENCY",   "MEMORY",  "MONITOR",  "SHUTDOWN", "SWAPDB",  "PUBSUB"};
  for (const char* n : kNames) {
    if (cmd == n) return true;
  }
  return false;
}

// The keys of a command that decide where it goes (the first key alone for ordinary commands,
// every key for scripts).
std::vector<std::string_view> RoutingKeys(const Argv& argv) {
  if (argv.empty()) return {};
  std::string cmd = Upper(argv[0]);
  if (cmd == "EVAL" || cmd == "EVALSHA" || cmd == "EVAL_RO" || cmd == "EVALSHA_RO" ||
      cmd == "FCALL" || cmd == "FCALL_RO") {
    if (argv.size() < 3) return {};
    int64_t n = 0;
    for (char c : argv[2]) {
      if (c < '0' || c > '9' || n > kSlots) return {};
      n = n * 10 + (c - '0');
    }
    std::vector<std::string_view> keys;
    for (int64_t i = 0; i < n && 3 + static_cast<size_t>(i) < argv.size(); ++i) {
      keys.push_back(argv[3 + i]);
    }
    return keys;
  }
  if (Keyless(cmd) || argv.size() < 2) return {};
  if (cmd == "BITOP" || cmd == "OBJECT")
    return argv.size() > 2 ? std::vector<std::string_view>{argv[2]}
                           : std::vector<std::string_view>{};
  return {argv[1]};
}

}  // namespace

// The slot of a command: -1 without keys, or ErrCrossSlot when its keys span slots.
[[nodiscard]] std::pair<int, Error> CommandSlot(const Argv& argv) {
  int slot = -1;
  for (std::string_view k : RoutingKeys(argv)) {
    int s = KeySlot(k);
    if (slot >= 0 && s != slot) return {-1, ErrCrossSlot()};
    slot = s;
  }
  return {slot, nullptr};
}

// Where a command goes on its own or in a pipeline: the slot of its keys, any master (-1) for
// one without keys, but one master, that of slot 0, for every PUBLISH: the cluster passes a
// message on from the node that took it, in the order that node took them, so messages published
// one after another reach every subscriber in that order, whatever their channels.
[[nodiscard]] std::pair<int, Error> RouteSlot(const Argv& argv) {
  if (!argv.empty() && Upper(argv[0]) == "PUBLISH") return {0, nullptr};
  return CommandSlot(argv);
}

// The slot shared by every command, -1 when none has keys.
[[nodiscard]] std::pair<int, Error> SharedSlot(const std::vector<Argv>& cmds) {
  int slot = -1;
  for (const auto& argv : cmds) {
    auto [s, err] = CommandSlot(argv);
    if (err) return {-1, err};
    if (s < 0) continue;
    if (slot >= 0 && s != slot) return {-1, ErrCrossSlot()};
    slot = s;
  }
  return {slot, nullptr};
}

// A MOVED or ASK reply: where to go.
std::optional<Redirect> RedirectOf(const Reply& r) {
  if (r.type != Reply::Type::Error) return std::nullopt;
  bool moved = r.str.rfind("MOVED ", 0) == 0;
  bool ask = r.str.rfind("ASK ", 0) == 0;
  if (!moved && !ask) return std::nullopt;
  size_t sp = r.str.rfind(' ');
  if (sp == std::string::npos || sp + 1 >= r.str.size()) return std::nullopt;
  return Redirect{ask, r.str.substr(sp + 1)};
}

bool SplitAddr(const std::string& addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *host = addr.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  *port = addr.substr(colon + 1);
  return !port->empty();
}

int KeySlot(std::string_view key) {
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    // An empty tag ("{}") hashes the whole key.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) % kSlots;
}

}  // namespace tarn::redis
