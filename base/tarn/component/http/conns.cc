/*
 * Admits connections against the total and per-address caps, translating the bound's verdict for
 * the transport, and reports a socket's unread bytes.
 */
#include "tarn/component/http/conns.h"

#include <sys/ioctl.h>

#include <climits>
#include <utility>

namespace tarn::http {

int64_t Conn::Waiting() const {
  int waiting = 0;
  // A missing socket or a failed query counts as nothing waiting.
  if (fd < 0 || ::ioctl(fd, FIONREAD, &waiting) != 0) return 0;
  return waiting;
}

// perIPLimit_ is declared before bound_, so it is set when Caps reads it.
Conns::Conns(int64_t maxConns, int64_t maxPerIP, std::function<int64_t()> nowNs)
    : perIPLimit_(maxPerIP > 0 ? maxPerIP : INT64_MAX),
      bound_(admit::Caps(maxConns, perIPLimit_), admit::Connections::Rules(), std::move(nowNs)) {}

Conns::Admitted Conns::Admit(const std::string& ip, Conn* c) {
  admit::Ask ask;
  ask.address = ip;
  ask.state = kSilent;
  ask.holder = c;
  auto taken = bound_.Take(std::move(ask));
  Admitted out;
  out.place = std::move(taken.place);
  out.evicted = std::move(taken.evicted);
  out.verdict = taken.refused == admit::Verdict::kIn      ? Admission::kIn
                : taken.refused == admit::Verdict::kGroup ? Admission::kPerIP
                                                          : Admission::kFull;
  return out;
}

void Conns::UnderWay(admit::Place& p) const {
  // Only a silent place moves; in other states the call changes nothing.
  if (p.State() == kSilent) p.SetState(kUnderWay);
}

}  // namespace tarn::http
