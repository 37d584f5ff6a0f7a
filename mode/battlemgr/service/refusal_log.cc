/*
 * Limits refusal lines per kind, over windows of one second, through `lines_`.
 */
#include "mode/battlemgr/service/refusal_log.h"

#include <chrono>

namespace battlemgr::service {

RefusalLog::RefusalLog(int64_t perSecond) : lines_(std::chrono::seconds(1), perSecond) {}

void RefusalLog::Clear() { lines_.Clear(); }

}  // namespace battlemgr::service
