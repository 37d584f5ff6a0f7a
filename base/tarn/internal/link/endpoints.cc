/*
 * Adapts the gate and node transport clients to the client interfaces that the linkers call. Each
 * adapter inherits both the transport client and the interface, and its overrides pass their
 * arguments straight to the transport base. A builder template wraps the transport's own endpoint
 * builder and hands its results out as interface pointers. The factory functions at the end choose
 * the template arguments, and those taking the linker's options first turn them into transport
 * options.
 */
#include "tarn/internal/link/endpoints.h"

#include <string>

namespace tarn::link {
namespace {

namespace tg = transporter::gate;
namespace tn = transporter::node;

// The link endpoints as the linkers see them. Each is the endpoint client itself, kept by the
// builder's cache while its link client is open and let go when it closes.
class GateEndpoint final : public tg::Client, public GateClient {
 public:
  explicit GateEndpoint(std::shared_ptr<transporter::client::Client> c)
      : tg::Client(std::move(c)) {}
  [[nodiscard]] std::pair<bool, Error> Bind(std::stop_token ctx, int64_t cid,
                                            int64_t uid) override {
    // The call is qualified so that it runs the transport client's code; a plain Bind would name
    // this override and call itself without end. The same holds for the other forwards in both
    // classes.
    return tg::Client::Bind(ctx, cid, uid);
  }
  [[nodiscard]] std::pair<bool, Error> Unbind(std::stop_token ctx, int64_t uid) override {
    return tg::Client::Unbind(ctx, uid);
  }
  std::tuple<std::string, bool, Error> GetIP(std::stop_token ctx, session::Kind kind,
                                             int64_t target) override {
    return tg::Client::GetIP(ctx, kind, target);
  }
  [[nodiscard]] std::pair<int64_t, Error> Stat(std::stop_token ctx, session::Kind kind) override {
    return tg::Client::Stat(ctx, kind);
  }
  // The first bool is the miss flag and the second the online state; swapping them would still
  // compile.
  std::tuple<bool, bool, Error> IsOnline(std::stop_token ctx, session::Kind kind,
                                         int64_t target) override {
    return tg::Client::IsOnline(ctx, kind, target);
  }
  Error Disconnect(std::stop_token ctx, session::Kind kind, int64_t target, bool force) override {
    return tg::Client::Disconnect(ctx, kind, target, force);
  }
  // The buffer is moved on to the transport, so the caller gives up its pointer with the call; a
  // sender to several gates must pass a buffer per call.
  Error Push(std::stop_token ctx, session::Kind kind, int64_t target, BufferPtr m) override {
    return tg::Client::Push(ctx, kind, target, std::move(m));
  }
  // Takes a view of bytes instead of a BufferPtr, so the caller still owns them and must keep them
  // alive during the call.
  Error PushCopy(std::stop_token ctx, session::Kind kind, int64_t target,
                 buffer::ByteSpan m) override {
    return tg::Client::PushCopy(ctx, kind, target, m);
  }
  Error Multicast(std::stop_token ctx, session::Kind kind, const std::vector<int64_t>& targets,
                  BufferPtr m) override {
    return tg::Client::Multicast(ctx, kind, targets, std::move(m));
  }
  Error Broadcast(std::stop_token ctx, session::Kind kind, BufferPtr m) override {
    return tg::Client::Broadcast(ctx, kind, std::move(m));
  }
  Error Publish(std::stop_token ctx, std::string_view channel, BufferPtr m) override {
    return tg::Client::Publish(ctx, channel, std::move(m));
  }
  Error Subscribe(std::stop_token ctx, session::Kind kind, const std::vector<int64_t>& targets,
                  std::string_view channel) override {
    return tg::Client::Subscribe(ctx, kind, targets, channel);
  }
  Error Unsubscribe(std::stop_token ctx, session::Kind kind, const std::vector<int64_t>& targets,
                    std::string_view channel) override {
    return tg::Client::Unsubscribe(ctx, kind, targets, channel);
  }
  [[nodiscard]] std::pair<cluster::State, Error> GetState(std::stop_token ctx) override {
    return tg::Client::GetState(ctx);
  }
  Error SetState(std::stop_token ctx, cluster::State state) override {
    return tg::Client::SetState(ctx, state);
  }
  // The gate linker tests this before it reuses a remembered client; a closed connection makes it
  // build anew.
  bool Open() const override { return !cli_->Closed(); }
  // Returns a function that yields the answer when called, so a caller can start requests on
  // several gates before it waits for the first.
  std::function<std::pair<int64_t, Error>()> StartStat(std::stop_token ctx,
                                                       session::Kind kind) override {
    return tg::Client::StartStat(ctx, kind);
  }
  std::function<Error()> StartSubscribe(std::stop_token ctx, session::Kind kind,
                                        const std::vector<int64_t>& targets,
                                        std::string_view channel) override {
    return tg::Client::StartSubscribe(ctx, kind, targets, channel);
  }
  std::function<Error()> StartUnsubscribe(std::stop_token ctx, session::Kind kind,
                                          const std::vector<int64_t>& targets,
                                          std::string_view channel) override {
    return tg::Client::StartUnsubscribe(ctx, kind, targets, channel);
  }
};

class NodeEndpoint final : public tn::Client, public NodeClient {
 public:
  explicit NodeEndpoint(std::shared_ptr<transporter::client::Client> c)
      : tn::Client(std::move(c)) {}
  Error Trigger(std::stop_token ctx, cluster::Event event, int64_t cid, int64_t uid) override {
    return tn::Client::Trigger(ctx, event, cid, uid);
  }
  Error Deliver(std::stop_token ctx, int64_t cid, int64_t uid, BufferPtr m) override {
    return tn::Client::Deliver(ctx, cid, uid, std::move(m));
  }
  [[nodiscard]] std::pair<cluster::State, Error> GetState(std::stop_token ctx) override {
    return tn::Client::GetState(ctx);
  }
  Error SetState(std::stop_token ctx, cluster::State state) override {
    return tn::Client::SetState(ctx, state);
  }
};

template <class Iface, class Endpoint, class Options>
class EndpointBuilder final : public Builder<Iface> {
 public:
  explicit EndpointBuilder(const Options& opts) : b_(opts) {}
  // The wrapped builder yields a pointer to the concrete endpoint, which converts to the interface
  // pointer on return and shares its ownership. On failure the pointer is null and the error is
  // set.
  [[nodiscard]] std::pair<std::shared_ptr<Iface>, Error> Build(const std::string& addr) override {
    auto [c, err] = b_.Build(addr);
    if (err) return {nullptr, err};
    return {std::move(c), nullptr};
  }
  void Close() override { b_.Close(); }

 private:
  transporter::client::EndpointBuilder<Endpoint, Options> b_;
};

}  // namespace

std::shared_ptr<GateBuilder> NewGateBuilder(const tg::Options& opts) {
  return std::make_shared<EndpointBuilder<GateClient, GateEndpoint, tg::Options>>(opts);
}

std::shared_ptr<NodeBuilder> NewNodeBuilder(const tn::Options& opts) {
  return std::make_shared<EndpointBuilder<NodeClient, NodeEndpoint, tn::Options>>(opts);
}

// Only the id and kind are carried over; the other transport options keep their defaults. The type
// of o picks the overload above in the last call, so this does not recurse.
std::shared_ptr<GateBuilder> NewGateBuilder(const Options& opts) {
  tg::Options o;
  o.InsID = opts.InsID;
  o.InsKind = opts.InsKind;
  return NewGateBuilder(o);
}

std::shared_ptr<NodeBuilder> NewNodeBuilder(const Options& opts) {
  tn::Options o;
  o.InsID = opts.InsID;
  o.InsKind = opts.InsKind;
  return NewNodeBuilder(o);
}

}  // namespace tarn::link
