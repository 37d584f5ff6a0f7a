// The account-platform check used by external logins: the platform client from the settings.
#include "mode/login_ws/service/login_api.h"
#include "mode/login_ws/service/lunvik/lunvik_client.h"

namespace login_ws::service {

LunvikValidate NewLunvikValidate() { return LunvikClient::Validator(NewLunvikClient()); }

}  // namespace login_ws::service
