#include "tarn/internal/link/endpoints.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace tarn::link {
namespace {

namespace tg = transporter::gate;
namespace tn = transporter::node;

class GateEndpoint final : public GateClient {
 public:
  explicit GateEndpoint(std::shared_ptr<tg::Client> c) : c_(std::move(c)) {}
  std::pair<bool, Error> Bind(std::stop_token ctx, int64_t cid, int64_t uid) override {
    return c_->Bind(ctx, cid, uid);
  }
  std::pair<bool, Error> Unbind(std::stop_token ctx, int64_t uid) override {
    return c_->Unbind(ctx, uid);
  }
  std::tuple<std::string, bool, Error> GetIP(std::stop_token ctx, session::Kind kind,
                                             int64_t target) override {
    return c_->GetIP(ctx, kind, target);
  }
  std::pair<int64_t, Error> Stat(std::stop_token ctx, session::Kind kind) override {
    return c_->Stat(ctx, kind);
  }
  std::tuple<bool, bool, Error> IsOnline(std::stop_token ctx, session::Kind kind,
                                         int64_t target) override {
    return c_->IsOnline(ctx, kind, target);
  }
  Error Disconnect(std::stop_token ctx, session::Kind kind, int64_t target, bool force) override {
    return c_->Disconnect(ctx, kind, target, force);
  }
  Error Push(std::stop_token ctx, session::Kind kind, int64_t target, BufferPtr m) override {
    return c_->Push(ctx, kind, target, std::move(m));
  }
  Error Multicast(std::stop_token ctx, session::Kind kind, const std::vector<int64_t>& targets,
                  BufferPtr m) override {
    return c_->Multicast(ctx, kind, targets, std::move(m));
  }
  Error Broadcast(std::stop_token ctx, session::Kind kind, BufferPtr m) override {
    return c_->Broadcast(ctx, kind, std::move(m));
  }
  Error Publish(std::stop_token ctx, std::string_view channel, BufferPtr m) override {
    return c_->Publish(ctx, channel, std::move(m));
  }
  Error Subscribe(std::stop_token ctx, session::Kind kind, const std::vector<int64_t>& targets,
                  std::string_view channel) override {
    return c_->Subscribe(ctx, kind, targets, channel);
  }
  Error Unsubscribe(std::stop_token ctx, session::Kind kind, const std::vector<int64_t>& targets,
                    std::string_view channel) override {
    return c_->Unsubscribe(ctx, kind, targets, channel);
  }
  std::pair<cluster::State, Error> GetState(std::stop_token ctx) override {
    return c_->GetState(ctx);
  }
  Error SetState(std::stop_token ctx, cluster::State state) override {
    return c_->SetState(ctx, state);
  }

 private:
  std::shared_ptr<tg::Client> c_;
};

class NodeEndpoint final : public NodeClient {
 public:
  explicit NodeEndpoint(std::shared_ptr<tn::Client> c) : c_(std::move(c)) {}
  Error Trigger(std::stop_token ctx, cluster::Event event, int64_t cid, int64_t uid) override {
    return c_->Trigger(ctx, event, cid, uid);
  }
  Error Deliver(std::stop_token ctx, int64_t cid, int64_t uid, BufferPtr m) override {
    return c_->Deliver(ctx, cid, uid, std::move(m));
  }
  std::pair<cluster::State, Error> GetState(std::stop_token ctx) override {
    return c_->GetState(ctx);
  }
  Error SetState(std::stop_token ctx, cluster::State state) override {
    return c_->SetState(ctx, state);
  }

 private:
  std::shared_ptr<tn::Client> c_;
};

// One adapter per live link client, so a fan-out over many users of one gate wraps it once.
template <class Iface, class Adapter, class B>
class AdapterBuilder final : public Builder<Iface> {
 public:
  explicit AdapterBuilder(std::shared_ptr<B> b) : b_(std::move(b)) {}
  std::pair<std::shared_ptr<Iface>, Error> Build(const std::string& addr) override {
    auto [c, err] = b_->Build(addr);
    if (err) return {nullptr, err};
    std::lock_guard lock(mu_);
    auto& slot = adapters_[addr];
    if (slot.first != c) slot = {c, std::make_shared<Adapter>(c)};
    return {slot.second, nullptr};
  }
  void Close() override {
    b_->Close();
    std::lock_guard lock(mu_);
    adapters_.clear();
  }

 private:
  using Client = typename decltype(std::declval<B&>().Build(std::string()))::first_type;
  std::shared_ptr<B> b_;
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<Client, std::shared_ptr<Iface>>> adapters_;
};

}  // namespace

std::shared_ptr<GateBuilder> NewGateBuilder(std::shared_ptr<tg::Builder> builder) {
  return std::make_shared<AdapterBuilder<GateClient, GateEndpoint, tg::Builder>>(
      std::move(builder));
}

std::shared_ptr<NodeBuilder> NewNodeBuilder(std::shared_ptr<tn::Builder> builder) {
  return std::make_shared<AdapterBuilder<NodeClient, NodeEndpoint, tn::Builder>>(
      std::move(builder));
}

std::shared_ptr<GateBuilder> NewGateBuilder(const Options& opts) {
  tg::Options o;
  o.InsID = opts.InsID;
  o.InsKind = opts.InsKind;
  return NewGateBuilder(tg::NewBuilder(std::move(o)));
}

std::shared_ptr<NodeBuilder> NewNodeBuilder(const Options& opts) {
  tn::Options o;
  o.InsID = opts.InsID;
  o.InsKind = opts.InsKind;
  return NewNodeBuilder(tn::NewBuilder(std::move(o)));
}

}  // namespace tarn::link
