// The session kind: how a target number is to be read.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarn::session {

// Conn: a connection id on one gate; User: a user id.
enum class Kind : int32_t { Conn = 1, User = 2 };

// "conn", "user"; any other value "".
inline std::string_view String(Kind k) {
  switch (k) {
    case Kind::Conn:
      return "conn";
    case Kind::User:
      return "user";
    default:
      return "";
  }
}

}  // namespace tarn::session
