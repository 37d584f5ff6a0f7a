// BattleMgrApi on the node's mesh server (and for in-process and asynchronous calls): the RPC
// manager takes a provider built on the generated default server; this one forwards every method
// to BattleMgrRpc after checking the caller against etc.battle.allowPeers, as the plain server
// does, and refuses it while the node's id is in doubt, as the plain server's provider does.
// In-process and asynchronous calls carry no peer and are not checked.
//
//   rpc_admin::AddRPCServer("battlemgrapi", &tarn::pbgrpc::BattleMgrApi_ServiceDesc(),
//                           NewMeshProvider(&rpc, opts.AllowPeers));
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarn/errors/error.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace tarn::pbgrpc {
class BattleMgrApiServer;
}  // namespace tarn::pbgrpc

namespace battlemgr::service {

class BattleMgrRpc;

// The service's name with the RPC manager; the mesh instance lists it as "battlemgrapi-<node id>".
inline constexpr const char* kBattleMgrApiName = "battlemgrapi";

// The service the plain server (etc.cluster.node.addr2) serves: rpc's methods, each refused
// while the node's id is in doubt (Proxy::IdInDoubt), as the mesh provider's are.
std::unique_ptr<::grpc::Service> NewPlainProvider(BattleMgrRpc* rpc);

// rpc must outlive the provider's use (the battle manager keeps it for the process). A bad
// range in allowPeers is the error and no provider is made.
[[nodiscard]] std::pair<std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer>, tarn::Error>
NewMeshProvider(BattleMgrRpc* rpc, const std::vector<std::string>& allowPeers);

}  // namespace battlemgr::service
