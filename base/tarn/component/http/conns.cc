#include "tarn/component/http/conns.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <climits>
#include <tuple>
#include <utility>

#include "tarn/component/http/wire.h"

namespace tarn::http {

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Ns(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

Conns::Conns(int64_t maxConns, int64_t maxPerIP, std::function<int64_t()> nowNs)
    : maxConns_(maxConns),
      perIPLimit_(maxPerIP > 0 ? maxPerIP : INT64_MAX),
      now_(nowNs ? std::move(nowNs) : SteadyNs) {}

Conns::Admission Conns::Admit(const std::string& ip, std::shared_ptr<Conn>* victim) {
  std::lock_guard lock(mu_);
  if (auto it = perIP_.find(ip); it != perIP_.end() && it->second >= perIPLimit_) {
    return Admission::kPerIP;
  }
  if (open_ >= maxConns_) {
    Conn* c = Victim(&ip);
    if (c == nullptr) return Admission::kFull;
    *victim = Shed(c);
  }
  ++perIP_[ip];
  ++open_;
  return Admission::kIn;
}

std::shared_ptr<Conn> Conns::ShedForDescriptor() {
  std::lock_guard lock(mu_);
  Conn* c = Victim(nullptr);
  return c == nullptr ? nullptr : Shed(c);
}

void Conns::Unadmit(const std::string& ip) {
  std::lock_guard lock(mu_);
  --open_;
  auto it = perIP_.find(ip);
  if (--it->second == 0) perIP_.erase(it);
}

// First the oldest of those whose last answer is out; then the oldest of those that sent nothing
// a while; then, but for the newcomer's own address, the request crawling slowest (kMinRate).
// A request making progress (or a connection just taken, which may have sent one) goes only for
// a newcomer from another address holding clearly fewer connections (kCrowdMargin): from the
// address holding the most, a stalled one (no byte for BodyBudget::kStall) before one sending,
// the one whose last bytes came longest ago first. Never one whose request is whole.
Conn* Conns::Victim(const std::string* ip) {
  if (!lingering_.empty()) return lingering_.front();
  const int64_t now = now_();
  // One whose bytes wait unread has sent something.
  while (!silent_.empty()) {
    Conn* c = silent_.front();
    int unread = 0;
    if (::ioctl(c->fd, FIONREAD, &unread) == 0 && unread > 0) {
      c->lastByteNs.store(now, std::memory_order_relaxed);
      Wait(c, Conn::Wait::kUnderWay);
      continue;
    }
    if (now - c->silentSinceNs >= Ns(kSilentAfter)) return c;
    break;
  }
  // Crawling: bytes * 1 s < kMinRate * its time (kCrawlWindow at least), once judged. Slowest
  // first: fewest bytes for the time, compared as bytes_a * time_b < bytes_b * time_a.
  Conn* crawler = nullptr;
  int64_t crawlerBytes = 0, crawlerTime = 1;
  for (Conn* c : underWay_) {
    if (ip != nullptr && c->ip == *ip) continue;
    const int64_t took = std::max(now - c->underWaySinceNs, Ns(kCrawlWindow));
    const int64_t bytes = c->requestBytes.load(std::memory_order_relaxed);
    // Bytes unread yet, or a TLS handshake's (not counted), are no crawl.
    if (bytes == 0 || now - c->underWaySinceNs < Ns(kSilentAfter)) continue;
    const __int128 rate = static_cast<__int128>(bytes) * 1'000'000'000;
    if (rate >= static_cast<__int128>(kMinRate) * took) continue;
    if (crawler == nullptr ||
        static_cast<__int128>(bytes) * crawlerTime < static_cast<__int128>(crawlerBytes) * took) {
      crawler = c;
      crawlerBytes = bytes;
      crawlerTime = took;
    }
  }
  if (crawler != nullptr) return crawler;
  if (ip == nullptr) return nullptr;
  auto mine = perIP_.find(*ip);
  const int64_t theirs = (mine == perIP_.end() ? 0 : mine->second) + 1;
  const int64_t least = std::max(2 * theirs, theirs + kCrowdMargin);
  const int64_t stalledBefore = now - Ns(BodyBudget::kStall);
  Conn* best = nullptr;
  std::tuple<int64_t, bool, int64_t> most{};
  auto consider = [&](Conn* c, int64_t last) {
    if (*c->fromIP < least || c->ip == *ip) return;
    std::tuple<int64_t, bool, int64_t> key{*c->fromIP, last <= stalledBefore, -last};
    if (best == nullptr || key > most) {
      best = c;
      most = key;
    }
  };
  for (Conn* c : underWay_) consider(c, c->lastByteNs.load(std::memory_order_relaxed));
  for (Conn* c : silent_) consider(c, c->silentSinceNs);  // just taken: not stalled
  return best;
}

std::shared_ptr<Conn> Conns::Shed(Conn* c) {
  Busy(c);
  Uncount(c);
  return c->Self();
}

void Conns::Enter(Conn* c, std::string ip, int fd) {
  std::lock_guard lock(mu_);
  c->ip = std::move(ip);
  c->fd = fd;
  c->fromIP = &perIP_.find(c->ip)->second;
  Wait(c, Conn::Wait::kSilent);
  c->counted = true;  // last: a throw before leaves the count to Unadmit
}

void Conns::Idle(Conn* c) {
  std::lock_guard lock(mu_);
  if (c->counted) Wait(c, Conn::Wait::kSilent);
}

void Conns::UnderWay(Conn* c) {
  std::lock_guard lock(mu_);
  if (c->wait == Conn::Wait::kSilent) Wait(c, Conn::Wait::kUnderWay);
}

void Conns::Lingering(Conn* c) {
  std::lock_guard lock(mu_);
  if (c->counted) Wait(c, Conn::Wait::kLingering);
}

void Conns::Working(Conn* c) {
  std::lock_guard lock(mu_);
  Busy(c);
}

void Conns::Leave(Conn* c) {
  std::lock_guard lock(mu_);
  Busy(c);
  Uncount(c);
}

std::list<Conn*>& Conns::ListOf(Conn::Wait w) {
  return w == Conn::Wait::kSilent ? silent_ : w == Conn::Wait::kUnderWay ? underWay_ : lingering_;
}

void Conns::Wait(Conn* c, Conn::Wait w) {
  if (c->wait == w) return;
  Busy(c);
  auto& list = ListOf(w);
  c->pos = list.insert(list.end(), c);
  c->wait = w;
  if (w == Conn::Wait::kSilent) c->silentSinceNs = now_();
  if (w == Conn::Wait::kUnderWay) c->underWaySinceNs = now_();
}

void Conns::Busy(Conn* c) {
  if (c->wait == Conn::Wait::kNone) return;
  ListOf(c->wait).erase(c->pos);
  c->wait = Conn::Wait::kNone;
}

void Conns::Uncount(Conn* c) {
  if (!c->counted) return;
  c->counted = false;
  --open_;
  auto it = perIP_.find(c->ip);
  if (--it->second == 0) perIP_.erase(it);
}

}  // namespace tarn::http
