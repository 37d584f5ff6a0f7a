// The join request of client route 2 (101) as the tests, the benchmarks and tarnctl send it: a
// player of level 2 in scene 5, game mode 1, alone unless the options say otherwise.
//
//   Send(uid, 101, fixture::JoinRequest(uid));                                 // a solo join
//   Send(uid, 101, fixture::JoinRequest(uid, {.teamMode = 2, .maxUser = 3}));  // a team room
#pragma once

#include <cstdint>

#include "cs_battle_mgr.pb.h"

namespace battlemgr::fixture {

struct JoinSpec {
  int32_t teamMode = 1;  // 1 solo, 2 a team room
  int32_t maxUser = 0;   // a team room's size
  int32_t gameMode = 1;
  int32_t scene = 5;
  int32_t lv = 2;
};

inline pb::CSJoinMatcRoomhReq JoinRequest(int64_t uid, const JoinSpec& s = {}) {
  pb::CSJoinMatcRoomhReq req;
  req.set_uid(uid);
  req.set_sceneid(s.scene);
  req.set_lv(s.lv);
  req.set_gamemode(s.gameMode);
  req.set_teammode(s.teamMode);
  req.set_max_user(s.maxUser);
  return req;
}

}  // namespace battlemgr::fixture
