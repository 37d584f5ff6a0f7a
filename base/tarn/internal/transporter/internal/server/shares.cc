#include "tarn/internal/transporter/internal/server/shares.h"

#include <string>
#include <unordered_map>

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

// What one holder (a peer, or a host) has in the bound: how many places, its oldest, and how
// recently it took its latest (the position of that place, oldest first).
struct Held {
  int64_t n = 0;
  admit::Slot* oldest = nullptr;
  int64_t latest = -1;
  bool More(const Held& o) const { return n > o.n || (n == o.n && latest > o.latest); }
};

// The oldest place of the peer of group that gives way for a newcomer of key: the peer with the
// most places there, unless key holds as many.
admit::Slot* Yielding(admit::Scan& scan, const std::string& group, const std::string& key) {
  std::unordered_map<std::string, Held> peers;
  int64_t pos = 0;
  for (admit::Slot* s = scan.First(); s; s = s->Next(), ++pos) {
    if (s->Group() != group) continue;
    Held& h = peers[s->Key()];
    ++h.n;
    if (!h.oldest) h.oldest = s;
    h.latest = pos;
  }
  const Held* most = nullptr;
  for (const auto& [k, h] : peers) {
    if (k != key && (!most || h.More(*most))) most = &h;
  }
  auto own = peers.find(key);
  if (own != peers.end() && (!most || own->second.n >= most->n)) return own->second.oldest;
  return most ? most->oldest : nullptr;
}

}  // namespace

std::vector<admit::Slot*> FairShare(const admit::Over& over, const admit::Ask& ask,
                                    admit::Scan& scan, Full* full) {
  const std::string group = admit::AddressGroup(ask.address);
  std::vector<admit::Slot*> out;
  auto say = [&](Full f) {
    if (full && *full == Full::None) *full = f;
  };
  if (over.key > 0) {
    say(Full::Peer);
    // Its oldest, one of its host when the host is full too (a peer may come from several hosts
    // where the host check is off).
    admit::Slot* oldest = nullptr;
    for (admit::Slot* s = scan.First(); s; s = s->Next()) {
      if (s->Key() != ask.key) continue;
      if (!oldest) oldest = s;
      if (over.group <= 0 || s->Group() == group) {
        oldest = s;
        break;
      }
    }
    if (oldest) out.push_back(oldest);
    if (over.group <= 0 || (oldest && oldest->Group() == group)) return out;
  }
  if (over.group > 0) {
    say(Full::Host);
    if (admit::Slot* s = Yielding(scan, group, ask.key)) out.push_back(s);
    return out;
  }
  if (over.total > 0) {
    say(Full::Total);
    std::unordered_map<std::string, Held> hosts;
    int64_t pos = 0;
    for (admit::Slot* s = scan.First(); s; s = s->Next(), ++pos) {
      Held& h = hosts[s->Group()];
      ++h.n;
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
    auto own = hosts.find(group);
    if (own != hosts.end() && (!most || own->second.n >= most->n)) from = &group;
    if (from) {
      if (admit::Slot* s = Yielding(scan, *from, from == &group ? ask.key : std::string())) {
        out.push_back(s);
      }
    }
  }
  return out;
}

}  // namespace tarn::transporter::server::internal
