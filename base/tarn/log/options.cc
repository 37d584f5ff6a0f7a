#include "tarn/log/log.h"

namespace tarn::log {

Options DefaultOptions() {
  Options o;
  o.terminals = DefaultTerminals();
  return o;
}

}  // namespace tarn::log
