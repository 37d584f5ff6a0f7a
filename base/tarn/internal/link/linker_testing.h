// Test support: recording gate and node clients that stand for the link endpoints, so the
// linkers' addressing, retry and result rules can be checked one call at a time.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tarn/errors/errors.h"
#include "tarn/internal/link/options.h"

namespace tarn::link::testing {

// One operation a peer received. peer is the address the client was built for.
struct Op {
  std::string peer;
  std::string op;
  int kind = 0;
  std::vector<int64_t> targets;
  std::string body;  // message bytes or channel
  bool operator==(const Op&) const = default;
};

// The peers, by address: who holds which user, what fails, what they answer.
struct Net {
  std::mutex mu;
  std::vector<Op> ops;
  std::map<std::string, std::set<int64_t>> users;  // a call on another user reports a miss
  std::map<std::string, Error> fail;               // every operation of that peer fails so
  std::set<std::string> unreachable;               // Build fails with "server is closed"
  std::map<std::string, int64_t> stat;
  std::map<std::string, cluster::State> state;  // default work
  int builds = 0;
  int closes = 0;  // Close calls of the builders

  void Record(Op op) {
    std::lock_guard l(mu);
    ops.push_back(std::move(op));
  }
  std::vector<Op> Ops() {
    std::lock_guard l(mu);
    return ops;
  }
  void Clear() {
    std::lock_guard l(mu);
    ops.clear();
  }
  Error Fail(const std::string& peer) {
    std::lock_guard l(mu);
    auto it = fail.find(peer);
    return it == fail.end() ? Error() : it->second;
  }
  bool Has(const std::string& peer, int64_t uid) {
    std::lock_guard l(mu);
    return users[peer].count(uid) > 0;
  }
};

inline std::string Body(const BufferPtr& b) {
  if (!b) return "";
  std::string s = b->Bytes().String();
  b->Release();
  return s;
}

class RecordingGate final : public GateClient {
 public:
  RecordingGate(Net& net, std::string peer) : net_(net), peer_(std::move(peer)) {}
  [[nodiscard]] std::pair<bool, Error> Bind(std::stop_token, int64_t cid, int64_t uid) override {
    net_.Record({peer_, "bind", 0, {cid, uid}, ""});
    return {false, net_.Fail(peer_)};
  }
  [[nodiscard]] std::pair<bool, Error> Unbind(std::stop_token, int64_t uid) override {
    net_.Record({peer_, "unbind", 0, {uid}, ""});
    if (Error e = net_.Fail(peer_)) return {false, e};
    return {!net_.Has(peer_, uid), nullptr};
  }
  [[nodiscard]] std::tuple<std::string, bool, Error> GetIP(std::stop_token, session::Kind k,
                                                           int64_t t) override {
    net_.Record({peer_, "getIP", int(k), {t}, ""});
    if (Error e = net_.Fail(peer_)) return {"", false, e};
    if (!net_.Has(peer_, t)) return {"", true, nullptr};
    return {"10.0.0." + std::to_string(t), false, nullptr};
  }
  [[nodiscard]] std::pair<int64_t, Error> Stat(std::stop_token, session::Kind k) override {
    net_.Record({peer_, "stat", int(k), {}, ""});
    if (Error e = net_.Fail(peer_)) return {0, e};
    std::lock_guard l(net_.mu);
    return {net_.stat[peer_], nullptr};
  }
  [[nodiscard]] std::tuple<bool, bool, Error> IsOnline(std::stop_token, session::Kind k,
                                                       int64_t t) override {
    net_.Record({peer_, "isOnline", int(k), {t}, ""});
    if (Error e = net_.Fail(peer_)) return {false, false, e};
    bool has = net_.Has(peer_, t);
    return {!has, has, nullptr};
  }
  Error Disconnect(std::stop_token, session::Kind k, int64_t t, bool force) override {
    net_.Record({peer_, force ? "disconnect!" : "disconnect", int(k), {t}, ""});
    return net_.Fail(peer_);
  }
  Error Push(std::stop_token, session::Kind k, int64_t t, BufferPtr m) override {
    net_.Record({peer_, "push", int(k), {t}, Body(m)});
    return net_.Fail(peer_);
  }
  Error Multicast(std::stop_token, session::Kind k, const std::vector<int64_t>& ts,
                  BufferPtr m) override {
    net_.Record({peer_, "multicast", int(k), ts, Body(m)});
    return net_.Fail(peer_);
  }
  Error Broadcast(std::stop_token, session::Kind k, BufferPtr m) override {
    net_.Record({peer_, "broadcast", int(k), {}, Body(m)});
    return net_.Fail(peer_);
  }
  Error Publish(std::stop_token, std::string_view ch, BufferPtr m) override {
    net_.Record({peer_, "publish", 0, {}, std::string(ch) + "|" + Body(m)});
    return net_.Fail(peer_);
  }
  Error Subscribe(std::stop_token, session::Kind k, const std::vector<int64_t>& ts,
                  std::string_view ch) override {
    net_.Record({peer_, "subscribe", int(k), ts, std::string(ch)});
    return net_.Fail(peer_);
  }
  Error Unsubscribe(std::stop_token, session::Kind k, const std::vector<int64_t>& ts,
                    std::string_view ch) override {
    net_.Record({peer_, "unsubscribe", int(k), ts, std::string(ch)});
    return net_.Fail(peer_);
  }
  [[nodiscard]] std::pair<cluster::State, Error> GetState(std::stop_token) override {
    net_.Record({peer_, "getState", 0, {}, ""});
    std::lock_guard l(net_.mu);
    auto it = net_.state.find(peer_);
    return {it == net_.state.end() ? cluster::State::Work : it->second, nullptr};
  }
  Error SetState(std::stop_token, cluster::State s) override {
    net_.Record({peer_, "setState", int(s), {}, ""});
    return net_.Fail(peer_);
  }

 private:
  Net& net_;
  std::string peer_;
};

class RecordingNode final : public NodeClient {
 public:
  RecordingNode(Net& net, std::string peer) : net_(net), peer_(std::move(peer)) {}
  Error Trigger(std::stop_token, cluster::Event e, int64_t cid, int64_t uid) override {
    net_.Record({peer_, "trigger", int(e), {cid, uid}, ""});
    return net_.Fail(peer_);
  }
  Error Deliver(std::stop_token, int64_t cid, int64_t uid, BufferPtr m) override {
    net_.Record({peer_, "deliver", 0, {cid, uid}, Body(m)});
    return net_.Fail(peer_);
  }
  [[nodiscard]] std::pair<cluster::State, Error> GetState(std::stop_token) override {
    net_.Record({peer_, "getState", 0, {}, ""});
    std::lock_guard l(net_.mu);
    auto it = net_.state.find(peer_);
    return {it == net_.state.end() ? cluster::State::Work : it->second, nullptr};
  }
  Error SetState(std::stop_token, cluster::State s) override {
    net_.Record({peer_, "setState", int(s), {}, ""});
    return net_.Fail(peer_);
  }

 private:
  Net& net_;
  std::string peer_;
};

template <class Iface, class Impl>
class RecordingBuilder final : public Builder<Iface> {
 public:
  explicit RecordingBuilder(Net& net) : net_(net) {}
  [[nodiscard]] std::pair<std::shared_ptr<Iface>, Error> Build(const std::string& addr) override {
    std::lock_guard l(net_.mu);
    net_.builds++;
    if (net_.unreachable.count(addr)) return {nullptr, errors::ErrServerClosed};
    return {std::make_shared<Impl>(net_, addr), nullptr};
  }
  void Close() override {
    std::lock_guard l(net_.mu);
    net_.closes++;
  }

 private:
  Net& net_;
};

using RecordingGateBuilder = RecordingBuilder<GateClient, RecordingGate>;
using RecordingNodeBuilder = RecordingBuilder<NodeClient, RecordingNode>;

}  // namespace tarn::link::testing
