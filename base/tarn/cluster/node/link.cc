// The node's side of the links: its link server (the provider that gates and peer nodes reach
// it through) and the gate and node linkers that its Proxy forwards to.
#include <array>
#include <functional>
#include <iterator>
#include <thread>
#include <tuple>

#include "tarn/cluster/node/node.h"
#include "tarn/errors/errors.h"
#include "tarn/internal/link/endpoints.h"
#include "tarn/internal/link/gate_linker.h"
#include "tarn/internal/link/node_linker.h"
#include "tarn/internal/transporter/node/node.h"
#include "tarn/log/log.h"
#include "tarn/task/task.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::cluster::node {

namespace {

// The node as the link server sees it.
class provider final : public transporter::node::Provider {
 public:
  // Keeps a bare pointer, so the node must outlive the link server that calls in here. Node::~Node
  // sees to that by running stopLinkServer before it takes anything else down.
  explicit provider(Node* node) : node_(node) {}

  // The null holder marks the bytes as lent: newRequest copies a non-empty body without a holder
  // into the record, while one with a holder stays a view.
  Error Deliver(std::stop_token ctx, std::string_view gid, std::string_view nid, int64_t cid,
                int64_t uid, buffer::ByteSpan message) override {
    // The server lends the frame only for the call; the request copies the body into storage
    // of its own.
    return node_->DeliverPacket(ctx, gid, nid, cid, uid, SharedBytes{nullptr, message});
  }
  [[nodiscard]] std::pair<State, Error> GetState() override { return {node_->GetState(), nullptr}; }
  Error SetState(State state) override {
    Node::flushHeldRequests();  // the registry is written while this waits
    return node_->SetState(state);
  }
  Error Trigger(std::stop_token ctx, std::string_view gid, int64_t cid, int64_t uid,
                cluster::Event event) override {
    return node_->TriggerEvent(ctx, std::string(gid), cid, uid, event);
  }

 private:
  Node* node_;
};

}  // namespace

// The running link server and the thread that sits in its Start. The record stays in link_ after a
// stop, so the address getters still have a server to ask.
struct Node::LinkServer {
  std::shared_ptr<transporter::node::Server> server;
  std::thread thread;
  // Set by the first stopLinkServer. Both Destroy and the node's destructor call it, and the
  // second call must do nothing.
  bool stopped = false;
};

// Needs a node already owned by a shared_ptr, since the callbacks take weak_from_this. Call it
// once per node: a second call would replace link_ while the first thread is still joinable. A
// server that can't be created or started is fatal to the process.
void Node::startLinkServer() {
  auto sv = transporter::server::DefaultOptions();
  sv.Addr = opts_.addr;
  sv.Expose = opts_.expose;
  sv.Registry = opts_.registry;
  // A gate or node the linkers already follow needs no registry read at its handshake.
  sv.Watched = [weak = weak_from_this()](cluster::Kind kind,
                                         std::string_view id) -> registry::InstancePtr {
    // The node holds the server through link_, so a strong reference kept in the server's options
    // could keep both alive for good. With the node gone the answer is null, the same as for an
    // instance that is not listed.
    auto n = weak.lock();
    return n ? n->proxy_->follows(kind, id) : nullptr;
  };
  // Told on the I/O loop, which must not wait for the registry nor hold the node: the record
  // follows on a task.
  sv.OnAccepting = [weak = weak_from_this(), state = link_up_](bool up) {
    // The flag is captured apart from the node, so storing it needs no lock on the weak pointer.
    // It is stored before the task is queued, because the task is not handed the value of up.
    state->store(up);
    task::AddTask([weak] {
      if (auto n = weak.lock()) n->applyLinkAccepting();
    });
  };
  auto [server, err] =
      transporter::node::NewServer(std::make_shared<provider>(this), std::move(sv));
  if (err) log::Fatalf("link server create failed: %v", err);
  link_ = std::make_shared<LinkServer>();
  link_->server = server;
  // The thread holds its own reference to the server and touches neither link_ nor the node.
  link_->thread = std::thread([server] {
    if (Error e = server->Start()) log::Fatalf("link server start failed: %v", e);
  });
}

// Does nothing before startLinkServer or after an earlier stop. The flag is a plain bool, so two
// calls must not overlap.
void Node::stopLinkServer() {
  if (!link_ || link_->stopped) return;
  link_->stopped = true;
  // Stop comes before the join, because the thread is inside Start until the server ends. A failed
  // stop is logged and the join is still made.
  if (Error err = link_->server->Stop()) log::Errorf("link server stop failed: %v", err);
  if (link_->thread.joinable()) link_->thread.join();
}

// Empty until startLinkServer has set link_.
std::string Node::linkExposeAddr() const { return link_ ? link_->server->ExposeAddr() : ""; }
std::string Node::linkEndpoint() const { return link_ ? link_->server->Endpoint().String() : ""; }

// --- the linkers behind the proxy ---

struct nodeProxy::Links {
  std::shared_ptr<const link::Options> opts;
  std::unique_ptr<link::GateLinker> gate;
  std::unique_ptr<link::NodeLinker> node;
  // One flag for each entry of opens in watch(), matched by index and kept between calls.
  std::array<bool, 4> opened{};  // the watches that watch() opened
};

// Node::Make builds the proxy once the node's options are in place. They are read here a single
// time, and both linkers share the one link::Options made from them.
nodeProxy::nodeProxy(Node* node) : node_(node), links_(std::make_shared<Links>()) {
  const Options& o = node->options();
  auto lo = std::make_shared<link::Options>();
  lo->InsID = o.id;
  lo->InsKind = cluster::Kind::Node;
  lo->Codec = o.codec;
  lo->Locator = o.locator;
  lo->Registry = o.registry;
  lo->Encryptor = o.encryptor;
  lo->Signer = o.signer;
  links_->opts = lo;
  links_->gate = std::make_unique<link::GateLinker>(o.ctx, lo, link::NewGateBuilder(*lo));
  links_->node = std::make_unique<link::NodeLinker>(o.ctx, lo, link::NewNodeBuilder(*lo));
}

nodeProxy::~nodeProxy() = default;

// Can be called again after a failure and goes on where it stopped. If the third watch fails,
// opened is {true, true, false, false}; the next call skips indexes 0 and 1 and tries index 2
// again.
Error nodeProxy::watch(std::stop_token stop) {
  struct Open {
    const char* what;
    std::function<Error(std::stop_token)> open;
  };
  const Open opens[] = {
      {"user locate event watch failed", [&](auto st) { return links_->gate->OpenUserLocate(st); }},
      {"the dispatcher instance watch failed",
       [&](auto st) { return links_->gate->OpenClusterInstance(st); }},
      {"user locate event watch failed", [&](auto st) { return links_->node->OpenUserLocate(st); }},
      {"the cluster instance watch failed",
       [&](auto st) { return links_->node->OpenClusterInstance(st); }},
  };
  // A watch added to opens without a matching flag would index past the end of opened, so the two
  // sizes are tied at compile time.
  static_assert(std::size(opens) == std::tuple_size_v<decltype(Links::opened)>);
  // In order; one that opened is not opened again when a later one failed.
  for (size_t i = 0; i < std::size(opens); ++i) {
    if (links_->opened[i]) continue;
    // Returns with opened[i] still false, which is what makes the next call try this watch again.
    if (Error err = opens[i].open(stop)) return errors::New(Sprintf("%s: %v", opens[i].what, err));
    links_->opened[i] = true;
  }
  return nullptr;
}

// Answers the link server's Watched callback from what the linkers list. Any kind other than gate
// or node gives null.
registry::InstancePtr nodeProxy::follows(cluster::Kind kind, std::string_view id) const {
  if (kind == cluster::Kind::Gate) return links_->gate->Listed(id);
  if (kind == cluster::Kind::Node) return links_->node->Listed(id);
  return nullptr;
}

// Destroy calls this after it has stopped the link server and closed the dispatch loop. The
// linkers are closed but not freed, so a late call through the proxy still finds the objects.
void nodeProxy::closeLinks() {
  links_->gate->Close();
  links_->node->Close();
}

Error nodeProxy::BindGate(std::stop_token ctx, const std::string& gid, int64_t cid, int64_t uid) {
  return links_->gate->Bind(ctx, gid, cid, uid);
}
Error nodeProxy::UnbindGate(std::stop_token ctx, int64_t uid) {
  return links_->gate->Unbind(ctx, uid);
}
std::pair<std::string, Error> nodeProxy::LocateGate(std::stop_token ctx, int64_t uid) {
  return links_->gate->Locate(ctx, uid);
}
std::tuple<std::string, bool, Error> nodeProxy::AskGate(std::stop_token ctx, const std::string& gid,
                                                        int64_t uid) {
  return links_->gate->Ask(ctx, gid, uid);
}
bool nodeProxy::HasGate(const std::string& gid) { return links_->gate->Has(gid); }
std::pair<registry::Instances, Error> nodeProxy::FetchGateList(std::stop_token ctx,
                                                               std::vector<State> states) {
  return links_->gate->FetchGateList(ctx, states);
}
Error nodeProxy::Push(std::stop_token ctx, const PushArgs& args) {
  // While the node's id is in doubt, pushes are refused before they reach the gate linker.
  // Multicast and Broadcast do the same, and DeliverPacket and TriggerEvent refuse incoming work
  // with the same error.
  if (node_->inDoubt()) return Node::ErrIdInDoubt();
  return links_->gate->Push(ctx, args);
}
void nodeProxy::PushAsync(const PushArgs& args, std::function<void(Error)> then) {
  if (node_->inDoubt()) {
    // Runs then in place, before PushAsync returns, so a caller must not hold a lock that then
    // takes. An empty then is allowed here.
    if (then) then(Node::ErrIdInDoubt());
    return;
  }
  links_->gate->PushAsync(args, std::move(then));
}
Error nodeProxy::Multicast(std::stop_token ctx, const MulticastArgs& args) {
  if (node_->inDoubt()) return Node::ErrIdInDoubt();
  return links_->gate->Multicast(ctx, args);
}
Error nodeProxy::Broadcast(std::stop_token ctx, const BroadcastArgs& args) {
  if (node_->inDoubt()) return Node::ErrIdInDoubt();
  return links_->gate->Broadcast(ctx, args);
}
// Makes no inDoubt test, unlike Broadcast above: the call reaches the gate linker in either case.
Error nodeProxy::Publish(std::stop_token ctx, const PublishArgs& args) {
  return links_->gate->Publish(ctx, args);
}
Error nodeProxy::Subscribe(std::stop_token ctx, const SubscribeArgs& args) {
  return links_->gate->Subscribe(ctx, args);
}
Error nodeProxy::Unsubscribe(std::stop_token ctx, const UnsubscribeArgs& args) {
  return links_->gate->Unsubscribe(ctx, args);
}
Error nodeProxy::Disconnect(std::stop_token ctx, const DisconnectArgs& args) {
  return links_->gate->Disconnect(ctx, args);
}
std::pair<std::string, Error> nodeProxy::GetIP(std::stop_token ctx, const GetIPArgs& args) {
  return links_->gate->GetIP(ctx, args);
}
std::pair<bool, Error> nodeProxy::IsOnline(std::stop_token ctx, const IsOnlineArgs& args) {
  return links_->gate->IsOnline(ctx, args);
}
std::pair<int64_t, Error> nodeProxy::Stat(std::stop_token ctx, session::Kind kind) {
  return links_->gate->Stat(ctx, kind);
}
std::pair<std::vector<uint8_t>, Error> nodeProxy::PackMessage(const Message& message) {
  auto [buf, err] = links_->gate->PackMessage(message, true);
  if (err) return {{}, err};
  buffer::View v = buf->Bytes();
  // The bytes belong to buf, so they are copied out before Release gives it up.
  std::vector<uint8_t> out(v.span().begin(), v.span().end());
  buf->Release();
  return {std::move(out), nullptr};
}
std::pair<std::vector<uint8_t>, Error> nodeProxy::PackBuffer(const Dyn& message) {
  return links_->gate->PackBuffer(message, true);
}

std::pair<std::string, Error> nodeProxy::LocateNode(std::stop_token ctx, int64_t uid,
                                                    const std::string& name) {
  return links_->node->Locate(ctx, uid, name);
}
// DeliverPacket asks this for Stateful routes with the node's own name and id. When the bool is
// false it refuses the request with ErrNotFoundSession.
std::tuple<std::string, bool, Error> nodeProxy::AskNode(std::stop_token ctx, int64_t uid,
                                                        const std::string& name,
                                                        const std::string& nid) {
  return links_->node->Ask(ctx, uid, name, nid);
}
bool nodeProxy::HasNode(const std::string& nid) { return links_->node->Has(nid); }
std::pair<registry::Instances, Error> nodeProxy::FetchNodeList(std::stop_token ctx,
                                                               std::vector<State> states) {
  return links_->node->FetchNodeList(ctx, states);
}
Error nodeProxy::linkBindNode(std::stop_token ctx, int64_t uid, const std::string& name,
                              const std::string& nid) {
  return links_->node->Bind(ctx, uid, name, nid);
}
// Takes no stop token, unlike linkUnbindNodeAsync, and returns nothing: the outcome is left to
// then.
void nodeProxy::linkBindNodeAsync(int64_t uid, const std::string& name, const std::string& nid,
                                  std::function<void(Error)> then) {
  links_->node->BindAsync(uid, name, nid, std::move(then));
}
Error nodeProxy::linkUnbindNode(std::stop_token ctx, int64_t uid, const std::string& name,
                                const std::string& nid) {
  return links_->node->Unbind(ctx, uid, name, nid);
}
void nodeProxy::linkUnbindNodeAsync(std::stop_token ctx, int64_t uid, const std::string& name,
                                    const std::string& nid, std::function<void(Error)> then) {
  links_->node->UnbindAsync(ctx, uid, name, nid, std::move(then));
}
Error nodeProxy::linkDeliver(std::stop_token ctx, const DeliverArgs& args) {
  link::DeliverArgs d;
  d.NID = args.NID;
  d.UID = args.UID;
  // Without a message, Route and Buffer keep the defaults of link::DeliverArgs. With one, the
  // route is also copied out beside the message.
  if (args.Message) {
    d.Route = args.Message->Route;
    d.Buffer = args.Message;
  }
  return links_->node->Deliver(ctx, std::move(d));
}

}  // namespace tarn::cluster::node
