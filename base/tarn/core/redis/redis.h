// The project's one Redis client: RESP over our own socket (plain, or TLS verifying the server's
// host name), commands in argv form only, a pool of command connections and dedicated
// subscriber connections. Every call has a deadline: the dial, read and write time-outs of the
// options, and the caller's cancellation token.
//
// The RESP pieces (command formatting and the reply reader) are hiredis's; the I/O is ours, so
// that every wait is bounded and can be interrupted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tarn/core/tls/tls.h"
#include "tarn/errors/error.h"

namespace tarn::redis {

using Duration = std::chrono::nanoseconds;
using Argv = std::vector<std::string>;

// A reply as the server sent it.
struct Reply {
  enum class Type : uint8_t { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  int64_t integer = 0;
  std::string str;  // Status, Error and String
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::Nil; }
};

// The reply to a command for a key that does not exist ("redis: nil").
const Error& ErrNil();
// The client or subscription was closed ("redis: client is closed").
const Error& ErrClosed();
// A read, write or dial deadline passed ("i/o timeout").
const Error& ErrTimeout();
// No connection of the pool came free in time ("redis: connection pool timeout").
const Error& ErrPoolTimeout();
// The caller's token was cancelled ("context canceled").
const Error& ErrCanceled();
// True for an error the server answered with (the connection is still sound).
bool IsServerError(const Error& err);
// What a reply stands for as an error: the server's error reply, ErrNil for a nil reply, else
// none (a pipeline's replies are read one by one with it).
Error ReplyError(const Reply& r);

// The TLS client configuration (tls::MakeRedisTLSConfig). Servers are verified against its
// roots and by host name.
using TLSContext = tls::Config;

struct Options {
  std::vector<std::string> Addrs{"127.0.0.1:6379"};  // one address: a single server
  int64_t DB = 0;
  std::string Username;
  std::string Password;      // never logged, never part of an error text
  TLSContext TLS;            // null: plain TCP
  int64_t MaxRetries = 3;    // retries of a command that failed on the connection
  int64_t PoolSize = 0;      // 0: ten per CPU (per node)
  int64_t MinIdleConns = 0;  // idle connections dialled ahead and kept up (per node)
  Duration IdleTimeout{0};   // 0: idle connections are kept
  Duration DialTimeout = std::chrono::seconds(5);
  Duration ReadTimeout = std::chrono::seconds(3);
  Duration WriteTimeout = std::chrono::seconds(3);
};

struct PoolStats {
  uint32_t Hits = 0;        // a free connection was reused
  uint32_t Misses = 0;      // a new connection had to be dialled
  uint32_t Timeouts = 0;    // waits for a free connection that ran out
  uint32_t TotalConns = 0;  // open connections
  uint32_t IdleConns = 0;   // free connections
  uint32_t StaleConns = 0;  // connections dropped for idling too long
};

class Conn;

// A message taken from a subscription. Kind is "message", "pmessage", "subscribe",
// "unsubscribe", "psubscribe", "punsubscribe" or "pong".
struct PubSubMessage {
  std::string Kind;
  std::string Pattern;
  std::string Channel;
  std::string Payload;
  int64_t Count = 0;  // subscription count of a confirmation
};

class Client;

// A dedicated subscriber connection. Receive may wait for ever (only the token or Close ends
// it); Close may be called from any thread and wakes a waiting Receive.
class PubSub {
 public:
  ~PubSub();
  Error Subscribe(std::stop_token ctx, const std::vector<std::string>& channels);
  // Subscribe, then the server's confirmation of every channel within timeout: a server that
  // takes the connection and never answers (stopped, hung) fails it, where Subscribe alone only
  // wrote the command.
  Error SubscribeConfirmed(std::stop_token ctx, const std::vector<std::string>& channels,
                           Duration timeout);
  Error PSubscribe(std::stop_token ctx, const std::vector<std::string>& patterns);
  Error Unsubscribe(std::stop_token ctx, const std::vector<std::string>& channels);
  // The next message; timeout 0 waits without a deadline.
  [[nodiscard]] std::pair<PubSubMessage, Error> Receive(std::stop_token ctx,
                                                        Duration timeout = Duration::zero());
  Error Close();

 private:
  friend class Client;
  explicit PubSub(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // Sends argv, dialling first when needed (to the node of `slot` on a cluster).
  Error Send(std::stop_token ctx, const Argv& argv, int slot);
  std::shared_ptr<Conn> GetConn();

  std::shared_ptr<Client> client_;
  std::mutex mu_;  // guards conn_ and closed_; never held across I/O
  std::shared_ptr<Conn> conn_;
  bool closed_ = false;
};

// A server-side Lua script, run by its digest with a fall-back to its source.
class Script {
 public:
  explicit Script(std::string src);
  const std::string& Hash() const { return hash_; }
  const std::string& Source() const { return src_; }

 private:
  std::string src_;
  std::string hash_;
};

// The hash slot of a key (CRC16 of the key, or of its {hash tag}, modulo 16384).
int KeySlot(std::string_view key);
// Redis Cluster's own refusal of keys that span slots, for a script, a transaction or a
// dedicated connection whose keys do not share one.
const Error& ErrCrossSlot();

class Node;
struct SlotMap;

// The universal handle: one address is a single server; several are the seeds of a Redis
// Cluster, whose slot map is read with CLUSTER SLOTS and read again after a MOVED reply or a
// lost connection. On a cluster each command goes to the master of its key's slot (MOVED and ASK
// redirects followed), every PUBLISH to one master (that of slot 0, so that messages keep the
// order they were published in), pipelines are split per node and answered in order, and a
// subscription lives on one node.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Builds a client; nothing is dialled yet except the MinIdleConns idle connections, which a
  // background task dials and keeps up.
  [[nodiscard]] static std::pair<std::shared_ptr<Client>, Error> New(Options opts);
  ~Client();

  const Options& options() const { return opts_; }
  bool IsCluster() const { return cluster_; }

  // One command. A nil reply gives ErrNil, an error reply an error with the server's text.
  [[nodiscard]] std::pair<Reply, Error> Do(std::stop_token ctx, const Argv& argv);
  // Text of a string or status reply.
  [[nodiscard]] std::pair<std::string, Error> String(std::stop_token ctx, const Argv& argv);
  // An integer reply.
  [[nodiscard]] std::pair<int64_t, Error> Int(std::stop_token ctx, const Argv& argv);
  // PING, answered within timeout (0: the dial, write and read time-outs alone). On a cluster
  // the slot map is read first and one master answers.
  Error Ping(std::stop_token ctx, Duration timeout);

  // Sends the commands in one write per node and reads every reply, in the commands' order.
  // Error replies stay in the list; the returned error is the first command's error, or the
  // connection's.
  [[nodiscard]] std::pair<std::vector<Reply>, Error> Pipeline(std::stop_token ctx,
                                                              const std::vector<Argv>& cmds);
  // The commands inside MULTI ... EXEC on one connection: all or none. The replies are those
  // of the commands (EXEC's array). On a cluster their keys must share one slot.
  [[nodiscard]] std::pair<std::vector<Reply>, Error> TxPipeline(std::stop_token ctx,
                                                                const std::vector<Argv>& cmds);
  // Runs fn with one dedicated connection (for WATCH ... MULTI ... EXEC); the function's own
  // commands go through `exec`. The connection returns to the pool afterwards. On a cluster
  // the connection goes to the node of the first key used, and every key must share its slot.
  using ConnExec = std::function<std::pair<Reply, Error>(const Argv&)>;
  Error WithConn(std::stop_token ctx, const std::function<Error(const ConnExec& exec)>& fn);

  // EVALSHA, then EVAL when the server does not know the script.
  [[nodiscard]] std::pair<Reply, Error> Run(std::stop_token ctx, const Script& script,
                                            const std::vector<std::string>& keys,
                                            const std::vector<std::string>& args);

  // SCAN with MATCH pattern over every master (the one server, or each master of a cluster's
  // slot map), count keys looked at per step: fn gets the keys of each step that match (a key may
  // come twice, as SCAN gives them) and may stop the scan with an error, which is returned.
  Error Scan(std::stop_token ctx, const std::string& pattern, int64_t count,
             const std::function<Error(const std::vector<std::string>& keys)>& fn);

  // A new subscriber connection (dialled on its first Subscribe; on a cluster, to the master
  // of the first channel's slot).
  std::shared_ptr<PubSub> NewPubSub();

  // Summed over every node.
  PoolStats Stats() const;
  // Closes the free connections; later calls fail with ErrClosed.
  Error Close();

 private:
  friend class PubSub;
  explicit Client(Options opts);

  // The node that serves a slot (-1: any master), reading the slot map when needed.
  [[nodiscard]] std::pair<std::shared_ptr<Node>, Error> Pick(std::stop_token ctx, int slot);
  // The node of an address, made on first use.
  std::shared_ptr<Node> NodeFor(const std::string& addr);
  Error ReloadSlots(std::stop_token ctx);
  std::shared_ptr<const SlotMap> Slots() const;
  std::vector<std::shared_ptr<Node>> AllNodes() const;
  // One command on a cluster, following redirects.
  [[nodiscard]] std::pair<Reply, Error> ClusterDo(std::stop_token ctx, int slot,
                                                  const std::string& cmd);
  [[nodiscard]] std::pair<std::vector<Reply>, Error> ClusterPipeline(std::stop_token ctx,
                                                                     const std::vector<Argv>& cmds);
  [[nodiscard]] std::pair<std::vector<Reply>, Error> ClusterTx(std::stop_token ctx,
                                                               const std::vector<Argv>& all,
                                                               int slot);
  void FillIdle(std::stop_token st);

  Options opts_;
  bool cluster_ = false;
  std::shared_ptr<Node> single_;

  mutable std::mutex nodes_mu_;  // guards nodes_, slots_, stale_slots_
  std::map<std::string, std::shared_ptr<Node>> nodes_;
  std::shared_ptr<const SlotMap> slots_;
  bool stale_slots_ = true;
  std::mutex reload_mu_;  // one reload at a time; taken before nodes_mu_

  std::atomic<bool> closed_{false};
  std::mutex fill_mu_;
  std::condition_variable_any fill_cv_;
  std::jthread filler_;
};

}  // namespace tarn::redis
