// The game's result codes: the framework's predefined codes under the game's names, and the
// game's own. Plain values, made before the program starts and never destroyed; nothing
// registers them.
#pragma once

#include "tarn/codes/codes.h"

namespace define {

using tarn::codes::CodePtr;

inline const CodePtr& OK = tarn::codes::OK;
inline const CodePtr& Canceled = tarn::codes::Canceled;
inline const CodePtr& Unknown = tarn::codes::Unknown;
inline const CodePtr& InvalidArgument = tarn::codes::InvalidArgument;
inline const CodePtr& DeadlineExceeded = tarn::codes::DeadlineExceeded;
inline const CodePtr& NotFound = tarn::codes::NotFound;
inline const CodePtr& InternalError = tarn::codes::InternalError;
inline const CodePtr& Unauthorized = tarn::codes::Unauthorized;
inline const CodePtr& IllegalInvoke = tarn::codes::IllegalInvoke;
inline const CodePtr& IllegalRequest = tarn::codes::IllegalRequest;

extern const CodePtr& NotFoundUser;            // 100 "not found user"
extern const CodePtr& WrongAccountOrPassword;  // 101 "wrong account or password"
extern const CodePtr& AccountExists;           // 102 "account exists"
extern const CodePtr& IllegalOperation;        // 103 "illegal operation"
extern const CodePtr& UserLocationNotFound;    // 104 "not found user's location"
extern const CodePtr& LegacyLoginDisabled;     // -7 "legacy login disabled"

}  // namespace define
