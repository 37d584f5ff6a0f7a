// Caller checks of the mesh server: CIDR ranges and gRPC peer texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/errors/error.h"

namespace tarn::transport::grpc {

// An IPv4 range is held as its IPv4-mapped IPv6 form, so one comparison serves both families.
struct Cidr {
  std::array<uint8_t, 16> net{};
  int bits = 0;
};

// Parses "10.0.0.0/8", "fc00::/7" or a bare address (a range of one).
[[nodiscard]] std::pair<Cidr, Error> ParseCidr(std::string_view text);

// The address of gRPC's peer text ("ipv4:1.2.3.4:5", "ipv6:[::1]:5") in its canonical form (an
// IPv4-mapped IPv6 address as IPv4); empty for any other peer (none, a Unix socket, ...).
std::string PeerHost(std::string_view peer);
// The canonical form of an IP address text, as PeerHost gives it; empty when host is no address.
std::string CanonicalIP(std::string_view host);

class PeerFilter {
 public:
  [[nodiscard]] static std::pair<PeerFilter, Error> Make(const std::vector<std::string>& ranges);
  // peer is gRPC's peer text: "ipv4:1.2.3.4:5", "ipv6:[::1]:5" (brackets possibly %-escaped).
  bool Allowed(std::string_view peer) const;

 private:
  std::vector<Cidr> ranges_;
};

}  // namespace tarn::transport::grpc
