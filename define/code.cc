#include "define/code.h"

#include "tarn/errors/fixed.h"

namespace define {

// Made right after the framework's own codes (priority 200), before any other static object, and
// never destroyed: threads still running at exit may use them.
#define DEFINE_GAME_CODE(name, number, message) \
  TARN_NEVER_DESTROYED_AT(300, CodePtr, name, tarn::codes::NewCode(number, message))

DEFINE_GAME_CODE(NotFoundUser, 100, "not found user");
DEFINE_GAME_CODE(WrongAccountOrPassword, 101, "wrong account or password");
DEFINE_GAME_CODE(AccountExists, 102, "account exists");
DEFINE_GAME_CODE(IllegalOperation, 103, "illegal operation");
DEFINE_GAME_CODE(UserLocationNotFound, 104, "not found user's location");
DEFINE_GAME_CODE(LegacyLoginDisabled, -7, "legacy login disabled");

#undef DEFINE_GAME_CODE

}  // namespace define
