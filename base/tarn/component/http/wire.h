// The HTTP component's wire format: a request read from bytes as they arrive, within its limits;
// its body decoded; the answer written back. No sockets here: the transport feeds it, and so
// does the fuzz target.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>  // before any Boost.Asio header under C++20
#include <vector>

#include "tarn/admit/admit.h"
#include "tarn/admit/policies.h"
#include "tarn/component/http/http.h"
#include "tarn/component/http/transport.h"

namespace tarn::http {

// The owner of a body, told when its share was taken back to make room: it closes.
class BodyHolder {
 public:
  // Called under the budget's lock, from any thread: it must only hand the closing on.
  virtual void BodyRevoked() = 0;

 protected:
  ~BodyHolder() = default;
};

// The bytes of request bodies held at once, over every connection: each body a place of the
// bound, in bytes. A body holds what it has taken in and less than a block more
// (RequestParser::kBodyBlock), never what its header announces; it gives it back when its request
// ends. A body of at most kSmallBody bytes (a login is a few hundred) draws on a reserve of
// smallBodies such bodies, the cap on connections, which they can never fill: no number of large
// bodies refuses a small one. Larger bodies share the rest, and one of more than kLargeBody may not
// take the last eighth of it. The bodies from one address (IPv6: its /64) hold at most perAddress
// together. When what a body needs is not there, bodies that got no byte for kStall are taken back
// (the largest first, as few as make room) and their holders close; with none such the body is
// refused.
class BodyBudget {
 public:
  static constexpr uint64_t kSmallBody = 4 * 1024;
  static constexpr uint64_t kLargeBody = 64 * 1024;
  static constexpr auto kStall = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(admit::Bodies::kStall));
  // The bound's pools and a body's states (admit::Bodies: who gives way when the budget is full).
  enum Pool : int { kShared = admit::Bodies::kShared, kReserve = admit::Bodies::kReserve };
  enum State : int { kComing = admit::Bodies::kComing, kSettled = admit::Bodies::kSettled };

  // perAddress 0: the total.
  explicit BodyBudget(uint64_t total, uint64_t perAddress = 0, uint64_t smallBodies = 0);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The least total with room for a body of bodyLimit beside the reserve of smallBodies.
  static uint64_t Least(uint64_t bodyLimit, uint64_t smallBodies);

  uint64_t Held() const { return static_cast<uint64_t>(bound_.Units()); }
  uint64_t Total() const { return total_; }
  uint64_t PerAddress() const { return perAddress_; }
  uint64_t Reserve() const { return reserve_; }
  // Whether a body of n bytes could be held at all, the budget empty.
  bool Fits(uint64_t n) const;
  // The address group holding the most and what it holds ("" and 0 when none holds anything).
  std::pair<std::string, uint64_t> Largest() const;

 private:
  friend class BodyShare;

  const uint64_t total_;
  const uint64_t perAddress_;
  const uint64_t reserve_;
  admit::Bound bound_;
};

// One body's share of a budget (none: no bound), given back when it goes.
class BodyShare {
 public:
  explicit BodyShare(BodyBudget* budget, std::string address = {}, BodyHolder* holder = nullptr)
      : budget_(budget), address_(std::move(address)), tell_(holder) {}
  ~BodyShare() { Release(); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Holds at least n bytes of a body that comes to `after` bytes or more (0: n); false when the
  // budget cannot give what is missing.
  bool Reach(uint64_t n, uint64_t after = 0);
  // Whether a body of n bytes could be held at all.
  bool Fits(uint64_t n) const { return budget_ == nullptr || budget_->Fits(n); }
  // Gives back n of the bytes held.
  void Drop(uint64_t n) { place_.Shrink(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX))); }
  void Release() { place_.Release(); }
  uint64_t Held() const { return static_cast<uint64_t>(place_.Units()); }
  // n bytes of the body came.
  void Progress(uint64_t n, int64_t nowNs);
  // The whole body is in: it is never taken back.
  void Settle();
  // Taken back to make room: it holds nothing and takes nothing more.
  bool Revoked() const { return place_.Revoked(); }

 private:
  // Tells the body's holder that its place was taken back.
  struct Tell final : admit::Holder {
    explicit Tell(BodyHolder* h) : holder(h) {}
    void Revoked() override {
      if (holder != nullptr) holder->BodyRevoked();
    }
    BodyHolder* holder;
  };
  // Takes n more bytes in pool (within poolCap, -1: the pool's own).
  admit::Verdict Take(uint64_t n, int pool, int64_t poolCap);

  BodyBudget* budget_;
  const std::string address_;
  Tell tell_;           // before the place: it goes after it
  admit::Place place_;  // none until its first bytes
};

// One request, parsed from bytes as they arrive. Refuses (Refusal() names the status to answer)
// a header over its size (431, however its bytes arrive) or count (431), a chunked body's
// trailer over what the header left of them (431, likewise), a body over the limit (413, as soon
// as its length or a chunk's length shows it, before the bytes are read), a body the budget has
// no room for (503: at once when its announced length could never fit, else as its bytes come),
// a content coding other than gzip or deflate (415), a transfer coding other than chunked (501),
// and what does not parse (400). Lines (the header, a chunk's size line, the last chunk with its
// trailer) go to the parser only whole, and one that ends badly (a bare LF, a CR without its LF)
// is refused as soon as it is seen: the same bytes get the same answer, at once, however they
// are cut. A trailer's fields count against the header's limits and change nothing else.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Body bytes are kept in blocks of this many (the last one filling), each taken of the budget
  // before it is made: a body holds what it has taken in and less than a block more.
  static constexpr size_t kBodyBlock = 4 * 1024;

  // The body's share of the budget is the address's, and its holder is told when it is taken
  // back.
  explicit RequestParser(const Limits& limits, BodyBudget* budget = nullptr,
                         std::string address = {}, BodyHolder* holder = nullptr);

  // Parses what it can of bytes and returns how many it used. It stops at the end of the
  // request, at a refusal, or where it needs more bytes.
  size_t Parse(std::string_view bytes);
  // 0 while the request is acceptable.
  int Refusal() const { return refusal_; }
  // The header asks for "100 Continue" before the body.
  bool ExpectsContinue() const { return expectContinue_; }
  // The content coding still to undo ("" for none).
  const std::string& Encoding() const { return encoding_; }
  // The header keeps the connection open after the answer (a trailer has no say).
  bool KeepAlive() const { return keepAlive_; }
  // The request is a HEAD request, as far as its first bytes tell: its answer has no body.
  bool Head() const { return head_; }
  HttpRequest& Request() { return req_; }
  // The body's share of the budget; the inflated body takes its own from it too.
  BodyShare& Share() { return share_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            boost::beast::error_code&) override {
    chunkLeft_ = size;
    if (size > 0) crlfDue_ = true;
  }
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}
  void Refuse(int status, boost::beast::error_code& ec);

  // Where lines end in bytes that begin at the same place call after call, scanning on from
  // where the last call stopped.
  struct LineScan {
    enum Result { kComing, kWhole, kBad };
    // block: up to the empty line that ends a header or a trailer (which may be the first);
    // else up to the end of one line. end: just past it.
    Result Scan(std::string_view bytes, bool block, size_t* end);
    size_t checked = 0;    // well formed so far, with no end in it
    size_t lineStart = 0;  // of the line being read
  };
  // The length of the lines at the start of bytes once they are whole (one line, or a block up
  // to an empty line), within window bytes; 0 while they come, or when refused: 400 for a bad
  // line end, `over` when the window is full and their end not in it.
  size_t Lines(LineScan& scan, std::string_view bytes, size_t window, bool block, int over);
  // Likewise for what comes between chunks: a chunk's size line (after the line end of the
  // chunk before), or the last chunk with its trailer.
  size_t ChunkSection(std::string_view bytes);
  // Keeps body bytes, making room block by block; false when the budget has none.
  bool Append(std::string_view bytes);
  // The whole body in one piece, holding what it is.
  void JoinBody();

  Limits limits_;
  HttpRequest req_;
  BodyShare share_;
  std::vector<std::string> blocks_;  // the body's blocks after the first (req_.body)
  uint64_t received_ = 0;            // body bytes taken in
  uint64_t blockEnd_ = 0;            // where the last block ends
  uint64_t announced_ = 0;           // the Content-Length, 0 when chunked
  uint64_t chunkLeft_ = 0;           // bytes of the current chunk still to come
  uint32_t headerUsed_ = 0;          // header bytes taken
  uint32_t fields_ = 0;
  LineScan scan_;  // of the header or the trailer coming
  int refusal_ = 0;
  bool head_ = false;
  bool expectContinue_ = false;
  bool keepAlive_ = false;
  bool crlfDue_ = false;  // a chunk's data ended: its line end comes before the next size line
  std::string encoding_;
  std::string transfer_;
};

// Undoes a gzip or deflate content coding in place, never producing more than limit bytes, the
// inflated bytes taking their share (when one is given) as they come. Returns 0, 413 when the
// inflated body passes the limit, 503 when the budget has no room for it, or 400 when it does not
// inflate.
int DecodeBody(std::string* body, const std::string& encoding, uint64_t limit,
               BodyShare* share = nullptr);

// The bytes of an answer. A HEAD request gets the header only; close adds "Connection: close",
// keepAlive10 the "Connection: keep-alive" an HTTP/1.0 client asked for.
std::string WriteResponse(const HttpResponse& res, bool head, bool close, bool keepAlive10);

// The transport's own answer to a request it refused: the status's text (no body to a HEAD
// request), the Server header, Retry-After on 503, and the connection closed.
std::string RefusalResponse(int status, const std::string& serverName, bool head = false);

// Serves one parsed request on the calling thread: decodes its body, runs the application and
// returns the answer's bytes. keepAlive comes in as the request asked and is cleared when the
// connection must close after the answer; refusal (when given) is set to the status of the
// transport's own answer when the request did not reach the application.
std::string Handle(App& app, const Limits& limits, RequestParser& parsed, bool* keepAlive,
                   int* refusal = nullptr);

}  // namespace tarn::http
