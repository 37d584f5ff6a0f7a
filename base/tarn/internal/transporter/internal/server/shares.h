// How the link server shares out the places of its accepted connections: a bound in all, one
// per host and one per peer (a kind and id). A proven newcomer is never refused for a bound:
// it takes a place that someone holds beyond a fair share. So whoever fills a bound in a peer's
// name (a process on its host that claims its id) cannot lock the real peer out, and one peer of
// a host cannot keep the host's other peers out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarn::transporter::server::internal {

class Shares {
 public:
  struct Limits {
    size_t total = 0, perHost = 0, perPeer = 0;  // each at least 1
  };
  // The bound that made a newcomer take another's place.
  enum class Bound { None, Peer, Host, Total };
  struct Taken {
    Bound bound = Bound::None;
    uint64_t holder = 0;  // whose place was taken; 0 with Bound::None
  };

  explicit Shares(Limits l);

  // Counts holder (new, not 0) in for peer on host. At a bound it takes a place that the bound
  // holds, the lowest bound first:
  // - its peer's bound: the peer's oldest connection (the newest proven one serves);
  // - its host's: the oldest of the host's peer that holds the most, or its own peer's oldest
  //   when no other peer there holds more than its own;
  // - the total: the same within the host that holds the most, or within its own host when no
  //   other holds more.
  // Among equals the one whose latest connection is the newest gives way: a holder that keeps
  // dialling loses its places before those that hold theirs.
  Taken Take(uint64_t holder, std::string_view host, std::string_view peer);
  // Counts holder out; one not counted (or whose place was taken) is no change.
  void Give(uint64_t holder);

  size_t Size() const { return total_; }
  size_t OnHost(std::string_view host) const;
  size_t OfPeer(std::string_view host, std::string_view peer) const;

 private:
  struct Peer {
    std::map<uint64_t, uint64_t> conns;  // by the order of their admission: holder
    uint64_t latest = 0;
  };
  struct Host {
    size_t n = 0;
    uint64_t latest = 0;
    std::unordered_map<std::string, Peer> peers;
  };
  struct Holder {
    std::string host, peer;
    uint64_t order = 0;
  };

  // The peer of h that gives way for a newcomer of mine (may be null when h holds none).
  std::pair<const std::string*, Peer*> yielding(Host& h, std::string_view mine);
  uint64_t oldest(const Peer& p) const { return p.conns.begin()->second; }

  const Limits limits_;
  uint64_t order_ = 0;
  size_t total_ = 0;
  std::unordered_map<std::string, Host> hosts_;
  std::unordered_map<uint64_t, Holder> holders_;
};

}  // namespace tarn::transporter::server::internal
