/*
 * Keeps, for each user, a map from node name to node id in front of the locator, and uses it to
 * choose the peer that takes a call. Deliver goes straight to a node id it was given or has
 * chosen; otherwise DoRPC resolves the route and locates the user. Lookups, bindings and location
 * events all change the map through Store and Remove under rw_, while the instance watch refills
 * the dispatcher. Asynchronous bindings and unbindings are counted in binds_, so that teardown can
 * wait for callbacks that still use this object.
 */
#include "tarn/internal/link/node_linker.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "tarn/errors/errors.h"
#include "tarn/internal/link/pack.h"
#include "tarn/log/log.h"
#include "tarn/mode/mode.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::link {

using namespace std::chrono_literals;

namespace {
// Deliver sends to a located node only in these two states; a node in another state loses the
// message to the modulo choice.
bool Serving(cluster::State s) { return s == cluster::State::Work || s == cluster::State::Busy; }
}  // namespace

// opts must not be null: dispatcher_ reads opts_->Dispatch, which works because opts_ is declared,
// and so initialized, before it.
NodeLinker::NodeLinker(std::stop_token ctx, std::shared_ptr<const Options> opts,
                       std::shared_ptr<NodeBuilder> builder)
    : opts_(std::move(opts)),
      builder_(std::move(builder)),
      dispatcher_(opts_->Dispatch),
      tasks_(ctx) {}

// The callbacks in flight hold this, so they have to finish before the members go. The shared
// builder is left open here; only Close closes it.
NodeLinker::~NodeLinker() {
  WaitBinds();
  tasks_.Close();
}

// Must not be called from the then of a BindAsync or UnbindAsync: that call stays counted until
// then returns, so WaitBinds would wait for itself.
void NodeLinker::Close() {
  WaitBinds();
  tasks_.Close();
  builder_->Close();
}

// Tells a missing entry (nullopt) from one that holds an empty id, which Locate returns as a hit.
// The result is a copy, so it stays valid after the lock is released.
std::optional<std::string> NodeLinker::Load(int64_t uid, std::string_view name) const {
  std::shared_lock lock(rw_);
  auto it = sources_.find(uid);
  if (it == sources_.end()) return std::nullopt;
  auto nit = it->second.find(name);
  if (nit == it->second.end()) return std::nullopt;
  return nit->second;
}

std::string NodeLinker::Cached(int64_t uid, std::string_view name) const {
  return Load(uid, name).value_or("");
}

// Overwrites whatever the name held: the last writer wins, be it a lookup, a binding or an event.
void NodeLinker::Store(int64_t uid, std::string_view name, std::string_view nid) {
  std::unique_lock lock(rw_);
  sources_[uid][std::string(name)] = std::string(nid);
}

void NodeLinker::Remove(int64_t uid, std::string_view name, std::string_view nid) {
  std::unique_lock lock(rw_);
  auto it = sources_.find(uid);
  if (it == sources_.end()) return;
  auto nit = it->second.find(name);
  // A late unbinding must not wipe a newer binding: if the entry has moved on to b, removing a
  // changes nothing.
  if (nit == it->second.end() || nit->second != nid) return;
  it->second.erase(nit);
  // Users without any name left are dropped, so the outer map does not fill up with empty ones.
  if (it->second.empty()) sources_.erase(it);
}

// No lock is held while the locator is asked, so two callers that miss together may both ask and
// both store.
std::pair<std::string, Error> NodeLinker::Locate(std::stop_token ctx, int64_t uid,
                                                 std::string_view name) {
  if (!opts_->Locator) return {{}, errors::ErrNotFoundLocator};
  if (auto cached = Load(uid, name)) return {std::move(*cached), nullptr};
  auto [nid, err] = opts_->Locator->LocateNode(ctx, uid, name);
  if (err) return {{}, err};
  // An empty answer becomes an error and is not cached, so the next call asks the locator again.
  if (nid.empty()) return {{}, errors::ErrNotFoundUserLocation};
  Store(uid, name, nid);
  return {std::move(nid), nullptr};
}

// The comparison is with what Locate returns, so it may rest on a cached id rather than on a fresh
// answer.
std::tuple<std::string, bool, Error> NodeLinker::Ask(std::stop_token ctx, int64_t uid,
                                                     std::string_view name, std::string_view nid) {
  auto [located, err] = Locate(ctx, uid, name);
  if (err) return {{}, false, err};
  bool same = located == nid;
  return {std::move(located), same, nullptr};
}

bool NodeLinker::Has(std::string_view nid) const { return !dispatcher_.FindEndpoint(nid).second; }

bool NodeLinker::Lists(std::string_view nid) const { return Listed(nid) != nullptr; }

registry::InstancePtr NodeLinker::Listed(std::string_view nid) const {
  registry::InstancePtr ins = dispatcher_.FindInstance(nid);
  return ins && ins->Name == cluster::String(cluster::Kind::Node) ? ins : nullptr;
}

// The locator comes first and the cache follows only on success, so a failed binding leaves the
// previous entry as it was.
Error NodeLinker::Bind(std::stop_token ctx, int64_t uid, std::string_view name,
                       std::string_view nid) {
  if (!opts_->Locator) return errors::ErrNotFoundLocator;
  if (Error err = opts_->Locator->BindNode(ctx, uid, name, nid)) return err;
  Store(uid, name, nid);
  return nullptr;
}

void NodeLinker::BindAsync(int64_t uid, std::string_view name, std::string_view nid,
                           std::function<void(Error)> then) {
  // Without a locator, then runs at once on the caller's thread and nothing is counted.
  if (!opts_->Locator) {
    if (then) then(errors::ErrNotFoundLocator);
    return;
  }
  {
    // Counted before the locator is called, since the callback may run on another thread before
    // that call returns; counting later could let WaitBinds see zero too early.
    std::lock_guard l(binds_mu_);
    ++binds_;
  }
  // The callback takes its own strings, because the views passed in may be dead by the time it
  // runs.
  opts_->Locator->BindNodeAsync(uid, name, nid,
                                [this, uid, name = std::string(name), nid = std::string(nid),
                                 then = std::move(then)](Error err) {
                                  // Stored before then runs, so then already finds the binding in
                                  // the cache.
                                  if (!err) Store(uid, name, nid);
                                  if (then) xcall::Call([&] { then(err); });
                                  // The count drops only after then has returned, and binds_mu_ is
                                  // not held during then, so then may start another binding.
                                  // Notifying under the lock keeps a waiting destructor from going
                                  // on while the condition variable is still in use.
                                  std::lock_guard l(binds_mu_);
                                  if (--binds_ == 0) binds_cv_.notify_all();
                                });
}

void NodeLinker::WaitBinds() {
  std::unique_lock l(binds_mu_);
  binds_cv_.wait(l, [&] { return binds_ == 0; });
}

// The locator is asked whatever the cache holds; Remove then drops the entry only if it names this
// node.
Error NodeLinker::Unbind(std::stop_token ctx, int64_t uid, std::string_view name,
                         std::string_view nid) {
  if (!opts_->Locator) return errors::ErrNotFoundLocator;
  if (Error err = opts_->Locator->UnbindNode(ctx, uid, name, nid)) return err;
  Remove(uid, name, nid);
  return nullptr;
}

// Shares the counter and the order of steps with BindAsync: count, call, change the cache, run
// then, count down.
void NodeLinker::UnbindAsync(std::stop_token ctx, int64_t uid, std::string_view name,
                             std::string_view nid, std::function<void(Error)> then) {
  if (!opts_->Locator) {
    if (then) then(errors::ErrNotFoundLocator);
    return;
  }
  {
    std::lock_guard l(binds_mu_);
    ++binds_;
  }
  opts_->Locator->UnbindNodeAsync(ctx, uid, name, nid,
                                  [this, uid, name = std::string(name), nid = std::string(nid),
                                   then = std::move(then)](Error err) {
                                    if (!err) Remove(uid, name, nid);
                                    if (then) xcall::Call([&] { then(err); });
                                    std::lock_guard l(binds_mu_);
                                    if (--binds_ == 0) binds_cv_.notify_all();
                                  });
}

// An empty id gives ErrInvalidNID, while an id the dispatcher does not know gives the dispatcher's
// own error.
std::pair<std::shared_ptr<NodeClient>, Error> NodeLinker::BuildClient(std::string_view nid) {
  if (nid.empty()) return {nullptr, errors::ErrInvalidNID};
  auto [ep, err] = dispatcher_.FindEndpoint(nid);
  if (err) return {nullptr, err};
  return builder_->Build(ep.Address());
}

// Checks the route, picks an endpoint and runs call on its client. On a stateful route a miss
// means the location was stale: if the cache said a and a reports a miss, the entry is removed,
// the second pass asks the locator afresh, and an answer of b sends the call there.
Error NodeLinker::DoRPC(std::stop_token ctx, int32_t routeID, int64_t uid,
                        const std::function<std::pair<bool, Error>(NodeClient&)>& call) {
  auto [route, err] = dispatcher_.FindRoute(routeID);
  if (err) return err;
  // User 0 stands for no user, so it can neither be located nor pass a route that needs
  // authorization.
  if (uid == 0 && (route->Stateful() || route->Authorized())) return errors::ErrIllegalRequest;
  if (opts_->InsKind == cluster::Kind::Gate && route->Internal()) return errors::ErrIllegalRequest;

  std::optional<std::string> tried;
  Error last;
  for (int i = 0; i < 2; ++i) {
    std::string nid;
    if (route->Stateful()) {
      auto [located, lerr] = Locate(ctx, uid, route->Group());
      if (lerr) return lerr;
      if (tried && *tried == located) return nullptr;
      nid = std::move(located);
    }
    // On a stateless route nid is still empty here, which leaves the choice of endpoint to the
    // route.
    auto [ep, serr] = route->FindEndpoint(nid);
    if (serr) return serr;
    auto [cli, berr] = builder_->Build(ep->Address());
    if (berr) return berr;
    auto [miss, cerr] = call(*cli);
    last = cerr;
    // A miss on a stateless route is final, as there is no location to correct.
    if (!miss || !route->Stateful()) return last;
    // Has to come before the move below, which empties nid.
    Remove(uid, route->Group(), nid);
    tried = std::move(nid);
  }
  return last;
}

namespace {
// The message of a delivery as a chain; null with "invalid message" when there is none.
[[nodiscard]] std::pair<BufferPtr, Error> ToBuffer(const Options& opts, DeliverBuffer& in) {
  struct Visitor {
    const Options& opts;
    [[nodiscard]] std::pair<BufferPtr, Error> operator()(std::monostate) const {
      return {nullptr, errors::ErrInvalidMessage};
    }
    [[nodiscard]] std::pair<BufferPtr, Error> operator()(const cluster::MessagePtr& m) const {
      if (!m) return {nullptr, errors::ErrInvalidMessage};
      return PackMessage(opts, *m, false);
    }
    [[nodiscard]] std::pair<BufferPtr, Error> operator()(std::vector<uint8_t>& raw) const {
      auto chain = std::make_shared<buffer::NocopyBuffer>();
      // Empty bytes are a valid message of length zero, unlike a missing one: they give an empty
      // chain and no error.
      if (!raw.empty()) chain->Mount(std::move(raw));
      return {std::move(chain), nullptr};
    }
    [[nodiscard]] std::pair<BufferPtr, Error> operator()(const BufferPtr& b) const {
      if (!b) return {nullptr, errors::ErrInvalidMessage};
      return {b, nullptr};
    }
    [[nodiscard]] std::pair<BufferPtr, Error> operator()(const Dyn& d) const {
      if (d.type() != Type::Bytes) return {nullptr, errors::ErrInvalidMessage};
      // The overload for raw bytes takes a non-const reference in order to move from it, so the
      // bytes need a named local.
      std::vector<uint8_t> raw = d.AsBytes();
      return (*this)(raw);
    }
  };
  return std::visit(Visitor{opts}, in);
}
}  // namespace

// The message is converted first, so an invalid one fails before any lookup or call to a peer.
Error NodeLinker::Deliver(std::stop_token ctx, DeliverArgs args) {
  auto [buf, err] = ToBuffer(*opts_, args.Buffer);
  if (err) return err;

  if (args.UID > 0 && args.Route > 0 && args.NID.empty()) {
    auto [route, rerr] = dispatcher_.FindRoute(args.Route);
    // Only logged: NID stays empty, so DoRPC looks the route up again and returns the error to the
    // caller.
    if (rerr) {
      log::Infof("args:%v FindRoute err: %v",
                 Sprintf("{%s %d %d %d}", args.NID, args.CID, args.UID, args.Route), rerr);
    } else {
      if (auto [nid, lerr] = Locate(ctx, args.UID, route->Group()); !lerr && !nid.empty()) {
        // The located node is asked for its state on each such delivery; if it fails to answer or
        // is not serving, NID stays empty for the modulo choice.
        if (auto [state, serr] = GetState(ctx, nid); !serr && Serving(state)) args.NID = nid;
      }
      if (args.NID.empty()) {
        // Derived from the user id, not from a binding, and not cached. If it fails too, DoRPC
        // decides.
        if (auto [id, name, merr] = route->ModuloOneNode(args.UID); !merr) args.NID = id;
      }
    }
  }

  if (mode::IsDebugMode()) {
    log::Debugf("deliver message, cid: %d uid: %d nid: %s route: %d buffer.len: %d", args.CID,
                args.UID, args.NID, args.Route, buf->Len());
  }

  // With a node id the route is not looked up, so the checks of DoRPC do not apply on this path.
  if (!args.NID.empty()) {
    auto [cli, berr] = BuildClient(args.NID);
    if (berr) return berr;
    return cli->Deliver(ctx, args.CID, args.UID, std::move(buf));
  }

  // Reports no miss in any case, so DoRPC makes a single attempt.
  Error derr = DoRPC(ctx, args.Route, args.UID, [&](NodeClient& c) {
    return std::pair<bool, Error>{false, c.Deliver(ctx, args.CID, args.UID, buf)};
  });
  if (errors::Is(derr, errors::ErrNotFoundUserLocation)) {
    // No node holds the user: the message is dropped, as a delivery on this road always was.
    log::Debugf("deliver message dropped, uid: %d route: %d err: %v", args.UID, args.Route, derr);
    return nullptr;
  }
  return derr;
}

// Calls the listening nodes one after another and returns the first error; later errors are not
// reported.
Error NodeLinker::Trigger(std::stop_token ctx, const TriggerArgs& args) {
  auto [event, err] = dispatcher_.FindEvent(args.Event);
  if (err) return err;
  Error first;
  event->VisitEndpoints([&](const dispatcher::ServiceEndpoint& e) {
    auto [cli, berr] = builder_->Build(e.endpoint.Address());
    Error serr = berr ? berr : cli->Trigger(ctx, args.Event, args.CID, args.UID);
    if (serr && !first) first = serr;
    return true;  // a failed node does not keep the others from hearing of the event
  });
  return first;
}

// If either kind cannot be read the whole call fails, and no partial list is returned.
std::pair<registry::Instances, Error> NodeLinker::FetchNodeList(
    std::stop_token ctx, const std::vector<cluster::State>& states) {
  if (!opts_->Registry) return {{}, errors::NewError("link: no registry configured")};
  registry::Instances all;
  for (cluster::Kind kind : {cluster::Kind::Node, cluster::Kind::Mesh}) {
    auto [list, err] = opts_->Registry->Services(ctx, cluster::String(kind));
    if (err) return {{}, err};
    all.insert(all.end(), list.begin(), list.end());
  }
  return {InStates(std::move(all), states), nullptr};
}

std::pair<cluster::State, Error> NodeLinker::GetState(std::stop_token ctx, std::string_view nid) {
  auto [cli, err] = BuildClient(nid);
  // Shut is only a filler beside the error; callers have to look at the error first, as Deliver
  // does.
  if (err) return {cluster::State::Shut, err};
  return cli->GetState(ctx);
}

Error NodeLinker::SetState(std::stop_token ctx, std::string_view nid, cluster::State state) {
  auto [cli, err] = BuildClient(nid);
  if (err) return err;
  return cli->SetState(ctx, state);
}

std::pair<BufferPtr, Error> NodeLinker::PackMessage(const cluster::Message& message,
                                                    bool encrypt) const {
  // The qualifier is needed: inside the class the bare name would find this member and not the
  // free function.
  return link::PackMessage(*opts_, message, encrypt);
}

std::pair<std::vector<uint8_t>, Error> NodeLinker::PackBuffer(const Dyn& data, bool encrypt) const {
  return link::PackBuffer(*opts_, data, encrypt);
}

void NodeLinker::WatchUserLocate() {
  if (Error err = OpenUserLocate({})) log::Fatalf("user locate event watch failed: %v", err);
}

Error NodeLinker::OpenUserLocate(std::stop_token stop) {
  // Having no locator, or being closed already, counts as success with nothing to follow.
  if (!opts_->Locator || tasks_.token().stop_requested()) return nullptr;
  xsync::ChildContext open(tasks_.token());
  // Links stop to the opening only. The callback is unregistered on return, before open is
  // destroyed, so a later stop request has no effect on the watch.
  std::stop_callback cut(stop, [&open] { open.Cancel(); });
  return FollowUserLocate(open.token(), tasks_, *opts_->Locator, cluster::Kind::Node,
                          [this](const locate::Event& ev) {
                            // Binding events overwrite the entry, unbinding events clear it only
                            // if it names the same node, and other types are ignored.
                            switch (ev.Type) {
                              case locate::EventType::BindNode:
                                Store(ev.UID, ev.InsName, ev.InsID);
                                break;
                              case locate::EventType::UnbindNode:
                                Remove(ev.UID, ev.InsName, ev.InsID);
                                break;
                              default:
                                break;
                            }
                          });
}

void NodeLinker::WatchClusterInstance() {
  if (Error err = OpenClusterInstance({}))
    log::Fatalf("the cluster instance watch failed: %v", err);
}

Error NodeLinker::OpenClusterInstance(std::stop_token stop) {
  if (!opts_->Registry || tasks_.token().stop_requested()) return nullptr;
  xsync::ChildContext open(tasks_.token());
  std::stop_callback cut(stop, [&open] { open.Cancel(); });
  // Each list replaces the dispatcher's services as a whole, so an instance absent from it is no
  // longer found.
  return FollowInstances(
      open.token(), tasks_, *opts_->Registry, cluster::Kind::Node,
      [this](const registry::Instances& list) { dispatcher_.ReplaceServices(list); });
}

}  // namespace tarn::link
