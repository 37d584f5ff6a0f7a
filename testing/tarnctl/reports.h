// A battle server's reports of one room to a battle node's BattleMgrApi (addr2): room info,
// result, game-over. Tools and tests play the battle server with these.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tarn/errors/error.h"

namespace tarnctl {

struct RoomReport {
  std::string addr;  // BattleMgrApi of the node holding the room, host:port
  std::string roomId;
  std::string roomName;
  int64_t creator = 0;
  std::vector<int64_t> players;
  int32_t levelId = 1;
  int32_t levelLv = 1;
  int32_t levelMode = 2;
  int32_t teamMode = 1;
  int32_t leftSec = 10;  // seconds left on the level's clock at game over
  std::chrono::milliseconds timeout{5000};
};

// The battle node's id inside a room id ("<server>_<node>_<creator>_<time>"), empty when the
// id has another form.
std::string NodeOfRoom(const std::string& roomId);

// Each call answers the reply's code through *code (when not null); an error when the call
// itself failed.
tarn::Error ReportRoomInfo(const RoomReport& r, int32_t status, int32_t* code = nullptr);
tarn::Error ReportResult(const RoomReport& r, bool win, int32_t* code = nullptr);
tarn::Error ReportGameOver(const RoomReport& r, bool win, int32_t* code = nullptr);

}  // namespace tarnctl
