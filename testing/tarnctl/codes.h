// Reply codes with their names and a short reason, for a person reading tarnctl's output:
//
//   LoginCode(-5)     -> "-5 NoGate (Redis could not be reached, or hash gate_proxy has no
//                         host:port for the environment)"
//   BattleCode(-18)   -> "-18 BATTLE_NOT_FOUND (no battle server can take a new room)"
#pragma once

#include <cstdint>
#include <string>

namespace tarnctl {

// The code of a "/login" or "/login/external" reply (LoginRes.code).
std::string LoginCode(int64_t code);
// The code of a "/register" reply (RegisterRes.code).
std::string RegisterCode(int64_t code);
// The client code (pb.CODE) of a route-2 reply of a battle node.
std::string BattleCode(int64_t code);

}  // namespace tarnctl
