// The node's settings: built-in defaults overlaid with etc.cluster.node.*, and the option
// functions that hand the node its parts.
#include "tarn/cluster/node/node.h"
#include "tarn/encoding/registry.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/utils/xuuid/xuuid.h"

namespace tarn::cluster::node {

namespace {

// The codec is named in the settings; the options hold the codec itself.
struct codecSettings {
  std::string codec = "proto";
};
TARN_RECORD(codecSettings, TARN_FIELD(codec, R"(etc:"codec,positive")"))

}  // namespace

// The settings under etc.cluster.node.
TARN_RECORD(Options, TARN_FIELD(id, R"(etc:"id")"), TARN_FIELD(name, R"(etc:"name,positive")"),
            TARN_FIELD(addr, R"(etc:"addr,positive")"), TARN_FIELD(expose, R"(etc:"expose")"),
            TARN_FIELD(weight, R"(etc:"weight,positive")"),
            TARN_FIELD(timeout, R"(etc:"timeout,positive,nonnegative")"),
            TARN_FIELD(metadata, R"(etc:"metadata")"))

Options DefaultOptions() {
  constexpr std::string_view kPrefix = "etc.cluster.node";
  Options o;
  std::vector<etc::Refused> refused;
  etc::ReadInto(kPrefix, &o, &refused);
  for (const auto& r : refused) {
    if (r.key.ends_with(".metadata")) log::Warnf("scan node metadata failed: %v", r.err);
  }
  if (o.id.empty()) o.id = o.madeUpId = xuuid::UUID();
  codecSettings c;
  etc::ReadInto(kPrefix, &c);
  o.codec = encoding::Invoke(c.codec);
  return o;
}

Option WithLocator(std::shared_ptr<locate::Locator> locator) {
  return [l = std::move(locator)](Options& o) { o.locator = l; };
}
Option WithRegistry(std::shared_ptr<registry::Registry> registry) {
  return [r = std::move(registry)](Options& o) { o.registry = r; };
}
Option WithTransporter(std::shared_ptr<transport::Transporter> transporter) {
  return [t = std::move(transporter)](Options& o) { o.transporter = t; };
}
Option WithSigner(std::shared_ptr<crypto::Signer> signer) {
  return [s = std::move(signer)](Options& o) { o.signer = s; };
}

}  // namespace tarn::cluster::node
