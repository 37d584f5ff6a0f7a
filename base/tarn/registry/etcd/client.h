// A small etcd v3 client over gRPC: lease grant, put under a lease (also one that tests and writes
// in one step), prefix reads and deletes, keep-alive and watch streams. gRPC types stay in
// client.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tarn/errors/error.h"

namespace tarn::registry::etcd {

struct KeyValue {
  std::string Key;
  std::string Value;
  int64_t Lease = 0;
};

struct WatchEvent {
  enum class Type { Put, Delete };
  Type type = Type::Put;
  KeyValue kv;
};

// One open watch on a key prefix.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // The next batch of events; an error ends the stream (closed, cancelled, compacted).
  [[nodiscard]] virtual std::pair<std::vector<WatchEvent>, Error> Next() = 0;
  // Ends the stream; a waiting Next returns.
  virtual Error Close() = 0;
};

// The end of every key that begins with prefix (etcd's range end for a prefix).
std::string PrefixEnd(const std::string& prefix);

class Client {
 public:
  // Connects to the endpoints ("host:port" or "http://host:port"), waiting at most dialTimeout;
  // callTimeout bounds every unary call.
  [[nodiscard]] static std::pair<std::shared_ptr<Client>, Error> New(
      const std::vector<std::string>& endpoints, std::chrono::nanoseconds dialTimeout,
      std::chrono::nanoseconds callTimeout);
  virtual ~Client() = default;

  [[nodiscard]] virtual std::pair<int64_t, Error> Grant(std::stop_token ctx, int64_t ttl) = 0;
  virtual Error Put(std::stop_token ctx, const std::string& key, const std::string& value,
                    int64_t lease) = 0;
  // Puts the value under the lease in one step of the store, only while the key is absent or,
  // when owned is not 0, stored under the lease owned. Otherwise writes nothing and returns what
  // the key holds.
  [[nodiscard]] virtual std::pair<std::optional<KeyValue>, Error> PutUnlessHeld(
      std::stop_token ctx, const std::string& key, const std::string& value, int64_t lease,
      int64_t owned) = 0;
  virtual Error Delete(std::stop_token ctx, const std::string& key) = 0;
  // Deletes the key in one step of the store only while it is stored under the lease.
  virtual Error DeleteUnder(std::stop_token ctx, const std::string& key, int64_t lease) = 0;
  // Every key under the prefix in key order, and the store's revision of the read.
  [[nodiscard]] virtual std::pair<std::vector<KeyValue>, Error> Prefix(std::stop_token ctx,
                                                                       const std::string& prefix,
                                                                       int64_t* revision) = 0;
  // The seconds the lease has left (-1 once it is gone).
  [[nodiscard]] virtual std::pair<int64_t, Error> TimeToLive(std::stop_token ctx,
                                                             int64_t lease) = 0;
  // Keeps the lease alive until ctx ends, the stream breaks or the lease is gone; returns why.
  // renewed, when given, is told of each renewal: when its request was sent (the lease lives at
  // least its time-to-live from then) and the time-to-live in seconds; and of an answer that the
  // lease is gone (revoked, or ended unrenewed), with a time-to-live of 0, before the call returns.
  using Renewed = std::function<void(std::chrono::steady_clock::time_point sent, int64_t ttl)>;
  virtual Error KeepAlive(std::stop_token ctx, int64_t lease, std::chrono::nanoseconds every,
                          const Renewed& renewed = {}) = 0;
  // A watch on the prefix from the revision (0: from now); ctx cuts its opening short.
  [[nodiscard]] virtual std::pair<std::unique_ptr<WatchStream>, Error> Watch(
      const std::string& prefix, int64_t revision, std::stop_token ctx = {}) = 0;
  virtual Error Close() = 0;
};

}  // namespace tarn::registry::etcd
