#include "tarn/component/http/wire.h"

#include <zlib.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <exception>
#include <vector>

#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// A body's first room, and the least it grows by: about one read of the socket.
constexpr size_t kFirstRoom = 8 * 1024;
// Inflating writes this much at a time.
constexpr size_t kInflateStep = 16 * 1024;

std::string LowerTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Appends a header value to what earlier fields of the same name gave, as one list.
void AppendListValue(std::string* list, std::string_view value) {
  if (!list->empty()) list->append(",");
  list->append(value);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string DecodePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' && i + 2 < p.size()) {
      int hi = Hex(p[i + 1]), lo = Hex(p[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(p[i]);
  }
  return out;
}

// The path of a request target in origin form ("/a?b"), absolute form ("http://h/a?b"), or
// asterisk form ("*"); the query behind the first "?".
void SplitTarget(std::string_view target, std::string* path, std::string* query) {
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/' && rest != "*") {
    size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = rest.find_first_of("/?", scheme + 3);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
  }
  size_t q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  if (q != std::string_view::npos) query->assign(rest.substr(q + 1));
  *path = p.empty() ? std::string("/") : DecodePath(p);
}

bool HasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string_view Reason(int status) {
  const auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty() || r.front() == '<') return {};  // "<unknown-status>"
  return std::string_view(r.data(), r.size());
}

bool IEquals(std::string_view a, std::string_view b) { return xfmt::EqualFold(a, b); }

// Headers the writer sets itself.
bool Framing(std::string_view name) {
  return IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding") ||
         IEquals(name, "Connection");
}

bool Printable(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string::npos;
}

// Whether a chunk's size line (without its CRLF, whole or not yet) may end the chunks: a size of
// zero, as far as it came.
bool MaybeLastChunk(std::string_view line) {
  size_t zeros = 0;
  while (zeros < line.size() && line[zeros] == '0') ++zeros;
  return zeros > 0 &&
         (zeros == line.size() || !std::isxdigit(static_cast<unsigned char>(line[zeros])));
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool BodyBudget::Fits(uint64_t n) const {
  const uint64_t cap = n > kSmallBody ? total_ - total_ / 8 : total_;
  return n <= cap && n <= perAddress_;
}

std::pair<std::string, uint64_t> BodyBudget::Largest() {
  std::lock_guard lock(mu_);
  std::pair<std::string, uint64_t> most{"", 0};
  for (const auto& [address, held] : byAddress_) {
    if (held > most.second) most = {address, held};
  }
  return most;
}

bool BodyBudget::Take(BodyShare* s, uint64_t n, uint64_t after) {
  const uint64_t cap = after > kSmallBody ? total_ - total_ / 8 : total_;
  std::lock_guard lock(mu_);
  if (s->revoked_.load(std::memory_order_relaxed)) return false;
  const uint64_t held = held_.load(std::memory_order_relaxed);
  auto it = byAddress_.find(s->address_);
  const uint64_t ofAddress = it == byAddress_.end() ? 0 : it->second;
  const uint64_t overTotal = held + n > cap ? held + n - cap : 0;
  const uint64_t overAddress = ofAddress + n > perAddress_ ? ofAddress + n - perAddress_ : 0;
  if ((overTotal > 0 || overAddress > 0) && !MakeRoom(s, overTotal, overAddress)) return false;
  Put(s, n);
  return true;
}

bool BodyBudget::MakeRoom(BodyShare* s, uint64_t overTotal, uint64_t overAddress) {
  const int64_t stalledBefore =
      NowNs() - std::chrono::duration_cast<std::chrono::nanoseconds>(kStall).count();
  std::vector<BodyShare*> stalled;
  for (BodyShare* x = first_; x != nullptr; x = x->next_) {
    if (x != s && x->progressNs_.load(std::memory_order_relaxed) <= stalledBefore) {
      stalled.push_back(x);
    }
  }
  std::sort(stalled.begin(), stalled.end(),
            [](BodyShare* a, BodyShare* b) { return a->Held() > b->Held(); });
  // The address's own first while it is over its share, then any; the largest first, and no
  // more than make room: a stalled body not needed stays.
  std::vector<BodyShare*> closing;
  for (bool own : {true, false}) {
    for (BodyShare*& x : stalled) {
      if (x == nullptr || (own ? overAddress == 0 : overTotal == 0)) continue;
      const bool same = x->address_ == s->address_;
      if (own && !same) continue;
      overTotal -= std::min(overTotal, x->Held());
      if (same) overAddress -= std::min(overAddress, x->Held());
      closing.push_back(std::exchange(x, nullptr));
    }
    if (overAddress > 0) return false;
  }
  if (overTotal > 0) return false;
  for (BodyShare* x : closing) {
    const uint64_t h = x->Held();
    x->revoked_.store(true, std::memory_order_release);
    Unlist(x);
    if (x->holder_ != nullptr) x->holder_->BodyRevoked();
    Give(x, h);
  }
  return true;
}

void BodyBudget::Put(BodyShare* s, uint64_t n) {
  held_.fetch_add(n, std::memory_order_relaxed);
  byAddress_[s->address_] += n;
  s->held_.fetch_add(n, std::memory_order_relaxed);
  if (s->listed_ || s->settled_) return;
  if (s->progressNs_.load(std::memory_order_relaxed) == 0) s->Progress(NowNs());
  s->listed_ = true;
  s->prev_ = nullptr;
  s->next_ = first_;
  if (first_ != nullptr) first_->prev_ = s;
  first_ = s;
}

void BodyBudget::Give(BodyShare* s, uint64_t n) {
  n = std::min(n, s->Held());
  if (n == 0) return;
  held_.fetch_sub(n, std::memory_order_relaxed);
  auto it = byAddress_.find(s->address_);
  if (it != byAddress_.end() && (it->second -= std::min(it->second, n)) == 0) byAddress_.erase(it);
  if (s->Held() == n) Unlist(s);
  // The last touch of a share: its owner, seeing nothing held, may go at once.
  s->held_.fetch_sub(n, std::memory_order_release);
}

void BodyBudget::Unlist(BodyShare* s) {
  if (!s->listed_) return;
  s->listed_ = false;
  if (s->prev_ != nullptr) s->prev_->next_ = s->next_;
  if (s->next_ != nullptr) s->next_->prev_ = s->prev_;
  if (first_ == s) first_ = s->next_;
  s->prev_ = s->next_ = nullptr;
}

bool BodyShare::Reach(uint64_t n, uint64_t after) {
  if (budget_ == nullptr) return true;
  const uint64_t held = Held();
  if (n <= held) return true;
  return budget_->Take(this, n - held, std::max(n, after));
}

void BodyShare::Drop(uint64_t n) {
  if (budget_ == nullptr || n == 0 || held_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(budget_->mu_);
  budget_->Give(this, n);
}

void BodyShare::Release() { Drop(UINT64_MAX); }

void BodyShare::Settle() {
  settled_ = true;
  if (budget_ == nullptr || Held() == 0) return;
  std::lock_guard lock(budget_->mu_);
  budget_->Unlist(this);
}

RequestParser::RequestParser(const Limits& limits, BodyBudget* budget, std::string address,
                             BodyHolder* holder)
    : limits_(limits), share_(budget, std::move(address), holder) {
  // The header's size is kept by Parse, which hands the parser no more of a header than its
  // limit: the parser's own count leaves the request line out when the header comes in one
  // piece.
  header_limit(limits.headerBytes + 1);
  body_limit(limits.body);
  // One step a call: the header alone (so its size is known), a chunk's size line, a chunk's
  // bytes; Parse calls again for the rest.
  eager(false);
}

void RequestParser::Refuse(int status, beast::error_code& ec) {
  refusal_ = status;
  ec = bhttp::error::bad_field;  // any error ends the parse; the status tells the rest
}

size_t RequestParser::Parse(std::string_view bytes) {
  // Until its request line is in, the bytes given begin with the request.
  if (req_.method.empty() && bytes.size() >= 5) head_ = bytes.substr(0, 5) == "HEAD ";
  size_t used = 0;
  while (used < bytes.size() && !is_done() && refusal_ == 0) {
    std::string_view rest = bytes.substr(used);
    const bool inHeader = !is_header_done();
    bool capped = false;
    if (inHeader && rest.size() >= limits_.headerBytes - headerUsed_) {
      rest = rest.substr(0, limits_.headerBytes - headerUsed_);
      capped = true;
    }
    // Between chunks: a size line, or the last chunk with its trailer, which the parser is given
    // only once it is whole (and within what the header left of the limit).
    if (!inHeader && chunked() && chunkLeft_ == 0) {
      const Trailer t = LastChunk(rest);
      if (t == Trailer::kOver) refusal_ = 431;
      if (t == Trailer::kOver || t == Trailer::kComing) break;
    }
    beast::error_code ec;
    size_t n = put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    used += n;
    // The parser takes the request line, then the fields, each once whole; the header's last
    // step ends at its end.
    if (inHeader) headerUsed_ += static_cast<uint32_t>(n);
    if (inHeader && is_header_done()) {
      // A length that could never fit is refused at once; any other holds nothing until its
      // bytes come.
      const auto length = content_length();
      if (!ec && length && !share_.Fits(*length)) {
        refusal_ = 503;
        break;
      }
    }
    if (ec == bhttp::error::need_more) {
      // All the header may take is here, and its end is not.
      if (capped && !is_header_done()) refusal_ = 431;
      break;
    }
    if (ec) {
      if (refusal_ == 0) {
        refusal_ = ec == bhttp::error::header_limit ? 431
                   : ec == bhttp::error::body_limit ? 413
                                                    : 400;
      }
      break;
    }
    if (n == 0) break;
  }
  if (is_done() && refusal_ == 0) share_.Settle();
  return used;
}

RequestParser::Trailer RequestParser::LastChunk(std::string_view bytes) const {
  const size_t at = bytes.substr(0, 2) == "\r\n" ? 2 : 0;  // the end of the chunk before
  const size_t eol = bytes.find("\r\n", at);
  const bool lineIn = eol != std::string_view::npos;
  if (!MaybeLastChunk(bytes.substr(at, (lineIn ? eol : bytes.size()) - at))) return Trailer::kNone;
  if (!lineIn) return Trailer::kComing;
  // The trailer's fields, each with its line end, then the empty line that ends them.
  const size_t end = bytes.find("\r\n\r\n", eol);
  const bool whole = end != std::string_view::npos;
  const size_t trailer = (whole ? end + 4 : bytes.size()) - (eol + 2);
  const size_t left = limits_.headerBytes - std::min(headerUsed_, limits_.headerBytes);
  // Whole, its fields are all but its last two bytes; still coming, at least all but one.
  if (trailer > left + (whole ? 2 : 1)) return Trailer::kOver;
  return whole ? Trailer::kWhole : Trailer::kComing;
}

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method,
                                    beast::string_view target, int version, beast::error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.versionMajor = version / 10;
  req_.versionMinor = version % 10;
  SplitTarget(req_.target, &req_.path, &req_.query);
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = bhttp::error::bad_version;  // never called for a request parser
}

void RequestParser::on_field_impl(bhttp::field name, beast::string_view nameText,
                                  beast::string_view value, beast::error_code& ec) {
  if (++fields_ > limits_.headerCount) return Refuse(431, ec);
  const std::string_view v(value.data(), value.size());
  if (name == bhttp::field::content_encoding) AppendListValue(&encoding_, v);
  if (name == bhttp::field::transfer_encoding) AppendListValue(&transfer_, v);
  if (name == bhttp::field::expect && IEquals(LowerTrimmed(v), "100-continue")) {
    expectContinue_ = true;
  }
  req_.headers.emplace_back(std::string(nameText.data(), nameText.size()), std::string(v));
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  if (!transfer_.empty() && LowerTrimmed(transfer_) != "chunked") return Refuse(501, ec);
  std::string enc = LowerTrimmed(encoding_);
  if (enc.empty() || enc == "identity") {
    encoding_.clear();
  } else if (enc == "gzip" || enc == "x-gzip" || enc == "deflate") {
    encoding_ = enc;
  } else {
    return Refuse(415, ec);
  }
  if (req_.versionMinor == 0) expectContinue_ = false;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code&) {
  if (length) announced_ = *length;
}

bool RequestParser::Grow(size_t n) {
  share_.Progress(NowNs());
  std::string& b = req_.body;
  const size_t need = b.size() + n;
  if (need <= b.capacity()) return true;
  // Doubling, but never past what the body may come to: its announced length or the limit. The
  // room is taken of the budget before it is made, and made exactly (a string's own growth may
  // round it up).
  const uint64_t bound = announced_ > 0 ? announced_ : limits_.body;
  const size_t cap = std::max(
      need, static_cast<size_t>(std::min<uint64_t>(bound, std::max(b.capacity() * 2, kFirstRoom))));
  if (!share_.Reach(cap, announced_)) return false;
  std::string grown;
  grown.reserve(cap);
  grown.append(b);
  b.swap(grown);
  return true;
}

size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  if (!Grow(body.size())) {
    Refuse(503, ec);
    return 0;
  }
  req_.body.append(body.data(), body.size());
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                         beast::error_code& ec) {
  if (!Grow(body.size())) {
    Refuse(503, ec);
    return 0;
  }
  req_.body.append(body.data(), body.size());
  chunkLeft_ -= std::min<uint64_t>(chunkLeft_, body.size());
  return body.size();
}

int DecodeBody(std::string* body, const std::string& encoding, uint64_t limit, BodyShare* share) {
  if (encoding.empty() || body->empty()) return 0;
  z_stream zs{};
  // 15 + 32: a zlib or a gzip header, told apart by the stream itself.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return 500;
  const uint64_t compressed = share ? share->Held() : 0;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(body->data());
  zs.avail_in = static_cast<uInt>(body->size());
  int status = 0;
  for (;;) {
    const size_t at = out.size();
    if (at + kInflateStep > out.capacity()) {
      // Doubling up to the limit; the inflated bytes take their share beside the compressed.
      const size_t cap =
          std::max(at + kInflateStep,
                   std::min(out.capacity() * 2, static_cast<size_t>(limit) + kInflateStep));
      if (share && !share->Reach(compressed + cap)) {
        status = 503;
        break;
      }
      out.reserve(cap);
    }
    out.resize(at + kInflateStep);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    zs.avail_out = static_cast<uInt>(kInflateStep);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    if (out.size() > limit) {
      status = 413;
      break;
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another gzip member follows.
      if (inflateReset(&zs) != Z_OK) {
        status = 400;
        break;
      }
      continue;
    }
    if (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0)) continue;
    status = 400;  // not a stream, or it stops before its end
    break;
  }
  inflateEnd(&zs);
  if (status != 0) return status;
  *body = std::move(out);
  if (share) share->Drop(compressed);  // the compressed body is gone
  return 0;
}

std::string WriteResponse(const HttpResponse& res, bool head, bool close, bool keepAlive10) {
  const int status = res.status >= 100 && res.status <= 999 ? res.status : 500;
  std::string out;
  out.reserve(128 + res.body.size());
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(Reason(status));
  out.append("\r\n");
  for (const auto& [name, value] : res.headers) {
    if (Framing(name) || !Printable(name) || !Printable(value)) continue;
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  const bool body = HasBody(status);
  if (body) {
    out.append("Content-Length: ");
    out.append(std::to_string(res.body.size()));
    out.append("\r\n");
  }
  if (close) {
    out.append("Connection: close\r\n");
  } else if (keepAlive10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (body && !head) out.append(res.body);
  return out;
}

std::string RefusalResponse(int status, const std::string& serverName, bool head) {
  HttpResponse res;
  res.status = status;
  res.Set("Server", serverName);
  res.Set("Content-Type", "text/plain; charset=utf-8");
  // What is short now (the room for bodies) comes free as requests end.
  if (status == 503) res.Set("Retry-After", "1");
  res.body = std::string(Reason(status));
  return WriteResponse(res, head, true, false);
}

std::string Handle(App& app, const Limits& limits, RequestParser& parsed, bool* keepAlive,
                   int* refusal) {
  *keepAlive = parsed.keep_alive();
  HttpRequest req = std::move(parsed.Request());
  const bool head = req.method == "HEAD";
  auto refuse = [&](int status) {
    *keepAlive = false;
    if (refusal) *refusal = status;
    return RefusalResponse(status, app.ServerName(), head);
  };
  if (int status = DecodeBody(&req.body, parsed.Encoding(), limits.body, &parsed.Share())) {
    return refuse(status);
  }
  HttpResponse res;
  try {
    app.Serve(req, res);
  } catch (...) {
    // The recovery middleware catches what handlers throw; this is the chain itself failing.
    return refuse(500);
  }
  const bool http10 = req.versionMinor == 0;
  return WriteResponse(res, head, !*keepAlive, *keepAlive && http10);
}

}  // namespace tarn::http
