// A program run by exit_test: its last static destructor, which runs after every other one of
// the process, does what a thread still running at exit may do. It copies and reads the fixed
// errors and codes, hands a task to the process-wide pool (released, as the container leaves it,
// so the pool refuses it), opens and lets go a scope of held writer wakes, encodes through every
// registered codec, sends a Redis Cluster command that is redirected with ASK and a PING, and
// asks a gRPC client of a target without an address for its connection. Nothing of that may have
// been destroyed by then.
#include <grpcpp/channel.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tarn/boot.h"
#include "tarn/cluster/cluster.h"
#include "tarn/cluster/held_wakes.h"
#include "tarn/codes/codes.h"
#include "tarn/config/file/core/source.h"
#include "tarn/config/tree.h"
#include "tarn/core/buffer/buffer.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/core/redis/redis.h"
#include "tarn/crypto/envelope/envelope.h"
#include "tarn/encoding/registry.h"
#include "tarn/errors/errors.h"
#include "tarn/etc/read_into.h"
#include "tarn/internal/transporter/internal/client/client.h"
#include "tarn/task/task.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/utils/xfile/xfile.h"

namespace {

using tarn::Error;

std::vector<Error> FixedErrors() {
  namespace e = tarn::errors;
  std::vector<Error> all = {
      e::ErrInvalidGID,
      e::ErrInvalidNID,
      e::ErrInvalidMessage,
      e::ErrNotFoundSession,
      e::ErrInvalidSessionKind,
      e::ErrReceiveTargetEmpty,
      e::ErrInvalidArgument,
      e::ErrNotFoundRoute,
      e::ErrNotFoundEvent,
      e::ErrNotFoundEndpoint,
      e::ErrNotFoundUserLocation,
      e::ErrConnectionHanged,
      e::ErrConnectionClosed,
      e::ErrSeqOverflow,
      e::ErrRouteOverflow,
      e::ErrMessageTooLarge,
      e::ErrInvalidDecoder,
      e::ErrInvalidScanner,
      e::ErrNoOperationPermission,
      e::ErrInvalidConfigContent,
      e::ErrNotFoundConfigSource,
      e::ErrInvalidFormat,
      e::ErrIllegalRequest,
      e::ErrIllegalOperation,
      e::ErrNotFoundLocator,
      e::ErrUnexpectedEOF,
      e::ErrMissingTransporter,
      e::ErrMissingDiscovery,
      e::ErrNotFoundServiceAddress,
      e::ErrUnknownError,
      e::ErrClientClosed,
      e::ErrServerClosed,
      e::ErrActorExists,
      e::ErrMissingDispatchStrategy,
      e::ErrUnregisterRoute,
      e::ErrNotBindActor,
      e::ErrNotFoundActor,
      e::ErrSyncerClosed,
      e::ErrInvalidPublicKey,
      e::ErrInvalidPrivateKey,
      e::ErrNotFoundIPAddress,
      e::ErrInvalidServiceDesc,
      e::ErrInvalidCertFile,
      tarn::task::ErrPoolOverload,
      tarn::task::ErrPoolClosed,
      tarn::buffer::ErrEOF,
      tarn::buffer::ErrInvalidSeek,
      tarn::xfile::SkipDir,
      tarn::config::ErrIndexOverflow,
      tarn::config::file::core::ErrCannotLoad,
      tarn::config::file::core::ErrCannotModify,
      tarn::crypto::envelope::ErrEmptySign,
      tarn::crypto::envelope::ErrDataNotText,
      tarn::crypto::envelope::ErrSignMismatch,
      tarn::transporter::client::ErrDeadlineExceeded,
      tarn::cluster::ErrCanceled(),
      tarn::etc::read_into_detail::OutOfRange(),
      tarn::etc::read_into_detail::NotPositive(),
  };
  for (const auto& code :
       {tarn::codes::OK, tarn::codes::Canceled, tarn::codes::Unknown, tarn::codes::InvalidArgument,
        tarn::codes::DeadlineExceeded, tarn::codes::NotFound, tarn::codes::InternalError,
        tarn::codes::Unauthorized, tarn::codes::IllegalInvoke, tarn::codes::IllegalRequest,
        tarn::codes::TooManyRequests}) {
    all.push_back(code->Err());
  }
  return all;
}

// A Redis Cluster node of one, on 127.0.0.1, answering from a thread of its own until the
// process ends: it owns every slot, answers GET with an ASK redirect to itself unless ASKING came
// first on the connection, PING with PONG and everything else with OK.
class AskingNode {
 public:
  // The port, or 0 when it could not listen.
  int Start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return 0;
    }
    port_ = ntohs(a.sin_port);
    std::thread([this] { Serve(); }).detach();  // ends with the process
    return port_;
  }

 private:
  struct Peer {
    std::string in;
    bool asking = false;
  };

  void Serve() {
    std::map<int, Peer> peers;
    for (;;) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& [fd, peer] : peers) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) peers[::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)];
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          peers.erase(fds[i].fd);
          continue;
        }
        Peer& p = peers[fds[i].fd];
        p.in.append(buf, static_cast<size_t>(n));
        std::vector<std::string> argv;
        while (Next(p.in, &argv)) Answer(fds[i].fd, p, argv);
      }
    }
  }

  // Takes one whole command off the front of in.
  static bool Next(std::string& in, std::vector<std::string>* argv) {
    size_t at = 0;
    auto line = [&](char lead, long* v) {
      size_t end = in.find("\r\n", at);
      if (end == std::string::npos || in[at] != lead) return false;
      *v = std::strtol(in.c_str() + at + 1, nullptr, 10);
      at = end + 2;
      return true;
    };
    long count = 0;
    if (in.empty() || !line('*', &count)) return false;
    argv->clear();
    for (long i = 0; i < count; ++i) {
      long len = 0;
      if (!line('$', &len) || in.size() < at + static_cast<size_t>(len) + 2) return false;
      argv->push_back(in.substr(at, static_cast<size_t>(len)));
      at += static_cast<size_t>(len) + 2;
    }
    in.erase(0, at);
    return true;
  }

  void Answer(int fd, Peer& p, const std::vector<std::string>& argv) {
    const std::string port = std::to_string(port_);
    std::string out = "+OK\r\n";
    if (!argv.empty() && argv[0] == "CLUSTER") {
      out = "*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.1\r\n:" + port + "\r\n";
    } else if (!argv.empty() && argv[0] == "PING") {
      out = "+PONG\r\n";
    } else if (!argv.empty() && argv[0] == "ASKING") {
      p.asking = true;
    } else if (!argv.empty() && argv[0] == "GET") {
      out = p.asking ? "$1\r\nv\r\n" : "-ASK 7 127.0.0.1:" + port + "\r\n";
      p.asking = false;
    }
    if (::write(fd, out.data(), out.size()) < 0) return;  // the client went: it reads nothing
  }

  int fd_ = -1;
  int port_ = 0;
};

// What late threads hold at exit (never destroyed, as their owners in the programs are not).
std::shared_ptr<tarn::redis::Client>* g_redis = nullptr;
std::shared_ptr<tarn::transport::Client>* g_unresolved = nullptr;

// Follows the ASK redirect and pings, as the health check does; false when either failed.
bool AskedGet() {
  auto [reply, err] = (*g_redis)->Do(std::stop_token(), {"GET", "k"});
  return !err && reply.str == "v" && !(*g_redis)->Ping(std::stop_token(), std::chrono::seconds(5));
}

// Encodes a small map through every registered codec; false when one failed where it should not.
bool EncodeWithEveryCodec() {
  tarn::DynMap m;
  m.Append(tarn::Dyn("k"), tarn::Dyn("v"));
  const tarn::Dyn value = tarn::Dyn::Map(std::move(m));
  for (const char* name : {"json", "proto", "toml", "xml", "yaml", "msgpack"}) {
    const tarn::encoding::Codec* codec = tarn::encoding::Invoke(name);
    if (codec == nullptr || codec->Name() != name) return false;
    // proto takes messages only and xml no maps: their refusal is their answer.
    auto [text, err] = codec->Marshal(value);
    const bool refuses = std::string(name) == "proto" || std::string(name) == "xml";
    if (static_cast<bool>(err) != refuses) return false;
  }
  return true;
}

// What the last destructor does: "values", "pool", "wakes", "codecs", "redis" or "grpc"
// (argv[1]).
std::string g_what;

// Constructed before everything else of the process, so destroyed after everything else.
struct Late {
  ~Late() {
    if (g_what == "values") {
      size_t texts = 0;
      for (const Error& err : FixedErrors()) texts += err ? err.Text().size() : 0;
      if (texts == 0) std::abort();  // read them, so nothing is optimised away
    } else if (g_what == "pool") {
      // A timer's callback or a link handler at exit: the pool was released, so it refuses the
      // task and runs it all the same.
      tarn::task::AddTask([] {});
    } else if (g_what == "wakes") {
      // The dispatch loop or an actor's drain at exit: a run of sends ends.
      tarn::cluster::HeldWakes held;
      held.Flush();
    } else if (g_what == "codecs") {
      // A node's loop or link handler encoding a message at exit.
      if (!EncodeWithEveryCodec()) std::abort();
    } else if (g_what == "redis") {
      // A locator or battle_node's Redis call at exit, on a cluster whose slot is migrating, and
      // the health check's ping.
      if (!AskedGet()) std::abort();
    } else if (g_what == "grpc") {
      // A health check at exit, of a battle server whose address is gone.
      if (!tarn::transport::grpc::NoAddress((*g_unresolved)->Conn())) std::abort();
    }
  }
};
__attribute__((init_priority(101))) Late late;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_what = argv[1];
  tarn::Boot(1, argv);
  // A link client registers the transport's held wakes, as every node's first one does.
  tarn::transporter::client::Client client({});
  if (FixedErrors().empty()) return 1;
  // Everything is used once before the exit, as the programs do while they serve.
  if (!EncodeWithEveryCodec()) return 1;
  if (g_what == "redis") {
    static AskingNode node;
    const std::string addr = "127.0.0.1:" + std::to_string(node.Start());
    tarn::redis::Options opts;
    opts.Addrs = {addr, addr};  // two seeds: a cluster
    auto [redis, err] = tarn::redis::Client::New(opts);
    if (err) return 1;
    g_redis = new std::shared_ptr<tarn::redis::Client>(redis);
    if (!AskedGet()) return 1;
  }
  if (g_what == "grpc") {
    // An instance id no mesh lists: the client has no address.
    auto [unresolved, err] =
        tarn::transport::grpc::NewTransporter()->NewClient("direct://no-such-instance");
    if (err) return 1;
    g_unresolved = new std::shared_ptr<tarn::transport::Client>(unresolved);
    if (!tarn::transport::grpc::NoAddress(unresolved->Conn())) return 1;
  }
  // The container's last steps.
  tarn::task::Release();
  std::puts("main returns");
  return 0;
}
