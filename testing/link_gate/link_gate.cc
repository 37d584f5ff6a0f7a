/*
 * Plays both ends of a length-prefixed binary link for tests. Gate is a loopback TCP server: one
 * thread accepts, one thread per connection cuts the byte stream into frames, records them and
 * answers with whatever the setters have prepared. Dialer is the opposite end, a blocking client
 * without threads that builds frames, sends them, and reads the peer only inside its Read and Wait
 * calls. In Gate, mu_ guards the records and most settings, and cv_ wakes waiting tests. Start
 * must succeed before Addr or Register is of use; Stop ends and joins all the threads.
 */
#include "testing/link_gate/link_gate.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tarn/core/endpoint/endpoint.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"

namespace tarn::testing::linkgate {

namespace {

// Numbers go on the wire highest byte first: 0x00000102 is appended as 00 00 01 02.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A frame head: size = head + extra - 4.
Bytes Head(size_t total, uint8_t route, uint64_t seq) {
  // Total is the length of the finished frame, its size field included. Only the first 14 bytes
  // are written here (4 size, 1 flags, 1 route, 8 seq), so the caller must append exactly total -
  // 14 more. Head(16, ...) writes size 12 and expects two bytes to follow.
  Bytes b;
  Put32(b, static_cast<uint32_t>(total - 4));
  // The top bit of this byte marks a heartbeat, so an ordinary frame must leave it clear.
  b.push_back(0);
  b.push_back(route);
  Put64(b, seq);
  return b;
}

// One send may take part of the data, so it loops until n is used up. MSG_NOSIGNAL turns a write
// to a closed peer into an error instead of a SIGPIPE that would end the test process.
Error SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errors::New(std::string("send: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return nullptr;
}

// Takes the whole frame that starts at off in buf and moves off past it; false when it is not
// complete yet. The caller drops what was taken once per read (Compact), not once per frame.
bool TakeFrame(const Bytes& buf, size_t& off, Bytes& out) {
  if (buf.size() - off < 4) return false;
  // The size field does not count itself: the heartbeat 00 00 00 01 80 has size 1 and takes 5
  // bytes.
  size_t len = size_t{Get32(buf.data() + off)} + 4;
  if (buf.size() - off < len) return false;
  auto at = buf.begin() + static_cast<std::ptrdiff_t>(off);
  out.assign(at, at + static_cast<std::ptrdiff_t>(len));
  off += len;
  return true;
}
// Keeps the incomplete tail for the next read. off must go back to 0 with the erase, because the
// tail now starts at the front of buf.
void Compact(Bytes& buf, size_t& off) {
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
  off = 0;
}

}  // namespace

// A field that does not fit wholly in the frame reads as 0, so check the frame's size where 0 and
// absent must be told apart.
int64_t I64(const Bytes& f, size_t off) {
  return off + 8 <= f.size() ? static_cast<int64_t>(Get64(f.data() + off)) : 0;
}
uint16_t U16(const Bytes& f, size_t off) {
  return off + 2 <= f.size() ? static_cast<uint16_t>((f[off] << 8) | f[off + 1]) : 0;
}

Bytes HandshakeFrame(cluster::Kind kind, const std::string& id, uint64_t seq) {
  // 15 is the 14-byte head plus the kind. The id has no length of its own and runs to the end of
  // the frame: "n1" makes 17 bytes with size 13.
  Bytes f = Head(15 + id.size(), 1, seq);
  f.push_back(static_cast<uint8_t>(kind));
  f.insert(f.end(), id.begin(), id.end());
  return f;
}

Bytes ClientPacket(uint16_t route, uint16_t seq, const Bytes& body) {
  Bytes b;
  // Again the size leaves out its own 4 bytes: a 3-byte body gives size 8 and 12 bytes in all.
  // Route and seq are 16 bits wide here, not the 8 and 64 of a frame head.
  Put32(b, static_cast<uint32_t>(1 + 2 + 2 + body.size()));
  b.push_back(0);
  Put16(b, route);
  Put16(b, seq);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Gate.

Gate::Gate() = default;
// The threads use this object, so they must be joined before its members go away.
Gate::~Gate() { Stop(); }

// Port 0 lets the kernel choose a free port. When bind or listen fails the socket stays in
// listenFd_, and Stop closes it.
Error Gate::Start(int port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return errors::New("socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    return errors::New(std::string("listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof(sa);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  // Reads back the port really bound, before the acceptor starts, so Addr is right as soon as
  // Start returns.
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return nullptr;
}

std::string Gate::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

void Gate::CloseListener() {
  std::lock_guard lock(mu_);
  // Shut down, not closed: that wakes the blocked accept4 while the descriptor number stays taken,
  // so the acceptor cannot end up on an unrelated socket. Connections already accepted go on.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
}

void Gate::Stop() {
  if (stopping_.exchange(true)) return;
  CloseListener();
  // The acceptor ends first; after that no connection can be added behind the back of
  // CloseConnections.
  if (acceptor_.joinable()) acceptor_.join();
  CloseConnections();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out under the lock but joined without it, since each serve takes mu_
    // on its way out and would otherwise deadlock with Stop.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void Gate::CloseConnections() {
  std::lock_guard lock(mu_);
  for (int fd : fds_) {
    // Makes the blocked recv in serve return; serve then closes the descriptor itself. Slots at -1
    // are connections that have already ended.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
}

void Gate::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // the listener was shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard lock(mu_);
    // A connection that arrives once Stop has begun is closed here and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Slots are not reused, even after Clear, so the index in a Frame names one connection for the
    // life of the gate.
    int index = static_cast<int>(fds_.size());
    fds_.push_back(fd);
    accepted_.fetch_add(1);
    conns_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void Gate::reply(int fd, const Bytes& frame) {
  std::chrono::milliseconds d;
  {
    std::lock_guard lock(mu_);
    // Copied so that the sleep does not hold mu_ and block the other connections and the test.
    d = delay_;
  }
  if (d.count() > 0) std::this_thread::sleep_for(d);
  // Checked after the delay, so a reply still waiting when silence is switched on is dropped too.
  // Replies of one connection wait in turn: with a 20 ms delay, three frames from one read are
  // answered after about 20, 40 and 60 ms.
  if (silent_) return;
  std::lock_guard lock(writeMu_);
  IgnoreBestEffort(SendAll(fd, frame.data(), frame.size()));  // a closed peer shows on the reader
}

void Gate::serve(int fd, int index) {
  Bytes buf, frame;
  size_t off = 0;
  std::vector<Frame> got;
  std::vector<Bytes> outs;
  uint8_t chunk[64 << 10];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    buf.insert(buf.end(), chunk, chunk + n);
    // Frames that came in with the same recv share this time.
    auto at = std::chrono::steady_clock::now();
    got.clear();
    while (TakeFrame(buf, off, frame)) {
      // Heartbeats are counted but not recorded as frames. Their echo ignores the reply delay and
      // leaves before the replies to other frames of the same read.
      if (frame.size() >= 5 && (frame[4] & 0x80)) {
        beats_.fetch_add(1);
        cv_.notify_all();
        if (!silent_) {
          static const uint8_t hb[] = {0, 0, 0, 1, 0x80};
          std::lock_guard lock(writeMu_);
          IgnoreBestEffort(SendAll(fd, hb, sizeof(hb)));
        }
        continue;
      }
      // Too short to hold a whole head, so there is no seq to answer; it is skipped unrecorded.
      if (frame.size() < 14) continue;
      got.push_back({frame[5], Get64(frame.data() + 6), frame, index, at});
    }
    Compact(buf, off);
    if (got.empty()) continue;
    // The frames of one read are recorded under one lock, and their replies go out after it.
    outs.clear();
    {
      std::lock_guard lock(mu_);
      for (Frame& f : got) {
        // The answer and the count use f, so both come before the move. Count reads without mu_,
        // but a Frames call made after it waits for this lock and so finds the frame.
        outs.push_back(answer(f));
        counts_[f.route].fetch_add(1, std::memory_order_release);
        frames_.push_back(std::move(f));
      }
    }
    cv_.notify_all();
    // reply takes mu_ itself and may sleep, so it must run outside the lock. WaitFor can therefore
    // return before the reply has been sent.
    for (const Bytes& out : outs) {
      if (!out.empty()) reply(fd, out);
    }
  }
  // Closing and marking the slot under one lock keeps CloseConnections from shutting down a number
  // the kernel has since given to another socket.
  std::lock_guard lock(mu_);
  ::close(fd);
  fds_[static_cast<size_t>(index)] = -1;
}

// The reply to a frame, or nothing; sends (seq 0) get none. mu_ is held.
Bytes Gate::answer(const Frame& f) {
  const Bytes& frame = f.bytes;
  auto it = codes_.find(f.route);
  // Routes without a SetCode call answer 0.
  uint16_t code = it == codes_.end() ? 0 : it->second;
  Bytes out;
  switch (f.route) {
    case 1:
      // The kind is byte 14 and the id is the rest. The min keeps the range valid for a bare
      // 14-byte head, which records kind 0 and an empty id.
      handshakes_.emplace_back(
          frame.size() > 14 ? frame[14] : 0,
          std::string(frame.begin() + std::min<size_t>(15, frame.size()), frame.end()));
      // Returns past the seq check at the end, so a handshake is answered even when its seq is 0.
      out = Head(16, 1, f.seq);
      Put16(out, handshakeCode_);
      return out;
    case 4:
      // The value follows only a zero code: 14 + 2 + 4 = 20 bytes with the address. An error code,
      // or short replies, gives the bare 16.
      if (code == 0 && !shortReplies_) {
        out = Head(20, 4, f.seq);
        Put16(out, code);
        out.insert(out.end(), ip_.begin(), ip_.end());
      } else {
        out = Head(16, 4, f.seq);
        Put16(out, code);
      }
      break;
    case 5:
      if (code == 0 && !shortReplies_) {
        out = Head(24, 5, f.seq);
        Put16(out, code);
        Put64(out, static_cast<uint64_t>(count_));
      } else {
        out = Head(16, 5, f.seq);
        Put16(out, code);
      }
      break;
    case 6:
      // The state byte is sent whatever the code, and short replies do not change it; route 16
      // works the same way.
      out = Head(17, 6, f.seq);
      Put16(out, code);
      out.push_back(online_ ? 1 : 0);
      break;
    case 16:
      out = Head(17, 16, f.seq);
      Put16(out, code);
      out.push_back(static_cast<uint8_t>(state_));
      break;
    default:
      // 2, 3, 12, 13, 17 and any asked-for reply of 7-11: the code alone.
      if (f.seq != 0 || f.route == 2 || f.route == 3 || f.route == 12 || f.route == 13 ||
          f.route == 17) {
        out = Head(16, f.route, f.seq);
        Put16(out, code);
      }
  }
  // An empty entry tells serve to send nothing.
  if (f.seq == 0) out.clear();
  return out;
}

// Has no effect on route 1, whose reply takes its code from SetHandshakeCode.
void Gate::SetCode(uint8_t route, uint16_t code) {
  std::lock_guard lock(mu_);
  codes_[route] = code;
}
void Gate::SetHandshakeCode(uint16_t code) {
  std::lock_guard lock(mu_);
  handshakeCode_ = code;
}
void Gate::SetIP(std::array<uint8_t, 4> ip) {
  std::lock_guard lock(mu_);
  ip_ = ip;
}
void Gate::SetCount(int64_t count) {
  std::lock_guard lock(mu_);
  count_ = count;
}
void Gate::SetOnline(bool online) {
  std::lock_guard lock(mu_);
  online_ = online;
}
void Gate::SetState(cluster::State state) {
  std::lock_guard lock(mu_);
  state_ = static_cast<int>(state);
}
void Gate::SetShortReplies(bool on) {
  std::lock_guard lock(mu_);
  shortReplies_ = on;
}
// Stops handshake replies and heartbeat echoes as well, while incoming frames are still recorded
// and counted.
void Gate::SetSilent(bool on) { silent_ = on; }
void Gate::SetReplyDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

// Returns copies in the order recorded, so the caller can read them while connections keep adding
// more.
std::vector<Frame> Gate::Frames(uint8_t route) const {
  std::lock_guard lock(mu_);
  std::vector<Frame> out;
  for (const auto& f : frames_) {
    if (f.route == route) out.push_back(f);
  }
  return out;
}
std::vector<Frame> Gate::All() const {
  std::lock_guard lock(mu_);
  return {frames_.begin(), frames_.end()};
}
// from is a position in All, which starts again at 0 after Clear.
std::vector<Frame> Gate::Since(size_t from) const {
  std::lock_guard lock(mu_);
  if (from >= frames_.size()) return {};
  return {frames_.begin() + static_cast<std::ptrdiff_t>(from), frames_.end()};
}
size_t Gate::Count(uint8_t route) const { return counts_[route].load(std::memory_order_acquire); }
std::vector<std::pair<int, std::string>> Gate::Handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}
bool Gate::WaitFor(uint8_t route, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // n is the total since the start or the last Clear, not the number still to come: with two
  // frames already in, wait for 3 to catch the next.
  return cv_.wait_for(lock, timeout, [&] { return counts_[route].load() >= n; });
}
bool Gate::WaitHeartbeats(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return beats_.load() >= n; });
}
// The heartbeat count, the accepted count and the prepared answers stay as they are.
void Gate::Clear() {
  std::lock_guard lock(mu_);
  frames_.clear();
  for (auto& c : counts_) c.store(0);
  handshakes_.clear();
}

// Call it after Start, which sets the port that goes into the endpoint.
Error Gate::Register(registry::Registry& reg, const std::string& id) {
  registry::ServiceInstance ins;
  ins.ID = id;
  ins.Name = "gate";
  ins.Kind = "gate";
  ins.Alias = "link_gate";
  ins.State = "work";
  ins.Endpoint = endpoint::NewEndpoint("drpc", Addr(), false).String();
  return reg.Register(std::stop_token(), ins);
}

// Dialer.

Dialer::~Dialer() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// An IPv4 or IPv6 socket address of host (an IPv6 one may carry a zone: "fe80::1%lo").
bool SockAddr(const std::string& host, int port, sockaddr_storage* out, socklen_t* len) {
  *out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  // inet_pton takes numeric addresses only, so a name such as "localhost" is refused.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  std::string addr = host, zone;
  // inet_pton does not accept a zone, so "fe80::1%lo" is split into "fe80::1" and "lo".
  if (size_t pct = host.find('%'); pct != std::string::npos) {
    addr = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  if (::inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) != 1) return false;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<uint16_t>(port));
  if (!zone.empty()) {
    v6->sin6_scope_id = ::if_nametoindex(zone.c_str());
    // A zone may also be the interface number: for "%2" the name lookup gives 0 and atoi then
    // yields 2.
    if (v6->sin6_scope_id == 0) v6->sin6_scope_id = static_cast<uint32_t>(std::atoi(zone.c_str()));
  }
  *len = sizeof(sockaddr_in6);
  return true;
}

}  // namespace

std::pair<std::unique_ptr<Dialer>, Error> Dialer::Dial(const std::string& addr,
                                                       const std::string& from) {
  // The last colon is the one before the port, as an IPv6 host has colons of its own: "[::1]:7000"
  // gives "[::1]" and 7000, and the brackets are then removed.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {nullptr, errors::New("bad address " + addr)};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = std::atoi(addr.c_str() + colon + 1);
  // A listener's wildcard address is not one to dial, so it becomes loopback; ":7000" works too.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  sockaddr_storage sa, src;
  socklen_t saLen = 0, srcLen = 0;
  if (!SockAddr(host, port, &sa, &saLen)) return {nullptr, errors::New("bad address " + addr)};
  // Port 0 fixes the source address and leaves the source port to the kernel.
  if (!from.empty() && !SockAddr(from, 0, &src, &srcLen)) {
    return {nullptr, errors::New("bad local address " + from)};
  }
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, errors::New(std::string("socket: ") + std::strerror(errno))};
  if (!from.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&src), srcLen) != 0) {
    ::close(fd);
    return {nullptr, errors::New(std::string("bind: ") + std::strerror(errno))};
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), saLen) != 0) {
    ::close(fd);
    return {nullptr, errors::New(std::string("connect: ") + std::strerror(errno))};
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {std::unique_ptr<Dialer>(new Dialer(fd)), nullptr};
}

// Adds no framing, so a test can send part of a frame or several at once.
Error Dialer::SendRaw(const Bytes& bytes) { return SendAll(fd_, bytes.data(), bytes.size()); }

std::pair<uint16_t, Error> Dialer::Handshake(cluster::Kind kind, const std::string& id,
                                             std::chrono::milliseconds timeout) {
  if (Error err = SendRaw(HandshakeFrame(kind, id))) return {0, err};
  // The next frame that is not a heartbeat is taken as the reply, without a look at its route or
  // seq, so do this before other requests.
  auto [r, err] = Read(timeout);
  if (err) return {0, err};
  return {U16(r.bytes, 14), nullptr};
}

Error Dialer::Deliver(uint64_t seq, int64_t cid, int64_t uid, const Bytes& packet) {
  // 30 is the head plus two 8-byte ids; a 12-byte packet makes a frame of 42 bytes with size 38.
  Bytes f = Head(30 + packet.size(), 15, seq);
  Put64(f, static_cast<uint64_t>(cid));
  Put64(f, static_cast<uint64_t>(uid));
  f.insert(f.end(), packet.begin(), packet.end());
  return SendRaw(f);
}

Error Dialer::Trigger(uint64_t seq, cluster::Event event, int64_t cid, int64_t uid) {
  // A zero uid is left out, not sent as 0: 14 + 1 + 8 = 23 bytes, or 31 with the uid.
  Bytes f = Head(uid != 0 ? 31 : 23, 14, seq);
  f.push_back(static_cast<uint8_t>(event));
  Put64(f, static_cast<uint64_t>(cid));
  if (uid != 0) Put64(f, static_cast<uint64_t>(uid));
  return SendRaw(f);
}

// The request is a bare head; fetch the answer with Read.
Error Dialer::GetState(uint64_t seq) { return SendRaw(Head(14, 16, seq)); }

Error Dialer::SetState(uint64_t seq, uint8_t state) {
  Bytes f = Head(15, 17, seq);
  f.push_back(state);
  return SendRaw(f);
}

Error Dialer::Heartbeat() { return SendRaw({0, 0, 0, 1, 0x80}); }

// Does one successful recv and queues the frames it completes, perhaps none, so callers loop. The
// deadline is a fixed point in time, so those loops do not stretch the timeout.
Error Dialer::pump(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Rounded down to whole milliseconds, so less than 1 ms left counts as a timeout.
    if (left.count() <= 0) return errors::New("read timeout");
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return errors::New("read timeout");
    uint8_t chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return errors::New("connection closed");
    buf_.insert(buf_.end(), chunk, chunk + n);
    Bytes frame;
    // Starts at 0 each time because Compact leaves just the incomplete tail in buf_.
    size_t off = 0;
    while (TakeFrame(buf_, off, frame)) {
      if (frame.size() >= 5 && (frame[4] & 0x80)) {
        ++beats_;
        continue;
      }
      Frame f;
      // Unlike Gate, a frame with a short head is still queued, its absent fields as 0, so a test
      // can look at the raw bytes.
      f.route = frame.size() > 5 ? frame[5] : 0;
      f.seq = frame.size() >= 14 ? Get64(frame.data() + 6) : 0;
      f.bytes = frame;
      pending_.push_back(std::move(f));
    }
    Compact(buf_, off);
    return nullptr;
  }
}

std::pair<Frame, Error> Dialer::Read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Frames already queued are returned without touching the socket, even with a zero timeout;
  // three frames from one recv serve three Reads.
  while (pending_.empty()) {
    if (Error err = pump(deadline)) return {{}, err};
  }
  Frame f = std::move(pending_.front());
  pending_.pop_front();
  return {std::move(f), nullptr};
}

bool Dialer::WaitHeartbeats(size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // n counts from the connection's start. Other frames that arrive meanwhile stay queued for Read.
  while (beats_ < n) {
    if (pump(deadline)) return false;
  }
  return true;
}

// Bytes read here are thrown away, neither queued nor counted as heartbeats, so call it when
// nothing more is to be read.
bool Dialer::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    uint8_t chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    // An orderly close and a reset both count as closed.
    if (n <= 0) return true;
  }
}

}  // namespace tarn::testing::linkgate
