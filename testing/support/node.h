// Nodes of integration tests: what every process running one needs first, and the options of a
// node that joins a cluster on the services testing/services.sh starts.
//
//   testenv::InitNodeRuntime();
//   auto n = node::Node::Make(testenv::ClusterNodeOptions("31", etcd, redis, ns), nullptr);
#pragma once

#include <memory>
#include <string>

#include "tarn/cluster/node/node.h"

namespace tarn::testenv {

// Once per process: the codecs and the task pool.
void InitNodeRuntime();

// A "battle" node speaking protobuf with its link server and mesh server on 127.0.0.1:0, its
// registry on etcd and its locator on Redis, both under the namespace ns.
cluster::node::Options ClusterNodeOptions(const std::string& id, const std::string& etcd,
                                          const std::string& redis, const std::string& ns);
// The same with a registry and a locator the test shares with other parts.
cluster::node::Options ClusterNodeOptions(const std::string& id,
                                          std::shared_ptr<registry::Registry> registry,
                                          std::shared_ptr<locate::Locator> locator);

}  // namespace tarn::testenv
