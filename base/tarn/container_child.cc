// A program run by container_test: two components whose steps are written, with the time, to
// the file named by --events. --scenario picks how they behave:
//   shutdown     b's Start returns once a signal began the stop; a's Close waits until b's
//                Close has begun; b's Close and Destroy never return
//   hang         both Close never return
//   hang-start   b's Start never returns
//   linger       a's Close ends a little after the stop's bound, and logs what it gave up as it
//                ends; the program waits for it before the logger closes
//   plain        every step returns at once
//   once         every step returns at once; Serve runs without waiting for a signal
//   empty        no components
//   stuck-end    every step returns at once; a last wait of the program's never does (a join of
//                a thread that waits on a file, say)
//   broken-pipes a's Start writes to a pipe and to a socket whose readers are gone, and records
//                what each write returned
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tarn/boot.h"
#include "tarn/container.h"
#include "tarn/flag/flag.h"
#include "tarn/log/log.h"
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

// Writes a byte to fd, whose reader is gone, with a plain write (as OpenSSL writes to a socket).
std::string WriteToNoReader(int fd) {
  errno = 0;
  const ssize_t n = ::write(fd, "x", 1);
  return n < 0 && errno == EPIPE ? "EPIPE" : "wrote " + std::to_string(n);
}

std::atomic<int> g_closing{0};

// a's close in the linger scenario.
struct {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
} g_linger;

class Step final : public tarn::component::Base {
 public:
  Step(std::string name, std::string scenario)
      : name_(std::move(name)), scenario_(std::move(scenario)) {}

  std::string Name() const override { return name_; }
  void Init() override { Record("init " + name_); }
  void Start() override {
    // A pool worker alive when the signal comes: it must not be the thread that takes it.
    if (name_ == "a") tarn::task::AddTask(Hang);
    if (scenario_ == "broken-pipes" && name_ == "a") {
      int p[2], s[2];
      if (::pipe(p) == 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, s) == 0) {
        ::close(p[0]);
        ::close(s[1]);
        Record("pipe " + WriteToNoReader(p[1]));
        Record("socket " + WriteToNoReader(s[0]));
      }
    }
    Record("start " + name_);
    if (scenario_ == "shutdown" && name_ == "b") {
      // The test signals now, before the container waits: the signal is taken all the same, and
      // the stop's bound runs from it.
      for (int i = 0; i < 10000; ++i) {
        if (tarn::component::StopDeadline()) {
          Record("stopping");
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    if (scenario_ == "hang-start" && name_ == "b") Hang();
  }
  void Close() override {
    Record("close-begin " + name_);
    if (scenario_ == "hang") Hang();
    if (scenario_ == "linger" && name_ == "a") {
      const auto by = tarn::component::StopDeadline();
      if (by) std::this_thread::sleep_until(*by + 100ms);
      tarn::log::Warnf("a: 7 users left bound after the shutdown bound");
      {
        std::lock_guard l(g_linger.mu);
        g_linger.ended = true;
      }
      g_linger.cv.notify_all();
    }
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
  if (scenario == "linger") {
    c->AddLastWait([](const tarn::component::Deadline& stopBy) {
      std::unique_lock l(g_linger.mu);
      auto ended = [] { return g_linger.ended; };
      if (!stopBy) {
        g_linger.cv.wait(l, ended);
        return true;
      }
      return g_linger.cv.wait_until(l, *stopBy + 500ms, ended);
    });
  }
  if (scenario == "stuck-end") {
    c->AddLastWait([](const tarn::component::Deadline&) {
      Record("stuck");
      Hang();
      return true;
    });
  }
  Record("ready");
  const bool ended = c->Serve(scenario == "once");
  Record("served");
  if (!ended) Record("left-running");
  return 0;
}
