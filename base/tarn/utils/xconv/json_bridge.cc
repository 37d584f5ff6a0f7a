// The converters' one door to the framework JSON codec.
#include "tarn/utils/xconv/internal.h"

namespace tarn::xconv::internal {

std::pair<std::string, Error> MarshalJson(const Dyn& v) {
  (void)v;
  return {std::string(), NewTextError("json: codec not linked")};
}

}  // namespace tarn::xconv::internal
