// What the gate and node endpoint clients share: the link client, the sequence counter and the
// state calls; and their builder, which keeps one endpoint client per peer address.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "tarn/cluster/cluster.h"
#include "tarn/errors/error.h"
#include "tarn/internal/transporter/internal/client/cache.h"
#include "tarn/internal/transporter/internal/client/client.h"

namespace tarn::transporter::client {

class EndpointClient {
 public:
  explicit EndpointClient(std::shared_ptr<client::Client> cli) : cli_(std::move(cli)) {}

  [[nodiscard]] std::pair<cluster::State, Error> GetState(std::stop_token ctx);
  Error SetState(std::stop_token ctx, cluster::State state);

  // The next sequence number: 1, 2, 3, ...; never 0, also after the counter wraps.
  uint64_t doGenSequence();
  // Tests: set the counter.
  void SetSequence(uint64_t v) { seq_.store(v); }
  client::Client& Link() { return *cli_; }

 protected:
  std::shared_ptr<client::Client> cli_;

 private:
  std::atomic<uint64_t> seq_{0};
};

// The builder of endpoint clients C for one instance (Options: InsID, InsKind, Link,
// FaultTimeout, Clock). Build gives the client for a peer's link address: made on first use
// (concurrent first builds dial once), ErrServerClosed within the fault window after a client
// for the address closed.
template <class C, class Options>
class EndpointBuilder {
 public:
  explicit EndpointBuilder(const Options& opts)
      : cache_(LinkOptions(opts), opts.FaultTimeout, opts.Clock,
               [](std::shared_ptr<client::Client> cli) -> std::shared_ptr<void> {
                 return std::make_shared<C>(std::move(cli));
               }) {}

  [[nodiscard]] std::pair<std::shared_ptr<C>, Error> Build(const std::string& addr) {
    auto [c, err] = cache_.Build(addr);
    if (err) return {nullptr, err};
    return {std::static_pointer_cast<C>(c), nullptr};
  }
  // Closes the clients made so far; later builds fail (see ClientCache::Close).
  void Close() { cache_.Close(); }

 private:
  static client::Options LinkOptions(const Options& opts) {
    client::Options link = opts.Link;
    link.InsID = opts.InsID;
    link.InsKind = opts.InsKind;
    return link;
  }

  ClientCache cache_;
};

}  // namespace tarn::transporter::client
