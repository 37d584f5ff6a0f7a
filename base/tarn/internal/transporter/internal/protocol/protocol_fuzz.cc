// Fuzz target of the link protocol: the frame splitter, the stream reader and every decoder over
// the input, and the link server's read path over loopback, from the first byte a peer sends.
//
// Input: one mode byte, then the bytes of the stream. Mode bit 0 set: the target first
// introduces itself as a registered gate, so the bytes reach the handlers of an accepted
// connection; clear: the bytes are all the server gets, handshake included.
//
// What must hold besides "no crash, no sanitizer report": the server writes nothing to a peer
// whose first frame is not the handshake of a registered gate or node, and what it writes splits
// into well-formed frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tarn/errors/errors.h"
#include "tarn/internal/transporter/internal/protocol/protocol.h"
#include "tarn/internal/transporter/node/node.h"
#include "tarn/registry/registry.h"
#include "tarn/task/task.h"

namespace proto = tarn::transporter::protocol;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kMaxFrame = 1 << 16;
constexpr const char* kGate = "g1";
constexpr const char* kNode = "n1";

class ArrayStream : public proto::Stream {
 public:
  explicit ArrayStream(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  [[nodiscard]] std::pair<size_t, tarn::Error> Read(std::span<uint8_t> out) override {
    if (off_ == n_) return {0, tarn::buffer::ErrEOF};
    size_t k = std::min(out.size(), n_ - off_);
    std::memcpy(out.data(), p_ + off_, k);
    off_ += k;
    return {k, nullptr};
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t off_ = 0;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "link fuzz: %s\n", what);
  std::abort();
}

// Only that decoding survives any input matters here, not what it decodes to.
void Decoders(proto::ByteSpan f) {
  (void)proto::DecodeHandshakeReq(f);
  (void)proto::DecodeTriggerReq(f);
  (void)proto::DecodeDeliverReq(f);
  (void)proto::DecodeGetStateReq(f);
  (void)proto::DecodeSetStateReq(f);
  (void)proto::DecodeBindRes(f);
  (void)proto::DecodeGetIPRes(f);
  (void)proto::DecodeStatRes(f);
  (void)proto::DecodeIsOnlineRes(f);
  (void)proto::DecodeGetStateRes(f);
}

// The pure part: splitter, reader and decoders over one input.
void FuzzCodec(const uint8_t* data, size_t size) {
  proto::Splitter sp(kMaxFrame);
  size_t off = 0;
  while (off < size) {
    auto [h, err] = sp.Peek({data + off, size - off});
    if (err || h.len == 0) break;
    if (h.len > size - off) Fail("the splitter took more than the data");
    if (!h.heartbeat) Decoders({data + off, h.len});
    off += h.len;
  }
  ArrayStream s(data, size);
  for (int i = 0; i < 64; ++i) {
    auto [r, err] = proto::ReadMessage(s, kMaxFrame);
    if (err) break;
    if (r.frame.size() > size_t{kMaxFrame} + 4) Fail("the reader returned a frame past its bound");
    if (!r.head.heartbeat) Decoders(r.frame);
  }
}

// The registry the server checks handshakes against: one gate and one node.
class Peers : public tarn::registry::Discovery {
 public:
  [[nodiscard]] std::pair<tarn::registry::Instances, tarn::Error> Services(
      std::stop_token, std::string_view name) override {
    tarn::registry::Instances out;
    for (auto [kind, id] : {std::pair{tarn::cluster::Kind::Gate, kGate},
                            std::pair{tarn::cluster::Kind::Node, kNode}}) {
      std::string_view k = tarn::cluster::String(kind);
      if (k.substr(0, name.size()) != name) continue;
      auto ins = std::make_shared<tarn::registry::ServiceInstance>();
      ins->Name = std::string(k);
      ins->ID = id;
      out.push_back(std::move(ins));
    }
    return {std::move(out), nullptr};
  }
  [[nodiscard]] std::pair<std::shared_ptr<tarn::registry::Watcher>, tarn::Error> Watch(
      std::stop_token, std::string_view) override {
    return {nullptr, tarn::errors::ErrUnknownError};
  }
};

// Whether the stream begins with the handshake of a registered peer.
bool Introduces(const Bytes& sent) {
  proto::Splitter sp(proto::handshakeReqBytes + proto::maxInsIDBytes);
  auto [h, err] = sp.Peek(sent);
  if (err || h.len == 0 || h.heartbeat || h.route != proto::route::Handshake) return false;
  auto [req, derr] = proto::DecodeHandshakeReq({sent.data(), h.len});
  if (derr) return false;
  return (req.insKind == tarn::cluster::Kind::Gate && req.insID == kGate) ||
         (req.insKind == tarn::cluster::Kind::Node && req.insID == kNode);
}

class NullProvider : public tarn::transporter::node::Provider {
 public:
  tarn::Error Deliver(std::stop_token, std::string_view, std::string_view, int64_t, int64_t,
                      tarn::buffer::ByteSpan) override {
    return nullptr;
  }
  [[nodiscard]] std::pair<tarn::cluster::State, tarn::Error> GetState() override {
    return {tarn::cluster::State::Work, nullptr};
  }
  tarn::Error SetState(tarn::cluster::State) override { return nullptr; }
  tarn::Error Trigger(std::stop_token, std::string_view, int64_t, int64_t,
                      tarn::cluster::Event) override {
    return nullptr;
  }
};

// The node's link server on 127.0.0.1, with the node's routes, for the whole run.
struct ServerTarget {
  ServerTarget() {
    tarn::transporter::server::Options o;
    o.Addr = "127.0.0.1:0";
    o.Registry = std::make_shared<Peers>();
    o.CheckPeers = true;
    o.MaxFrameSize = kMaxFrame;
    tarn::task::Options po;
    po.Size = 64;
    pool = std::make_shared<tarn::task::DefaultPool>(po);
    auto p = pool;
    o.Executor = [p](std::function<void()> fn) {
      if (p->AddTask(fn)) fn();
    };
    auto [s, err] = tarn::transporter::node::NewServer(std::make_shared<NullProvider>(), o);
    if (err) Fail("the link server did not start");
    srv = s;
    runner = std::thread([this] {
      if (srv->Start()) Fail("the link server did not serve");
    });
    port = std::atoi(srv->ListenAddr().substr(srv->ListenAddr().rfind(':') + 1).c_str());
  }

  // Sends the stream, ends it, and returns what the server wrote until it closed.
  Bytes Run(const Bytes& sent) {
    Bytes got;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
      timeval tv{0, 200000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      (void)::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      uint8_t buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
      }
    }
    ::close(fd);
    return got;
  }

  std::shared_ptr<tarn::task::DefaultPool> pool;
  std::shared_ptr<tarn::transporter::node::Server> srv;
  std::thread runner;
  int port = 0;
};

void FuzzServer(bool introduce, const uint8_t* data, size_t size) {
  static ServerTarget* server = new ServerTarget();  // lives for the process
  Bytes sent;
  if (introduce) sent = proto::EncodeHandshakeReq(1, tarn::cluster::Kind::Gate, kGate)->Bytes();
  sent.insert(sent.end(), data, data + size);
  Bytes got = server->Run(sent);
  if (got.empty()) return;
  if (!Introduces(sent)) Fail("the server wrote to a peer that has not introduced itself");
  // Whole frames, each within the bound; the last may be cut short by the close.
  proto::Splitter sp(kMaxFrame);
  for (size_t off = 0; off < got.size();) {
    auto [h, err] = sp.Peek({got.data() + off, got.size() - off});
    if (err) Fail("the server wrote a frame that does not split");
    if (h.len == 0) break;
    off += h.len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzCodec(data + 1, size - 1);
  FuzzServer(data[0] & 1, data + 1, size - 1);
  return 0;
}
