// What handlers see of a request or a session event, and the small types around it: the
// context kinds, route options, timers, actor options and processors.
//
// Handlers get the context by reference for the length of their run. Code that keeps it longer
// (a deferred reply, a task) holds a ContextRef, or works on a Clone.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/encoding/codec.h"
#include "tarn/errors/error.h"

namespace tarn::transport {
class Client;
}  // namespace tarn::transport

namespace tarn::cluster::node {

class Actor;
class Context;
class Proxy;

// The kind of a context.
enum class Kind : int32_t { Event = 0, Request = 1 };

using RouteHandler = std::function<void(Context&)>;
using EventHandler = std::function<void(Context&)>;

class Middleware;
using MiddlewareHandler = std::function<void(Middleware&, Context&)>;

struct RouteOptions {
  bool Internal = false;    // accepted only from peer nodes and from inside the process
  bool Stateful = false;    // the user must be bound to this node
  bool Authorized = false;  // published for the gates; the node does not check it
  std::vector<MiddlewareHandler> Middlewares = {};  // run in order before the handler
};

// A one-shot delayed call. An empty Timer is "no timer": Stop gives false.
class Timer {
 public:
  struct State;
  Timer() = default;
  explicit Timer(std::shared_ptr<State> st) : st_(std::move(st)) {}
  // Stops a run that is still pending; true when it did. A timer of the node then gives back
  // the unit of the node's wait count that arming it took.
  bool Stop() const;
  explicit operator bool() const { return st_ != nullptr; }

 private:
  std::shared_ptr<State> st_;
};

// A holder's reference to a context: the record stays valid (and out of its pool) while any
// ContextRef names it.
class ContextRef {
 public:
  ContextRef() = default;
  explicit ContextRef(Context* c);  // takes a new reference
  ContextRef(const ContextRef& o);
  ContextRef(ContextRef&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  ContextRef& operator=(ContextRef o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~ContextRef();

  Context* get() const { return c_; }
  Context* operator->() const { return c_; }
  Context& operator*() const { return *c_; }
  explicit operator bool() const { return c_ != nullptr; }

  // Adopts a reference the caller already owns.
  static ContextRef Adopt(Context* c) {
    ContextRef r;
    r.c_ = c;
    return r;
  }

 private:
  Context* c_ = nullptr;
};

// Actor settings of one spawn.
struct ActorOptions {
  std::string id;
  std::string kind;
  std::vector<std::any> args;  // handed to the Creator
  bool wait = true;            // counts toward the node's wait count while it lives
  bool dispatch = true;        // takes part in the scheduler's request and event dispatch
};
using ActorOption = std::function<void(ActorOptions&)>;
ActorOption WithActorID(std::string id);
ActorOption WithActorKind(std::string kind);
template <class... A>
ActorOption WithActorArgs(A... args) {
  return [... args = std::move(args)](ActorOptions& o) mutable {
    (o.args.emplace_back(std::move(args)), ...);
  };
}

// The game object an actor runs.
class Processor {
 public:
  virtual ~Processor() = default;
  virtual void Destroy() = 0;
  virtual void Init() = 0;
  virtual void Start() = 0;
};

// A processor that does nothing; derive and replace what you need.
class BaseProcessor : public Processor {
 public:
  void Destroy() override {}
  void Init() override {}
  void Start() override {}
};

using Creator =
    std::function<std::shared_ptr<Processor>(Actor& actor, const std::vector<std::any>& args)>;

// A request or a session event as a handler sees it.
class Context {
 public:
  virtual ~Context() = default;

  // Holder references (ContextRef).
  virtual void AddRef() = 0;
  virtual void Release() = 0;

  // The running actor registered under kind "/" id.
  virtual std::pair<std::shared_ptr<Actor>, bool> GetActor(const std::string& kind,
                                                           const std::string& id) = 0;
  // The holding actor's timer when an actor holds the context, else the node's.
  virtual Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> f) = 0;
  virtual Timer AfterInvoke(std::chrono::nanoseconds d, std::function<void()> f) = 0;
  virtual Error BindActor(const std::string& kind, const std::string& id) = 0;
  // With a user: binds this gate connection to it; without: the context's own user.
  virtual Error BindGate(std::vector<int64_t> uid = {}) = 0;
  virtual Error BindNode(std::vector<int64_t> uid = {}) = 0;
  virtual int64_t CID() const = 0;
  // Drops the deferred steps.
  virtual void Cancel() = 0;
  // A record of its own with the same ids and the same data, no deferred steps.
  virtual ContextRef Clone() = 0;
  // The context's cancellation (never cancelled).
  virtual std::stop_token GetContext() const = 0;
  // Adds a deferred step: at the head, or at the tail when bottom is true.
  virtual void Defer(std::function<void()> fn, bool bottom = false) = 0;
  virtual Error Deliver(const DeliverArgs& args) = 0;
  virtual Error Disconnect(bool force = false) = 0;
  virtual cluster::Event Event() const = 0;
  virtual std::string GID() const = 0;
  [[nodiscard]] virtual std::pair<std::string, Error> GetIP() = 0;
  virtual std::any GetValue(const std::string& key) const = 0;
  virtual void Invoke(std::function<void()> fn) = 0;
  virtual bool Kill(const std::string& kind, const std::string& id) = 0;
  virtual node::Kind Kind() const = 0;
  virtual std::string NID() const = 0;
  [[nodiscard]] virtual std::pair<std::shared_ptr<transport::Client>, Error> NewMeshClient(
      const std::string& target) = 0;
  // Hands the context to the actor bound to its user (requests) or to every dispatching actor
  // (events).
  virtual Error Next() = 0;
  // Decodes the body into v.
  virtual Error Parse(encoding::Target v) = 0;
  virtual node::Proxy& GetProxy() = 0;
  virtual Error Reply(const Message& message) = 0;
  virtual Error Response(const Dyn& message) = 0;
  virtual int32_t Route() const = 0;
  virtual int32_t Seq() const = 0;
  virtual void SetValue(const std::string& key, std::any val) = 0;
  [[nodiscard]] virtual std::pair<std::shared_ptr<Actor>, Error> Spawn(
      Creator creator, std::vector<ActorOption> opts = {}) = 0;
  virtual Error Subscribe(const std::string& channel, std::vector<int64_t> uids = {}) = 0;
  // Hands the context to the task pool; fn runs there and the context is finished after it.
  virtual void Task(std::function<void(Context&)> fn) = 0;
  virtual int64_t UID() const = 0;
  virtual void UnbindActor(const std::string& kind) = 0;
  virtual Error UnbindGate(std::vector<int64_t> uid = {}) = 0;
  virtual Error UnbindNode(std::vector<int64_t> uid = {}) = 0;
  virtual Error Unsubscribe(const std::string& channel, std::vector<int64_t> uids = {}) = 0;
};

inline ContextRef::ContextRef(Context* c) : c_(c) {
  if (c_) c_->AddRef();
}
inline ContextRef::ContextRef(const ContextRef& o) : c_(o.c_) {
  if (c_) c_->AddRef();
}
inline ContextRef::~ContextRef() {
  if (c_) c_->Release();
}

}  // namespace tarn::cluster::node
