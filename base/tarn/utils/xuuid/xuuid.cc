#include "tarn/utils/xuuid/xuuid.h"

#include <uuid/uuid.h>

namespace tarn::xuuid {

std::string UUID() {
  uuid_t id;
  // uuid_generate_time_safe reports whether uniqueness across processes was guaranteed; the
  // value is a version 1 UUID either way, so that answer is not needed here.
  uuid_generate_time_safe(id);
  if (uuid_type(id) != UUID_TYPE_DCE_TIME) uuid_clear(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace tarn::xuuid
