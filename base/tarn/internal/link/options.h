// What the gate linker and the node linker of one node share, and the narrow view of the link
// endpoints they call through. The endpoints of the link transport satisfy these interfaces
// through small adapters (endpoints.h); tests may hand in their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/core/buffer/buffer.h"
#include "tarn/crypto/crypto.h"
#include "tarn/encoding/codec.h"
#include "tarn/errors/error.h"
#include "tarn/locate/locate.h"
#include "tarn/registry/registry.h"
#include "tarn/session/session.h"

namespace tarn::link {

struct Options {
  std::string InsID;                            // this node's instance id
  cluster::Kind InsKind = cluster::Kind::Node;  // the kind of this process
  const encoding::Codec* Codec = nullptr;       // the node's codec
  std::shared_ptr<locate::Locator> Locator;     // may be absent
  std::shared_ptr<registry::Registry> Registry;
  std::shared_ptr<crypto::Encryptor> Encryptor;  // may be absent
  std::shared_ptr<crypto::Signer> Signer;
  cluster::Dispatch Dispatch;  // selection strategy of both dispatchers
};

// A message buffer handed to a client: its ownership passes to the frame that carries it, and
// the client releases it exactly once, also when the send fails.
using BufferPtr = std::shared_ptr<buffer::NocopyBuffer>;

// The node's client of one gate. A miss flag says the gate has no such session.
class GateClient {
 public:
  virtual ~GateClient() = default;
  // (miss, error)
  [[nodiscard]] virtual std::pair<bool, Error> Bind(std::stop_token ctx, int64_t cid,
                                                    int64_t uid) = 0;
  [[nodiscard]] virtual std::pair<bool, Error> Unbind(std::stop_token ctx, int64_t uid) = 0;
  // (address, miss, error)
  [[nodiscard]] virtual std::tuple<std::string, bool, Error> GetIP(std::stop_token ctx,
                                                                   session::Kind kind,
                                                                   int64_t target) = 0;
  [[nodiscard]] virtual std::pair<int64_t, Error> Stat(std::stop_token ctx, session::Kind kind) = 0;
  // (miss, online, error)
  [[nodiscard]] virtual std::tuple<bool, bool, Error> IsOnline(std::stop_token ctx,
                                                               session::Kind kind,
                                                               int64_t target) = 0;
  // The sends below only queue their frame.
  virtual Error Disconnect(std::stop_token ctx, session::Kind kind, int64_t target, bool force) = 0;
  virtual Error Push(std::stop_token ctx, session::Kind kind, int64_t target,
                     BufferPtr message) = 0;
  // Push with the packed message lent for the call. By default it is copied into a buffer of
  // its own and pushed.
  virtual Error PushCopy(std::stop_token ctx, session::Kind kind, int64_t target,
                         buffer::ByteSpan message);
  virtual Error Multicast(std::stop_token ctx, session::Kind kind,
                          const std::vector<int64_t>& targets, BufferPtr message) = 0;
  virtual Error Broadcast(std::stop_token ctx, session::Kind kind, BufferPtr message) = 0;
  virtual Error Publish(std::stop_token ctx, std::string_view channel, BufferPtr message) = 0;
  virtual Error Subscribe(std::stop_token ctx, session::Kind kind,
                          const std::vector<int64_t>& targets, std::string_view channel) = 0;
  virtual Error Unsubscribe(std::stop_token ctx, session::Kind kind,
                            const std::vector<int64_t>& targets, std::string_view channel) = 0;
  [[nodiscard]] virtual std::pair<cluster::State, Error> GetState(std::stop_token ctx) = 0;
  virtual Error SetState(std::stop_token ctx, cluster::State state) = 0;
  // Whether the client is known to be open, so that a linker may use it again without asking
  // its builder; by default it is not known.
  virtual bool Open() const { return false; }

  // Stat, Subscribe and Unsubscribe in two steps, so that one caller can have many gates answer
  // at once: Start sends, the function it returns waits for the answer. By default the call is
  // made when the answer is waited for.
  virtual std::function<std::pair<int64_t, Error>()> StartStat(std::stop_token ctx,
                                                               session::Kind kind) {
    return [this, ctx, kind] { return Stat(ctx, kind); };
  }
  virtual std::function<Error()> StartSubscribe(std::stop_token ctx, session::Kind kind,
                                                const std::vector<int64_t>& targets,
                                                std::string_view channel) {
    return [this, ctx, kind, targets, ch = std::string(channel)] {
      return Subscribe(ctx, kind, targets, ch);
    };
  }
  virtual std::function<Error()> StartUnsubscribe(std::stop_token ctx, session::Kind kind,
                                                  const std::vector<int64_t>& targets,
                                                  std::string_view channel) {
    return [this, ctx, kind, targets, ch = std::string(channel)] {
      return Unsubscribe(ctx, kind, targets, ch);
    };
  }
};

// The node's client of one peer node.
class NodeClient {
 public:
  virtual ~NodeClient() = default;
  // Sends: they only queue their frame.
  virtual Error Trigger(std::stop_token ctx, cluster::Event event, int64_t cid, int64_t uid) = 0;
  virtual Error Deliver(std::stop_token ctx, int64_t cid, int64_t uid, BufferPtr message) = 0;
  [[nodiscard]] virtual std::pair<cluster::State, Error> GetState(std::stop_token ctx) = 0;
  virtual Error SetState(std::stop_token ctx, cluster::State state) = 0;
};

// One client per peer address (host and port of its link server).
template <class C>
class Builder {
 public:
  virtual ~Builder() = default;
  [[nodiscard]] virtual std::pair<std::shared_ptr<C>, Error> Build(const std::string& addr) = 0;
  // Closes the clients built so far; later builds fail. Builders without live clients have
  // nothing to close.
  virtual void Close() {}
};

using GateBuilder = Builder<GateClient>;
using NodeBuilder = Builder<NodeClient>;

// The instances of list in one of states; all of them when states is empty.
inline registry::Instances InStates(registry::Instances list,
                                    const std::vector<cluster::State>& states) {
  if (states.empty()) return list;
  registry::Instances out;
  for (const auto& ins : list) {
    for (cluster::State s : states) {
      if (ins->State == cluster::String(s)) {
        out.push_back(ins);
        break;
      }
    }
  }
  return out;
}

}  // namespace tarn::link
