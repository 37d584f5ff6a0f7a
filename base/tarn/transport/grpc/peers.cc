/*
 * Decides whether a caller's address lies in one of the configured ranges, and gives addresses one
 * canonical text. Ranges and callers both go through ParseIP into 16 bytes, IPv4 in its mapped
 * form, and Contains compares those. Peer texts are unescaped and stripped of scheme, port and
 * zone first; whatever yields no address is refused.
 */
#include "tarn/transport/grpc/peers.h"

#include <arpa/inet.h>

#include <cstring>

namespace tarn::transport::grpc {
namespace {

bool ParseIP(const std::string& text, std::array<uint8_t, 16>* out) {
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    *out = {};
    (*out)[10] = 0xff;
    (*out)[11] = 0xff;
    std::memcpy(out->data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out->data(), &v6, 16);
    return true;
  }
  return false;
}

bool IsV4(const std::string& text) { return text.find(':') == std::string::npos; }

bool Contains(const Cidr& c, const std::array<uint8_t, 16>& ip) {
  int bits = c.bits;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != (c.net[i] & mask)) return false;
  }
  return true;
}

// "%5B::1%5D" becomes "[::1]"; a '%' without two hex digits after it stays as it is, as in a zone.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      std::string hex(s.substr(i + 1, 2));
      char* end = nullptr;
      long v = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::pair<Cidr, Error> ParseCidr(std::string_view text) {
  std::string s(text);
  std::string addr = s;
  int bits = -1;
  if (size_t slash = s.find('/'); slash != std::string::npos) {
    addr = s.substr(0, slash);
    std::string b = s.substr(slash + 1);
    // At most three digits, so stoi can't overflow.
    if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) {
      return {{}, NewTextError("invalid CIDR range: " + s)};
    }
    bits = std::stoi(b);
  }
  Cidr c;
  if (!ParseIP(addr, &c.net)) return {{}, NewTextError("invalid CIDR range: " + s)};
  int max = IsV4(addr) ? 32 : 128;
  if (bits < 0) bits = max;
  if (bits > max) return {{}, NewTextError("invalid CIDR range: " + s)};
  c.bits = IsV4(addr) ? bits + 96 : bits;
  return {c, nullptr};
}

// One bad range fails the whole filter instead of being skipped. An empty list gives a filter that
// refuses everyone.
std::pair<PeerFilter, Error> PeerFilter::Make(const std::vector<std::string>& ranges) {
  PeerFilter f;
  for (const auto& r : ranges) {
    auto [c, err] = ParseCidr(r);
    if (err) return {{}, err};
    f.ranges_.push_back(c);
  }
  return {f, nullptr};
}

namespace {

// The address part of a peer text, not yet checked.
std::string PeerAddr(std::string_view peer) {
  std::string p = Unescape(peer);
  if (p.rfind("ipv4:", 0) == 0) {
    p = p.substr(5);
    // Cuts at the last colon, which drops the port.
    return p.substr(0, p.rfind(':'));
  }
  if (p.rfind("ipv6:", 0) == 0) {
    p = p.substr(5);
    size_t close = p.find(']');
    if (p.empty() || p[0] != '[' || close == std::string::npos) return std::string();
    std::string host = p.substr(1, close - 1);
    // A zone ("%eth0") is no part of the address.
    if (size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
    return host;
  }
  return std::string();
}

}  // namespace

std::string CanonicalIP(std::string_view host) {
  std::array<uint8_t, 16> ip;
  if (!ParseIP(std::string(host), &ip)) return std::string();
  char buf[INET6_ADDRSTRLEN] = {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

std::string PeerHost(std::string_view peer) { return CanonicalIP(PeerAddr(peer)); }

bool PeerFilter::Allowed(std::string_view peer) const {
  std::string host = PeerAddr(peer);
  std::array<uint8_t, 16> ip;
  if (host.empty() || !ParseIP(host, &ip)) return false;
  for (const Cidr& c : ranges_) {
    if (Contains(c, ip)) return true;
  }
  return false;
}

}  // namespace tarn::transport::grpc
