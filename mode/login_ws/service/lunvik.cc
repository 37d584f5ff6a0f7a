// The account-platform check used by external logins.
#include "mode/login_ws/service/login_api.h"

namespace login_ws::service {

LunvikValidate NewLunvikValidate() { return {}; }

}  // namespace login_ws::service
