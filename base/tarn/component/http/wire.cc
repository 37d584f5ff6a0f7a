#include "tarn/component/http/wire.h"

#include <zlib.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <exception>

#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// A body is reserved up front no further than this: an announced length is only a promise.
constexpr size_t kReserveAtMost = 64 * 1024;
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

}  // namespace

bool BodyBudget::Take(uint64_t n, uint64_t after) {
  const uint64_t cap = after > kSmallBody ? total_ - total_ / 8 : total_;
  uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held > cap || n > cap - held) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

bool BodyShare::Reach(uint64_t n) {
  if (budget_ == nullptr || n <= held_) return true;
  if (!budget_->Take(n - held_, n)) return false;
  held_ = n;
  return true;
}

void BodyShare::Drop(uint64_t n) {
  n = std::min(n, held_);
  if (budget_ != nullptr && n > 0) budget_->Give(n);
  held_ -= n;
}

void BodyShare::Release() { Drop(held_); }

RequestParser::RequestParser(const Limits& limits, BodyBudget* budget)
    : limits_(limits), share_(budget) {
  // The header's size is kept by Parse, which hands the parser no more of a header than its
  // limit: the parser's own count leaves the request line out when the header comes in one
  // piece.
  header_limit(limits.headerBytes + 1);
  body_limit(limits.body);
  eager(true);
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
    beast::error_code ec;
    size_t n = put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    used += n;
    if (inHeader && !is_header_done()) headerUsed_ += static_cast<uint32_t>(n);
    // A body announced with the header takes its share now, though none of it came yet: the
    // parser would ask only with its first bytes.
    if (!ec && is_header_done() && !is_done() && !TakeAnnounced()) {
      refusal_ = 503;
      break;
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
  return used;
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

bool RequestParser::TakeAnnounced() {
  if (announced_ > 0) return true;
  const auto length = content_length();
  if (!length || *length == 0) return true;
  // The announced length is taken whole, before any of it is read.
  announced_ = *length;
  return share_.Reach(announced_);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code& ec) {
  if (!length) return;
  if (!TakeAnnounced()) return Refuse(503, ec);
  req_.body.reserve(static_cast<size_t>(std::min<uint64_t>(announced_, kReserveAtMost)));
}

bool RequestParser::Grow(size_t n) {
  std::string& b = req_.body;
  const size_t need = b.size() + n;
  if (need <= b.capacity()) return true;
  // Doubling, but never past what the body may come to: its announced length (taken already) or
  // the limit. A chunked body takes what it grows by.
  const uint64_t bound = announced_ > 0 ? announced_ : limits_.body;
  const size_t room =
      static_cast<size_t>(std::min<uint64_t>(bound, std::max(b.capacity() * 2, kReserveAtMost)));
  const size_t cap = std::max(need, room);
  if (announced_ == 0 && !share_.Reach(cap)) return false;
  b.reserve(cap);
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
