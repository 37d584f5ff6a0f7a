// The run folder of scripts/run: where the programs of a local run listen and where the keys
// are. scripts/run writes run.env there (KEY='VALUE' a line, which a shell can source); tarnctl
// and the soak read it.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "tarn/errors/error.h"

namespace tarnctl {

struct RunDir {
  std::string dir;                         // the folder
  std::string loginAddr;                   // login_web, host:port
  std::string etcdAddr;                    // host:port
  std::string redisAddr;                   // host:port
  std::string kafkaAddr;                   // host:port
  std::string ns;                          // etcd namespace of the programs
  std::string keys;                        // folder of the PEM files
  std::map<std::string, std::string> all;  // every line of run.env

  // The key file under keys (client_private.pem, ...).
  std::string Key(const std::string& name) const { return keys + "/" + name; }
};

// The run folder named by TARN_RUN_DIR, else the one scripts/run last started from the source
// tree while it is up (build/last-run names it), else the release build's.
std::string DefaultRunDir();

// Reads dir/run.env; an error when it is missing or names no login_web.
[[nodiscard]] std::pair<RunDir, tarn::Error> LoadRunDir(const std::string& dir);

}  // namespace tarnctl
