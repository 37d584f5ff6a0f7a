// The console output: each record as one write to the standard output, the label in colour when
// the output is a terminal. Redirected to a file or a pipe it writes no colour codes; a pipe or
// socket that nobody reads holds a writer for a bounded time only (tarn/utils/xout, the same
// writer as the box printer's on the standard output), and the lines it loses are counted and
// told of as for a full disk. A thread inside a log::HoldLines scope gathers its records and writes
// them in one go when the scope ends; records written meanwhile by any thread come after the
// gathered ones, so the output keeps the order in which records were accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "tarn/log/internal/entity.h"
#include "tarn/log/internal/format.h"

namespace tarn::config {
class Configurator;
}  // namespace tarn::config

namespace tarn::log::console {

struct Options {
  internal::Format format = "text";
  int fd = 1;  // the descriptor written to; the standard output unless a test says otherwise
  // Colour the label; unset: when fd is a terminal.
  std::optional<bool> color;
  // How long a write waits for a pipe or socket that takes nothing (nobody reads it); past it
  // the line is lost and counted, and until the output takes lines again writes do not wait
  // (etc.log.console.writeTimeout). On the standard output it bounds the box printer's writes too.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(1);
};

using Option = std::function<void(Options&)>;

Option WithFormat(std::string format);
Option WithFD(int fd);
Option WithColor(bool color);

// The options under etc.log.console: of the process-wide store, or of the one given.
Options ReadOptions();
Options ReadOptions(const config::Configurator& c);

class Syncer final : public internal::Syncer {
 public:
  explicit Syncer(Options opts);
  ~Syncer() override;

  // Ends output to the descriptor. The descriptor itself is pointed at /dev/null rather than
  // closed, so a file opened later can't take its number and receive stray output.
  tarn::Error Close() override;
  std::string_view Name() const override { return internal::kTerminalConsole; }
  tarn::Error Write(const internal::Entity& entity) override;
  // Writes the records gathered so far.
  tarn::Error Sync() override;

  class Gathered;

 private:
  const Options opts_;
  std::unique_ptr<internal::Formatter> formatter_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<Gathered> gathered_;  // shared with the holding threads
};

std::shared_ptr<Syncer> NewSyncer(std::initializer_list<Option> opts = {});

}  // namespace tarn::log::console
