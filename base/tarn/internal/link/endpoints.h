// The link transport's gate and node clients seen through the linkers' client interfaces.
#pragma once

#include <memory>

#include "tarn/internal/link/options.h"
#include "tarn/internal/transporter/gate/gate.h"
#include "tarn/internal/transporter/node/node.h"

namespace tarn::link {

// Builders of link endpoints with the given link options.
std::shared_ptr<GateBuilder> NewGateBuilder(const transporter::gate::Options& opts);
std::shared_ptr<NodeBuilder> NewNodeBuilder(const transporter::node::Options& opts);

// Builders over new link endpoints that introduce themselves with the linker options' id and kind.
std::shared_ptr<GateBuilder> NewGateBuilder(const Options& opts);
std::shared_ptr<NodeBuilder> NewNodeBuilder(const Options& opts);

}  // namespace tarn::link
