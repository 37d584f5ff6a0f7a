// A program run by container_test: two components whose steps are written, with the time, to
// the file named by --events. --scenario picks how they behave:
//   shutdown  b's Start waits for a pending SIGTERM; a's Close waits until b's Close has begun;
//             b's Close and Destroy never return
//   hang      both Close never return
//   once      every step returns at once; Serve runs without waiting for a signal
//   empty     no components
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "tarn/boot.h"
#include "tarn/container.h"
#include "tarn/flag/flag.h"
#include "tarn/task/task.h"

namespace {

using namespace std::chrono_literals;

std::string g_events;

void Record(const std::string& event) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  std::string line = event + " " + std::to_string(ms) + "\n";
  int fd = ::open(g_events.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void Hang() { std::this_thread::sleep_for(60s); }

std::atomic<int> g_closing{0};

class Step final : public tarn::component::Base {
 public:
  Step(std::string name, std::string scenario)
      : name_(std::move(name)), scenario_(std::move(scenario)) {}

  std::string Name() const override { return name_; }
  void Init() override { Record("init " + name_); }
  void Start() override {
    // A pool worker alive when the signal comes: it must not be the thread that takes it.
    if (name_ == "a") tarn::task::AddTask(Hang);
    Record("start " + name_);
    if (scenario_ == "shutdown" && name_ == "b") {
      // The test signals now, before the container waits: the signal must stay pending, taken
      // by no thread, until the container asks for it.
      for (int i = 0; i < 10000; ++i) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGTERM)) {
          Record("pending");
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  void Close() override {
    Record("close-begin " + name_);
    if (scenario_ == "hang") Hang();
    if (scenario_ == "shutdown") {
      // Both closes are under way together, or this never ends.
      g_closing++;
      while (g_closing.load() < 2) std::this_thread::sleep_for(1ms);
      if (name_ == "b") Hang();
    }
    Record("close-end " + name_);
  }
  void Destroy() override {
    Record("destroy-begin " + name_);
    if (scenario_ == "shutdown" && name_ == "b") Hang();
    Record("destroy-end " + name_);
  }

 private:
  std::string name_;
  std::string scenario_;
};

}  // namespace

int main(int argc, char** argv) {
  tarn::Boot(argc, argv);
  g_events = tarn::flag::String("events");
  const std::string scenario = tarn::flag::String("scenario");

  auto c = tarn::NewContainer();
  if (scenario != "empty") {
    c->Add(std::make_shared<Step>("a", scenario), std::make_shared<Step>("b", scenario));
  }
  Record("ready");
  const bool ended = c->Serve(scenario == "once");
  Record("served");
  if (!ended) Record("left-running");
  return 0;
}
