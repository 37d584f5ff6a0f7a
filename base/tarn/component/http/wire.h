// The HTTP component's wire format: a request read from bytes as they arrive, within its limits;
// its body decoded; the answer written back. No sockets here: the transport feeds it, and so
// does the fuzz target.
#pragma once

#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>  // before any Boost.Asio header under C++20

#include "tarn/component/http/http.h"
#include "tarn/component/http/transport.h"

namespace tarn::http {

// The bytes of request bodies held at once, over every connection. A body takes its share before
// it is read when its length is announced, else as it grows (chunked, inflated), and gives it
// back when its request ends. A body of more than kSmallBody bytes may not take the last eighth
// of the total: small requests (logins) go on while large ones fill the budget.
class BodyBudget {
 public:
  static constexpr uint64_t kSmallBody = 64 * 1024;

  explicit BodyBudget(uint64_t total) : total_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes n more bytes for a body that then holds `after` bytes; false (nothing taken) when
  // they would pass what such a body may use.
  bool Take(uint64_t n, uint64_t after);
  void Give(uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  uint64_t Held() const { return held_.load(std::memory_order_relaxed); }
  uint64_t Total() const { return total_; }

 private:
  const uint64_t total_;
  std::atomic<uint64_t> held_{0};
};

// One body's share of a budget (none: no bound), given back when it goes.
class BodyShare {
 public:
  explicit BodyShare(BodyBudget* budget) : budget_(budget) {}
  ~BodyShare() { Release(); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Holds at least n bytes; false when the budget cannot give what is missing.
  bool Reach(uint64_t n);
  // Gives back n of the bytes held.
  void Drop(uint64_t n);
  void Release();
  uint64_t Held() const { return held_; }

 private:
  BodyBudget* budget_;
  uint64_t held_ = 0;
};

// One request, parsed from bytes as they arrive. Refuses (Refusal() names the status to answer)
// a header over its size (431, however its bytes arrive) or count (431), a body over the limit
// (413, as soon as its length or a chunk's length shows it, before the bytes are read), a body
// the budget has no room for (503, likewise), a content coding other than gzip or deflate (415),
// a transfer coding other than chunked (501), and what does not parse (400).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(const Limits& limits, BodyBudget* budget = nullptr);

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
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}
  void Refuse(int status, boost::beast::error_code& ec);
  // The share of a body whose length the header announced; false when the budget has no room.
  bool TakeAnnounced();
  // Makes room for n more body bytes, within the announced length or the limit.
  bool Grow(size_t n);

  Limits limits_;
  HttpRequest req_;
  BodyShare share_;
  uint64_t announced_ = 0;   // the Content-Length, 0 when chunked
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
