// Fuzz target for the frame splitter, the stream reader, every decoder, and the link server's
// read path over loopback.
//
// With libFuzzer (clang, -fsanitize=fuzzer, TARN_LIBFUZZER defined) LLVMFuzzerTestOneInput is the
// entry. Otherwise main() runs a plain mutation driver:
//   tarn_link_protocol_fuzz [seconds] [seed]
// and prints executions, server runs and findings (a finding is a crash or sanitizer report,
// which ends the process with the input printed in hex first).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "tarn/internal/transporter/internal/protocol/protocol.h"
#include "tarn/internal/transporter/node/node.h"
#include "tarn/task/task.h"

namespace proto = tarn::transporter::protocol;
using Bytes = std::vector<uint8_t>;

namespace {

class ArrayStream : public proto::Stream {
 public:
  explicit ArrayStream(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  std::pair<size_t, tarn::Error> Read(std::span<uint8_t> out) override {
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

void Decoders(proto::ByteSpan f) {
  proto::DecodeHandshakeReq(f);
  proto::DecodeTriggerReq(f);
  proto::DecodeDeliverReq(f);
  proto::DecodeGetStateReq(f);
  proto::DecodeSetStateReq(f);
  proto::DecodeBindRes(f);
  proto::DecodeGetIPRes(f);
  proto::DecodeStatRes(f);
  proto::DecodeIsOnlineRes(f);
  proto::DecodeGetStateRes(f);
}

// The pure part: splitter, reader and decoders over one input.
void FuzzCodec(const uint8_t* data, size_t size) {
  // A small ceiling so that announced sizes above it are refused and those below are read.
  constexpr uint32_t kMax = 1 << 16;
  proto::Splitter sp(kMax);
  size_t off = 0;
  while (off < size) {
    auto [h, err] = sp.Peek({data + off, size - off});
    if (err || h.len == 0) break;
    if (h.len > size - off) std::abort();  // the splitter must never read past the data
    if (!h.heartbeat) Decoders({data + off, h.len});
    off += h.len;
  }
  ArrayStream s(data, size);
  for (int i = 0; i < 64; ++i) {
    auto [r, err] = proto::ReadMessage(s, kMax);
    if (err) break;
    if (r.frame.size() > size_t{kMax} + 4) std::abort();
    if (!r.head.heartbeat) Decoders(r.frame);
  }
}

class NullProvider : public tarn::transporter::node::Provider {
 public:
  tarn::Error Deliver(std::stop_token, std::string_view, std::string_view, int64_t, int64_t,
                      tarn::buffer::ByteSpan) override {
    return nullptr;
  }
  std::pair<tarn::cluster::State, tarn::Error> GetState() override {
    return {tarn::cluster::State::Work, nullptr};
  }
  tarn::Error SetState(tarn::cluster::State) override { return nullptr; }
  tarn::Error Trigger(std::stop_token, std::string_view, int64_t, int64_t,
                      tarn::cluster::Event) override {
    return nullptr;
  }
};

// The server's read path: the input goes down a fresh connection after a valid handshake.
struct ServerTarget {
  ServerTarget() {
    tarn::transporter::server::Options o;
    o.Addr = "127.0.0.1:0";
    o.CheckPeers = false;
    o.MaxFrameSize = 1 << 16;
    tarn::task::Options po;
    po.Size = 64;
    pool = std::make_shared<tarn::task::DefaultPool>(po);
    auto p = pool;
    o.Executor = [p](std::function<void()> fn) {
      if (p->AddTask(fn)) fn();
    };
    auto [s, err] = tarn::transporter::node::NewServer(std::make_shared<NullProvider>(), o);
    if (err) std::abort();
    srv = s;
    runner = std::thread([this] { srv->Start(); });
    port = std::atoi(srv->ListenAddr().substr(srv->ListenAddr().rfind(':') + 1).c_str());
  }
  ~ServerTarget() {
    srv->Stop();
    runner.join();
  }
  void Run(const uint8_t* data, size_t size) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
      Bytes hs = proto::EncodeHandshakeReq(1, tarn::cluster::Kind::Gate, "fuzz")->Bytes();
      (void)::send(fd, hs.data(), hs.size(), MSG_NOSIGNAL);
      (void)::send(fd, data, size, MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      uint8_t buf[4096];
      timeval tv{0, 200000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      while (::recv(fd, buf, sizeof(buf), 0) > 0) {
      }
    }
    ::close(fd);
  }
  std::shared_ptr<tarn::task::DefaultPool> pool;
  std::shared_ptr<tarn::transporter::node::Server> srv;
  std::thread runner;
  int port = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCodec(data, size);
  static ServerTarget* server = new ServerTarget();
  if (size % 8 == 3) server->Run(data, size);
  return 0;
}

#ifndef TARN_LIBFUZZER
namespace {

Bytes Seeds() {
  using namespace tarn;
  using session::Kind;
  auto body = [] {
    auto b = std::make_shared<buffer::NocopyBuffer>();
    b->Mount(Bytes{0, 0, 0, 5, 0, 0, 2, 0, 1});
    return b;
  };
  std::vector<proto::FramePtr> fs;
  fs.push_back(proto::EncodeHandshakeReq(1, cluster::Kind::Node, "node-1"));
  fs.push_back(proto::EncodeTriggerReq(0, cluster::Event::Connect, 1, 2));
  fs.push_back(proto::EncodeTriggerReq(3, cluster::Event::Disconnect, 1, 0));
  fs.push_back(proto::EncodeDeliverReq(4, 1, 2, body()));
  fs.push_back(proto::EncodeGetStateReq(5));
  fs.push_back(proto::EncodeSetStateReq(6, cluster::State::Busy));
  fs.push_back(proto::EncodeGetStateRes(7, 0, cluster::State::Work));
  fs.push_back(proto::EncodeDeliverRes(8, 1));
  fs.push_back(proto::EncodePushReq(0, Kind::User, 3, body()));
  fs.push_back(proto::FrameOf(proto::Heartbeat()));
  Bytes all;
  for (auto& f : fs) {
    Bytes b = f->Bytes();
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

void Mutate(Bytes& b, std::mt19937_64& rng, const Bytes& seed) {
  int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    size_t pos = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 8) {
      case 0:
        if (!b.empty()) b[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[pos] = static_cast<uint8_t>(rng());
        break;
      case 2:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<uint8_t>(rng()));
        break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos));
        break;
      case 4: {  // an interesting size field
        static const uint32_t sizes[] = {0,  1,      9,       10,         11,         12,        13,
                                         26, 0xffff, 0x10000, 0x7fffffff, 0xfffffffb, 0xffffffff};
        uint32_t v = sizes[rng() % (sizeof(sizes) / sizeof(sizes[0]))];
        if (b.size() >= pos + 4) {
          for (int k = 0; k < 4; ++k) b[pos + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
        }
        break;
      }
      case 5: {  // splice a piece of the seed
        size_t from = rng() % seed.size();
        size_t len = std::min<size_t>(rng() % 64, seed.size() - from);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), seed.begin() + from,
                 seed.begin() + from + len);
        break;
      }
      case 6:  // a route byte
        if (b.size() > pos) b[pos] = static_cast<uint8_t>(rng() % 20);
        break;
      case 7:
        if (b.size() > 1) b.resize(rng() % b.size());
        break;
    }
  }
  if (b.size() > 4096) b.resize(4096);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  uint64_t s = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::mt19937_64 rng(s);
  Bytes seed = Seeds();
  Bytes cur = seed;
  uint64_t execs = 0, serverRuns = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (rng() % 64 == 0) cur = seed;
    Bytes in = cur;
    Mutate(in, rng, seed);
    if (rng() % 4 == 0) cur = in;  // walk on from some mutants
    LLVMFuzzerTestOneInput(in.data(), in.size());
    ++execs;
    serverRuns += in.size() % 8 == 3;
  }
  std::printf("executions: %llu, server runs: %llu, findings: 0\n",
              static_cast<unsigned long long>(execs), static_cast<unsigned long long>(serverRuns));
  return 0;
}
#endif
