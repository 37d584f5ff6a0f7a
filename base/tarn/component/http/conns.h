// The HTTP transport's bookkeeping of open connections: each holds a place of one bound (the cap
// on connections, and on those from one address: an IPv4 address, an IPv6 /64), which says where
// it waits for its client and what its client did recently; at the cap (or out of descriptors)
// the bound's policy (admit::Connections) says which one is closed for a newcomer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarn/admit/admit.h"
#include "tarn/admit/policies.h"

namespace tarn::http {

// What the bookkeeping knows of a connection beyond its place: its socket, to see whether bytes
// wait unread. Told (admit::Holder::Revoked, under the table's lock) when it is closed for
// another: it must only hand its close on.
struct Conn : admit::Holder {
  int fd = -1;
  // The bytes its client sent that were not read yet.
  int64_t Waiting() const override;
};

class Conns {
 public:
  // Where a connection waits for its client (its place's state; admit::Connections says what
  // each means and who goes first at the cap).
  enum Wait : int {
    kNone = admit::Connections::kWorking,
    kSilent = admit::Connections::kSilent,
    kUnderWay = admit::Connections::kUnderWay,
    kLingering = admit::Connections::kLingering,
    kWriting = admit::Connections::kWriting,
  };

  // maxPerIP 0 or less: no bound by address. nowNs: the clock (tests), steady by default.
  Conns(int64_t maxConns, int64_t maxPerIP, std::function<int64_t()> nowNs = nullptr);
  Conns(const Conns&) = delete;
  Conns& operator=(const Conns&) = delete;

  int64_t PerIPLimit() const { return perIPLimit_; }
  int64_t Now() const { return bound_.Now(); }

  // A place for a new connection from ip, silent from now. At the cap another connection is
  // taken back for it (its holder told to close; named in evicted); with none to close the new one
  // is refused, as it is when its address holds its share.
  enum class Admission { kIn, kPerIP, kFull };
  struct Admitted {
    admit::Place place;
    Admission verdict = Admission::kIn;
    std::vector<admit::Evicted> evicted;
  };
  Admitted Admit(const std::string& ip, Conn* c);
  // No descriptor was left to accept with: a connection lingering, silent, not reading its answer
  // or behind its pace is taken back (its holder told to close); none when there is none such.
  std::vector<admit::Evicted> ShedForDescriptor() { return bound_.Shed(); }

  // The moves of a connection's place (none once it was given back or taken back). Answered (or
  // its TLS handshake done): silent until its next request's first byte, a new phase of its
  // progress, judged from now (its grace was its first phase's).
  void Idle(admit::Place& p) const { p.Enter(kSilent); }
  // The first bytes of a request (or of a TLS handshake) came.
  void UnderWay(admit::Place& p) const;
  // Its last answer is out: it lingers only for its client to read it.
  void Lingering(admit::Place& p) const { p.SetState(kLingering); }
  // Its request is whole: nobody closes it.
  void Working(admit::Place& p) const { p.SetState(kNone); }
  // Its answer waits for its client to read it: a new phase, judged on what the client takes.
  void Writing(admit::Place& p) const { p.Enter(kWriting); }

 private:
  const int64_t perIPLimit_;
  admit::Bound bound_;
};

}  // namespace tarn::http
