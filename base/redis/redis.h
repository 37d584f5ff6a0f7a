// The game's shared Redis handle and its command facade.
//
// Every game service of a process shares one universal handle per instance name (one server
// when one address is configured, a Redis Cluster when several are), built from
// "etc.redis.default" on first use, checked with a PING and watched by a periodic health check.
// `Client` is a thin facade over that handle with a default request context; `Set` stores a text
// exactly as it is and any other value as standard JSON (sorted keys, <, > and & escaped).
//
//   auto [rc, err] = redis::NewRedisClient();
//   if (err) return err;
//   rc->Set("uid_42", session, std::chrono::hours(1));
//   auto [v, gerr] = rc->Get("uid_42");   // gerr == tarn::redis::ErrNil() when missing
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/core/redis/redis.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/error.h"

namespace redis {

using tarn::Error;
using Duration = std::chrono::nanoseconds;
using Reply = tarn::redis::Reply;
using Argv = tarn::redis::Argv;
// The universal handle (shared by every Client of an instance name).
using Handle = std::shared_ptr<tarn::redis::Client>;
// A command's context: none means the Client's default context.
using Ctx = std::optional<std::stop_token>;

// One instance's settings, read under a prefix such as "etc.redis.default".
struct Config {
  std::vector<std::string> Addrs;  // a list; empty is refused
  int64_t DB = 0;
  std::string Username;
  std::string Password;  // never logged
  std::string CertFile;
  std::string KeyFile;
  std::string CaFile;
  int64_t MaxRetries = 3;
  int64_t PoolSize = 200;
  int64_t MinIdleConns = 20;
  Duration IdleTimeout{0};  // 0: idle connections are kept
  Duration DialTimeout = std::chrono::seconds(3);
  Duration ReadTimeout = std::chrono::seconds(1);
  Duration WriteTimeout = std::chrono::seconds(1);
  Duration HealthCheckInterval = std::chrono::seconds(30);
  bool EnableMonitoring = false;
};
// The setting key of each field, under the prefix ReadConfig is given.
TARN_RECORD(Config, TARN_FIELD(Addrs, R"(etc:"addrs")"), TARN_FIELD(DB, R"(etc:"db")"),
            TARN_FIELD(Username, R"(etc:"username")"), TARN_FIELD(Password, R"(etc:"password")"),
            TARN_FIELD(CertFile, R"(etc:"certFile")"), TARN_FIELD(KeyFile, R"(etc:"keyFile")"),
            TARN_FIELD(CaFile, R"(etc:"caFile")"), TARN_FIELD(MaxRetries, R"(etc:"maxRetries")"),
            TARN_FIELD(PoolSize, R"(etc:"poolSize")"),
            TARN_FIELD(MinIdleConns, R"(etc:"minIdleConns")"),
            TARN_FIELD(IdleTimeout, R"(etc:"idleTimeout")"),
            TARN_FIELD(DialTimeout, R"(etc:"dialTimeout")"),
            TARN_FIELD(ReadTimeout, R"(etc:"readTimeout")"),
            TARN_FIELD(WriteTimeout, R"(etc:"writeTimeout")"),
            TARN_FIELD(HealthCheckInterval, R"(etc:"healthCheckInterval")"),
            TARN_FIELD(EnableMonitoring, R"(etc:"enableMonitoring")"))

// Reads the settings under prefix; absent keys keep the defaults above.
Config ReadConfig(std::string_view prefix);

// The handle of the named instance, built once from "etc.redis.default" (concurrent first
// calls share one build). When it cannot be built, the failure is logged and a fallback handle
// from "etc.redis" is used; the fallback is built once and kept. When that fails too, the error
// is logged and returned: the fallback's, or the primary's when "etc.redis" names no server.
[[nodiscard]] std::pair<Handle, Error> Instance(std::string_view name = "default");

// Reads a Config under prefix, builds the handle, PINGs it within DialTimeout and starts its
// health check (and pool monitor when enabled). Nothing is cached. The background tasks stop
// when the last holder of the handle lets it go.
[[nodiscard]] std::pair<Handle, Error> NewInstance(std::string_view prefix);
[[nodiscard]] std::pair<Handle, Error> NewInstance(const Config& cfg);
// NewInstance's failure when the settings name no server: "Redis地址不能为空".
Error ErrNoAddress();

// Text of a command argument: texts and bytes as they are, integers in decimal, floats in their
// shortest form, booleans as 1 or 0.
inline std::string Arg(std::string_view v) { return std::string(v); }
inline std::string Arg(const char* v) { return v; }
inline std::string Arg(const std::string& v) { return v; }
inline std::string Arg(const tarn::Bytes& v) { return std::string(v.begin(), v.end()); }
inline std::string Arg(bool v) { return v ? "1" : "0"; }
std::string Arg(double v);
inline std::string Arg(float v) { return Arg(static_cast<double>(v)); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) std::string Arg(T v) {
  return std::to_string(v);
}

// Whether Set stores a value as it is: exactly a text.
template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

class Pipeline;
class Tx;

class Client {
 public:
  Client(Handle handle, std::stop_token ctx) : client_(std::move(handle)), ctx_(std::move(ctx)) {}

  // Detaches this Client: its later commands fail with tarn::redis::ErrClosed(). The shared
  // handle stays open for every other caller.
  Error Close();
  const Handle& GetClient() const { return client_; }

  // SET of a text as it is (expiration zero: none).
  Error Set(std::string_view key, std::string_view value, Duration expiration = Duration::zero(),
            Ctx ctx = {});
  // SET of any other value as standard JSON; "序列化值失败: %v" when it cannot be encoded.
  template <class T>
  requires(!Text<T>) Error Set(std::string_view key, const T& value,
                               Duration expiration = Duration::zero(), Ctx ctx = {}) {
    auto [text, err] = Encode(value);
    if (err) return err;
    return Set(key, std::string_view(text), expiration, ctx);
  }
  [[nodiscard]] std::pair<std::string, Error> Get(std::string_view key, Ctx ctx = {});
  // GET, then the JSON text into *dest (untouched when the key is missing).
  template <class T>
  Error GetJSON(std::string_view key, T* dest, Ctx ctx = {}) {
    auto [text, err] = Get(key, ctx);
    if (err) return err;
    return tarn::json::Unmarshal(text, dest);
  }
  Error Delete(std::string_view key, Ctx ctx = {});
  [[nodiscard]] std::pair<bool, Error> Exists(std::string_view key, Ctx ctx = {});
  Error Expire(std::string_view key, Duration expiration, Ctx ctx = {});
  [[nodiscard]] std::pair<int64_t, Error> Incr(std::string_view key, Ctx ctx = {});
  [[nodiscard]] std::pair<int64_t, Error> Decr(std::string_view key, Ctx ctx = {});

  template <class... V>
  Error LPush(std::string_view key, const V&... values) {
    return Cmd({"LPUSH", std::string(key), Arg(values)...});
  }
  [[nodiscard]] std::pair<std::string, Error> RPop(std::string_view key, Ctx ctx = {});
  [[nodiscard]] std::pair<int64_t, Error> LLen(std::string_view key, Ctx ctx = {});

  template <class... V>
  Error SAdd(std::string_view key, const V&... members) {
    return Cmd({"SADD", std::string(key), Arg(members)...});
  }
  template <class... V>
  Error SRem(std::string_view key, const V&... members) {
    return Cmd({"SREM", std::string(key), Arg(members)...});
  }
  template <class V>
  [[nodiscard]] std::pair<bool, Error> SIsMember(std::string_view key, const V& member,
                                                 Ctx ctx = {}) {
    auto [n, err] = Int({"SISMEMBER", std::string(key), Arg(member)}, ctx);
    return {n == 1, err};
  }

  // HSET of one field; the value goes as a command argument (no JSON step).
  template <class V>
  Error HSet(std::string_view key, std::string_view field, const V& value, Ctx ctx = {}) {
    return Cmd({"HSET", std::string(key), std::string(field), Arg(value)}, ctx);
  }
  [[nodiscard]] std::pair<std::string, Error> HGet(std::string_view key, std::string_view field,
                                                   Ctx ctx = {});
  template <class M>
  Error HMSet(std::string_view key, const M& fields, Ctx ctx = {}) {
    Argv argv{"HMSET", std::string(key)};
    for (const auto& [f, v] : fields) {
      argv.push_back(Arg(f));
      argv.push_back(Arg(v));
    }
    return Cmd(std::move(argv), ctx);
  }
  // Every requested field mapped to its value, "" for a missing one.
  [[nodiscard]] std::pair<std::map<std::string, std::string>, Error> HMGet(
      std::string_view key, const std::vector<std::string>& fields, Ctx ctx = {});
  [[nodiscard]] std::pair<std::map<std::string, std::string>, Error> HGetAll(std::string_view key,
                                                                             Ctx ctx = {});
  template <class... F>
  Error HDel(std::string_view key, const F&... fields) {
    return Cmd({"HDEL", std::string(key), Arg(fields)...});
  }

  Error ZAdd(std::string_view key, double score, std::string_view member, Ctx ctx = {});
  template <class... M>
  Error ZRem(std::string_view key, const M&... members) {
    return Cmd({"ZREM", std::string(key), Arg(members)...});
  }
  [[nodiscard]] std::pair<std::vector<std::string>, Error> ZRange(std::string_view key,
                                                                  int64_t start, int64_t stop,
                                                                  Ctx ctx = {});
  [[nodiscard]] std::pair<std::vector<std::string>, Error> ZRevRange(std::string_view key,
                                                                     int64_t start, int64_t stop,
                                                                     Ctx ctx = {});
  [[nodiscard]] std::pair<double, Error> ZScore(std::string_view key, std::string_view member,
                                                Ctx ctx = {});
  [[nodiscard]] std::pair<int64_t, Error> ZRank(std::string_view key, std::string_view member,
                                                Ctx ctx = {});
  [[nodiscard]] std::pair<int64_t, Error> ZRevRank(std::string_view key, std::string_view member,
                                                   Ctx ctx = {});

  // fn gets a handle on one dedicated connection (no keys watched); its error is returned.
  Error Tx(const std::function<Error(redis::Tx&)>& fn, Ctx ctx = {});
  // Queues fn's commands; a failing fn discards them, else they run and only the execution
  // error is returned.
  Error Pipeline(const std::function<Error(redis::Pipeline&)>& fn, Ctx ctx = {});
  // Queues fn's commands, runs them and returns every reply in order.
  [[nodiscard]] std::pair<std::vector<Reply>, Error> PipelineExec(
      const std::function<void(redis::Pipeline&)>& fn, Ctx ctx = {});

  // EVAL of the script; the reply and its error.
  template <class... A>
  [[nodiscard]] std::pair<Reply, Error> Eval(std::string_view script,
                                             const std::vector<std::string>& keys,
                                             const A&... args) {
    return EvalArgs(script, keys, {Arg(args)...});
  }
  [[nodiscard]] std::pair<Reply, Error> EvalArgs(std::string_view script,
                                                 const std::vector<std::string>& keys,
                                                 const std::vector<std::string>& args);

  // A subscription with no channels yet.
  std::shared_ptr<tarn::redis::PubSub> PubSub(Ctx ctx = {});
  template <class V>
  [[nodiscard]] std::pair<int64_t, Error> Publish(std::string_view channel, const V& message,
                                                  Ctx ctx = {}) {
    return Int({"PUBLISH", std::string(channel), Arg(message)}, ctx);
  }
  // A subscription to the channels, made with ctx.
  [[nodiscard]] std::pair<std::shared_ptr<tarn::redis::PubSub>, Error> Subscribe(
      std::stop_token ctx, const std::vector<std::string>& channels);

  // Any other command through the shared handle.
  [[nodiscard]] std::pair<Reply, Error> Do(Argv argv, Ctx ctx = {});

  // The standard JSON text of a value (Set's rule for values that are not texts).
  template <class T>
  [[nodiscard]] static std::pair<std::string, Error> Encode(const T& value) {
    if constexpr (std::is_same_v<T, tarn::Dyn>) {
      // A dynamic text is a text.
      if (value.kind() == tarn::Kind::String) return {value.AsString(), nullptr};
    }
    auto [text, err] = tarn::json::MarshalSorted(value);
    if (err) return {std::string(), EncodeError(err)};
    return {std::move(text), nullptr};
  }

 private:
  static Error EncodeError(const Error& err);
  std::stop_token Context(const Ctx& ctx) const { return ctx ? *ctx : ctx_; }
  Error Cmd(Argv argv, Ctx ctx = {});
  [[nodiscard]] std::pair<std::string, Error> Str(Argv argv, Ctx ctx);
  [[nodiscard]] std::pair<int64_t, Error> Int(Argv argv, Ctx ctx);
  [[nodiscard]] std::pair<std::vector<std::string>, Error> Strings(Argv argv, Ctx ctx);

  Handle client_;
  std::stop_token ctx_;
  std::atomic<bool> closed_{false};
};

// Commands queued for one round trip (split per node on a cluster, answered in order).
class Pipeline {
 public:
  void Do(Argv argv) { cmds_.push_back(std::move(argv)); }
  void Set(std::string_view key, std::string_view value, Duration expiration = Duration::zero());
  template <class V>
  void HSet(std::string_view key, std::string_view field, const V& value) {
    Do({"HSET", std::string(key), std::string(field), Arg(value)});
  }
  void Expire(std::string_view key, Duration expiration);
  void Del(std::string_view key) { Do({"DEL", std::string(key)}); }
  size_t Len() const { return cmds_.size(); }
  const std::vector<Argv>& Commands() const { return cmds_; }

 private:
  std::vector<Argv> cmds_;
};

// A transaction handle over one dedicated connection. Do runs a command at once; TxPipelined
// runs the queued commands inside MULTI ... EXEC (all or none).
class Tx {
 public:
  explicit Tx(const tarn::redis::Client::ConnExec& exec) : exec_(exec) {}
  [[nodiscard]] std::pair<Reply, Error> Do(const Argv& argv) { return exec_(argv); }
  [[nodiscard]] std::pair<std::vector<Reply>, Error> TxPipelined(
      const std::function<Error(Pipeline&)>& fn);

 private:
  const tarn::redis::Client::ConnExec& exec_;
};

// The settings prefix of every instance, and of the fallback.
inline constexpr std::string_view kDefaultPrefix = "etc.redis.default";
inline constexpr std::string_view kFallbackPrefix = "etc.redis";

// A new Client over Instance(name), after one PING with ctx; "连接Redis失败: %v" on failure.
[[nodiscard]] std::pair<std::shared_ptr<Client>, Error> NewRedisClient(
    std::stop_token ctx = {}, std::string_view name = "default");

}  // namespace redis
