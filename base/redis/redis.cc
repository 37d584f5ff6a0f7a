/*
 * Builds Redis connections from configuration and wraps them in a client whose methods turn typed
 * calls into command argument lists. NewRedisClient asks Instance for a named handle; Instance
 * tries the primary factory, then the fallback one, and both end in NewInstance, which connects,
 * pings and starts the background tasks. The connection is shared through its handle and shut only
 * when the last holder lets go, while closing a Client marks just that wrapper. Single commands
 * pass through Do, Str or Int; pipelines and transactions are first collected in a local Pipeline
 * and then sent.
 */
#include "redis/redis.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tarn/core/tls/tls.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/utils/xcall/factory.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace redis {
namespace {

using namespace std::chrono_literals;
using tarn::redis::ErrClosed;

// Waits for d unless the token stops first; false when stopped.
bool Sleep(std::stop_token st, Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false and nothing notifies the variable, so only the timeout or a stop
  // request ends the wait; spurious wake-ups go back to waiting.
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

// A handle with its background tasks: the tasks stop and are joined when the last holder of
// the handle lets it go (they hold the client by address only).
struct Owned {
  Handle client;
  std::jthread health;
  std::jthread monitor;
  ~Owned() {
    // Assigning an empty jthread asks the old task to stop and joins it. Both tasks must be gone
    // before Close below, because they use the client through a plain pointer.
    monitor = {};
    health = {};
    if (client) tarn::IgnoreOnTeardown(client->Close());
  }
};

// The first ping comes one full interval after the start. A failure is only logged and the loop
// goes on; an error that arrives once a stop was requested is dropped, so a normal shutdown does
// not look like an outage.
void HealthCheck(std::stop_token st, tarn::redis::Client* client, Duration interval) {
  while (Sleep(st, interval)) {
    if (Error err = client->Ping(st, 1s); err && !st.stop_requested()) {
      tarn::log::Errorf("Redis健康检查失败: %v", err);
    }
  }
}

// Writes the pool counters at debug level once a minute, the first time after 60 seconds. A stop
// interrupts the sleep, so joining this task does not take the rest of the minute.
void Monitor(std::stop_token st, tarn::redis::Client* client) {
  while (Sleep(st, 60s)) {
    tarn::redis::PoolStats s = client->Stats();
    tarn::log::Debugf(
        "Redis连接池状态: Hits=%d, Misses=%d, Timeouts=%d, TotalConns=%d, FreeConns=%d, "
        "StaleConns=%d",
        s.Hits, s.Misses, s.Timeouts, s.TotalConns, s.IdleConns, s.StaleConns);
  }
}

// The factory is created on first use and never destroyed, so it stays usable while other static
// objects are being torn down.
tarn::xcall::Factory<Handle>& Primary() {
  // The constructor ignores the name: every instance is built from the default settings.
  static auto& f = *new tarn::xcall::Factory<Handle>(
      [](const std::string&) { return NewInstance(kDefaultPrefix); });
  return f;
}

// Same lifetime as Primary, but its instances read the fallback prefix. Instance asks it for a
// single name, so every failing primary name falls back to the same entry.
tarn::xcall::Factory<Handle>& Fallback() {
  static auto& f = *new tarn::xcall::Factory<Handle>(
      [](const std::string&) { return NewInstance(kFallbackPrefix); });
  return f;
}

// A time to live in whole seconds when it is one, else in milliseconds (at least 1): 500 ms sent
// as seconds would be 0, which deletes the key at once.
bool InMilliseconds(Duration d) { return d < 1s || d % 1s != Duration::zero(); }

// The cast truncates toward zero, so a fraction would be lost: callers send positive fractional
// times through Milliseconds, and -500 ms comes out here as 0.
std::string Seconds(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A positive time below one millisecond truncates to 0 and is raised to 1, because Redis refuses a
// PX of 0 and treats a PEXPIRE of 0 as a deletion.
std::string Milliseconds(Duration d) {
  return std::to_string(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// EXPIRE, or PEXPIRE for a positive time that is not whole seconds. Zero and negative times keep
// EXPIRE's meaning: the key goes at once.
Argv ExpireArgv(std::string_view key, Duration d) {
  // For example 1500 ms gives PEXPIRE 1500 and 2 s gives EXPIRE 2. The test for a positive time
  // matters because InMilliseconds is also true for zero and negative times.
  if (d > Duration::zero() && InMilliseconds(d)) {
    return {"PEXPIRE", std::string(key), Milliseconds(d)};
  }
  return {"EXPIRE", std::string(key), Seconds(d)};
}

}  // namespace

// to_chars writes the shortest text that reads back as the same double, whatever the locale, so a
// score of 0.1 is sent as 0.1. The 64 bytes are ample for that form.
std::string Arg(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

Config ReadConfig(std::string_view prefix) {
  Config c;
  tarn::etc::ReadInto(prefix, &c);
  return c;
}

std::pair<Handle, Error> NewInstance(std::string_view prefix) {
  return NewInstance(ReadConfig(prefix));
}

// One error object is built once and returned each time, so that Instance can recognise this
// failure by comparison.
Error ErrNoAddress() {
  static const Error err = tarn::NewTextError("Redis地址不能为空");
  return err;
}

// Each step that can fail with an error comes before the background tasks start, so the error
// paths have no thread to stop.
std::pair<Handle, Error> NewInstance(const Config& cfg) {
  if (cfg.Addrs.empty()) return {nullptr, ErrNoAddress()};
  tarn::redis::Options opts;
  opts.Addrs = cfg.Addrs;
  opts.DB = cfg.DB;
  opts.Username = cfg.Username;
  opts.Password = cfg.Password;
  opts.MaxRetries = cfg.MaxRetries;
  opts.PoolSize = cfg.PoolSize;
  opts.MinIdleConns = cfg.MinIdleConns;
  opts.IdleTimeout = cfg.IdleTimeout;
  opts.DialTimeout = cfg.DialTimeout;
  opts.ReadTimeout = cfg.ReadTimeout;
  opts.WriteTimeout = cfg.WriteTimeout;
  // TLS only with all three files; with fewer the connection is plain.
  if (!cfg.CertFile.empty() && !cfg.KeyFile.empty() && !cfg.CaFile.empty()) {
    auto [tls, err] = tarn::tls::MakeRedisTLSConfig(cfg.CertFile, cfg.KeyFile, cfg.CaFile);
    if (err) return {nullptr, tarn::NewTextError(tarn::Sprintf("创建TLS配置失败: %v", err))};
    opts.TLS = tls;
  }
  auto [client, err] = tarn::redis::Client::New(std::move(opts));
  if (err) return {nullptr, tarn::NewTextError(tarn::Sprintf("连接Redis失败: %v", err))};
  // The ping makes an unreachable server fail here rather than at the first command. No Owned
  // exists yet, so the client has to be closed by hand.
  if (Error perr = client->Ping(std::stop_token(), cfg.DialTimeout)) {
    tarn::IgnoreOnTeardown(client->Close());
    return {nullptr, tarn::NewTextError(tarn::Sprintf("连接Redis失败: %v", perr))};
  }
  auto owned = std::make_shared<Owned>();
  owned->client = client;
  tarn::redis::Client* raw = client.get();
  // A zero or negative interval turns the check off; passed on to HealthCheck it would make the
  // loop ping without a pause.
  if (cfg.HealthCheckInterval > Duration::zero()) {
    owned->health = std::jthread(HealthCheck, raw, cfg.HealthCheckInterval);
  }
  if (cfg.EnableMonitoring) owned->monitor = std::jthread(Monitor, raw);
  // The aliasing constructor gives a handle that points at the client but shares ownership of
  // Owned. Dropping the last copy therefore runs ~Owned, which joins the tasks and then closes the
  // client.
  return {Handle(owned, raw), nullptr};
}

// An empty name means "default". A failing primary is logged even when the fallback then succeeds,
// since the caller gets a working handle and cannot tell which one it is.
std::pair<Handle, Error> Instance(std::string_view name) {
  if (name.empty()) name = "default";
  auto [h, err] = Primary().Get(name);
  if (!err) return {h, nullptr};
  tarn::log::Errorf("获取Redis实例失败: %s, 错误: %v", name, err);
  auto [fb, ferr] = Fallback().Get("fallback");
  if (!ferr) return {fb, nullptr};
  // A fallback prefix without an address is no fallback: the primary's failure is why there is
  // no Redis (a server away at the start reads as such, not as an address left unset).
  if (ferr == ErrNoAddress()) ferr = err;
  // The caller carries on without Redis; the process keeps running.
  tarn::log::Errorf("创建Redis实例失败，无法进行降级: %v", ferr);
  return {nullptr, ferr};
}

std::pair<std::shared_ptr<Client>, Error> NewRedisClient(std::stop_token ctx,
                                                         std::string_view name) {
  auto [h, err] = Instance(name);
  if (err) return {nullptr, err};
  // The handle may have been made long ago, so it is pinged again. On failure it is only let go,
  // not closed, as others may be using it.
  if (Error perr = h->Ping(ctx, Duration::zero())) {
    return {nullptr, tarn::NewTextError(tarn::Sprintf("连接Redis失败: %v", perr))};
  }
  return {std::make_shared<Client>(h, ctx), nullptr};
}

// ---- Client ------------------------------------------------------------------------------------

Error Client::Close() {
  // The shared connection stays open for its other holders. From now on commands sent through this
  // wrapper answer ErrClosed.
  closed_ = true;
  return nullptr;
}

Error Client::EncodeError(const Error& err) {
  return tarn::NewTextError(tarn::Sprintf("序列化值失败: %v", err));
}

// Cmd, Strings and the commands that need the raw reply come through here. Str and Int call typed
// methods of the underlying client instead, so they repeat the closed check.
std::pair<Reply, Error> Client::Do(Argv argv, Ctx ctx) {
  if (closed_ || !client_) return {{}, ErrClosed()};
  return client_->Do(Context(ctx), argv);
}

Error Client::Cmd(Argv argv, Ctx ctx) { return Do(std::move(argv), ctx).second; }

std::pair<std::string, Error> Client::Str(Argv argv, Ctx ctx) {
  if (closed_ || !client_) return {{}, ErrClosed()};
  return client_->String(Context(ctx), argv);
}

std::pair<int64_t, Error> Client::Int(Argv argv, Ctx ctx) {
  if (closed_ || !client_) return {0, ErrClosed()};
  return client_->Int(Context(ctx), argv);
}

// Keeps only the text of each element, in reply order; the element types are lost.
std::pair<std::vector<std::string>, Error> Client::Strings(Argv argv, Ctx ctx) {
  auto [r, err] = Do(std::move(argv), ctx);
  if (err) return {{}, err};
  std::vector<std::string> out;
  out.reserve(r.elements.size());
  for (auto& e : r.elements) out.push_back(std::move(e.str));
  return {std::move(out), nullptr};
}

// A zero or negative expiration adds no option, and a plain SET also clears any time to live the
// key had. Otherwise 1500 ms becomes PX 1500 and 2 s becomes EX 2.
void Pipeline::Set(std::string_view key, std::string_view value, Duration expiration) {
  Argv argv{"SET", std::string(key), std::string(value)};
  if (expiration > Duration::zero()) {
    if (InMilliseconds(expiration)) {
      argv.push_back("PX");
      argv.push_back(Milliseconds(expiration));
    } else {
      argv.push_back("EX");
      argv.push_back(Seconds(expiration));
    }
  }
  Do(std::move(argv));
}

void Pipeline::Expire(std::string_view key, Duration expiration) {
  Do(ExpireArgv(key, expiration));
}

// Goes through a local Pipeline so that the expiration rules live in one place; the one queued
// command is then sent on its own.
Error Client::Set(std::string_view key, std::string_view value, Duration expiration, Ctx ctx) {
  redis::Pipeline p;
  p.Set(key, value, expiration);
  return Cmd(p.Commands()[0], ctx);
}

std::pair<std::string, Error> Client::Get(std::string_view key, Ctx ctx) {
  return Str({"GET", std::string(key)}, ctx);
}

Error Client::Delete(std::string_view key, Ctx ctx) { return Cmd({"DEL", std::string(key)}, ctx); }

std::pair<bool, Error> Client::Exists(std::string_view key, Ctx ctx) {
  auto [n, err] = Int({"EXISTS", std::string(key)}, ctx);
  if (err) return {false, err};
  return {n > 0, nullptr};
}

Error Client::Expire(std::string_view key, Duration expiration, Ctx ctx) {
  return Cmd(ExpireArgv(key, expiration), ctx);
}

std::pair<int64_t, Error> Client::Incr(std::string_view key, Ctx ctx) {
  return Int({"INCR", std::string(key)}, ctx);
}

std::pair<int64_t, Error> Client::Decr(std::string_view key, Ctx ctx) {
  return Int({"DECR", std::string(key)}, ctx);
}

std::pair<std::string, Error> Client::RPop(std::string_view key, Ctx ctx) {
  return Str({"RPOP", std::string(key)}, ctx);
}

std::pair<int64_t, Error> Client::LLen(std::string_view key, Ctx ctx) {
  return Int({"LLEN", std::string(key)}, ctx);
}

std::pair<std::string, Error> Client::HGet(std::string_view key, std::string_view field, Ctx ctx) {
  return Str({"HGET", std::string(key), std::string(field)}, ctx);
}

std::pair<std::map<std::string, std::string>, Error> Client::HMGet(
    std::string_view key, const std::vector<std::string>& fields, Ctx ctx) {
  Argv argv{"HMGET", std::string(key)};
  argv.insert(argv.end(), fields.begin(), fields.end());
  auto [r, err] = Do(std::move(argv), ctx);
  if (err) return {{}, err};
  std::map<std::string, std::string> out;
  // HMGET answers by position, so reply i belongs to field i. Every requested field gets an entry:
  // with fields a and b and a reply of one element, b maps to an empty string. A field asked for
  // twice appears once.
  for (size_t i = 0; i < fields.size(); ++i) {
    out[fields[i]] = i < r.elements.size() ? r.elements[i].str : std::string();
  }
  return {std::move(out), nullptr};
}

std::pair<std::map<std::string, std::string>, Error> Client::HGetAll(std::string_view key,
                                                                     Ctx ctx) {
  auto [r, err] = Do({"HGETALL", std::string(key)}, ctx);
  if (err) return {{}, err};
  std::map<std::string, std::string> out;
  // The reply is a flat list of field, value, field, value. Testing i + 1 keeps the pair inside
  // the list, so an odd last element would be skipped.
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
    out[r.elements[i].str] = r.elements[i + 1].str;
  }
  return {std::move(out), nullptr};
}

Error Client::ZAdd(std::string_view key, double score, std::string_view member, Ctx ctx) {
  return Cmd({"ZADD", std::string(key), Arg(score), std::string(member)}, ctx);
}

std::pair<std::vector<std::string>, Error> Client::ZRange(std::string_view key, int64_t start,
                                                          int64_t stop, Ctx ctx) {
  return Strings({"ZRANGE", std::string(key), Arg(start), Arg(stop)}, ctx);
}

std::pair<std::vector<std::string>, Error> Client::ZRevRange(std::string_view key, int64_t start,
                                                             int64_t stop, Ctx ctx) {
  return Strings({"ZREVRANGE", std::string(key), Arg(start), Arg(stop)}, ctx);
}

std::pair<double, Error> Client::ZScore(std::string_view key, std::string_view member, Ctx ctx) {
  auto [text, err] = Str({"ZSCORE", std::string(key), std::string(member)}, ctx);
  if (err) return {0, err};
  double v = 0;
  // Infinite scores are matched by hand, since from_chars does not accept a leading plus sign.
  if (text == "inf" || text == "+inf") return {std::numeric_limits<double>::infinity(), nullptr};
  if (text == "-inf") return {-std::numeric_limits<double>::infinity(), nullptr};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "1.5x" parses as 1.5 but leaves a character over and is
  // reported as an error.
  if (ec != std::errc() || p != text.data() + text.size()) {
    return {0, tarn::NewTextError("redis: invalid float reply: " + text)};
  }
  return {v, nullptr};
}

std::pair<int64_t, Error> Client::ZRank(std::string_view key, std::string_view member, Ctx ctx) {
  return Int({"ZRANK", std::string(key), std::string(member)}, ctx);
}

std::pair<int64_t, Error> Client::ZRevRank(std::string_view key, std::string_view member, Ctx ctx) {
  return Int({"ZREVRANK", std::string(key), std::string(member)}, ctx);
}

// Everything fn runs through tx uses the one connection held by WithConn, which WATCH and MULTI
// need because their state belongs to a connection. The Tx refers to this call's exec, so it must
// not be kept after fn returns.
Error Client::Tx(const std::function<Error(redis::Tx&)>& fn, Ctx ctx) {
  if (closed_ || !client_) return ErrClosed();
  return client_->WithConn(Context(ctx), [&](const tarn::redis::Client::ConnExec& exec) {
    redis::Tx tx(exec);
    return fn(tx);
  });
}

std::pair<std::vector<Reply>, Error> Tx::TxPipelined(const std::function<Error(Pipeline&)>& fn) {
  // The commands are collected before MULTI is sent, so an error from fn or an empty list leaves
  // the server untouched.
  redis::Pipeline p;
  if (Error err = fn(p)) return {{}, err};
  if (p.Len() == 0) return {{}, nullptr};
  if (auto [r, err] = exec_({"MULTI"}); err) return {{}, err};
  for (const auto& argv : p.Commands()) {
    if (auto [r, err] = exec_(argv); err) {
      // Leaves the MULTI state so the connection does not go on queueing later commands. Its own
      // result is ignored, as the first error is the one to report.
      exec_({"DISCARD"});
      return {{}, err};
    }
  }
  auto [r, err] = exec_({"EXEC"});
  if (err) return {{}, err};
  // EXEC answers with no array when a watched key has changed. ErrNil then tells the caller that
  // none of the commands ran and the transaction may be tried again.
  if (r.type != Reply::Type::Array) return {{}, tarn::redis::ErrNil()};
  // Redis does not roll back when one command fails inside EXEC: the others have taken effect. All
  // replies are therefore returned along with the first error.
  for (const auto& e : r.elements) {
    if (e.type == Reply::Type::Error) return {r.elements, tarn::NewTextError(e.str)};
  }
  return {std::move(r.elements), nullptr};
}

Error Client::Pipeline(const std::function<Error(redis::Pipeline&)>& fn, Ctx ctx) {
  redis::Pipeline p;
  // fn runs before the closed check, so an error from fn comes first and an empty pipeline
  // succeeds even on a closed client. No MULTI is added here; use Tx for atomic work.
  if (Error err = fn(p)) return err;
  if (p.Len() == 0) return nullptr;
  if (closed_ || !client_) return ErrClosed();
  return client_->Pipeline(Context(ctx), p.Commands()).second;
}

// Like Pipeline, but fn cannot fail and the replies are handed back.
std::pair<std::vector<Reply>, Error> Client::PipelineExec(
    const std::function<void(redis::Pipeline&)>& fn, Ctx ctx) {
  redis::Pipeline p;
  fn(p);
  if (p.Len() == 0) return {{}, nullptr};
  if (closed_ || !client_) return {{}, ErrClosed()};
  return client_->Pipeline(Context(ctx), p.Commands());
}

std::pair<Reply, Error> Client::EvalArgs(std::string_view script,
                                         const std::vector<std::string>& keys,
                                         const std::vector<std::string>& args) {
  // The key count tells Redis where KEYS ends and ARGV begins: one key k with arguments a and b
  // gives EVAL, script, 1, k, a, b.
  Argv argv{"EVAL", std::string(script), std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return Do(std::move(argv));
}

// The context argument is ignored. A closed client yields a null pointer, which Subscribe turns
// into ErrClosed; direct callers must test for it.
std::shared_ptr<tarn::redis::PubSub> Client::PubSub(Ctx) {
  if (closed_ || !client_) return nullptr;
  return client_->NewPubSub();
}

std::pair<std::shared_ptr<tarn::redis::PubSub>, Error> Client::Subscribe(
    std::stop_token ctx, const std::vector<std::string>& channels) {
  auto sub = PubSub();
  if (!sub) return {nullptr, ErrClosed()};
  if (Error err = sub->Subscribe(ctx, channels)) {
    // The subscription was made just above and nobody else holds it, so it is closed here before
    // the error goes back.
    tarn::IgnoreOnTeardown(sub->Close());
    return {nullptr, err};
  }
  return {sub, nullptr};
}

}  // namespace redis
