// The HTTP component's wire format: a request read from bytes as they arrive, within its limits;
// its body decoded; the answer written back. No sockets here: the transport feeds it, and so
// does the fuzz target.
#pragma once

#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>  // before any Boost.Asio header under C++20

#include "tarn/component/http/http.h"
#include "tarn/component/http/transport.h"

namespace tarn::http {

class BodyShare;

// The owner of a body, told when its share was taken back to make room: it closes.
class BodyHolder {
 public:
  // Called under the budget's lock, from any thread: it must only hand the closing on.
  virtual void BodyRevoked() = 0;

 protected:
  ~BodyHolder() = default;
};

// The bytes of request bodies held at once, over every connection. A body holds what it has
// taken in (and room for the next read), never what its header announces; it gives it back when
// its request ends. A body of more than kSmallBody bytes may not take the last eighth of the
// total: small requests (logins) go on while large ones fill the budget. The bodies from one
// address hold at most perAddress together. When what a body needs is not there, bodies that
// got no byte for kStall are taken back (the largest first, as few as make room) and their
// holders close; with none such the body is refused.
class BodyBudget {
 public:
  static constexpr uint64_t kSmallBody = 64 * 1024;
  static constexpr std::chrono::milliseconds kStall{1000};

  // perAddress 0: the total.
  explicit BodyBudget(uint64_t total, uint64_t perAddress = 0)
      : total_(total), perAddress_(perAddress > 0 && perAddress < total ? perAddress : total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  uint64_t Held() const { return held_.load(std::memory_order_relaxed); }
  uint64_t Total() const { return total_; }
  uint64_t PerAddress() const { return perAddress_; }
  // Whether a body of n bytes could be held at all, the budget empty.
  bool Fits(uint64_t n) const;
  // The address holding the most and what it holds ("" and 0 when none holds anything).
  std::pair<std::string, uint64_t> Largest();

 private:
  friend class BodyShare;
  // Takes n more bytes for s, which then holds `after` or more; false (nothing taken) when they
  // would pass what such a body may use and no stalled body gives way.
  bool Take(BodyShare* s, uint64_t n, uint64_t after);
  // Under mu_.
  bool MakeRoom(BodyShare* s, uint64_t overTotal, uint64_t overAddress);
  void Put(BodyShare* s, uint64_t n);
  void Give(BodyShare* s, uint64_t n);
  void Unlist(BodyShare* s);

  const uint64_t total_;
  const uint64_t perAddress_;
  std::mutex mu_;
  std::atomic<uint64_t> held_{0};
  std::unordered_map<std::string, uint64_t> byAddress_;
  BodyShare* first_ = nullptr;  // the shares holding bytes of bodies still coming in
};

// One body's share of a budget (none: no bound), given back when it goes.
class BodyShare {
 public:
  explicit BodyShare(BodyBudget* budget, std::string address = {}, BodyHolder* holder = nullptr)
      : budget_(budget), address_(std::move(address)), holder_(holder) {}
  ~BodyShare() { Release(); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Holds at least n bytes of a body that comes to `after` bytes or more (0: n); false when the
  // budget cannot give what is missing.
  bool Reach(uint64_t n, uint64_t after = 0);
  // Whether a body of n bytes could be held at all.
  bool Fits(uint64_t n) const { return budget_ == nullptr || budget_->Fits(n); }
  // Gives back n of the bytes held.
  void Drop(uint64_t n);
  void Release();
  uint64_t Held() const { return held_.load(std::memory_order_relaxed); }
  // Bytes of the body came in.
  void Progress(int64_t nowNs) { progressNs_.store(nowNs, std::memory_order_relaxed); }
  // The whole body is in: it is never taken back.
  void Settle();
  // Taken back to make room: it holds nothing and takes nothing more.
  bool Revoked() const { return revoked_.load(std::memory_order_acquire); }

 private:
  friend class BodyBudget;
  BodyBudget* budget_;
  const std::string address_;
  BodyHolder* holder_;
  std::atomic<uint64_t> held_{0};  // changed under the budget's lock
  std::atomic<int64_t> progressNs_{0};
  std::atomic<bool> revoked_{false};
  bool settled_ = false;  // the rest under the budget's lock
  bool listed_ = false;
  BodyShare* prev_ = nullptr;
  BodyShare* next_ = nullptr;
};

// One request, parsed from bytes as they arrive. Refuses (Refusal() names the status to answer)
// a header over its size (431, however its bytes arrive) or count (431), a chunked body's
// trailer over what the header left of them (431, likewise), a body over the limit (413, as soon
// as its length or a chunk's length shows it, before the bytes are read), a body the budget has
// no room for (503: at once when its announced length could never fit, else as its bytes come),
// a content coding other than gzip or deflate (415), a transfer coding other than chunked (501),
// and what does not parse (400).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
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
  }
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}
  void Refuse(int status, boost::beast::error_code& ec);
  // What the bytes between two chunks begin with: no last chunk, a last chunk still coming, a
  // whole one, or one whose trailer passes what the header left of the header's size.
  enum class Trailer { kNone, kComing, kWhole, kOver };
  Trailer LastChunk(std::string_view bytes) const;
  // Makes room for n more body bytes, within the announced length or the limit.
  bool Grow(size_t n);

  Limits limits_;
  HttpRequest req_;
  BodyShare share_;
  uint64_t announced_ = 0;   // the Content-Length, 0 when chunked
  uint64_t chunkLeft_ = 0;   // bytes of the current chunk still to come
  uint32_t headerUsed_ = 0;  // header bytes taken so far
  uint32_t fields_ = 0;
  int refusal_ = 0;
  bool head_ = false;
  bool expectContinue_ = false;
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
