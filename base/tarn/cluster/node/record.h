// The pooled records behind request and event contexts.
//
// Who finishes a record is decided by its version: each holder takes a new version before it
// runs code for the record, and only the compare-and-swap from its version to 0 recycles it
// (post-route handler, fields dropped). The memory goes back to the pool when the last holder
// reference is released, so a stale holder never meets a reused record.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarn/cluster/node/context.h"
#include "tarn/cluster/node/node.h"
#include "tarn/utils/xcall/chain.h"

namespace tarn::cluster::node::internal {

class RecordPool;

class Record : public Context {
  friend class RecordPool;

 public:
  Record(Node* node, RecordPool* pool) : node_(node), pool_(pool) {}

  void AddRef() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() override;

  int32_t incrVersion() { return version_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  int32_t loadVersion() const { return version_.load(std::memory_order_acquire); }
  void compareVersionExecDefer(int32_t v);
  // Recycles when the version is still v; true when this call did.
  bool compareVersionRecycle(int32_t v);
  std::unique_ptr<xcall::Chain> takeChain() { return std::move(chain_); }
  void storeActor(std::shared_ptr<Actor> actor) {
    if (actor) hasActor_.store(true, std::memory_order_relaxed);
    actor_.store(std::move(actor));
  }
  std::shared_ptr<Actor> loadActorHolder() const { return actor_.load(); }

  // Common operations.
  std::pair<std::shared_ptr<Actor>, bool> GetActor(const std::string& kind,
                                                   const std::string& id) override;
  Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> f) override;
  Timer AfterInvoke(std::chrono::nanoseconds d, std::function<void()> f) override;
  Error BindActor(const std::string& kind, const std::string& id) override;
  Error BindGate(std::vector<int64_t> uid) override;
  Error BindNode(std::vector<int64_t> uid) override;
  int64_t CID() const override { return cid_; }
  void Cancel() override;
  std::stop_token GetContext() const override { return {}; }
  void Defer(std::function<void()> fn, bool bottom) override;
  Error Deliver(const DeliverArgs& args) override;
  std::string GID() const override { return gid_; }
  std::any GetValue(const std::string& key) const override;
  void Invoke(std::function<void()> fn) override;
  bool Kill(const std::string& kind, const std::string& id) override;
  [[nodiscard]] std::pair<std::shared_ptr<transport::Client>, Error> NewMeshClient(
      const std::string& target) override;
  Error Next() override;
  node::Proxy& GetProxy() override;
  void SetValue(const std::string& key, std::any val) override;
  [[nodiscard]] std::pair<std::shared_ptr<Actor>, Error> Spawn(
      Creator creator, std::vector<ActorOption> opts) override;
  Error Subscribe(const std::string& channel, std::vector<int64_t> uids) override;
  void Task(std::function<void(Context&)> fn) override;
  int64_t UID() const override { return uid_; }
  void UnbindActor(const std::string& kind) override;
  Error UnbindGate(std::vector<int64_t> uid) override;
  Error UnbindNode(std::vector<int64_t> uid) override;
  Error Unsubscribe(const std::string& channel, std::vector<int64_t> uids) override;

  Node* node() const { return node_; }
  // Clears what a use left behind before the record goes back to its pool.
  virtual void reset();

 protected:
  // What recycling does after the version check: the post-route handler for requests.
  virtual void onRecycle() {}

  Node* node_;
  RecordPool* pool_;  // null for a record that is freed instead
  std::atomic<int32_t> refs_{0};
  std::atomic<int32_t> version_{0};
  std::unique_ptr<xcall::Chain> chain_;  // made on first use
  std::atomic<std::shared_ptr<Actor>> actor_;
  // Whether actor_ was ever set in this use: the reset of a record that never went to an actor
  // skips the store into actor_, which takes and gives back its lock.
  std::atomic<bool> hasActor_{false};
  std::vector<std::pair<std::string, std::any>> values_;

 public:
  std::string gid_;
  int64_t cid_ = 0;
  int64_t uid_ = 0;
};

class Request final : public Record {
 public:
  using Record::Record;

  ContextRef Clone() override;
  Error Disconnect(bool force) override;
  cluster::Event Event() const override { return cluster::Event{}; }
  [[nodiscard]] std::pair<std::string, Error> GetIP() override;
  node::Kind Kind() const override { return node::Kind::Request; }
  std::string NID() const override { return nid_; }
  Error Parse(encoding::Target v) override;
  Error Reply(const Message& message) override;
  Error Response(const Dyn& message) override;
  int32_t Route() const override { return route_; }
  int32_t Seq() const override { return seq_; }
  void reset() override;

  std::string nid_;
  std::string pid_;
  int32_t seq_ = 0;
  int32_t route_ = 0;
  // The body: raw bytes shared with the received frame, or a value queued inside the process.
  // Bytes that came without a holder were only lent: they are copied into body_, which the
  // record keeps (up to kKeepBody bytes of room) from one use to the next.
  bool raw_ = true;
  SharedBytes bytes_;
  std::vector<uint8_t> body_;
  static constexpr size_t kKeepBody = 1024;
  Dyn value_;
  std::shared_ptr<Middleware> cursor_;  // the route's middleware chain, while it runs

 protected:
  void onRecycle() override;

 private:
  // Reply with the message built once, shared by the push or the deliver that carries it.
  Error replyShared(std::shared_ptr<Message> message);
};

class EventRecord final : public Record {
 public:
  using Record::Record;

  ContextRef Clone() override;
  Error Disconnect(bool force) override;
  cluster::Event Event() const override { return event_; }
  [[nodiscard]] std::pair<std::string, Error> GetIP() override;
  node::Kind Kind() const override { return node::Kind::Event; }
  std::string NID() const override { return {}; }
  Error Parse(encoding::Target v) override;
  Error Reply(const Message& message) override;
  Error Response(const Dyn& message) override;
  int32_t Route() const override { return 0; }
  int32_t Seq() const override { return 0; }

  cluster::Event event_{};
};

// Runs a request or an event on the dispatch loop.
void handleRequest(Node& node, Request& req);
void handleEvent(Node& node, EventRecord& evt);

// A bounded free list that any thread may put to and take from without a lock (each slot
// carries a turn number: a put waits for the slot's turn to write, a take for the put's).
class FreeRing {
 public:
  explicit FreeRing(size_t cap);  // cap: a power of two
  // False when full; also when the slot it needs is still being taken from, a lap earlier.
  bool Put(Record* r);
  // Null when empty. With upcoming, also the record the next take would get (null when none is
  // there yet): a hint for fetching it ahead, which another thread may take meanwhile.
  Record* Take(Record** upcoming = nullptr);
  // Takes up to max records that wait next to each other, with one claim of the head: for a
  // thread that takes many in a row. How many it took (0 when empty).
  size_t TakeSome(Record** out, size_t max);

 private:
  struct Slot {
    std::atomic<size_t> turn;
    std::atomic<Record*> r{nullptr};  // relaxed: the turn orders it
  };
  std::unique_ptr<Slot[]> slots_;
  size_t mask_;
  alignas(64) std::atomic<size_t> head_{0};  // next take
  alignas(64) std::atomic<size_t> tail_{0};  // next put
};

// Free lists of records; a record taken out has one reference, owned by the caller. Takes come
// from the link server's handler threads and actors, puts mostly from the dispatch loop: the
// lists take no lock. A record put to a full list is freed.
class RecordPool {
 public:
  explicit RecordPool(Node* node) : node_(node) {}
  ~RecordPool();
  ContextRef TakeRequest(Request** out);
  ContextRef TakeEvent(EventRecord** out);
  void Put(Record* r);
  // Up to max free requests at once, without a reference, still as the pool keeps them: spares
  // of a thread that makes many in a row. Each is either used (Use) or given back unused
  // (PutUnused) by the taker.
  size_t TakeSpareRequests(Request** out, size_t max);
  static ContextRef Use(Request* spare) { return ContextRef(spare); }
  // A spare goes back as it came: it counts as no give-back.
  void PutUnused(Request* spare);
  // Records given back so far (tests: each use returns once).
  int64_t Returned() const { return returned_.load(); }

 private:
  Node* node_;
  FreeRing requests_{8192};
  FreeRing events_{4096};
  std::atomic<int64_t> returned_{0};
};

}  // namespace tarn::cluster::node::internal
