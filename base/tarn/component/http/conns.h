// The HTTP transport's bookkeeping of open connections: each holds a place of one bound (the cap
// on connections, and on those from one address: an IPv4 address, an IPv6 /64), which says where
// it waits for its client and what its client did recently; at the cap (or out of descriptors)
// the bound asks which one is closed for a newcomer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarn/admit/admit.h"

namespace tarn::http {

// What the bookkeeping knows of a connection beyond its place: its socket, to see whether bytes
// wait unread. Told (admit::Holder::Revoked, under the table's lock) when it is closed for
// another: it must only hand its close on.
struct Conn : admit::Holder {
  int fd = -1;
};

class Conns {
 public:
  // Where a connection waits for its client (its place's state): nowhere (its request is whole:
  // handled or being answered), silent (no byte of a request since its accept, its TLS handshake
  // or its last answer), in the middle of a request or of its TLS handshake, lingering (its last
  // answer is out; it only lets the client read it before the close), or writing (its answer
  // waits for the client to read it).
  enum Wait : int { kNone = 0, kSilent, kUnderWay, kLingering, kWriting };

  // A connection counts as silent (the first to close at the cap, after the lingering ones) once
  // it has sent nothing for this long: one just taken may have had its first bytes read already,
  // their handler not run yet.
  static constexpr std::chrono::milliseconds kSilentAfter{200};
  // At the cap a request under way that keeps its pace is closed only for a newcomer whose
  // address holds clearly fewer connections than the request's: half as many or fewer, and this
  // many fewer, the newcomer counted. Players behind one address (a home or carrier NAT) are not
  // closed for each other, nor for a newcomer from an address of one.
  static constexpr int64_t kCrowdMargin = 8;
  // The pace a request under way (its header, its body or its TLS handshake: the bytes its client
  // sent) and an answer being read (the bytes its client took) must keep once past the grace, from
  // the connection's accept or its last answer: kMinRate bytes a second over the last kWindow.
  // Judged on what the client did recently, not on its average: one that sent its header and a
  // part of its body at once and then stopped falls behind a window later, however much it sent.
  // One behind goes for a newcomer of any other address, the slowest first; an answer its client
  // does not read goes as a silent connection does. A login (a few hundred bytes) comes whole at
  // once; a client on a poor link that pauses seconds inside one falls behind only at a cap.
  static constexpr std::chrono::milliseconds kGrace{1000};
  static constexpr std::chrono::milliseconds kWindow{2000};
  static constexpr int64_t kMinRate = 256;
  static constexpr admit::Pace kPace{admit::ToNanos(kGrace), admit::ToNanos(kWindow), kMinRate};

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
  std::vector<admit::Evicted> ShedForDescriptor();

  // The moves of a connection's place (none once it was given back or taken back). Answered (or
  // its TLS handshake done): silent until its next request's first byte, a new phase of its
  // progress.
  void Idle(admit::Place& p) const;
  // The first bytes of a request (or of a TLS handshake) came.
  void UnderWay(admit::Place& p) const;
  // Its last answer is out: it lingers only for its client to read it.
  void Lingering(admit::Place& p) const { p.SetState(kLingering); }
  // Its request is whole: nobody closes it.
  void Working(admit::Place& p) const { p.SetState(kNone); }
  // Its answer waits for its client to read it: a new phase, judged on what the client takes.
  void Writing(admit::Place& p) const;

 private:
  // Under the table's lock: the connection to close for a newcomer (none: one that wants a
  // descriptor, its address not known yet).
  std::vector<admit::Slot*> Victim(const std::string* group, admit::Scan& scan) const;

  const int64_t perIPLimit_;
  admit::Bound bound_;
  admit::Pick pick_;
};

}  // namespace tarn::http
