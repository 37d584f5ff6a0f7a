// The table of a player's rooms against rules that do not come from it. A player joins rooms one
// after another; each room lives its own life (reported and played to its result and removal,
// dropped by its battle server, its start undone, or he alone freed from it), and an older room's
// events come late, among a newer one's. Whatever the order:
//   - while the room he joined last is alive, he is held in it, his record on the node;
//   - he is never held in a room whose life has ended;
//   - once every room ended, he is in none, and when every one ended by a removal or an undo his
//     record has left the node.
// A table with any one planted row that breaks these (an old room's removal unbinding him, its
// result or report taking him out of the newer room, a removal that keeps a record) is caught.
#include "mode/battlemgr/service/player_rooms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace battlemgr::service {
namespace {

struct Ev {
  RoomEvent event;
  int room;  // rooms are joined in the order of their numbers
};

std::string Show(const std::vector<Ev>& seq) {
  std::string out;
  for (const Ev& e : seq) out += std::string(Text(e.event)) + "(" + std::to_string(e.room) + ") ";
  return out;
}

// The player as the node holds him: his record (or none) and its room (0 none).
struct Player {
  bool held = false;
  int room = 0;
};

// What the node does with an event of room r: the look-ups that make a record (a join, a report,
// a result: GetUser) make one in no room; the others only find one; then the table's row.
void Apply(const std::vector<RoomRow>& rows, Player& p, const Ev& e) {
  if (!p.held) {
    if (e.event != RoomEvent::kJoin && e.event != RoomEvent::kReport &&
        e.event != RoomEvent::kResult) {
      return;
    }
    p = {true, 0};
  }
  const RoomHeld where = p.room == 0        ? RoomHeld::kNone
                         : p.room == e.room ? RoomHeld::kThis
                                            : RoomHeld::kOther;
  const RoomRow row = PlayerRoomRow(e.event, where, rows);
  if (row.to == RoomTo::kIn) p.room = e.room;
  if (row.to == RoomTo::kOut) p.room = 0;
  if (row.leaves) p = {false, 0};
}

bool Ends(RoomEvent e) {
  return e == RoomEvent::kResult || e == RoomEvent::kRemoval || e == RoomEvent::kUndo ||
         e == RoomEvent::kFreed;
}

// The first rule seq breaks under rows ("" none), checked after every event.
std::string Violation(const std::vector<RoomRow>& rows, const std::vector<Ev>& seq) {
  Player p;
  int last = 0;            // the room joined last
  std::set<int> ended;     // rooms whose life has ended (their result came, or they went)
  std::set<int> finished;  // rooms that went by a removal or an undo
  std::set<int> rooms;
  for (size_t i = 0; i < seq.size(); ++i) {
    const Ev& e = seq[i];
    Apply(rows, p, e);
    rooms.insert(e.room);
    if (e.event == RoomEvent::kJoin) last = e.room;
    if (Ends(e.event)) ended.insert(e.room);
    if (e.event == RoomEvent::kRemoval || e.event == RoomEvent::kUndo) finished.insert(e.room);
    const std::string at = " after " + Show({seq.begin(), seq.begin() + i + 1});
    if (last != 0 && !ended.count(last) && !(p.held && p.room == last)) {
      return "not held in the room he joined last (" + std::to_string(last) + ")" + at;
    }
    if (p.held && p.room != 0 && ended.count(p.room)) {
      return "held in room " + std::to_string(p.room) + ", which has ended," + at;
    }
  }
  if (ended.size() == rooms.size()) {
    if (p.held && p.room != 0) return "held in a room once every room ended: " + Show(seq);
    if (finished.size() == rooms.size() && p.held) {
      return "his record stays once every room went: " + Show(seq);
    }
  }
  return "";
}

// A room's life after its join, as its events come.
std::vector<RoomEvent> Life(std::mt19937& rng) {
  using E = RoomEvent;
  std::vector<RoomEvent> reports(1 + rng() % 2, E::kReport);
  std::vector<RoomEvent> life;
  switch (rng() % 5) {
    case 0:  // played to its result, removed 3 s later (or by the room check)
      life = reports;
      life.insert(life.end(), {E::kResult, E::kRemoval});
      break;
    case 1:  // dropped by its battle server, or with it when it failed
      life = reports;
      life.push_back(E::kRemoval);
      break;
    case 2:  // its start failed, or told nobody
      life = {E::kUndo};
      break;
    case 3:  // he alone was not told of it, or the team room went before its start
      life = {E::kFreed};
      break;
    default:  // its start told nobody after its battle server had reported it
      life = {E::kReport, E::kUndo};
      break;
  }
  return life;
}

// Rooms 1..n joined in order, each room's events after its join, the rooms' events interleaved at
// random; cut short (no end checks then) one time in four.
std::vector<Ev> Sequence(std::mt19937& rng) {
  const int n = 1 + static_cast<int>(rng() % 4);
  std::vector<std::vector<Ev>> lives;
  for (int r = 1; r <= n; ++r) {
    std::vector<Ev> life{{RoomEvent::kJoin, r}};
    for (RoomEvent e : Life(rng)) life.push_back({e, r});
    lives.push_back(std::move(life));
  }
  std::vector<Ev> seq;
  std::vector<size_t> next(lives.size(), 0);
  int joined = 0;  // rooms whose join went out: the next join is the next room's
  for (;;) {
    std::vector<size_t> ready;
    for (size_t r = 0; r < lives.size(); ++r) {
      if (next[r] == lives[r].size()) continue;
      if (next[r] == 0 && static_cast<int>(r) != joined) continue;
      ready.push_back(r);
    }
    if (ready.empty()) break;
    const size_t r = ready[rng() % ready.size()];
    if (next[r] == 0) ++joined;
    seq.push_back(lives[r][next[r]++]);
  }
  if (rng() % 4 == 0) seq.resize(1 + rng() % seq.size());
  return seq;
}

// The first sequence of a fixed draw whose events break a rule under rows ("" none).
std::string FirstViolation(const std::vector<RoomRow>& rows) {
  std::mt19937 rng(69);
  for (int i = 0; i < 5000; ++i) {
    if (std::string v = Violation(rows, Sequence(rng)); !v.empty()) return v;
  }
  return "";
}

TEST(PlayerRooms, EveryEventAndPlaceHasOneRow) {
  std::map<std::pair<RoomEvent, RoomHeld>, int> seen;
  for (const RoomRow& r : PlayerRoomRows()) ++seen[{r.event, r.held}];
  for (RoomEvent e : {RoomEvent::kJoin, RoomEvent::kReport, RoomEvent::kResult, RoomEvent::kRemoval,
                      RoomEvent::kUndo, RoomEvent::kFreed}) {
    for (RoomHeld h : {RoomHeld::kNone, RoomHeld::kThis, RoomHeld::kOther}) {
      EXPECT_EQ((seen[{e, h}]), 1) << Text(e) << ", " << Text(h);
    }
  }
  EXPECT_EQ(seen.size(), 18u);
}

// The order of the soak: in a started room, he asks for another; the older room's result
// comes, then its removal, before the new room starts.
TEST(PlayerRooms, AnOlderRoomsEndLeavesHimInTheNewOne) {
  using E = RoomEvent;
  const std::vector<std::vector<Ev>> cases = {
      {{E::kJoin, 1}, {E::kReport, 1}, {E::kJoin, 2}, {E::kResult, 1}, {E::kRemoval, 1}},
      {{E::kJoin, 1}, {E::kReport, 1}, {E::kJoin, 2}, {E::kRemoval, 1}},
      {{E::kJoin, 1}, {E::kJoin, 2}, {E::kUndo, 1}},
      {{E::kJoin, 1}, {E::kJoin, 2}, {E::kReport, 1}, {E::kResult, 1}},
  };
  for (const auto& seq : cases) {
    Player p;
    for (const Ev& e : seq) Apply(PlayerRoomRows(), p, e);
    EXPECT_TRUE(p.held) << Show(seq);
    EXPECT_EQ(p.room, 2) << Show(seq);
  }
}

TEST(PlayerRooms, NoOrderOfTheirEventsBreaksTheRules) {
  EXPECT_EQ(FirstViolation(PlayerRoomRows()), "");
}

// Each planted row breaks a rule some drawn order shows.
TEST(PlayerRooms, APlantedRowIsCaught) {
  using E = RoomEvent;
  using H = RoomHeld;
  using T = RoomTo;
  const struct {
    const char* name;
    RoomRow row;
  } planted[] = {
      {"an older room's removal unbinds him", {E::kRemoval, H::kOther, T::kOut, true}},
      {"an older room's undo unbinds him", {E::kUndo, H::kOther, T::kOut, true}},
      {"an older room's result takes him out", {E::kResult, H::kOther, T::kOut, false}},
      {"an older room's report takes him back", {E::kReport, H::kOther, T::kIn, false}},
      {"a join keeps him in the older room", {E::kJoin, H::kOther, T::kStays, false}},
      {"his room's removal keeps him in it", {E::kRemoval, H::kThis, T::kStays, false}},
      {"his room's result keeps him in it", {E::kResult, H::kThis, T::kStays, false}},
      {"a removal keeps a record in no room", {E::kRemoval, H::kNone, T::kStays, false}},
      {"his room's undo keeps his record", {E::kUndo, H::kThis, T::kOut, false}},
  };
  for (const auto& p : planted) {
    std::vector<RoomRow> rows = PlayerRoomRows();
    auto it = std::find_if(rows.begin(), rows.end(), [&](const RoomRow& r) {
      return r.event == p.row.event && r.held == p.row.held;
    });
    ASSERT_NE(it, rows.end()) << p.name;
    *it = p.row;
    EXPECT_NE(FirstViolation(rows), "") << p.name;
  }
}

}  // namespace
}  // namespace battlemgr::service
