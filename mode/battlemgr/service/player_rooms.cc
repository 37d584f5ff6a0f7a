#include "mode/battlemgr/service/player_rooms.h"

namespace battlemgr::service {

namespace {

using E = RoomEvent;
using H = RoomHeld;
using T = RoomTo;

}  // namespace

const std::vector<RoomRow>& PlayerRoomRows() {
  static const std::vector<RoomRow> rows = {
      // A join is his own asking: the room he joins is his, whatever he held.
      {E::kJoin, H::kNone, T::kIn, false},
      {E::kJoin, H::kThis, T::kIn, false},
      {E::kJoin, H::kOther, T::kIn, false},
      // A report seats him in no room or his own; an older room's report keeps him where he went.
      {E::kReport, H::kNone, T::kIn, false},
      {E::kReport, H::kThis, T::kIn, false},
      {E::kReport, H::kOther, T::kStays, false},
      {E::kResult, H::kNone, T::kStays, false},
      {E::kResult, H::kThis, T::kOut, false},
      {E::kResult, H::kOther, T::kStays, false},
      // A record in no room goes with any room that names it: it holds nothing a removal breaks.
      {E::kRemoval, H::kNone, T::kOut, true},
      {E::kRemoval, H::kThis, T::kOut, true},
      {E::kRemoval, H::kOther, T::kStays, false},
      {E::kUndo, H::kNone, T::kOut, true},
      {E::kUndo, H::kThis, T::kOut, true},
      {E::kUndo, H::kOther, T::kStays, false},
      {E::kFreed, H::kNone, T::kStays, false},
      {E::kFreed, H::kThis, T::kOut, false},
      {E::kFreed, H::kOther, T::kStays, false},
  };
  return rows;
}

RoomRow PlayerRoomRow(RoomEvent event, RoomHeld held, const std::vector<RoomRow>& rows) {
  for (const RoomRow& r : rows) {
    if (r.event == event && r.held == held) return r;
  }
  return {event, held, RoomTo::kStays, false};
}

const char* Text(RoomEvent e) {
  switch (e) {
    case E::kJoin:
      return "join";
    case E::kReport:
      return "report";
    case E::kResult:
      return "result";
    case E::kRemoval:
      return "removal";
    case E::kUndo:
      return "undo";
    case E::kFreed:
      return "freed";
  }
  return "?";
}

const char* Text(RoomHeld h) {
  switch (h) {
    case H::kNone:
      return "in no room";
    case H::kThis:
      return "in this room";
    case H::kOther:
      return "in another room";
  }
  return "?";
}

}  // namespace battlemgr::service
