#include "tarn/component/http/conns.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <climits>
#include <tuple>
#include <utility>

#include "tarn/component/http/wire.h"

namespace tarn::http {

Conns::Conns(int64_t maxConns, int64_t maxPerIP, std::function<int64_t()> nowNs)
    : perIPLimit_(maxPerIP > 0 ? maxPerIP : INT64_MAX),
      bound_(admit::Caps(maxConns, perIPLimit_), std::move(nowNs)),
      pick_([this](const admit::Over& over, const admit::Ask& ask, const admit::Slot*,
                   admit::Scan& scan) -> std::vector<admit::Slot*> {
        // An address at its share is refused before anybody is closed.
        if (over.group > 0) return {};
        const std::string group = admit::AddressGroup(ask.address);
        return Victim(&group, scan);
      }) {}

Conns::Admitted Conns::Admit(const std::string& ip, Conn* c) {
  admit::Ask ask;
  ask.address = ip;
  ask.state = kSilent;
  ask.holder = c;
  auto taken = bound_.Take(std::move(ask), pick_);
  Admitted out;
  out.place = std::move(taken.place);
  out.evicted = std::move(taken.evicted);
  out.verdict = taken.refused == admit::Verdict::kIn      ? Admission::kIn
                : taken.refused == admit::Verdict::kGroup ? Admission::kPerIP
                                                          : Admission::kFull;
  return out;
}

std::vector<admit::Evicted> Conns::ShedForDescriptor() {
  return bound_.Shed([this](const admit::Over&, const admit::Ask&, const admit::Slot*,
                            admit::Scan& scan) { return Victim(nullptr, scan); });
}

void Conns::Idle(admit::Place& p) const {
  p.SetState(kSilent);
  p.Moved().Restart(bound_.Now());
}

void Conns::UnderWay(admit::Place& p) const {
  if (p.State() == kSilent) p.SetState(kUnderWay);
}

void Conns::Writing(admit::Place& p) const {
  p.SetState(kWriting);
  p.Moved().Restart(bound_.Now());
}

// First the oldest of those whose last answer is out; then the oldest of those that sent nothing
// a while, or whose client has not read its answer for a while; then, but for the newcomer's own
// address, the request behind its pace that moved least over the window (the one whose last bytes
// came longest ago of those). A request keeping its pace (or a connection just taken, which may
// have sent one) goes only for a newcomer from another address holding clearly fewer connections
// (kCrowdMargin): from the address holding the most, a stalled one (no byte for
// BodyBudget::kStall) before one sending, the one whose last bytes came longest ago first. Never
// one whose request is whole.
std::vector<admit::Slot*> Conns::Victim(const std::string* group, admit::Scan& scan) const {
  const admit::Nanos now = scan.Now();
  for (admit::Slot* s = scan.First(); s != nullptr; s = s->Next()) {
    if (s->State() == kLingering) return {s};
  }
  // The oldest silent a while (or not reading its answer); one whose bytes wait unread has sent
  // something: it is under way, and the next oldest is looked at. Only the one chosen is asked.
  for (;;) {
    admit::Slot* idle = nullptr;
    for (admit::Slot* s = scan.First(); s != nullptr; s = s->Next()) {
      const bool silent =
          s->State() == kSilent && now - s->StateSince() >= admit::ToNanos(kSilentAfter);
      const bool unread = s->State() == kWriting && kPace.Behind(s->Moved(), now);
      if ((silent || unread) && (idle == nullptr || s->StateSince() < idle->StateSince())) {
        idle = s;
      }
    }
    if (idle == nullptr) break;
    int waiting = 0;
    const int fd = static_cast<const Conn*>(idle->holder())->fd;
    if (idle->State() == kWriting || fd < 0 || ::ioctl(fd, FIONREAD, &waiting) != 0 ||
        waiting == 0) {
      return {idle};
    }
    scan.SetState(*idle, kUnderWay);
    scan.Note(*idle, waiting);
  }
  admit::Slot* slowest = nullptr;
  std::pair<int64_t, admit::Nanos> least{};  // bytes over the window, last bytes' time
  for (admit::Slot* s = scan.First(); s != nullptr; s = s->Next()) {
    if (s->State() != kUnderWay || (group != nullptr && s->Group() == *group) ||
        !kPace.Behind(s->Moved(), now)) {
      continue;
    }
    const std::pair<int64_t, admit::Nanos> key{s->Moved().Recent(now, admit::ToNanos(kWindow)),
                                               s->Moved().Last()};
    if (slowest == nullptr || key < least) {
      slowest = s;
      least = key;
    }
  }
  if (slowest != nullptr) return {slowest};
  if (group == nullptr) return {};
  const int64_t theirs = scan.GroupUnits(*group) + 1;
  const int64_t enough = std::max(2 * theirs, theirs + kCrowdMargin);
  const admit::Nanos stalledBefore = now - admit::ToNanos(BodyBudget::kStall);
  admit::Slot* best = nullptr;
  std::tuple<int64_t, bool, admit::Nanos> most{};
  for (admit::Slot* s = scan.First(); s != nullptr; s = s->Next()) {
    admit::Nanos last;
    if (s->State() == kUnderWay) {
      last = s->Moved().Last();
    } else if (s->State() == kSilent) {
      last = s->StateSince();  // just taken: not stalled
    } else {
      continue;
    }
    if (s->Group() == *group) continue;
    const int64_t crowd = scan.GroupUnits(s->Group());
    if (crowd < enough) continue;
    std::tuple<int64_t, bool, admit::Nanos> key{crowd, last <= stalledBefore, -last};
    if (best == nullptr || key > most) {
      best = s;
      most = key;
    }
  }
  if (best != nullptr) return {best};
  return {};
}

}  // namespace tarn::http
