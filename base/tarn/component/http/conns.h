// The HTTP transport's bookkeeping of open connections: how many, from which address, where each
// waits for its client, and at the cap (or out of descriptors) which one is closed for a newcomer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarn::http {

// What the bookkeeping knows of one connection; the fields are the table's, under its lock, but
// the atomics, which its own thread writes.
struct Conn {
  virtual ~Conn() = default;
  // The connection while it lives; none once it is on its way out.
  virtual std::shared_ptr<Conn> Self() = 0;
  // Closes it on its own thread, to make room for a new one.
  virtual void Evict() = 0;

  // Where it waits for its client: nowhere (its request is whole: handled or being answered),
  // silent (no byte of a request since its accept, its TLS handshake or its last answer), in the
  // middle of a request or of its TLS handshake, or lingering (its last answer is out; it only
  // lets the client read it before the close).
  enum class Wait { kNone, kSilent, kUnderWay, kLingering };
  std::string ip;
  int fd = -1;                     // its socket while it is listed, to see whether bytes wait
  int64_t* fromIP = nullptr;       // its address's count of connections
  std::list<Conn*>::iterator pos;  // in the list of its wait
  Wait wait = Wait::kNone;
  int64_t silentSinceNs = 0;
  int64_t underWaySinceNs = 0;
  bool counted = false;  // in the open count and its address's
  std::atomic<int64_t> lastByteNs{0};
  std::atomic<int64_t> requestBytes{0};  // of the request under way, read so far
};

// Lock order: a connection's own lock before the table's.
class Conns {
 public:
  // A connection counts as silent (the first to close at the cap, after the lingering ones) once
  // it has sent nothing for this long: one just taken may have had its first bytes read already,
  // their handler not run yet.
  static constexpr std::chrono::milliseconds kSilentAfter{200};
  // At the cap a request under way is closed only for a newcomer whose address holds clearly
  // fewer connections than the request's: half as many or fewer, and this many fewer, the
  // newcomer counted. Players behind one address (a home or carrier NAT) are not closed for each
  // other, nor for a newcomer from an address of one.
  static constexpr int64_t kCrowdMargin = 8;
  // A request under way whose bytes came at fewer than kMinRate a second on average, over its
  // time or kCrawlWindow if longer, is crawling, not making progress: a client dribbling its
  // request to hold a connection. Any newcomer closes it (but one from its own address); it is
  // judged once it has been under way kSilentAfter. A client on a slow or lossy link sends a
  // login's header (a few hundred bytes) at once, and its body, even seconds later, whole.
  static constexpr std::chrono::milliseconds kCrawlWindow{1000};
  static constexpr int64_t kMinRate = 64;

  // maxPerIP 0 or less: no bound by address. nowNs: the clock (tests), steady by default.
  Conns(int64_t maxConns, int64_t maxPerIP, std::function<int64_t()> nowNs = nullptr);
  Conns(const Conns&) = delete;
  Conns& operator=(const Conns&) = delete;

  int64_t PerIPLimit() const { return perIPLimit_; }
  int64_t Now() const { return now_(); }

  // Counts a new connection from ip in. At the cap a connection leaves the count at once and
  // comes back in victim, to be closed (none: it was going anyway); with none to close the new
  // one is refused, as it is when its address holds its share.
  enum class Admission { kIn, kPerIP, kFull };
  Admission Admit(const std::string& ip, std::shared_ptr<Conn>* victim);
  // No descriptor was left to accept with: a connection lingering, silent or crawling leaves
  // the count and comes back to be closed; none when there is none such.
  std::shared_ptr<Conn> ShedForDescriptor();
  // An admitted connection whose set-up failed gives its count back.
  void Unadmit(const std::string& ip);

  // The admitted connection joins the count and the silent connections.
  void Enter(Conn* c, std::string ip, int fd);
  // Answered (or its TLS handshake done): silent until its next request's first byte.
  void Idle(Conn* c);
  // The first bytes of a request (or of a TLS handshake) came.
  void UnderWay(Conn* c);
  // Its last answer is out: it lingers only for its client to read it.
  void Lingering(Conn* c);
  // Its request is whole: nobody closes it.
  void Working(Conn* c);
  // It closes: out of the count, before its descriptor goes.
  void Leave(Conn* c);

 private:
  // Under mu_. The connection to close for a newcomer from ip (none: one that wants a
  // descriptor, its address not known yet).
  Conn* Victim(const std::string* ip);
  std::shared_ptr<Conn> Shed(Conn* c);
  std::list<Conn*>& ListOf(Conn::Wait w);
  void Wait(Conn* c, Conn::Wait w);
  void Busy(Conn* c);
  void Uncount(Conn* c);

  const int64_t maxConns_;
  const int64_t perIPLimit_;
  std::function<int64_t()> now_;
  std::mutex mu_;
  int64_t open_ = 0;                                // connections counted
  std::unordered_map<std::string, int64_t> perIP_;  // counted connections by address
  std::list<Conn*> silent_;                         // oldest first
  std::list<Conn*> underWay_;                       // in the middle of a request
  std::list<Conn*> lingering_;                      // answered, closing; oldest first
};

}  // namespace tarn::http
