// Runs a shell command from a test (redis-cli, etcdctl, kcat, openssl, ...).
#pragma once

#include <string>
#include <utility>

namespace tarn::testenv {

// Runs cmd with /bin/sh and returns its standard output (empty when it could not start).
std::string Shell(const std::string& cmd);
// The same with the command's exit status (-1 when it could not start or did not exit).
std::pair<std::string, int> ShellStatus(const std::string& cmd);

}  // namespace tarn::testenv
