#include "tarn/log/console/console.h"

namespace tarn::log::console {

Options ReadOptions() { return Options{}; }

}  // namespace tarn::log::console
