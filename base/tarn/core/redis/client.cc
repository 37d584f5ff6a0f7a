#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "tarn/core/redis/conn.h"
#include "tarn/core/redis/redis.h"
#include "tarn/errors/teardown.h"

namespace tarn::redis {
namespace {

const Error& Fixed(const char* text) { return *new Error(NewTextError(text)); }

// An error reply of the server: the connection stays usable.
class ServerError final : public ErrorNode {
 public:
  explicit ServerError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error ReplyError(const Reply& r) {
  if (r.type == Reply::Type::Error) return Error(std::make_shared<ServerError>(r.str));
  if (r.type == Reply::Type::Nil) return ErrNil();
  return nullptr;
}

namespace {

bool Retryable(const Error& err) {
  return err && !IsServerError(err) && err != ErrTimeout() && err != ErrCanceled() &&
         err != ErrPoolTimeout() && err != ErrClosed();
}

std::string Sha1Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

const Error& ErrNil() {
  static const Error& e = Fixed("redis: nil");
  return e;
}
const Error& ErrClosed() {
  static const Error& e = Fixed("redis: client is closed");
  return e;
}
const Error& ErrTimeout() {
  static const Error& e = Fixed("i/o timeout");
  return e;
}
const Error& ErrPoolTimeout() {
  static const Error& e = Fixed("redis: connection pool timeout");
  return e;
}
const Error& ErrCanceled() {
  static const Error& e = Fixed("context canceled");
  return e;
}
bool IsServerError(const Error& err) {
  return err && dynamic_cast<const ServerError*>(err.node()) != nullptr;
}

Script::Script(std::string src) : src_(std::move(src)), hash_(Sha1Hex(src_)) {}

// ---- key slots ----------------------------------------------------------------------------------

namespace {

constexpr int kSlots = 16384;
constexpr int kMaxRedirects = 3;

uint16_t Crc16(std::string_view s) {
  // CRC-16/XMODEM, as Redis Cluster uses.
  uint16_t crc = 0;
  for (unsigned char c : s) {
    crc ^= static_cast<uint16_t>(c) << 8;
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Commands without keys: any node answers them.
bool Keyless(const std::string& cmd) {
  static const char* const kNames[] = {
      "PING",   "ECHO",    "INFO",      "PUBLISH", "SCRIPT",   "CLUSTER",  "COMMAND", "TIME",
      "DBSIZE", "FLUSHDB", "FLUSHALL",  "CONFIG",  "CLIENT",   "ACL",      "AUTH",    "SELECT",
      "MULTI",  "EXEC",    "DISCARD",   "UNWATCH", "READONLY", "ASKING",   "WAIT",    "LASTSAVE",
      "SAVE",   "BGSAVE",  "RANDOMKEY", "KEYS",    "SCAN",     "FUNCTION", "SLOWLOG", "DEBUG",
      "HELLO",  "ROLE",    "LATENCY",   "MEMORY",  "MONITOR",  "SHUTDOWN", "SWAPDB",  "PUBSUB"};
  for (const char* n : kNames) {
    if (cmd == n) return true;
  }
  return false;
}

// The keys of a command that decide where it goes (the first key alone for ordinary commands,
// every key for scripts).
std::vector<std::string_view> RoutingKeys(const Argv& argv) {
  if (argv.empty()) return {};
  std::string cmd = Upper(argv[0]);
  if (cmd == "EVAL" || cmd == "EVALSHA" || cmd == "EVAL_RO" || cmd == "EVALSHA_RO" ||
      cmd == "FCALL" || cmd == "FCALL_RO") {
    if (argv.size() < 3) return {};
    int64_t n = 0;
    for (char c : argv[2]) {
      if (c < '0' || c > '9' || n > kSlots) return {};
      n = n * 10 + (c - '0');
    }
    std::vector<std::string_view> keys;
    for (int64_t i = 0; i < n && 3 + static_cast<size_t>(i) < argv.size(); ++i) {
      keys.push_back(argv[3 + i]);
    }
    return keys;
  }
  if (Keyless(cmd) || argv.size() < 2) return {};
  if (cmd == "BITOP" || cmd == "OBJECT")
    return argv.size() > 2 ? std::vector<std::string_view>{argv[2]}
                           : std::vector<std::string_view>{};
  return {argv[1]};
}

// The slot of a command: -1 without keys, or ErrCrossSlot when its keys span slots.
[[nodiscard]] std::pair<int, Error> CommandSlot(const Argv& argv) {
  int slot = -1;
  for (std::string_view k : RoutingKeys(argv)) {
    int s = KeySlot(k);
    if (slot >= 0 && s != slot) return {-1, ErrCrossSlot()};
    slot = s;
  }
  return {slot, nullptr};
}

// Where a command goes on its own or in a pipeline: the slot of its keys, any master (-1) for
// one without keys, but one master, that of slot 0, for every PUBLISH: the cluster passes a
// message on from the node that took it, in the order that node took them, so messages published
// one after another reach every subscriber in that order, whatever their channels.
[[nodiscard]] std::pair<int, Error> RouteSlot(const Argv& argv) {
  if (!argv.empty() && Upper(argv[0]) == "PUBLISH") return {0, nullptr};
  return CommandSlot(argv);
}

// The slot shared by every command, -1 when none has keys.
[[nodiscard]] std::pair<int, Error> SharedSlot(const std::vector<Argv>& cmds) {
  int slot = -1;
  for (const auto& argv : cmds) {
    auto [s, err] = CommandSlot(argv);
    if (err) return {-1, err};
    if (s < 0) continue;
    if (slot >= 0 && s != slot) return {-1, ErrCrossSlot()};
    slot = s;
  }
  return {slot, nullptr};
}

struct Redirect {
  bool ask = false;
  std::string addr;
};

// A MOVED or ASK reply: where to go.
std::optional<Redirect> RedirectOf(const Reply& r) {
  if (r.type != Reply::Type::Error) return std::nullopt;
  bool moved = r.str.rfind("MOVED ", 0) == 0;
  bool ask = r.str.rfind("ASK ", 0) == 0;
  if (!moved && !ask) return std::nullopt;
  size_t sp = r.str.rfind(' ');
  if (sp == std::string::npos || sp + 1 >= r.str.size()) return std::nullopt;
  return Redirect{ask, r.str.substr(sp + 1)};
}

bool SplitAddr(const std::string& addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *host = addr.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  *port = addr.substr(colon + 1);
  return !port->empty();
}

// The earlier of two deadlines.
Deadline Min(Deadline a, Deadline b) { return a < b ? a : b; }

}  // namespace

int KeySlot(std::string_view key) {
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    // An empty tag ("{}") hashes the whole key.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) % kSlots;
}

const Error& ErrCrossSlot() {
  static const Error& e = Fixed("CROSSSLOT Keys in request don't hash to the same slot");
  return e;
}

// ---- one node's pool ----------------------------------------------------------------------------

// The wait before the first retry of a command that got no answer; each later one waits twice as
// long as the one before.
constexpr auto kFirstBackoff = std::chrono::milliseconds(8);
// How recently a connection answered for the pool to hand it out unchecked to a caller that
// retries. Under the first retry's wait, so that a retry never gets an unchecked connection that
// sat idle through that wait; long enough that at a thousand commands a second under one in a
// hundred is peeked at first (a system call each).
constexpr auto kFresh = std::chrono::milliseconds(5);
static_assert(kFresh < kFirstBackoff);

// The connections to one server. Lock: mu_ guards idle_, total_ and closed_; never held across
// I/O.
class Node {
 public:
  Node(const Options& opts, std::string addr, std::string host, std::string port)
      : opts_(opts), addr_(std::move(addr)), host_(std::move(host)), port_(std::move(port)) {}

  const std::string& addr() const { return addr_; }
  const std::string& host() const { return host_; }

  // A dialled, authenticated connection on the database; `cap` bounds the whole set-up.
  [[nodiscard]] std::pair<std::shared_ptr<Conn>, Error> Dial(std::stop_token ctx,
                                                             Deadline cap = kNoDeadline) {
    Deadline deadline = Min(After(opts_.DialTimeout), cap);
    auto [dialed, err] = Conn::Dial(host_, port_, opts_.TLS, deadline, ctx);
    if (err) return {nullptr, err};
    auto conn = std::move(dialed);  // a plain variable: the lambdas below capture it
    auto hello = [&](const Argv& argv) -> Error {
      auto [cmd, ferr] = Format(argv);
      if (ferr) return ferr;
      if (Error e = conn->Write(cmd, Min(After(opts_.WriteTimeout), cap), ctx)) return e;
      auto [r, rerr] = conn->Read(Min(After(opts_.ReadTimeout), cap), ctx);
      if (rerr) return rerr;
      return r.type == Reply::Type::Error ? ReplyError(r) : nullptr;
    };
    if (!opts_.Password.empty()) {
      Argv auth = opts_.Username.empty() ? Argv{"AUTH", opts_.Password}
                                         : Argv{"AUTH", opts_.Username, opts_.Password};
      if (Error e = hello(auth)) return {nullptr, e};
    }
    if (opts_.DB != 0) {
      if (Error e = hello({"SELECT", std::to_string(opts_.DB)})) return {nullptr, e};
    }
    return {conn, nullptr};
  }

  // A connection from the pool, else a new one. An idle connection is checked for a close by the
  // server (one peek) before it is handed out, unless `retried` (the caller makes a try that got no
  // answer again) and it answered its last command under kFresh ago: a close found on such a
  // connection costs a retry, and the retry, which waits longer than kFresh, gets a checked one.
  [[nodiscard]] std::pair<std::shared_ptr<Conn>, Error> Get(std::stop_token ctx,
                                                            Deadline cap = kNoDeadline,
                                                            bool retried = false) {
    // Waiting for a free connection is bounded: the read time-out and 1 s.
    auto deadline =
        Min(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::max(opts_.ReadTimeout, Duration::zero()) + std::chrono::seconds(1)),
            cap);
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return {nullptr, ErrClosed()};
      if (ctx.stop_requested()) return {nullptr, ErrCanceled()};
      while (!idle_.empty()) {
        Idle it = std::move(idle_.back());
        idle_.pop_back();
        const auto now = std::chrono::steady_clock::now();
        if (opts_.IdleTimeout > Duration::zero() && now - it.since > opts_.IdleTimeout) {
          --total_;
          ++stale_;
          continue;
        }
        const bool fresh = retried && now - it.since < kFresh;
        // A server that restarted or closed the connection meanwhile.
        if (!fresh && !it.conn->Idle()) {
          --total_;
          ++stale_;
          continue;
        }
        ++hits_;
        return {std::move(it.conn), nullptr};
      }
      if (total_ < opts_.PoolSize) {
        ++total_;
        ++misses_;
        lock.unlock();
        auto [conn, err] = Dial(ctx, cap);
        if (err) {
          lock.lock();
          --total_;
          freed_.notify_one();
        }
        return {conn, err};
      }
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        ++timeouts_;
        return {nullptr, ErrPoolTimeout()};
      }
    }
  }

  // Returns true when the connection was dropped (broken or closed pool).
  bool Put(std::shared_ptr<Conn> conn) {
    bool dropped = false;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (conn->broken() || closed_) {
        --total_;
        dropped = true;
      } else {
        idle_.push_back({std::move(conn), now});
      }
    }
    freed_.notify_one();
    return dropped;
  }

  // Dials one idle connection ahead when fewer than `want` are idle and the pool has room.
  // True when one was added.
  bool FillOne(std::stop_token st, int64_t want) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || static_cast<int64_t>(idle_.size()) >= want || total_ >= opts_.PoolSize) {
        return false;
      }
      ++total_;
    }
    auto [conn, err] = Dial(st);
    if (err) {
      std::lock_guard lock(mu_);
      --total_;
      return false;
    }
    Put(std::move(conn));
    return true;
  }

  void AddStats(PoolStats* s) const {
    s->Hits += hits_;
    s->Misses += misses_;
    s->Timeouts += timeouts_;
    s->StaleConns += stale_;
    std::lock_guard lock(mu_);
    s->TotalConns += static_cast<uint32_t>(total_);
    s->IdleConns += static_cast<uint32_t>(idle_.size());
  }

  void Close() {
    std::vector<Idle> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      idle.swap(idle_);
      total_ -= static_cast<int64_t>(idle.size());
    }
    freed_.notify_all();
  }

 private:
  const Options& opts_;
  std::string addr_, host_, port_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  struct Idle {
    std::shared_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Idle> idle_;
  int64_t total_ = 0;
  bool closed_ = false;
  std::atomic<uint32_t> hits_{0}, misses_{0}, timeouts_{0}, stale_{0};
};

// Which master serves each slot.
struct SlotMap {
  std::vector<std::shared_ptr<Node>> masters;
  std::array<int16_t, kSlots> owner;  // index into masters, -1 when no node serves the slot
};

namespace {

// One write of the commands and their replies on a pooled connection of the node; `answered`
// tells whether the server replied (a reply error keeps the connection sound).
Error Exchange(Node& node, Conn& conn, const Options& opts, const std::string& payload, size_t n,
               std::vector<Reply>* out, std::stop_token ctx, Deadline cap = kNoDeadline) {
  (void)node;
  out->clear();
  if (Error e = conn.Write(payload, Min(After(opts.WriteTimeout), cap), ctx)) return e;
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto [r, rerr] = conn.Read(Min(After(opts.ReadTimeout), cap), ctx);
    if (rerr) return rerr;
    out->push_back(std::move(r));
  }
  return nullptr;
}

void Pause(std::stop_token ctx, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_for(l, ctx, d, [] { return false; });
}

// Sends payload, n commands, on a connection of node, with the replies as read (also beside an
// error). Only a try that never reached the server, or got no answer on a broken connection, is
// made again, at most MaxRetries times: one with part of its answers may have been applied in part.
[[nodiscard]] std::pair<std::vector<Reply>, Error> ExchangeRetrying(Node& node, const Options& opts,
                                                                    const std::string& payload,
                                                                    size_t n, std::stop_token ctx) {
  Error err;
  for (int64_t attempt = 0; attempt <= std::max<int64_t>(opts.MaxRetries, 0); ++attempt) {
    if (attempt > 0) {
      // Back off 8 ms, 16 ms, ... up to 512 ms before the next try.
      Pause(ctx, kFirstBackoff * (1 << std::min<int64_t>(attempt - 1, 6)));
      if (ctx.stop_requested()) return {{}, ErrCanceled()};
    }
    // A dropped connection is found by this try's failure while another try follows.
    auto [conn, gerr] = node.Get(ctx, kNoDeadline, attempt < opts.MaxRetries);
    if (gerr) {
      err = gerr;
      if (Retryable(err)) continue;
      return {{}, err};
    }
    std::vector<Reply> replies;
    err = Exchange(node, *conn, opts, payload, n, &replies, ctx);
    node.Put(std::move(conn));
    if (!err) return {std::move(replies), nullptr};
    if (!replies.empty() || !Retryable(err)) return {std::move(replies), err};
  }
  return {{}, err};
}

}  // namespace

// ---- Client -------------------------------------------------------------------------------------

Client::Client(Options opts) : opts_(std::move(opts)) {}

Client::~Client() { IgnoreOnTeardown(Close()); }

std::pair<std::shared_ptr<Client>, Error> Client::New(Options opts) {
  if (opts.Addrs.empty()) return {nullptr, NewTextError("redis: no address")};
  if (opts.PoolSize <= 0) {
    opts.PoolSize = 10 * std::max<int64_t>(1, std::thread::hardware_concurrency());
  }
  for (const auto& addr : opts.Addrs) {
    std::string host, port;
    if (!SplitAddr(addr, &host, &port)) {
      return {nullptr, NewTextError("redis: address without port: " + addr)};
    }
  }
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  c->cluster_ = c->opts_.Addrs.size() > 1;
  if (c->cluster_) {
    for (const auto& addr : c->opts_.Addrs) c->NodeFor(addr);
  } else {
    c->single_ = c->NodeFor(c->opts_.Addrs[0]);
  }
  if (c->opts_.MinIdleConns > 0) {
    c->filler_ = std::jthread([raw = c.get()](std::stop_token st) { raw->FillIdle(st); });
  }
  return {c, nullptr};
}

std::shared_ptr<Node> Client::NodeFor(const std::string& addr) {
  std::lock_guard lock(nodes_mu_);
  auto it = nodes_.find(addr);
  if (it != nodes_.end()) return it->second;
  std::string host, port;
  SplitAddr(addr, &host, &port);
  auto node = std::make_shared<Node>(opts_, addr, host, port);
  if (closed_) node->Close();
  nodes_.emplace(addr, node);
  return node;
}

std::vector<std::shared_ptr<Node>> Client::AllNodes() const {
  std::lock_guard lock(nodes_mu_);
  std::vector<std::shared_ptr<Node>> out;
  for (const auto& [addr, node] : nodes_) out.push_back(node);
  return out;
}

std::shared_ptr<const SlotMap> Client::Slots() const {
  std::lock_guard lock(nodes_mu_);
  return slots_;
}

void Client::FillIdle(std::stop_token st) {
  while (!st.stop_requested()) {
    std::vector<std::shared_ptr<Node>> nodes;
    if (cluster_) {
      if (auto m = Slots()) nodes = m->masters;
    } else {
      nodes = {single_};
    }
    bool progress = false;
    for (auto& n : nodes) {
      while (!st.stop_requested() && n->FillOne(st, opts_.MinIdleConns)) progress = true;
    }
    // Look again soon after a connection was dropped (Put wakes us) or every second.
    std::unique_lock lock(fill_mu_);
    fill_cv_.wait_for(lock, st, progress ? std::chrono::milliseconds(100) : std::chrono::seconds(1),
                      [] { return false; });
  }
}

Error Client::ReloadSlots(std::stop_token ctx) {
  std::lock_guard reload(reload_mu_);
  {
    std::lock_guard lock(nodes_mu_);
    if (!stale_slots_ && slots_) return nullptr;  // another caller just read it
  }
  // Ask the known masters first, then the seeds.
  std::vector<std::string> addrs;
  if (auto m = Slots()) {
    for (auto& n : m->masters) addrs.push_back(n->addr());
  }
  for (const auto& a : opts_.Addrs) {
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  auto [cmd, ferr] = Format({"CLUSTER", "SLOTS"});
  Error last = NewTextError("redis: no cluster node answered");
  for (const auto& addr : addrs) {
    if (ctx.stop_requested()) return ErrCanceled();
    auto asked = NodeFor(addr);
    auto [conn, gerr] = asked->Get(ctx);
    if (gerr) {
      last = gerr;
      continue;
    }
    std::vector<Reply> replies;
    Error err = Exchange(*asked, *conn, opts_, cmd, 1, &replies, ctx);
    asked->Put(std::move(conn));
    if (!err && replies[0].type == Reply::Type::Error) err = ReplyError(replies[0]);
    if (err) {
      last = err;
      continue;
    }
    auto map = std::make_shared<SlotMap>();
    map->owner.fill(-1);
    std::map<std::string, int16_t> index;
    for (const Reply& range : replies[0].elements) {
      if (range.type != Reply::Type::Array || range.elements.size() < 3) continue;
      int64_t from = range.elements[0].integer, to = range.elements[1].integer;
      const Reply& master = range.elements[2];
      if (master.type != Reply::Type::Array || master.elements.size() < 2) continue;
      std::string host = master.elements[0].str;
      if (host.empty() || host == "?") host = asked->host();  // the node we asked
      std::string a = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(master.elements[1].integer);
      auto it = index.find(a);
      if (it == index.end()) {
        it = index.emplace(a, static_cast<int16_t>(map->masters.size())).first;
        map->masters.push_back(NodeFor(a));
      }
      for (int64_t s = std::max<int64_t>(from, 0); s <= std::min<int64_t>(to, kSlots - 1); ++s) {
        map->owner[static_cast<size_t>(s)] = it->second;
      }
    }
    if (map->masters.empty()) {
      last = NewTextError("redis: cluster has no slots");
      continue;
    }
    std::lock_guard lock(nodes_mu_);
    slots_ = std::move(map);
    stale_slots_ = false;
    return nullptr;
  }
  return last;
}

std::pair<std::shared_ptr<Node>, Error> Client::Pick(std::stop_token ctx, int slot) {
  if (!cluster_) return {single_, nullptr};
  if (closed_) return {nullptr, ErrClosed()};
  std::shared_ptr<const SlotMap> map;
  bool stale;
  {
    std::lock_guard lock(nodes_mu_);
    map = slots_;
    stale = stale_slots_;
  }
  if (!map || stale) {
    Error err = ReloadSlots(ctx);
    if (err && !map) return {nullptr, err};
    if (!err) map = Slots();
  }
  if (slot < 0) {
    thread_local uint32_t next = 0;
    return {map->masters[next++ % map->masters.size()], nullptr};
  }
  int16_t owner = map->owner[static_cast<size_t>(slot)];
  if (owner < 0) {
    return {nullptr, NewTextError("CLUSTERDOWN Hash slot not served")};
  }
  return {map->masters[static_cast<size_t>(owner)], nullptr};
}

std::pair<Reply, Error> Client::ClusterDo(std::stop_token ctx, int slot, const std::string& cmd) {
  std::shared_ptr<Node> node;
  bool ask = false;
  Error err;
  int retries = 0, redirects = 0;
  static const std::string kAsking = Format({"ASKING"}).first;
  while (true) {
    if (!node) {
      auto [n, perr] = Pick(ctx, slot);
      if (perr) return {{}, perr};
      node = n;
    }
    auto [conn, gerr] = node->Get(ctx);
    std::vector<Reply> replies;
    if (!gerr) {
      err = ask ? Exchange(*node, *conn, opts_, kAsking + cmd, 2, &replies, ctx)
                : Exchange(*node, *conn, opts_, cmd, 1, &replies, ctx);
      node->Put(std::move(conn));
    } else {
      err = gerr;
    }
    if (err) {
      // A lost node: read the slot map again and retry.
      if (!Retryable(err) || retries++ >= std::max<int64_t>(opts_.MaxRetries, 0)) {
        return {{}, err};
      }
      {
        std::lock_guard lock(nodes_mu_);
        stale_slots_ = true;
      }
      Pause(ctx, kFirstBackoff * (1 << std::min(retries - 1, 6)));
      if (ctx.stop_requested()) return {{}, ErrCanceled()};
      node = nullptr;
      ask = false;
      continue;
    }
    Reply reply = std::move(replies.back());
    if (auto redirect = RedirectOf(reply); redirect && redirects++ < kMaxRedirects) {
      if (!redirect->ask) {
        std::lock_guard lock(nodes_mu_);
        stale_slots_ = true;  // read the map again before the next command
      }
      std::string addr = redirect->addr;
      if (addr.front() == ':') addr = node->host() + addr;
      node = NodeFor(addr);
      ask = redirect->ask;
      continue;
    }
    if (reply.type == Reply::Type::Error &&
        (reply.str.rfind("TRYAGAIN", 0) == 0 || reply.str.rfind("CLUSTERDOWN", 0) == 0) &&
        redirects++ < kMaxRedirects) {
      Pause(ctx, std::chrono::milliseconds(10));
      node = nullptr;
      ask = false;
      continue;
    }
    Error rerr = ReplyError(reply);
    return {std::move(reply), rerr};
  }
}

std::pair<Reply, Error> Client::Do(std::stop_token ctx, const Argv& argv) {
  auto [cmd, ferr] = Format(argv);
  if (ferr) return {{}, ferr};
  if (cluster_) {
    auto [slot, serr] = RouteSlot(argv);
    if (serr) return {{}, serr};
    return ClusterDo(ctx, slot, cmd);
  }
  auto [replies, err] = ExchangeRetrying(*single_, opts_, cmd, 1, ctx);
  if (err) return {{}, err};
  Reply reply = std::move(replies[0]);
  Error rerr = ReplyError(reply);
  return {std::move(reply), rerr};
}

Error Client::Ping(std::stop_token ctx, Duration timeout) {
  Deadline cap = After(timeout);
  static const std::string kPing = Format({"PING"}).first;
  std::shared_ptr<Node> node;
  if (cluster_) {
    auto [n, err] = Pick(ctx, -1);
    if (err) return err;
    node = n;
  } else {
    node = single_;
  }
  auto [conn, gerr] = node->Get(ctx, cap);
  if (gerr) return gerr;
  std::vector<Reply> replies;
  Error err = Exchange(*node, *conn, opts_, kPing, 1, &replies, ctx, cap);
  node->Put(std::move(conn));
  if (err) return err;
  return ReplyError(replies[0]);
}

std::pair<std::string, Error> Client::String(std::stop_token ctx, const Argv& argv) {
  auto [r, err] = Do(ctx, argv);
  if (err) return {{}, err};
  if (r.type == Reply::Type::Integer) return {std::to_string(r.integer), nullptr};
  if (r.type != Reply::Type::String && r.type != Reply::Type::Status) {
    return {{}, NewTextError("redis: unexpected reply type")};
  }
  return {std::move(r.str), nullptr};
}

std::pair<int64_t, Error> Client::Int(std::stop_token ctx, const Argv& argv) {
  auto [r, err] = Do(ctx, argv);
  if (err) return {0, err};
  if (r.type != Reply::Type::Integer) return {0, NewTextError("redis: unexpected reply type")};
  return {r.integer, nullptr};
}

namespace {

Error FirstError(const std::vector<Reply>& replies) {
  for (const auto& r : replies) {
    if (r.type == Reply::Type::Error) return ReplyError(r);
  }
  return nullptr;
}

}  // namespace

std::pair<std::vector<Reply>, Error> Client::Pipeline(std::stop_token ctx,
                                                      const std::vector<Argv>& cmds) {
  if (cmds.empty()) return {{}, nullptr};
  if (cluster_) return ClusterPipeline(ctx, cmds);
  std::string out;
  for (const auto& argv : cmds) {
    if (Error ferr = AppendCommand(&out, argv)) return {{}, ferr};
  }
  auto [replies, err] = ExchangeRetrying(*single_, opts_, out, cmds.size(), ctx);
  if (err) return {std::move(replies), err};
  Error first = FirstError(replies);
  return {std::move(replies), first};
}

std::pair<std::vector<Reply>, Error> Client::ClusterPipeline(std::stop_token ctx,
                                                             const std::vector<Argv>& cmds) {
  std::vector<std::string> formatted(cmds.size());
  std::vector<int> slots(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto [cmd, ferr] = Format(cmds[i]);
    if (ferr) return {{}, ferr};
    auto [slot, serr] = RouteSlot(cmds[i]);
    if (serr) return {{}, serr};
    formatted[i] = std::move(cmd);
    slots[i] = slot;
  }
  // Group by node, in the commands' order within each node.
  std::map<Node*, std::pair<std::shared_ptr<Node>, std::vector<size_t>>> groups;
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto [node, perr] = Pick(ctx, slots[i]);
    if (perr) return {{}, perr};
    auto& g = groups[node.get()];
    g.first = node;
    g.second.push_back(i);
  }
  std::vector<Reply> replies(cmds.size());
  std::vector<bool> redo(cmds.size(), false);
  for (auto& [raw, group] : groups) {
    auto& [node, idx] = group;
    std::string payload;
    for (size_t i : idx) payload += formatted[i];
    auto [conn, gerr] = node->Get(ctx);
    std::vector<Reply> got;
    Error err = gerr;
    if (!gerr) {
      err = Exchange(*node, *conn, opts_, payload, idx.size(), &got, ctx);
      node->Put(std::move(conn));
    }
    for (size_t k = 0; k < idx.size(); ++k) {
      if (k < got.size()) {
        replies[idx[k]] = std::move(got[k]);
        if (RedirectOf(replies[idx[k]]) || replies[idx[k]].str.rfind("TRYAGAIN", 0) == 0) {
          redo[idx[k]] = true;
        }
      } else if (got.empty() && Retryable(err)) {
        redo[idx[k]] = true;  // never answered: sent again on its own
      } else {
        // Part of the answers came: the rest may have been applied; report, don't resend.
        return {{}, err};
      }
    }
    if (err && !got.empty()) return {{}, err};
    if (err) {
      std::lock_guard lock(nodes_mu_);
      stale_slots_ = true;
    }
  }
  // Redirected or unanswered commands go again one by one, redirects followed.
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (!redo[i]) continue;
    auto [r, err] = ClusterDo(ctx, slots[i], formatted[i]);
    if (err && !IsServerError(err) && err != ErrNil()) return {{}, err};
    replies[i] = std::move(r);
  }
  return {std::move(replies), FirstError(replies)};
}

std::pair<std::vector<Reply>, Error> Client::TxPipeline(std::stop_token ctx,
                                                        const std::vector<Argv>& cmds) {
  std::vector<Argv> all;
  all.reserve(cmds.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), cmds.begin(), cmds.end());
  all.push_back({"EXEC"});
  std::vector<Reply> replies;
  Error err;
  if (cluster_) {
    auto [slot, serr] = SharedSlot(cmds);
    if (serr) return {{}, serr};
    std::tie(replies, err) = ClusterTx(ctx, all, slot);
  } else {
    std::tie(replies, err) = Pipeline(ctx, all);
  }
  if (replies.size() != all.size()) return {{}, err};
  // A queued command the server refused fails EXEC as a whole (EXECABORT).
  for (size_t i = 1; i + 1 < replies.size(); ++i) {
    if (replies[i].type == Reply::Type::Error) return {{}, ReplyError(replies[i])};
  }
  Reply& exec = replies.back();
  if (exec.type == Reply::Type::Error) return {{}, ReplyError(exec)};
  if (exec.type != Reply::Type::Array) return {{}, ErrNil()};  // aborted by a WATCH
  for (const auto& r : exec.elements) {
    if (r.type == Reply::Type::Error) return {exec.elements, ReplyError(r)};
  }
  return {std::move(exec.elements), nullptr};
}

std::pair<std::vector<Reply>, Error> Client::ClusterTx(std::stop_token ctx,
                                                       const std::vector<Argv>& all, int slot) {
  std::string payload;
  for (const auto& argv : all) {
    auto [cmd, ferr] = Format(argv);
    if (ferr) return {{}, ferr};
    payload += cmd;
  }
  static const std::string kAsking = Format({"ASKING"}).first;
  std::shared_ptr<Node> node;
  bool ask = false;
  for (int round = 0; round <= kMaxRedirects; ++round) {
    if (!node) {
      auto [n, perr] = Pick(ctx, slot);
      if (perr) return {{}, perr};
      node = n;
    }
    auto [conn, gerr] = node->Get(ctx);
    if (gerr) return {{}, gerr};
    std::vector<Reply> replies;
    Error err =
        ask ? Exchange(*node, *conn, opts_, kAsking + payload, all.size() + 1, &replies, ctx)
            : Exchange(*node, *conn, opts_, payload, all.size(), &replies, ctx);
    node->Put(std::move(conn));
    if (err) {
      if (replies.empty() && Retryable(err)) {
        std::lock_guard lock(nodes_mu_);
        stale_slots_ = true;
      }
      return {{}, err};
    }
    if (ask) replies.erase(replies.begin());
    // A queued command refused with MOVED or ASK: the slot lives elsewhere now.
    std::optional<Redirect> redirect;
    for (size_t i = 1; i + 1 < replies.size() && !redirect; ++i) redirect = RedirectOf(replies[i]);
    if (!redirect) return {std::move(replies), nullptr};
    if (!redirect->ask) {
      std::lock_guard lock(nodes_mu_);
      stale_slots_ = true;
    }
    std::string addr = redirect->addr;
    if (addr.front() == ':') addr = node->host() + addr;
    node = NodeFor(addr);
    ask = redirect->ask;
  }
  return {{}, NewTextError("redis: too many cluster redirects")};
}

Error Client::WithConn(std::stop_token ctx, const std::function<Error(const ConnExec&)>& fn) {
  std::shared_ptr<Node> node;
  std::shared_ptr<Conn> conn;
  int bound = -1;  // the slot of the connection's keys
  if (!cluster_) {
    node = single_;
    auto [c, err] = node->Get(ctx);
    if (err) return err;
    conn = std::move(c);
  }
  ConnExec exec = [&](const Argv& argv) -> std::pair<Reply, Error> {
    auto [cmd, ferr] = Format(argv);
    if (ferr) return {{}, ferr};
    if (cluster_) {
      auto [slot, serr] = CommandSlot(argv);
      if (serr) return {{}, serr};
      if (slot >= 0 && bound >= 0 && slot != bound) return {{}, ErrCrossSlot()};
      if (slot >= 0) bound = slot;
      if (!conn) {
        auto [n, perr] = Pick(ctx, slot);
        if (perr) return {{}, perr};
        node = n;
        auto [c, gerr] = node->Get(ctx);
        if (gerr) return {{}, gerr};
        conn = std::move(c);
      }
    }
    std::vector<Reply> replies;
    if (Error e = Exchange(*node, *conn, opts_, cmd, 1, &replies, ctx)) return {{}, e};
    Error re = replies[0].type == Reply::Type::Error ? ReplyError(replies[0]) : nullptr;
    return {std::move(replies[0]), re};
  };
  Error ferr = fn(exec);
  if (conn) {
    if (!conn->broken()) {
      // Leave no WATCH or open MULTI behind on a pooled connection. An exchange that fails leaves
      // the connection broken, and Put drops it.
      std::vector<Reply> ignored;
      (void)Exchange(*node, *conn, opts_, Format({"DISCARD"}).first + Format({"UNWATCH"}).first, 2,
                     &ignored, ctx);
    }
    if (node->Put(std::move(conn))) fill_cv_.notify_all();
  }
  return ferr;
}

std::pair<Reply, Error> Client::Run(std::stop_token ctx, const Script& script,
                                    const std::vector<std::string>& keys,
                                    const std::vector<std::string>& args) {
  auto argv = [&](const char* cmd, const std::string& body) {
    Argv a{cmd, body, std::to_string(keys.size())};
    a.insert(a.end(), keys.begin(), keys.end());
    a.insert(a.end(), args.begin(), args.end());
    return a;
  };
  auto [r, err] = Do(ctx, argv("EVALSHA", script.Hash()));
  if (IsServerError(err) && err.Text().rfind("NOSCRIPT", 0) == 0) {
    return Do(ctx, argv("EVAL", script.Source()));
  }
  return {std::move(r), err};
}

std::shared_ptr<PubSub> Client::NewPubSub() {
  return std::shared_ptr<PubSub>(new PubSub(shared_from_this()));
}

PoolStats Client::Stats() const {
  PoolStats s;
  for (const auto& n : AllNodes()) n->AddStats(&s);
  return s;
}

Error Client::Close() {
  if (closed_.exchange(true)) return nullptr;
  if (filler_.joinable() && filler_.get_id() != std::this_thread::get_id()) {
    filler_.request_stop();
    filler_.join();
  }
  for (const auto& n : AllNodes()) n->Close();
  return nullptr;
}

// ---- PubSub -------------------------------------------------------------------------------------

PubSub::~PubSub() { IgnoreOnTeardown(Close()); }

std::shared_ptr<Conn> PubSub::GetConn() {
  std::lock_guard lock(mu_);
  return conn_;
}

Error PubSub::Send(std::stop_token ctx, const Argv& argv, int slot) {
  auto [cmd, ferr] = Format(argv);
  if (ferr) return ferr;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    conn = conn_;
  }
  if (!conn) {
    if (client_->closed_) return ErrClosed();
    auto [node, perr] = client_->Pick(ctx, slot);
    if (perr) return perr;
    auto [c, err] = node->Dial(ctx);
    if (err) return err;
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    if (!conn_) conn_ = c;
    conn = conn_;
  }
  return conn->Write(cmd, After(client_->opts_.WriteTimeout), ctx);
}

namespace {
int FirstSlot(const std::vector<std::string>& names) {
  return names.empty() ? -1 : KeySlot(names[0]);
}
}  // namespace

Error PubSub::Subscribe(std::stop_token ctx, const std::vector<std::string>& channels) {
  Argv argv{"SUBSCRIBE"};
  argv.insert(argv.end(), channels.begin(), channels.end());
  return Send(ctx, argv, FirstSlot(channels));
}

Error PubSub::PSubscribe(std::stop_token ctx, const std::vector<std::string>& patterns) {
  Argv argv{"PSUBSCRIBE"};
  argv.insert(argv.end(), patterns.begin(), patterns.end());
  return Send(ctx, argv, FirstSlot(patterns));
}

Error PubSub::Unsubscribe(std::stop_token ctx, const std::vector<std::string>& channels) {
  Argv argv{"UNSUBSCRIBE"};
  argv.insert(argv.end(), channels.begin(), channels.end());
  return Send(ctx, argv, FirstSlot(channels));
}

std::pair<PubSubMessage, Error> PubSub::Receive(std::stop_token ctx, Duration timeout) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {{}, ErrClosed()};
    conn = conn_;
  }
  if (!conn) return {{}, NewTextError("redis: receive before subscribe")};
  auto [read, err] = conn->Read(After(timeout), ctx);
  if (err) return {{}, err};
  const auto& r = read;  // a plain reference: the lambda below captures it
  if (r.type == Reply::Type::Error) return {{}, ReplyError(r)};
  PubSubMessage m;
  if (r.type != Reply::Type::Array || r.elements.empty()) {
    return {{}, NewTextError("redis: unexpected subscription reply")};
  }
  auto text = [&](size_t i) -> std::string {
    return i < r.elements.size() ? r.elements[i].str : std::string();
  };
  m.Kind = text(0);
  if (m.Kind == "message") {
    m.Channel = text(1);
    m.Payload = text(2);
  } else if (m.Kind == "pmessage") {
    m.Pattern = text(1);
    m.Channel = text(2);
    m.Payload = text(3);
  } else if (m.Kind == "pong") {
    m.Payload = text(1);
  } else {
    m.Channel = text(1);
    if (r.elements.size() > 2) m.Count = r.elements[2].integer;
  }
  return {std::move(m), nullptr};
}

Error PubSub::Close() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    closed_ = true;
    conn = std::move(conn_);
  }
  if (conn) conn->Interrupt();
  return nullptr;
}

}  // namespace tarn::redis
