// The keep-alive policy of the fakes' gRPC servers. Both programs keep their connections alive
// with a ping every 30 s, also while no call is open; a gRPC server left on its defaults takes a
// ping without calls, or more often than every 5 minutes, as abuse and ends the connection with
// GOAWAY "too_many_pings" after a few. The fakes stand for peers that allow it.
#pragma once

#include <grpcpp/server_builder.h>

namespace tarn::testenv {

// A server option (tarn::transport::grpc::ServerOption) that takes keep-alive pings at any rate,
// with or without open calls.
inline void PermitKeepalivePings(::grpc::ServerBuilder& b) {
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);  // 0: no ping is ever a strike
}

}  // namespace tarn::testenv
