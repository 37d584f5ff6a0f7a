// Settings of a local run: a sample settings file with some keys replaced, written out as the
// settings file a program reads (scripts/run and the end-to-end tests write theirs this way).
//
//   auto [text, err] = tarnctl::RenderSettings("etc/login_web/etc.yaml",
//                                              {{"http.addr", "127.0.0.1:18080"}});
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"

namespace tarnctl {

// One replaced key: a dotted path below the file's top level, and the value as YAML text
// ("3s", "[a, b]", "true"; quote a text that would read as another type).
struct Override {
  std::string key;
  std::string value;
};

// "key=value" into an Override; an error without "=" or with an empty key.
[[nodiscard]] std::pair<Override, tarn::Error> ParseOverride(const std::string& text);

// The sample (YAML) with the overrides applied, as YAML text. Keys that do not exist yet are
// made, with the tables on their way.
[[nodiscard]] std::pair<std::string, tarn::Error> RenderSettings(
    const std::string& samplePath, const std::vector<Override>& overrides);

// Writes text to path through a temporary file and a rename, with mode 0600 (settings name key
// files and addresses of a local run).
tarn::Error WriteFileAtomic(const std::string& path, const std::string& text);

}  // namespace tarnctl
