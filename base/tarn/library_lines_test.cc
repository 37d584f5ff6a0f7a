// The transporter's server in a program of its own (library_lines_child), whose standard output and
// error are a pipe nobody reads: what gRPC itself says about the connections it is handed goes
// through the program's logger, bounded, and never holds the server or its stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tarn/transport/grpc/echo_test_service.h"
#include "tarn/utils/xfile/xfile.h"
#include "testing/support/eventually.h"
#include "testing/support/paths.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Read(const fs::path& p) {
  auto [data, err] = xfile::ReadFile(p.string());
  return err ? std::string() : data;
}

// A pipe already full, whose reader never reads.
struct FullPipe {
  FullPipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
  }
  ~FullPipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int fds[2] = {-1, -1};
};

// A connection that the server's side finds reset by the time it takes it.
bool ConnectAndReset(const sockaddr_in& sa) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return connected;
}

::grpc::Status Say(const std::string& addr, std::chrono::seconds within) {
  // A connection of its own: gRPC shares connections between channels unless told not to.
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto ch = ::grpc::CreateCustomChannel(addr, ::grpc::InsecureChannelCredentials(), args);
  google::protobuf::StringValue req, rsp;
  req.set_value("honest");
  ::grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + within);
  cc.set_wait_for_ready(true);
  ::grpc::internal::RpcMethod rpc("/test.Echo/Say", ::grpc::internal::RpcMethod::NORMAL_RPC);
  return ::grpc::internal::BlockingUnaryCall<google::protobuf::StringValue,
                                             google::protobuf::StringValue>(ch.get(), rpc, &cc, req,
                                                                            &rsp);
}

// Connections reset as soon as they are made make gRPC say so, one line each ("Failed
// getpeername"), on the thread that hands connections to it. With the program's output a pipe
// nobody reads, a fresh honest call is still served, the lines reach the log file as a line or
// two a second, and a SIGTERM ends the program through its stop.
TEST(LibraryLines, ResetConnectionsCostBoundedLinesNotServiceWithAnUnreadOutput) {
  char tmpl[] = "/tmp/tarn_grpc_child_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "etc");
  ASSERT_FALSE(xfile::WriteFile((dir / "etc" / "etc.json").string(), R"({
    "shutdownMaxWaitTime": "5s",
    "log": {"terminals": ["console", "file"], "file": {"path": "logs/child.log"}},
    "transport": {"grpc": {"server": {"addr": "127.0.0.1:0"}}}})"));
  FullPipe out;
  ASSERT_GE(out.fds[1], 0);
  const std::string child = testenv::BuildPath(TARN_LIBRARY_LINES_CHILD);
  const std::string etc = (dir / "etc").string(), addrFile = (dir / "addr").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(out.fds[1], STDOUT_FILENO);
    ::dup2(out.fds[1], STDERR_FILENO);
    ::execl(child.c_str(), child.c_str(), "--etc", etc.c_str(), "--addr", addrFile.c_str(),
            nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  bool reaped = false;
  struct Reap {
    pid_t pid;
    bool& reaped;
    ~Reap() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid, reaped};

  ASSERT_TRUE(testenv::Eventually([&] { return !Read(addrFile).empty(); }));
  const std::string addr = Read(addrFile);
  ASSERT_TRUE(Say(addr, 30s).ok());

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  constexpr int kResets = 4000;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kResets; ++i) ASSERT_TRUE(ConnectAndReset(sa)) << i;
  const ::grpc::Status st = Say(addr, 10s);
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(testenv::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
      << "the stop did not end";
  reaped = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // Each reset that gRPC said something of is in the log as its line or within a sum, and the
  // lines come a few a second, not one per reset.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::string log = Read(dir / "logs" / ("child-" + std::to_string(pid) + ".log"));
  int64_t lines = 0, told = 0;
  const std::regex sum(R"(grpc lines at \S+: ([0-9]+) more in the last second)");
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find("grpc: ") == std::string::npos) continue;
    ++lines;
    std::smatch n;
    told += std::regex_search(line, n, sum) ? std::stoll(n[1]) : 1;
  }
  EXPECT_GT(told, 0) << log;
  EXPECT_LE(told, kResets);
  EXPECT_LE(static_cast<double>(lines), 4 * (seconds + 1)) << log;
  EXPECT_NE(log.find("process got signal terminated, container will close"), std::string::npos);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tarn
