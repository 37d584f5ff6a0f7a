#include "tarn/component/http/wire.h"

#include <zlib.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <exception>
#include <unordered_map>
#include <vector>

#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Inflating writes this much at a time, once past what keeps a small body small.
constexpr size_t kInflateStep = 16 * 1024;
// The longest chunk size line, extensions and all.
constexpr size_t kChunkLine = 1024;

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

bool TokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A chunk's size line (without its line end) as the parser takes it: hex digits, then
// extensions, each "; name" or "; name=value", the value a token or a quoted string closed on
// the line, with blanks around the ";" and the "=" but none at the end.
bool ChunkLineOk(std::string_view line) {
  size_t i = 0;
  const size_t n = line.size();
  auto blanks = [&] {
    const size_t from = i;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i > from;
  };
  auto token = [&] {
    const size_t from = i;
    while (i < n && TokenChar(line[i])) ++i;
    return i > from;
  };
  while (i < n && std::isxdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0) return false;
  while (i < n) {
    blanks();
    if (i == n || line[i] != ';') return false;
    for (;;) {  // after a ";"
      ++i;
      blanks();
      if (!token()) return false;
      const bool blank = blanks();
      if (i < n && line[i] == ';') continue;
      if (i == n || line[i] != '=') return !blank && i == n;
      ++i;
      blanks();
      if (i < n && line[i] == '"') {
        for (++i; i < n && line[i] != '"'; ++i) {
          if (line[i] == '\\') ++i;
        }
        if (i >= n) return false;  // the quote does not close on the line
        ++i;
      } else if (!token()) {
        return false;
      }
      break;
    }
  }
  return true;
}

// Whether a well-formed size line is the last chunk's: a size of zero.
bool LastChunk(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == '0') ++i;
  return i < line.size() ? !std::isxdigit(static_cast<unsigned char>(line[i])) : true;
}

// Bytes as the bound counts them.
int64_t Units(uint64_t n) { return n > INT64_MAX ? INT64_MAX : static_cast<int64_t>(n); }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

BodyBudget::BodyBudget(uint64_t total, uint64_t perAddress, uint64_t smallBodies)
    : total_(total),
      perAddress_(perAddress > 0 && perAddress < total ? perAddress : total),
      reserve_(smallBodies > total / kSmallBody ? total : smallBodies * kSmallBody),
      bound_(admit::Caps(admit::kNoCap, Units(perAddress_), admit::kNoCap,
                         {Units(total_ - reserve_), Units(reserve_)}),
             admit::Bodies::Rules()) {}

uint64_t BodyBudget::Least(uint64_t bodyLimit, uint64_t smallBodies) {
  // Large bodies take all but an eighth of what is not reserved.
  const uint64_t large = bodyLimit / 7 * 8 + (bodyLimit % 7 * 8 + 6) / 7;
  const uint64_t reserve =
      smallBodies > UINT64_MAX / kSmallBody ? UINT64_MAX : smallBodies * kSmallBody;
  return reserve > UINT64_MAX - large ? UINT64_MAX : reserve + large;
}

bool BodyBudget::Fits(uint64_t n) const {
  if (n > perAddress_) return false;
  if (n <= kSmallBody && n <= reserve_) return true;
  const uint64_t shared = total_ - reserve_;
  return n <= (n > kLargeBody ? shared - shared / 8 : shared);
}

std::pair<std::string, uint64_t> BodyBudget::Largest() const {
  std::pair<std::string, uint64_t> most{"", 0};
  bound_.Inspect([&](admit::Scan& scan) {
    std::unordered_map<std::string, uint64_t> by;
    for (const admit::Slot* s = scan.First(); s != nullptr; s = s->Next()) {
      uint64_t& n = by[s->Group()];
      n += static_cast<uint64_t>(s->Units());
      if (n > most.second) most = {s->Group(), n};
    }
  });
  return most;
}

admit::Verdict BodyShare::Take(uint64_t n, int pool, int64_t poolCap) {
  if (place_ || place_.Revoked()) return place_.Grow(Units(n), pool, poolCap);
  admit::Ask ask;
  ask.address = address_;
  ask.units = Units(n);
  ask.pool = pool;
  ask.poolCap = poolCap;
  ask.holder = &tell_;
  auto taken = budget_->bound_.Take(std::move(ask));
  if (taken.place) place_ = std::move(taken.place);
  return taken.refused;
}

bool BodyShare::Reach(uint64_t n, uint64_t after) {
  if (budget_ == nullptr) return true;
  const uint64_t held = Held();
  if (n <= held) return true;
  if (place_.Revoked()) return false;
  const uint64_t size = std::max(n, after);
  const uint64_t more = n - held;
  // A small body stays in the reserve while there is room in it (only bodies on their way out can
  // fill it); a body that outgrows it takes what it held there along to the shared pool.
  const bool inShared = place_ && place_.slot()->Pool() == BodyBudget::kShared;
  if (size <= BodyBudget::kSmallBody && !inShared) {
    const admit::Verdict v = Take(more, BodyBudget::kReserve, -1);
    if (v != admit::Verdict::kPool) return v == admit::Verdict::kIn;
  }
  const uint64_t pool = budget_->total_ - budget_->reserve_;
  const int64_t cap = size > BodyBudget::kLargeBody ? Units(pool - pool / 8) : -1;
  return Take(more, BodyBudget::kShared, cap) == admit::Verdict::kIn;
}

void BodyShare::Progress(uint64_t n, int64_t nowNs) {
  if (place_) place_.Moved().Note(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)), nowNs);
}

void BodyShare::Settle() { place_.SetState(BodyBudget::kSettled); }

RequestParser::LineScan::Result RequestParser::LineScan::Scan(std::string_view bytes, bool block,
                                                              size_t* end) {
  for (size_t i = checked;;) {
    i = bytes.find_first_of("\r\n", i);
    if (i == std::string_view::npos) {
      checked = bytes.size();
      return kComing;
    }
    if (bytes[i] == '\n') return kBad;  // an LF whose CR was not just before it
    if (i + 1 == bytes.size()) {
      checked = i;  // the CR's LF is still to come
      return kComing;
    }
    if (bytes[i + 1] != '\n') return kBad;
    const bool empty = i == lineStart;
    i += 2;
    checked = lineStart = i;
    if (!block || empty) {
      *end = i;
      return kWhole;
    }
  }
}

RequestParser::RequestParser(const Limits& limits, BodyBudget* budget, std::string address,
                             BodyHolder* holder)
    : limits_(limits), share_(budget, std::move(address), holder) {
  // Parse hands the parser a header only whole and within its limit.
  header_limit(limits.headerBytes + 1);
  body_limit(limits.body);
  // One step a call: the header, a chunk's size line, a chunk's bytes; Parse calls again for the
  // rest.
  eager(false);
}

void RequestParser::Refuse(int status, beast::error_code& ec) {
  refusal_ = status;
  ec = bhttp::error::bad_field;  // any error ends the parse; the status tells the rest
}

size_t RequestParser::Lines(LineScan& scan, std::string_view bytes, size_t window, bool block,
                            int over) {
  size_t end = 0;
  switch (scan.Scan(bytes.substr(0, window), block, &end)) {
    case LineScan::kWhole:
      return end;
    case LineScan::kBad:
      refusal_ = 400;
      return 0;
    case LineScan::kComing:
      // All the lines may take is here, and their end is not.
      if (bytes.size() >= window) refusal_ = over;
      return 0;
  }
  return 0;
}

size_t RequestParser::ChunkSection(std::string_view bytes) {
  size_t at = 0;
  if (crlfDue_) {
    if (bytes[0] != '\r' || (bytes.size() > 1 && bytes[1] != '\n')) {
      refusal_ = 400;
      return 0;
    }
    if (bytes.size() < 2) return 0;
    at = 2;
  }
  // The size line: short, so scanned anew each time.
  LineScan line{at, at};
  const size_t lineEnd = Lines(line, bytes, at + kChunkLine, false, 400);
  if (lineEnd == 0) return 0;
  const std::string_view size = bytes.substr(at, lineEnd - 2 - at);
  if (!ChunkLineOk(size)) {
    refusal_ = 400;
    return 0;
  }
  if (!LastChunk(size)) return lineEnd;
  // The trailer: its fields take what the header left of the header's size, and the empty line
  // that ends them two bytes more.
  const size_t left = limits_.headerBytes - std::min(headerUsed_, limits_.headerBytes);
  if (scan_.checked < lineEnd) scan_ = LineScan{lineEnd, lineEnd};
  return Lines(scan_, bytes, lineEnd + left + 2, true, 431);
}

size_t RequestParser::Parse(std::string_view bytes) {
  // Until its request line is in, the bytes given begin with the request.
  if (req_.method.empty() && bytes.size() >= 5) head_ = bytes.substr(0, 5) == "HEAD ";
  size_t used = 0;
  while (used < bytes.size() && !is_done() && refusal_ == 0) {
    const std::string_view rest = bytes.substr(used);
    const bool inHeader = !is_header_done();
    // Lines go to the parser only whole; body bytes as they come.
    size_t give = rest.size();
    const bool lines = inHeader || (chunked() && chunkLeft_ == 0);
    if (lines) {
      give = inHeader ? Lines(scan_, rest, limits_.headerBytes, true, 431) : ChunkSection(rest);
      if (give == 0) break;  // still coming, or refused
    }
    beast::error_code ec;
    const size_t n = put(boost::asio::const_buffer(rest.data(), give), ec);
    used += n;
    if (lines) {
      scan_ = LineScan{};
      // Whole lines that the parser cannot finish do not parse.
      if (!ec && n != give) ec = bhttp::error::bad_chunk;
      if (ec == bhttp::error::need_more) ec = bhttp::error::bad_chunk;
    }
    if (inHeader && is_header_done()) {
      headerUsed_ = static_cast<uint32_t>(n);
      if (!ec) keepAlive_ = keep_alive();
      // A length that could never fit is refused at once; any other holds nothing until its
      // bytes come.
      const auto length = content_length();
      if (!ec && length && !share_.Fits(*length)) {
        refusal_ = 503;
        break;
      }
    }
    if (ec == bhttp::error::need_more) break;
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
  if (is_done() && refusal_ == 0) {
    JoinBody();
    share_.Settle();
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
  if (is_header_done()) return;  // a trailer's: counted, and nothing more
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

bool RequestParser::Append(std::string_view bytes) {
  share_.Progress(bytes.size(), NowNs());
  // A block ends at the next multiple of its size, or where the body must end: what the body
  // holds follows from what came, however it came.
  const uint64_t bound = announced_ > 0 ? announced_ : limits_.body;
  while (!bytes.empty()) {
    if (received_ == blockEnd_) {
      const uint64_t end = std::min(bound, (received_ / kBodyBlock + 1) * kBodyBlock);
      if (end <= received_ || !share_.Reach(end, announced_)) return false;
      std::string& block = received_ == 0 ? req_.body : blocks_.emplace_back();
      block.reserve(end - received_);
      blockEnd_ = end;
    }
    std::string& block = blocks_.empty() ? req_.body : blocks_.back();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), blockEnd_ - received_));
    block.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    received_ += n;
  }
  return true;
}

void RequestParser::JoinBody() {
  if (!blocks_.empty()) {
    // Both for a moment, on the thread that read it: no more than one body of the limit for each
    // I/O thread.
    std::string whole;
    whole.reserve(received_);
    whole.append(req_.body);
    std::string().swap(req_.body);
    for (std::string& b : blocks_) {
      whole.append(b);
      std::string().swap(b);
    }
    std::vector<std::string>().swap(blocks_);
    req_.body.swap(whole);
  }
  if (share_.Held() > received_) share_.Drop(share_.Held() - received_);
}

size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  if (!Append(std::string_view(body.data(), body.size()))) {
    Refuse(503, ec);
    return 0;
  }
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                         beast::error_code& ec) {
  if (!Append(std::string_view(body.data(), body.size()))) {
    Refuse(503, ec);
    return 0;
  }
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
  size_t room = 0;  // of out, taken of the budget
  zs.next_in = reinterpret_cast<Bytef*>(body->data());
  zs.avail_in = static_cast<uInt>(body->size());
  int status = 0;
  for (;;) {
    const size_t at = out.size();
    if (at == room) {
      // First what keeps a small body small beside its compressed bytes, then doubling up to
      // the limit; the inflated bytes take their share beside the compressed.
      const size_t grown =
          room > 0 ? std::max(at + kInflateStep,
                              std::min(room * 2, static_cast<size_t>(limit) + kInflateStep))
          : compressed + 512 <= BodyBudget::kSmallBody
              ? static_cast<size_t>(BodyBudget::kSmallBody - compressed)
              : kInflateStep;
      if (share && !share->Reach(compressed + grown)) {
        status = 503;
        break;
      }
      out.reserve(grown);
      room = grown;
    }
    const size_t step = std::min<size_t>(room - at, 1 << 30);
    out.resize(at + step);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    zs.avail_out = static_cast<uInt>(step);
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
  *keepAlive = parsed.KeepAlive();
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
