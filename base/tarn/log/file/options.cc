#include "tarn/log/file/file.h"

namespace tarn::log::file {

Options ReadOptions(std::string_view prefix, std::string_view default_path) {
  (void)prefix;
  Options o;
  o.path = std::string(default_path);
  return o;
}

}  // namespace tarn::log::file
