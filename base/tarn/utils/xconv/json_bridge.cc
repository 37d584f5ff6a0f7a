// The converters' one door to the framework JSON codec.
#include "tarn/encoding/json/json.h"
#include "tarn/utils/xconv/internal.h"

namespace tarn::xconv::internal {

std::pair<std::string, Error> MarshalJson(const Dyn& v) { return json::Marshal(v); }

}  // namespace tarn::xconv::internal
