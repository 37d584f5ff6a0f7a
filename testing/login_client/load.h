// A load generator for login_web: many keep-alive HTTP/1.1 connections posting requests built
// beforehand (so that no signing happens while the load runs), each reply checked by the caller.
//
//   login_client::LoadOptions o;
//   o.port = 8080;
//   o.connections = 64;
//   o.duration = std::chrono::seconds(5);
//   o.request = [&](uint64_t i) -> const std::string& { return requests[i % requests.size()]; };
//   o.check = [&](std::string_view body) { return CheckReply(body); };
//   login_client::LoadResult r = login_client::RunLoad(o);   // r.ok / r.seconds, r.Quantile(0.99)
//
// Closed loop (rate 0): each connection posts its next request as soon as the reply to the last
// is in. Open loop (rate > 0): requests are due at a fixed total rate spread over the
// connections, and a request's latency counts from the moment it was due, so a server that falls
// behind shows in the latency instead of slowing the load down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace login_client {

struct LoadOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  int connections = 16;
  int threads = 2;  // the generator's own threads
  std::chrono::nanoseconds duration = std::chrono::seconds(5);
  double rate = 0;  // requests per second over all connections; 0: closed loop
  // The body of the i-th request (numbered from 0 over all connections), posted as
  // application/json to path. Must stay valid until RunLoad returns.
  std::string path = "/login";
  std::function<const std::string&(uint64_t i)> request;
  // Whether a reply's body (status 200) is a good one. Called from the generator's threads.
  std::function<bool(std::string_view body)> check;
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);  // a reply later than this fails
  uint64_t maxRequests = 0;  // the load ends once this many went out (0: the duration alone)
};

struct LoadResult {
  int64_t ok = 0;
  int64_t failed = 0;             // no reply, a status other than 200, or a reply check refused
  double seconds = 0;             // from the first request to the end of the last reply
  std::vector<double> latencyMs;  // of the good replies, sorted
  std::string firstFailure;       // what the first failure was

  double Rate() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
  // The q-quantile of the good replies' latency (0 when there is none).
  double Quantile(double q) const;
};

// Opens the connections, runs the load for the duration, waits for the replies in flight and
// closes. Connections that fail to open count as failed requests.
LoadResult RunLoad(const LoadOptions& opts);

}  // namespace login_client
