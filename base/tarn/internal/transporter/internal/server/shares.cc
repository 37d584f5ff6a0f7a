#include "tarn/internal/transporter/internal/server/shares.h"

#include <algorithm>

namespace tarn::transporter::server::internal {

const char* FullText(Full f) {
  switch (f) {
    case Full::Peer:
      return "its peer holds its share";
    case Full::Host:
      return "its host holds its places";
    case Full::Total:
      return "the server holds its places";
    case Full::None:
      break;
  }
  return "room";
}

namespace {

// When the place last served: its peer's last bytes, or its taking.
admit::Nanos LastServed(const admit::Slot& s) { return std::max(s.TakenAt(), s.Moved().Last()); }

// What one holder (a peer, or a host) has in the bound: its places, oldest first, and how
// recently it took its latest (the position of that place, oldest first).
struct Held {
  std::vector<admit::Slot*> places;
  int64_t latest = -1;
  int64_t n() const { return static_cast<int64_t>(places.size()); }
  bool More(const Held& o) const { return n() > o.n() || (n() == o.n() && latest > o.latest); }
};

// The place of places (oldest first) that gives way by order, one in group when there is one
// (group: none, when empty); null when none may.
admit::Slot* Choose(const std::vector<admit::Slot*>& places, Order order, const std::string& group,
                    admit::Nanos now, admit::Nanos window) {
  admit::Slot* pick = nullptr;
  auto better = [&](admit::Slot* s) {
    if (!pick) return true;
    const bool in = group.empty() || s->Group() == group;
    const bool pickIn = group.empty() || pick->Group() == group;
    if (in != pickIn) return in;
    return LastServed(*s) < LastServed(*pick);
  };
  for (admit::Slot* s : places) {
    if (!Serving(*s, now, window) && better(s)) pick = s;
  }
  if (pick) return pick;
  if (order == Order::kSilentThenOtherAddress) return nullptr;  // FairShare weighs the addresses
  for (admit::Slot* s : places) {
    if (group.empty() || s->Group() == group) return s;
  }
  return places.empty() ? nullptr : places.front();
}

// The oldest of places (one peer's, oldest first) of the address group that holds the most of
// them, when that holds more than group will with the newcomer: the peer's places end up shared
// between the addresses that claim it, and none gives way for a newcomer of its own.
admit::Slot* OtherAddress(const std::vector<admit::Slot*>& places, const std::string& group) {
  std::unordered_map<std::string, Held> groups;
  int64_t pos = 0;
  for (admit::Slot* s : places) {
    Held& h = groups[s->Group()];
    h.places.push_back(s);
    h.latest = pos++;
  }
  const Held* most = nullptr;
  for (const auto& [g, h] : groups) {
    if (g != group && (!most || h.More(*most))) most = &h;
  }
  auto own = groups.find(group);
  const int64_t mine = own == groups.end() ? 0 : own->second.n();
  if (!most || most->n() <= mine + 1) return nullptr;
  return most->places.front();
}

// The places of the peer of group that gives way for a newcomer of key: the peer with the most
// places there, unless key holds as many.
std::vector<admit::Slot*> Largest(admit::Scan& scan, const std::string& group,
                                  const std::string& key) {
  std::unordered_map<std::string, Held> peers;
  int64_t pos = 0;
  for (admit::Slot* s = scan.First(); s; s = s->Next(), ++pos) {
    if (s->Group() != group) continue;
    Held& h = peers[s->Key()];
    h.places.push_back(s);
    h.latest = pos;
  }
  const Held* most = nullptr;
  for (const auto& [k, h] : peers) {
    if (k != key && (!most || h.More(*most))) most = &h;
  }
  auto own = peers.find(key);
  if (own != peers.end() && (!most || own->second.n() >= most->n())) return own->second.places;
  return most ? most->places : std::vector<admit::Slot*>{};
}

// The host that gives way at the server's cap: the one with the most places, unless group holds
// as many.
std::string LargestHost(admit::Scan& scan, const std::string& group, bool* own) {
  std::unordered_map<std::string, Held> hosts;
  int64_t pos = 0;
  for (admit::Slot* s = scan.First(); s; s = s->Next(), ++pos) {
    Held& h = hosts[s->Group()];
    h.places.push_back(s);
    h.latest = pos;
  }
  const std::string* from = nullptr;
  const Held* most = nullptr;
  for (const auto& [g, h] : hosts) {
    if (g != group && (!most || h.More(*most))) {
      most = &h;
      from = &g;
    }
  }
  auto mine = hosts.find(group);
  *own = mine != hosts.end() && (!most || mine->second.n() >= most->n());
  if (*own) return group;
  return from ? *from : std::string();
}

bool Met(const admit::Over& over, Full cap) {
  switch (cap) {
    case Full::Peer:
      return over.key > 0;
    case Full::Host:
      return over.group > 0;
    case Full::Total:
      return over.total > 0;
    case Full::None:
      break;
  }
  return false;
}

}  // namespace

bool Serving(const admit::Slot& s, admit::Nanos now, admit::Nanos window) {
  return now - LastServed(s) <= window;
}

std::vector<admit::Slot*> FairShare(const admit::Over& over, const admit::Ask& ask,
                                    admit::Scan& scan, admit::Nanos window, Full* full) {
  const std::string group = admit::AddressGroup(ask.address);
  const admit::Nanos now = scan.Now();
  std::vector<admit::Slot*> out;
  // What the places chosen so far free: any frees the total, one of the host frees its cap.
  auto freed = [&](Full cap) {
    if (cap == Full::Total) return !out.empty();
    if (cap == Full::Host) {
      return std::any_of(out.begin(), out.end(),
                         [&](const admit::Slot* s) { return s->Group() == group; });
    }
    return false;
  };
  for (const Yield& y : kYields) {
    if (!Met(over, y.cap) || freed(y.cap)) continue;
    if (full && *full == Full::None) *full = y.cap;
    std::vector<admit::Slot*> places;
    std::string prefer;
    switch (y.among) {
      case Among::kOwnPeer:
        for (admit::Slot* s = scan.First(); s; s = s->Next()) {
          if (s->Key() == ask.key) places.push_back(s);
        }
        // One of its host when the host is full too (a peer may come from several hosts where
        // the host check is off): it frees both.
        if (over.group > 0) prefer = group;
        break;
      case Among::kLargestPeerOfHost:
        places = Largest(scan, group, ask.key);
        break;
      case Among::kLargestHost: {
        bool own = false;
        const std::string host = LargestHost(scan, group, &own);
        if (!host.empty()) places = Largest(scan, host, own ? ask.key : std::string());
        break;
      }
    }
    admit::Slot* s = Choose(places, y.order, prefer, now, window);
    if (!s && y.order == Order::kSilentThenOtherAddress) s = OtherAddress(places, group);
    if (!s) return {};  // none may give way: the newcomer is refused
    out.push_back(s);
  }
  return out;
}

std::vector<admit::Slot*> OldestWaiting(const admit::Over& over, admit::Scan& scan) {
  if (over.group > 0 || !scan.First()) return {};
  return {scan.First()};
}

bool Dials::Allow(const std::string& key, admit::Nanos now) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    if (counts_.size() >= maxKeys_) {
      std::erase_if(counts_, [&](const auto& kv) { return now - kv.second.start >= window_; });
      if (counts_.size() >= maxKeys_) return true;  // forgotten: let through
    }
    it = counts_.emplace(key, Count{now, 0}).first;
  }
  Count& c = it->second;
  if (now - c.start >= window_) c = Count{now, 0};
  if (c.n >= cap_) return false;
  ++c.n;
  return true;
}

}  // namespace tarn::transporter::server::internal
