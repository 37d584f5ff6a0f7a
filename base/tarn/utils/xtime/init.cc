/*
 * Hands the timezone setting to SetZone, with "Local" when it is absent.
 */
#include "tarn/utils/xtime/init.h"

#include "tarn/etc/etc.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::xtime {

void Init() { SetZone(etc::Get("etc.timezone", Dyn::Text("Local")).String()); }

}  // namespace tarn::xtime
