#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/err.h>

#include <algorithm>
#include <thread>

#include "tarn/core/redis/conn.h"
#include "tarn/core/redis/redis.h"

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

Error ReplyError(const Reply& r) {
  if (r.type == Reply::Type::Error) return Error(std::make_shared<ServerError>(r.str));
  if (r.type == Reply::Type::Nil) return ErrNil();
  return nullptr;
}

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

std::pair<TLSContext, Error> NewTLSContext(const std::string& certFile, const std::string& keyFile,
                                           const std::string& caFile) {
  TLSContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return {nullptr, NewTextError("tls: cannot make a context")};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  auto fail = [](const std::string& what) {
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return std::pair<TLSContext, Error>{nullptr, NewTextError(what + ": " + buf)};
  };
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
    return fail("tls: cannot load certificate " + certFile);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("tls: cannot load key " + keyFile);
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return fail("tls: key does not match certificate");
  if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    ERR_clear_error();
    return {nullptr, NewTextError("invalid cert file")};
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return {ctx, nullptr};
}

Script::Script(std::string src) : src_(std::move(src)), hash_(Sha1Hex(src_)) {}

Client::Client(Options opts) : opts_(std::move(opts)) {}

Client::~Client() { Close(); }

std::pair<std::shared_ptr<Client>, Error> Client::New(Options opts) {
  if (opts.Addrs.empty()) return {nullptr, NewTextError("redis: no address")};
  if (opts.Addrs.size() > 1) {
    return {nullptr, NewTextError("redis: cluster addresses are not supported")};
  }
  if (opts.PoolSize <= 0) {
    opts.PoolSize = 10 * std::max<int64_t>(1, std::thread::hardware_concurrency());
  }
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  const std::string& addr = c->opts_.Addrs[0];
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {nullptr, NewTextError("redis: address without port: " + addr)};
  c->host_ = addr.substr(0, colon);
  if (c->host_.size() > 2 && c->host_.front() == '[' && c->host_.back() == ']') {
    c->host_ = c->host_.substr(1, c->host_.size() - 2);
  }
  c->port_ = addr.substr(colon + 1);
  return {c, nullptr};
}

std::pair<std::shared_ptr<Conn>, Error> Client::Dial(std::stop_token ctx) {
  Deadline deadline = After(opts_.DialTimeout);
  auto [conn, err] = Conn::Dial(host_, port_, opts_.TLS, deadline, ctx);
  if (err) return {nullptr, err};
  auto hello = [&](const Argv& argv) -> Error {
    auto [cmd, ferr] = Format(argv);
    if (ferr) return ferr;
    if (Error e = conn->Write(cmd, After(opts_.WriteTimeout), ctx)) return e;
    auto [r, rerr] = conn->Read(After(opts_.ReadTimeout), ctx);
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

std::pair<std::shared_ptr<Conn>, Error> Client::Get(std::stop_token ctx) {
  // Waiting for a free connection is bounded like go-redis's pool: the read time-out and 1 s.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::max(opts_.ReadTimeout, Duration::zero()) + std::chrono::seconds(1));
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return {nullptr, ErrClosed()};
    if (ctx.stop_requested()) return {nullptr, ErrCanceled()};
    while (!idle_.empty()) {
      Idle it = std::move(idle_.back());
      idle_.pop_back();
      if (opts_.IdleTimeout > Duration::zero() &&
          std::chrono::steady_clock::now() - it.since > opts_.IdleTimeout) {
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
      auto [conn, err] = Dial(ctx);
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

void Client::Put(std::shared_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (conn->broken() || closed_) {
    --total_;
  } else {
    idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
  }
  freed_.notify_one();
}

Error Client::WithRetries(std::stop_token ctx,
                          const std::function<Error(Conn&, bool*)>& exchange) {
  Error err;
  for (int64_t attempt = 0; attempt <= std::max<int64_t>(opts_.MaxRetries, 0); ++attempt) {
    if (attempt > 0) {
      // Back off 8 ms, 16 ms, ... up to 512 ms before the next try.
      auto pause = std::chrono::milliseconds(std::min<int64_t>(8LL << std::min<int64_t>(attempt - 1, 6), 512));
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait_for(l, ctx, pause, [] { return false; });
      if (ctx.stop_requested()) return ErrCanceled();
    }
    auto [conn, gerr] = Get(ctx);
    if (gerr) {
      err = gerr;
      if (Retryable(err)) continue;
      return err;
    }
    bool answered = false;
    err = exchange(*conn, &answered);
    Put(std::move(conn));
    if (!err || answered || !Retryable(err)) return err;
  }
  return err;
}

std::pair<Reply, Error> Client::Do(std::stop_token ctx, const Argv& argv) {
  auto [cmd, ferr] = Format(argv);
  if (ferr) return {{}, ferr};
  Reply reply;
  Error err = WithRetries(ctx, [&](Conn& conn, bool* answered) -> Error {
    if (Error e = conn.Write(cmd, After(opts_.WriteTimeout), ctx)) return e;
    auto [r, rerr] = conn.Read(After(opts_.ReadTimeout), ctx);
    if (rerr) return rerr;
    *answered = true;
    reply = std::move(r);
    return ReplyError(reply);
  });
  return {std::move(reply), err};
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

std::pair<std::vector<Reply>, Error> Client::Pipeline(std::stop_token ctx,
                                                      const std::vector<Argv>& cmds) {
  std::string out;
  for (const auto& argv : cmds) {
    auto [cmd, ferr] = Format(argv);
    if (ferr) return {{}, ferr};
    out += cmd;
  }
  std::vector<Reply> replies;
  Error err = WithRetries(ctx, [&](Conn& conn, bool* answered) -> Error {
    replies.clear();
    if (Error e = conn.Write(out, After(opts_.WriteTimeout), ctx)) return e;
    for (size_t i = 0; i < cmds.size(); ++i) {
      auto [r, rerr] = conn.Read(After(opts_.ReadTimeout), ctx);
      if (rerr) return rerr;
      *answered = true;
      replies.push_back(std::move(r));
    }
    for (const auto& r : replies) {
      if (r.type == Reply::Type::Error) return ReplyError(r);
    }
    return nullptr;
  });
  return {std::move(replies), err};
}

std::pair<std::vector<Reply>, Error> Client::TxPipeline(std::stop_token ctx,
                                                        const std::vector<Argv>& cmds) {
  std::vector<Argv> all;
  all.reserve(cmds.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), cmds.begin(), cmds.end());
  all.push_back({"EXEC"});
  auto [replies, err] = Pipeline(ctx, all);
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

Error Client::WithConn(std::stop_token ctx, const std::function<Error(const ConnExec&)>& fn) {
  auto [conn, err] = Get(ctx);
  if (err) return err;
  ConnExec exec = [&](const Argv& argv) -> std::pair<Reply, Error> {
    auto [cmd, ferr] = Format(argv);
    if (ferr) return {{}, ferr};
    if (Error e = conn->Write(cmd, After(opts_.WriteTimeout), ctx)) return {{}, e};
    auto [r, rerr] = conn->Read(After(opts_.ReadTimeout), ctx);
    if (rerr) return {{}, rerr};
    Error re = r.type == Reply::Type::Error ? ReplyError(r) : nullptr;
    return {std::move(r), re};
  };
  Error ferr = fn(exec);
  if (!conn->broken()) {
    // Leave no WATCH behind on a pooled connection.
    exec({"UNWATCH"});
  }
  Put(std::move(conn));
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
  s.Hits = hits_;
  s.Misses = misses_;
  s.Timeouts = timeouts_;
  s.StaleConns = stale_;
  std::lock_guard lock(mu_);
  s.TotalConns = static_cast<uint32_t>(total_);
  s.IdleConns = static_cast<uint32_t>(idle_.size());
  return s;
}

Error Client::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    closed_ = true;
    idle.swap(idle_);
    total_ -= static_cast<int64_t>(idle.size());
  }
  freed_.notify_all();
  return nullptr;
}

// ---- PubSub -------------------------------------------------------------------------------------

PubSub::~PubSub() { Close(); }

std::shared_ptr<Conn> PubSub::GetConn() {
  std::lock_guard lock(mu_);
  return conn_;
}

Error PubSub::Send(std::stop_token ctx, const Argv& argv) {
  auto [cmd, ferr] = Format(argv);
  if (ferr) return ferr;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    conn = conn_;
  }
  if (!conn) {
    {
      std::lock_guard lock(client_->mu_);
      if (client_->closed_) return ErrClosed();
    }
    auto [c, err] = client_->Dial(ctx);
    if (err) return err;
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    if (!conn_) conn_ = c;
    conn = conn_;
  }
  return conn->Write(cmd, After(client_->opts_.WriteTimeout), ctx);
}

Error PubSub::Subscribe(std::stop_token ctx, const std::vector<std::string>& channels) {
  Argv argv{"SUBSCRIBE"};
  argv.insert(argv.end(), channels.begin(), channels.end());
  return Send(ctx, argv);
}

Error PubSub::PSubscribe(std::stop_token ctx, const std::vector<std::string>& patterns) {
  Argv argv{"PSUBSCRIBE"};
  argv.insert(argv.end(), patterns.begin(), patterns.end());
  return Send(ctx, argv);
}

Error PubSub::Unsubscribe(std::stop_token ctx, const std::vector<std::string>& channels) {
  Argv argv{"UNSUBSCRIBE"};
  argv.insert(argv.end(), channels.begin(), channels.end());
  return Send(ctx, argv);
}

std::pair<PubSubMessage, Error> PubSub::Receive(std::stop_token ctx, Duration timeout) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {{}, ErrClosed()};
    conn = conn_;
  }
  if (!conn) return {{}, NewTextError("redis: receive before subscribe")};
  auto [r, err] = conn->Read(After(timeout), ctx);
  if (err) return {{}, err};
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
