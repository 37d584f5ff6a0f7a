#include "tarn/internal/transporter/internal/server/shares.h"

#include <algorithm>

namespace tarn::transporter::server::internal {

Shares::Shares(Limits l)
    : limits_{std::max<size_t>(l.total, 1), std::max<size_t>(l.perHost, 1),
              std::max<size_t>(l.perPeer, 1)} {}

std::pair<const std::string*, Shares::Peer*> Shares::yielding(Host& h, std::string_view mine) {
  const std::string* name = nullptr;
  Peer* most = nullptr;
  Peer* own = nullptr;
  for (auto& [k, p] : h.peers) {
    if (k == mine) {
      own = &p;
      continue;
    }
    if (!most || p.conns.size() > most->conns.size() ||
        (p.conns.size() == most->conns.size() && p.latest > most->latest)) {
      most = &p;
      name = &k;
    }
  }
  if (own && (!most || own->conns.size() >= most->conns.size())) return {nullptr, own};
  return {name, most};
}

Shares::Taken Shares::Take(uint64_t holder, std::string_view host, std::string_view peer) {
  if (holder == 0 || holders_.count(holder)) return {};
  Taken t;
  auto h = hosts_.find(std::string(host));
  Peer* p = nullptr;
  if (h != hosts_.end()) {
    auto it = h->second.peers.find(std::string(peer));
    if (it != h->second.peers.end()) p = &it->second;
  }
  if (p && p->conns.size() >= limits_.perPeer) {
    t = {Bound::Peer, oldest(*p)};
  } else if (h != hosts_.end() && h->second.n >= limits_.perHost) {
    t = {Bound::Host, oldest(*yielding(h->second, peer).second)};
  } else if (total_ >= limits_.total) {
    Host* big = nullptr;
    for (auto& [k, o] : hosts_) {
      if (h != hosts_.end() && &o == &h->second) continue;
      if (!big || o.n > big->n || (o.n == big->n && o.latest > big->latest)) big = &o;
    }
    const bool own = h != hosts_.end() && (!big || h->second.n >= big->n);
    Host& from = own ? h->second : *big;
    t = {Bound::Total, oldest(*yielding(from, own ? peer : std::string_view()).second)};
  }
  // The place goes before the newcomer is counted: its entries may go with it.
  if (t.holder) Give(t.holder);
  Host& mine = hosts_[std::string(host)];
  Peer& mp = mine.peers[std::string(peer)];
  const uint64_t order = ++order_;
  mp.conns.emplace(order, holder);
  mp.latest = mine.latest = order;
  ++mine.n;
  ++total_;
  holders_.emplace(holder, Holder{std::string(host), std::string(peer), order});
  return t;
}

void Shares::Give(uint64_t holder) {
  auto it = holders_.find(holder);
  if (it == holders_.end()) return;
  auto h = hosts_.find(it->second.host);
  if (h != hosts_.end()) {
    auto p = h->second.peers.find(it->second.peer);
    if (p != h->second.peers.end()) {
      p->second.conns.erase(it->second.order);
      if (p->second.conns.empty()) h->second.peers.erase(p);
    }
    if (--h->second.n == 0) hosts_.erase(h);
  }
  --total_;
  holders_.erase(it);
}

size_t Shares::OnHost(std::string_view host) const {
  auto h = hosts_.find(std::string(host));
  return h == hosts_.end() ? 0 : h->second.n;
}

size_t Shares::OfPeer(std::string_view host, std::string_view peer) const {
  auto h = hosts_.find(std::string(host));
  if (h == hosts_.end()) return 0;
  auto p = h->second.peers.find(std::string(peer));
  return p == h->second.peers.end() ? 0 : p->second.conns.size();
}

}  // namespace tarn::transporter::server::internal
