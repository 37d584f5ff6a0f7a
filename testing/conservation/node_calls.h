// A battle server's calls to a node's BattleMgrApi, as the conservation run makes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "testing/conservation/ledger_check.h"
#include "testing/tarnctl/reports.h"

namespace conservation {

// A fixed-time level of the sample tables: game mode 2 settles with it.
inline constexpr int32_t kLevel = 49000;
// What a battle server gives the node for one call.
inline constexpr std::chrono::seconds kCallDeadline{30};
// The item every battle's removal takes (one the item table knows), and each player's bag of it:
// more than a run ever takes.
inline constexpr int32_t kItem = 10000;
inline constexpr int32_t kBag = 1'000'000'000;
inline constexpr int32_t kOpRemove = 2;
// The item every battle's addition gives (another the item table knows).
inline constexpr int32_t kAddedItem = 10100;
inline constexpr int32_t kOpAdd = 1;

// One call of a battle server: the node's answer, or why there was none.
struct Answer {
  bool answered = false;
  int32_t code = 0;
  std::string message;
  std::string Text() const;
};

// Each waits for the node's answer at most deadline.
Answer StartCost(const std::string& addr, int64_t uid, const std::string& room, int32_t cost,
                 std::chrono::milliseconds deadline = kCallDeadline);
Answer SettleEnergy(const std::string& addr, int64_t uid, const std::string& room, int32_t pre,
                    int32_t actual, std::chrono::milliseconds deadline = kCallDeadline);
Answer RemoveItems(const std::string& addr, int64_t uid, const std::string& room, int32_t count,
                   std::chrono::milliseconds deadline = kCallDeadline);
// An addition of count of kAddedItem to uid in room.
Answer AddItems(const std::string& addr, int64_t uid, const std::string& room, int32_t count,
                std::chrono::milliseconds deadline = kCallDeadline);
// The result of b's room: b's player with its weapon and its collection.
Answer Result(const std::string& addr, const Battle& b);
// A login of uid told to the node, as only the game's own nodes may.
Answer UserLogin(const std::string& addr, int64_t uid);
// The game-over report of b's room, as its battle server sends it to the node at addr.
tarnctl::RoomReport Report(const std::string& addr, const Battle& b);

}  // namespace conservation
