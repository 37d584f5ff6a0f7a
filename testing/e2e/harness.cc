/*
 * Starts programs as child processes for the tests and prepares what they need: folders, settings,
 * key files and ports. A Process holds one child in pid_, which Start sets and which goes back to
 * -1 wherever the child is reaped, so no later call signals an id the kernel may have given to
 * another process. Stop sends a signal and hands over to Wait, which falls back to Kill when its
 * time runs out. The free functions keep no state between calls.
 */
#include "testing/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/fake_web/keys.h"
#include "testing/support/listening.h"
#include "testing/support/paths.h"

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

// A test that returns early still ends and reaps its child here; once the child was reaped this
// does nothing.
Process::~Process() { Kill(); }

namespace {

// Reads to the end of the stream and not by file size, since /proc files report a size of 0. A
// file that cannot be opened gives "", so a process that vanishes midway only shortens the report.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

// A live process's state, signal masks and wait channel, and the same of its children.
std::string Describe(pid_t pid, int depth = 0) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string out(depth * 2, ' ');
  out += std::to_string(pid) + " " + ReadText(proc + "/comm");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  std::istringstream status(ReadText(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"State:", "SigBlk:", "SigIgn:", "SigCgt:", "SigPnd:", "ShdPnd:"}) {
      if (line.rfind(key, 0) == 0) out += " | " + line;
    }
  }
  out += " | wchan " + ReadText(proc + "/wchan") + "\n";
  // The root is depth 0, so the report reaches its great-grandchildren at depth 3 and stops there.
  if (depth < 3) {
    std::istringstream children(ReadText(proc + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child = 0; children >> child;) out += Describe(child, depth + 1);
  }
  return out;
}

}  // namespace

bool Process::Start(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::string& log) {
  log_ = log;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in this order in the child. The log is opened before the change of folder, so
  // a relative log path counts from the caller's folder, while a relative argv[0] counts from cwd.
  // Descriptor 2 is a duplicate of 1 and shares its file offset, so stdout and stderr do not
  // overwrite each other.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child starts with no signal blocked and the termination signals at their defaults,
  // whatever the spawning thread holds: a shell that inherits SIGTERM blocked or ignored can
  // never take the Stop below (a shell cannot trap a signal ignored at its start).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;  // for the caller's message
    return false;
  }
  pid_ = pid;
  return true;
}

// Only the child itself is signalled, not its own children. A child that already ended but was not
// reaped still yields its status through Wait.
std::pair<int, bool> Process::Stop(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return {-1, false};
  ::kill(pid_, SIGTERM);
  return Wait(bound);
}

std::pair<int, bool> Process::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return {-1, false};
  const auto end = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return {status, true};
    }
    // The clock is checked after waitpid, so a bound of 0 still polls once and an exit during the
    // last sleep counts as in time.
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(20ms);
  }
  // Must come before Kill, which reaps the child and with it the /proc entries read here.
  stuck_ = Describe(pid_);
  Kill();
  return {-1, false};
}

void Process::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Finding the child ended reaps it and drops its status: a later Stop or Wait then returns {-1,
// false}.
bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string Process::Output() const {
  std::ifstream in(log_);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}

// A folder or link that already exists is left as it is, so dir may come from TempDir or an
// earlier call. If rendering fails, etc.yaml is not written.
tarn::Error WriteSettings(const std::string& dir, const std::string& sample,
                          const std::vector<tarnctl::Override>& overrides) {
  const std::string source = tarn::testenv::SourceDir();
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/etc").c_str(), 0700);
  ::symlink((source + "/jsoncfg").c_str(), (dir + "/jsoncfg").c_str());
  auto [text, err] = tarnctl::RenderSettings(source + "/" + sample, overrides);
  if (err) return err;
  return tarnctl::WriteFileAtomic(dir + "/etc/etc.yaml", text);
}

std::string TempDir(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarn-e2e-" + name + ".XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return "";
  return buf.data();
}

bool WriteKeyPair(const std::string& dir, const std::string& name) {
  auto kp = fakeweb::MakeKeyPair();
  if (kp.privatePem.empty() || kp.publicPem.empty()) return false;
  const std::string priv = dir + "/" + name + "_private.pem";
  int fd = ::open(priv.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, kp.privatePem.data(), kp.privatePem.size()) ==
            static_cast<ssize_t>(kp.privatePem.size());
  ::close(fd);
  std::ofstream(dir + "/" + name + "_public.pem") << kp.publicPem;
  return ok;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which one. The result is 0 if the bind
  // fails.
  sa.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

int FreeLowPort() {
  for (int i = 0; i < 200; ++i) {
    // Gives 20000 to 31999, since the remainder is at most 11999. The bind below tests whether the
    // port is free.
    int port = 20000 + static_cast<int>(::random() % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

bool WaitListening(int port, std::chrono::milliseconds timeout) {
  return tarn::testenv::WaitListening(port, timeout);
}

bool ListensOn(pid_t pid, int port) {
  // The listening sockets on the port (state 0A), by inode, from the kernel's tables.
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      // The port is in hex after the last colon: "0100007F:1F90" gives 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  for (const auto& inode : inodes) {
    const std::string want = "socket:[" + inode + "]";
    for (int fd = 0; fd < 4096; ++fd) {
      char target[64];
      // readlink adds no terminator, so the length comes from n; an unused descriptor number gives
      // -1 and is passed over.
      const ssize_t n = ::readlink((fds + std::to_string(fd)).c_str(), target, sizeof(target));
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == want) return true;
    }
  }
  return false;
}

}  // namespace e2e
