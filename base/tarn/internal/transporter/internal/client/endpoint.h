// What the gate and node endpoint clients share: the sequence counter, the state calls and the
// making of their builder's client cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>

#include "tarn/cluster/cluster.h"
#include "tarn/errors/error.h"
#include "tarn/internal/transporter/internal/client/cache.h"
#include "tarn/internal/transporter/internal/client/client.h"

namespace tarn::transporter::internal {

// The next sequence number: 1, 2, 3, ...; never 0, also after the counter wraps.
uint64_t NextSequence(std::atomic<uint64_t>& seq);

std::pair<cluster::State, Error> GetState(client::Client& cli, std::stop_token ctx, uint64_t seq);
Error SetState(client::Client& cli, std::stop_token ctx, uint64_t seq, cluster::State state);

// The client cache of an endpoint builder: link clients for opts' instance, each wrapped in a C.
template <class C, class Options>
std::unique_ptr<ClientCache> NewEndpointCache(const Options& opts) {
  client::Options link = opts.Link;
  link.InsID = opts.InsID;
  link.InsKind = opts.InsKind;
  return std::make_unique<ClientCache>(
      std::move(link), opts.FaultTimeout, opts.Clock,
      [](std::shared_ptr<client::Client> cli) -> std::shared_ptr<void> {
        return std::make_shared<C>(std::move(cli));
      });
}

}  // namespace tarn::transporter::internal
