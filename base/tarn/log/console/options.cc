#include "tarn/config/config.h"
#include "tarn/etc/etc.h"
#include "tarn/log/console/console.h"

namespace tarn::log::console {

Options ReadOptions() { return ReadOptions(*etc::Configurator()); }

Options ReadOptions(const config::Configurator& c) {
  Options o;
  o.format = c.Get("etc.log.console.format", "text").String();
  return o;
}

}  // namespace tarn::log::console
