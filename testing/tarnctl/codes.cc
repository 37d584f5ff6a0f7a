/*
 * Turns numeric result codes into text for people, in the form "code Name (reason)". Login and
 * register codes are looked up in a table per operation, and numbers missing there fall through to
 * the storage service's table. Battle codes take their name from the protobuf enum and their
 * reason from a short list. The same number can mean different things per operation, so callers
 * must pick the function that fits the reply.
 */
#include "testing/tarnctl/codes.h"

#include "cs_code.pb.h"

namespace tarnctl {
namespace {

// Holds bare pointers, so the strings must outlive the call to Text; BattleCode passes one from a
// local string.
struct Meaning {
  const char* name;
  const char* reason;
};

// An empty name is left out along with its space: code 0 at login gives "0 OK (logged in)", while
// -10 gives "-10 (" and the reason.
std::string Text(int64_t code, Meaning m) {
  std::string out = std::to_string(code);
  if (m.name[0] != '\0') out += std::string(" ") + m.name;
  out += std::string(" (") + m.reason + ")";
  return out;
}

// Codes the login storage service answers and login_web passes on unchanged: the game's result
// codes, and the fake store's own code for a refused login.
Meaning StorageCode(int64_t code) {
  switch (code) {
    case 100:
      return {"NotFoundUser", "the storage service knows no such user"};
    case 101:
      return {"WrongAccountOrPassword", "wrong account or password"};
    case 102:
      return {"AccountExists", "the account is already registered"};
    case 103:
      return {"IllegalOperation", "the storage service refused the operation"};
    case -7:
      return {"LegacyLoginDisabled", "account and password logins are switched off"};
    case -10:
      return {"",
              "the storage service's own code: scripts/run's fake store answers it for a "
              "wrong password or an unknown account (tarnctl register first)"};
    // Unknown codes get a general reason rather than an error, so every number yields a readable
    // text.
    default:
      return {"", "the storage service's own code, passed on unchanged"};
  }
}

}  // namespace

// The cases here win over StorageCode, so a number listed in both would show this meaning. 101 is
// not listed and becomes "101 WrongAccountOrPassword (wrong account or password)".
std::string LoginCode(int64_t code) {
  switch (code) {
    case 0:
      return Text(code, {"OK", "logged in"});
    case -1:
      return Text(code, {"BadRequest",
                         "the envelope could not be read or its signature does not match, or the "
                         "data is not a valid request"});
    case -2:
      return Text(code, {"LoginFailed",
                         "the session key could not be made, the storage service sent no player, "
                         "or (external) the account platform refused the token"});
    case -3:
      return Text(code, {"Queued",
                         "100 or more logins are held: queue_count is the place; log "
                         "in again later"});
    case -4:
      return Text(code, {"StorageUnavailable",
                         "the login storage service (logindb) could not be reached or its call "
                         "failed"});
    case -5:
      return Text(code, {"NoGate",
                         "Redis could not be reached, or hash gate_proxy has no host:port for the "
                         "environment"});
    case -6:
      return Text(code, {"ServerStopping",
                         "the server is stopping and this address or user is "
                         "not on its white list"});
    default:
      return Text(code, StorageCode(code));
  }
}

std::string RegisterCode(int64_t code) {
  switch (code) {
    case 0:
      return Text(code, {"OK", "registered"});
    case -1:
      return Text(code, {"BadRequest",
                         "the envelope could not be read or its signature does not match, or the "
                         "data is not a valid request (login_type, account, nickname and password "
                         "are needed)"});
    // Not the -2 of a login: here it means the storage call failed, which LoginCode reports as -4.
    case -2:
      return Text(code, {"StorageUnavailable",
                         "the login storage service (logindb) could not be reached or its call "
                         "failed"});
    default:
      return Text(code, StorageCode(code));
  }
}

// The reason and the name are found separately, so a code known to the enum but not listed here
// still shows its name, with the general reason.
std::string BattleCode(int64_t code) {
  const char* reason = "a client code of the game";
  switch (code) {
    case 0:
      reason = "done";
      break;
    case -1:
      reason =
          "the request was refused: bad arguments, an unknown user or room, or not allowed in the "
          "room's state";
      break;
    case -17:
      reason = "the battle service is not serving";
      break;
    case -18:
      reason = "no battle server can take a new room";
      break;
    default:
      break;
  }
  std::string name;
  // The range is checked before the cast, as a wider value would be cut to 32 bits and could match
  // an unrelated name. 2147483648 is one too large, so it is shown without a name.
  if (code >= INT32_MIN && code <= INT32_MAX && pb::CODE_IsValid(static_cast<int>(code))) {
    name = pb::CODE_Name(static_cast<pb::CODE>(code));
  }
  return Text(code, {name.c_str(), reason});
}

}  // namespace tarnctl
