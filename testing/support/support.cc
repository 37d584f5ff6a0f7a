/*
 * Gives tests two helpers: one that sends the log to stderr, and one that runs a shell command and
 * hands back its output and exit code.
 */
#include <sys/wait.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "testing/support/log.h"
#include "testing/support/shell.h"

namespace tarn::testenv {

namespace {

struct StderrSink final : log::Syncer {
  Error Close() override { return nullptr; }
  std::string_view Name() const override { return "console"; }
  Error Write(const log::Entity& e) override {
    std::cerr << e.Level.name() << ": " << e.Message << std::endl;
    return nullptr;
  }
};

}  // namespace

void LogToStderr() {
  log::SetLogger(log::NewLogger({log::WithSyncers({std::make_shared<StderrSink>()}),
                                 log::WithTerminals({"console"}), log::WithStackLevel("none")}));
}

// Reads stdout to its end before pclose, so a command printing more than a pipe holds can't block
// while being waited for. Exit code 3 gives 3; a failed popen or pclose, or a shell killed by a
// signal, gives -1.
std::pair<std::string, int> ShellStatus(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {out, -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {out, status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string Shell(const std::string& cmd) { return ShellStatus(cmd).first; }

}  // namespace tarn::testenv
