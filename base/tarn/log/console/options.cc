/*
 * Fills console log Options from the "etc.log.console" configuration section, read through the
 * given configurator or, by default, etc::Configurator().
 */
#include "tarn/config/config.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/console/console.h"

namespace tarn::log::console {

// The configurator must be set up before this call, since its result is dereferenced.
Options ReadOptions() { return ReadOptions(*etc::Configurator()); }

TARN_RECORD(Options, TARN_FIELD(format, R"(etc:"format,oneof=text|json")"),
            TARN_FIELD(writeTimeout, R"(etc:"writeTimeout,positive")"))

Options ReadOptions(const config::Configurator& c) {
  Options o;
  etc::ReadInto(c, "etc.log.console", &o);
  return o;
}

}  // namespace tarn::log::console
