// Where a player is as this node sees him (the room he is in, or none) and the events that move
// him, as one table. An event names a room and changes the player only while that room is his
// own: the room he made or joined last, or the one its battle server reported him in while he was
// in none. So an older room of his (its late result, its removal, its start undone) never takes
// him out of a newer one, and his record leaves the node only with his own room, or when it holds
// none.
//
//   RoomStep s = users->Move(user, RoomEvent::kRemoval, roomId);  // user_mgr.h
//   if (s.held == RoomHeld::kOther) ...                            // he had moved on
#pragma once

#include <vector>

namespace battlemgr::service {

// What befell a room, for each of its players.
enum class RoomEvent {
  kJoin,     // he made or joined it (seq 101, 107): it is his room now
  kReport,   // its battle server reported him in it
  kResult,   // its result came: in no room, his record stays for its removal
  kRemoval,  // it went (3 s after its result, dropped by its battle server, by the room check,
             // with its failed server): his record leaves the node
  kUndo,     // its start failed, or told nobody: his record leaves the node
  kFreed,    // he alone could not be told of it; the team room was deleted, expired or went with
             // its server; a room only a report made gave way: in no room, his record stays
};
// Where the player is when it comes, against the room it names.
enum class RoomHeld {
  kNone,   // in no room
  kThis,   // in the room it names
  kOther,  // in another room
};
// Where he is after it.
enum class RoomTo {
  kStays,  // where he was
  kIn,     // in the room it names
  kOut,    // in no room
};

struct RoomRow {
  RoomEvent event;
  RoomHeld held;
  RoomTo to;
  bool leaves;  // his record leaves the node (removed and unbound)
};

// The table: a row for each event and place.
const std::vector<RoomRow>& PlayerRoomRows();
// The row of rows for (event, held); a table without one answers a row that changes nothing.
RoomRow PlayerRoomRow(RoomEvent event, RoomHeld held,
                      const std::vector<RoomRow>& rows = PlayerRoomRows());

const char* Text(RoomEvent e);
const char* Text(RoomHeld h);

// What an event did to one player.
struct RoomStep {
  RoomHeld held = RoomHeld::kNone;
  RoomRow row{};
};

}  // namespace battlemgr::service
