// The request parser's limits and refusals, body decoding and the writing of answers, on bytes
// alone.
#include "tarn/component/http/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarn/component/http/serving_test.h"

namespace tarn::http {
namespace {

using serving::Chunk;
using serving::Compress;
using serving::Fields;

const Limits kLimits{/*body=*/16, /*headerBytes=*/256, /*headerCount=*/5};

// A body's last progress that never lies a stall ago.
constexpr int64_t kNever = INT64_MAX;

struct Parsed {
  int refusal = 0;
  bool done = false;
  size_t used = 0;
  HttpRequest req;
  std::string encoding;
};

// Feeds the bytes to p in pieces (the first cut bytes, then the rest; cut 0: whole), or one at a
// time as a slow client would, keeping what the parser left unused for the next call, as the
// transport does.
Parsed Feed(RequestParser& p, const std::string& bytes, size_t cut, bool byteByByte = false) {
  Parsed out;
  std::string buffered;
  for (size_t at = 0; at < bytes.size() && !p.is_done() && !p.Refusal();) {
    size_t step = byteByByte ? 1 : at < cut ? cut - at : bytes.size() - at;
    buffered.append(bytes, at, step);
    at += step;
    size_t used = p.Parse(buffered);
    out.used += used;
    buffered.erase(0, used);
  }
  out.refusal = p.Refusal();
  out.done = p.is_done();
  out.encoding = p.Encoding();
  out.req = std::move(p.Request());
  return out;
}

Parsed Feed(const std::string& bytes, bool byteByByte) {
  RequestParser p(kLimits);
  return Feed(p, bytes, 0, byteByByte);
}

// A GET whose header (request line of 166 bytes, one field, the empty line) is n bytes long.
std::string Sized(size_t n) {
  const std::string line = "GET /" + std::string(150, 'x') + " HTTP/1.1\r\n";
  return line + "X-Pad: " + std::string(n - line.size() - 11, 'y') + "\r\n\r\n";
}

TEST(RequestParser, LimitsAndRefusals) {
  const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    std::string name, bytes;
    int refusal;       // 0: a whole request
    std::string body;  // of a whole request
  } cases[] = {
      {"body at the limit", post + "Content-Length: 16\r\n\r\n" + std::string(16, 'a'), 0,
       std::string(16, 'a')},
      {"length over the limit, refused before the body", post + "Content-Length: 17\r\n\r\n", 413,
       ""},
      {"chunks within the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n" + Chunk("0123456789") + Chunk("abcdef") +
           "0\r\n\r\n",
       0, "0123456789abcdef"},
      {"chunks adding up past the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n" + Chunk("0123456789") + Chunk("abcdefg"), 413,
       ""},
      {"one chunk announced past the limit, refused before its bytes",
       post + "Transfer-Encoding: chunked\r\n\r\nffffffff\r\n", 413, ""},
      {"header over its size", post + "X-Big: " + std::string(300, 'x') + "\r\n\r\n", 431, ""},
      {"request line over the header size", "GET /" + std::string(300, 'x') + " HTTP/1.1\r\n\r\n",
       431, ""},
      // The size counts the request line, the fields and the empty line that ends them,
      // however the bytes arrive.
      {"header exactly at its size", Sized(256), 0, ""},
      {"header a byte over its size", Sized(257), 431, ""},
      {"request line and fields each within the size, together over it", Sized(330), 431, ""},
      {"fields at the count", "GET / HTTP/1.1\r\n" + Fields(5) + "\r\n", 0, ""},
      {"fields over the count", "GET / HTTP/1.1\r\n" + Fields(6) + "\r\n", 431, ""},
      {"content coding we cannot undo", post + "Content-Encoding: br\r\nContent-Length: 1\r\n\r\n",
       415, ""},
      {"two content codings", post + "Content-Encoding: gzip, gzip\r\nContent-Length: 1\r\n\r\n",
       415, ""},
      {"transfer coding other than chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501,
       ""},
      {"length and chunked together",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, ""},
      {"two lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400, ""},
      {"not a request line", "HELLO\r\n\r\n", 400, ""},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
      {"another HTTP version", "GET / HTTP/2.0\r\n\r\n", 400, ""},
      // A trailer's fields take what the header (57 bytes here) leaves of the header's size.
      {"trailer within what the header leaves",
       post + "Transfer-Encoding: chunked\r\n\r\n" + Chunk("abc") +
           "0\r\nX-T: " + std::string(192, 't') + "\r\n\r\n",
       0, "abc"},
      {"trailer a byte past what the header leaves",
       post + "Transfer-Encoding: chunked\r\n\r\n" + Chunk("abc") +
           "0\r\nX-T: " + std::string(193, 't') + "\r\n\r\n",
       431, ""},
      {"trailer far past what the header leaves, its end never sent",
       post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(4000, 't'), 431, ""},
      {"trailer fields over what the header's count leaves",
       post + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + Fields(4) + "\r\n", 431, ""},
  };
  for (const auto& c : cases) {
    for (bool slow : {false, true}) {
      Parsed r = Feed(c.bytes, slow);
      EXPECT_EQ(r.refusal, c.refusal) << c.name << (slow ? " (byte by byte)" : "");
      if (c.refusal == 0) {
        EXPECT_TRUE(r.done) << c.name;
        EXPECT_EQ(r.req.body, c.body) << c.name;
      }
    }
  }
}

// The same bytes give the same answer, at once, however they are cut: each input fed whole, cut
// in two at every position, and one byte at a time. A line that ends badly (a bare LF, a CR
// without its LF) is refused as soon as it is seen, and so is a chunk extension whose quote does
// not close on its line; neither waits for an end that may never come.
TEST(RequestParser, TheSameBytesGiveTheSameAnswerHoweverTheyAreCut) {
  const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  constexpr int kWaits = -1;  // no answer yet: the request is still coming
  struct Case {
    std::string name, bytes;
    int outcome;  // the refusal, 0 for a whole request, or kWaits
  } cases[] = {
      {"request line ending in a bare LF", "GET / HTTP/1.1\nHost: h\n\n", 400},
      {"request line ending in a bare LF, nothing after it", "GET / HTTP/1.1\n", 400},
      {"a field ending in a bare LF", "GET / HTTP/1.1\r\nHost: h\n\r\n", 400},
      {"header ending in a bare LF", "GET / HTTP/1.1\r\nHost: h\r\n\n", 400},
      {"a CR without its LF", "GET / HTTP/1.1\rHost: h\r\n\r\n", 400},
      {"a bare LF after fields over the count", "GET / HTTP/1.1\r\n" + Fields(6) + "X: y\n", 400},
      {"a chunk's size line ending in a bare LF", chunked + "3\nabc\r\n0\r\n\r\n", 400},
      {"the last chunk ending in bare LFs", chunked + "0\n\n", 400},
      {"the last chunk after data ending in bare LFs", chunked + "3\r\nabc\r\n0\n\n", 400},
      {"a trailer field ending in a bare LF", chunked + "0\r\nX-T: t\n\r\n", 400},
      {"no line end after a chunk's data", chunked + "3\r\nabcXY", 400},
      {"a chunk extension with an unclosed quote", chunked + "3;a=\"x\r\nabc\r\n0\r\n\r\n", 400},
      {"the last chunk's extension with an unclosed quote", chunked + "0;a=\"x\r\n\r\n", 400},
      {"the last chunk's unclosed quote, the trailer still coming", chunked + "0;a=\"x\r\n", 400},
      {"a size of zero followed by other text", chunked + "0x5\r\nhello\r\n", 400},
      {"quoted extensions closed", chunked + "3;a=\"x;\\\"y\"\r\nabc\r\n0;b=c\r\n\r\n", 0},
      {"chunks and a trailer", chunked + Chunk("abc") + Chunk("de") + "0\r\nX-T: t\r\n\r\n", 0},
      {"a whole GET", "GET /g?x=1 HTTP/1.1\r\nHost: h\r\nX-F: v\r\n\r\n", 0},
      {"a body of its length", post + "Content-Length: 3\r\n\r\nabc", 0},
      {"a header still coming", "GET / HTTP/1.1\r\nHost: h\r\n\r", kWaits},
      {"a trailer still coming", chunked + "0\r\nX-T: t\r\n", kWaits},
  };
  auto outcome = [&](const Parsed& r) { return r.refusal ? r.refusal : r.done ? 0 : kWaits; };
  for (const auto& c : cases) {
    RequestParser whole(kLimits);
    const Parsed w = Feed(whole, c.bytes, 0);
    EXPECT_EQ(outcome(w), c.outcome) << c.name;
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      RequestParser p(kLimits);
      const Parsed r = Feed(p, c.bytes, cut);
      EXPECT_EQ(outcome(r), c.outcome) << c.name << ", cut after " << cut << " bytes";
      EXPECT_EQ(r.req.body, w.req.body) << c.name << ", cut after " << cut << " bytes";
    }
    RequestParser slow(kLimits);
    const Parsed r = Feed(slow, c.bytes, 0, true);
    EXPECT_EQ(outcome(r), c.outcome) << c.name << ", one byte at a time";
    EXPECT_EQ(r.req.body, w.req.body) << c.name << ", one byte at a time";
  }
}

// A chunked body's trailer counts against the header's limits and then changes nothing: not the
// content coding, not the header fields the handlers read, not whether the connection stays
// open. A framing field in a trailer is malformed.
TEST(RequestParser, ATrailerNeverChangesTheRequest) {
  const Limits limits{/*body=*/1024, /*headerBytes=*/256, /*headerCount=*/5};
  App app(false, false, "t");
  app.AddRoute(
      "POST", "/p", {[](Ctx& c) {
        return c.SendString(c.Body() + "|" + c.Get("X-T") + "|" + c.Get("Content-Encoding"));
      }});
  const std::string chunked = "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n";
  const std::string gzipped = Compress("{\"account\":\"a\"}");
  struct Case {
    std::string name, bytes;
    int status;
    std::string body;  // of the answer
  } cases[] = {
      {"a plain body whose trailer says gzip",
       chunked + "\r\n" + Chunk("plain") + "0\r\nContent-Encoding: gzip\r\n\r\n", 200, "plain||"},
      {"a gzip body whose header does not say so and whose trailer does",
       chunked + "\r\n" + Chunk(gzipped) + "0\r\nContent-Encoding: gzip\r\n\r\n", 200,
       gzipped + "||"},
      {"a gzip body as its header says, the trailer saying deflate",
       chunked + "Content-Encoding: gzip\r\n\r\n" + Chunk(gzipped) +
           "0\r\nContent-Encoding: deflate\r\n\r\n",
       200, "{\"account\":\"a\"}||gzip"},
      {"a trailer field the handler does not see",
       chunked + "\r\n" + Chunk("abc") + "0\r\nX-T: t\r\n\r\n", 200, "abc||"},
      {"a trailer asking to close",
       chunked + "\r\n" + Chunk("abc") + "0\r\nConnection: close\r\n\r\n", 200, "abc||"},
      {"a length in a trailer", chunked + "\r\n" + Chunk("abc") + "0\r\nContent-Length: 3\r\n\r\n",
       400, ""},
  };
  for (const auto& c : cases) {
    for (bool slow : {false, true}) {
      RequestParser p(limits);
      p.Request() = Feed(p, c.bytes, 0, slow).req;
      if (c.status == 400) {
        EXPECT_EQ(p.Refusal(), 400) << c.name;
        continue;
      }
      ASSERT_TRUE(p.is_done() && p.Refusal() == 0) << c.name << ": " << p.Refusal();
      bool keepAlive = false;
      const std::string answer = Handle(app, limits, p, &keepAlive);
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name;
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << c.name;
      EXPECT_TRUE(keepAlive) << c.name;
    }
  }
}

// A body holds of the budget what it has sent and room for at most one more read (8 KiB), never
// what its header announces: a header alone holds nothing. What it holds follows from what it
// sent, not from the pieces its bytes came in.
TEST(RequestParser, ABodyHoldsWhatItSentNotWhatItAnnounced) {
  const Limits limits{/*body=*/1 << 20, /*headerBytes=*/256, /*headerCount=*/5};
  const std::string header = "POST /p HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<size_t> pieces;  // repeated until the body is in
  } cases[] = {
      {"reads of a full socket", {8192}},
      {"a trickle of small pieces", {1000}},
      {"pieces of every size", {1, 7000, 50000, 4095, 200000, 3, 742000}},
  };
  for (const auto& c : cases) {
    BodyBudget budget(4 << 20);
    RequestParser p(limits, &budget);
    ASSERT_EQ(p.Parse(header), header.size()) << c.name;
    EXPECT_EQ(budget.Held(), 0u) << c.name << ": the header alone";
    std::map<size_t, uint64_t> heldAfter;  // sent -> held
    size_t sent = 0;
    for (size_t i = 0; sent < 1000000; ++i) {
      const size_t piece = std::min(c.pieces[i % c.pieces.size()], 1000000 - sent);
      ASSERT_EQ(p.Parse(std::string(piece, 'b')), piece) << c.name;
      sent += piece;
      heldAfter[sent] = budget.Held();
      EXPECT_GE(budget.Held(), sent) << c.name;
      EXPECT_LE(budget.Held(), sent + 8192) << c.name << ": " << sent << " bytes sent";
    }
    EXPECT_TRUE(p.is_done()) << c.name;
    EXPECT_EQ(p.Request().body.size(), 1000000u) << c.name;
    // The same bytes sent hold the same, however they came: here in pieces of three of those.
    BodyBudget other(4 << 20);
    RequestParser q(limits, &other);
    q.Parse(header);
    size_t qsent = 0, n = 0;
    for (const auto& [at, held] : heldAfter) {
      if (++n % 3 != 0 && at != 1000000) continue;
      q.Parse(std::string(at - qsent, 'b'));
      qsent = at;
      EXPECT_EQ(other.Held(), held) << c.name << ": " << at << " bytes sent";
    }
  }
}

// Bodies of 4 KiB or less (logins) draw on a reserve of one such body a connection (here 16):
// however large bodies fill the rest, whether announced or chunked, half sent and kept coming,
// from any number of addresses, small ones from elsewhere are taken, as many at once as the
// reserve holds. A body that grows past 4 KiB takes its share of the rest like any other.
TEST(BodyBudget, NoNumberOfLargeBodiesRefusesASmallOne) {
  const Limits limits{/*body=*/512 << 10, /*headerBytes=*/256, /*headerCount=*/5};
  constexpr uint64_t kConns = 16;
  auto post = [](uint64_t length) {
    return "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string chunked = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Attack {
    std::string name, header, bytes;  // each attacker's header, then its bytes
  } attacks[] = {
      {"bodies of 64 KiB, half and a byte sent", post(65536), std::string(32769, 'a')},
      {"bodies at the limit, half sent", post(512 << 10), std::string(256 << 10, 'a')},
      {"chunked bodies", chunked, Chunk(std::string(40000, 'a'))},
      {"bodies just over the small size", post(4097), std::string(4097, 'a').substr(1)},
  };
  for (const auto& attack : attacks) {
    BodyBudget budget(1 << 20, 0, kConns);
    ASSERT_EQ(budget.Reserve(), kConns * BodyBudget::kSmallBody);
    std::vector<std::unique_ptr<RequestParser>> held;
    int refused = 0;
    for (int i = 0; refused < 8 && i < 1000; ++i) {
      auto p =
          std::make_unique<RequestParser>(limits, &budget, "127.0.0." + std::to_string(10 + i % 6));
      p->Parse(attack.header);
      p->Parse(attack.bytes);
      p->Share().Progress(1, kNever);  // kept coming: never stalled, however slow the test runs
      if (p->Refusal() == 503) ++refused;
      ASSERT_TRUE(p->Refusal() == 0 || p->Refusal() == 503) << attack.name << ": " << p->Refusal();
      ASSERT_FALSE(p->is_done()) << attack.name;
      if (p->Refusal() == 0) held.push_back(std::move(p));
    }
    ASSERT_EQ(refused, 8) << attack.name << ": the rest never filled";
    EXPECT_LE(budget.Held(), budget.Total()) << attack.name;

    // Logins from a fresh address, as many at once as the reserve holds.
    std::vector<std::unique_ptr<RequestParser>> logins;
    for (uint64_t i = 0; i < kConns; ++i) {
      logins.push_back(std::make_unique<RequestParser>(limits, &budget, "127.0.0.30"));
      const std::string login = post(i == 0 ? BodyBudget::kSmallBody : 600) +
                                std::string(i == 0 ? BodyBudget::kSmallBody : 600, 'l');
      logins.back()->Parse(login);
      EXPECT_TRUE(logins.back()->is_done())
          << attack.name << ": login " << i << " refused " << logins.back()->Refusal();
    }
  }
  // A chunked body that outgrows the small size takes what it held along to the rest, and is
  // refused there when the rest is full.
  BodyBudget budget(kConns * BodyBudget::kSmallBody + 65536, 0, kConns);
  RequestParser large(limits, &budget, "127.0.0.10");
  large.Parse(post(65536) + std::string(65535, 'a'));
  large.Share().Progress(1, kNever);
  ASSERT_EQ(large.Refusal(), 0);
  RequestParser growing(limits, &budget, "127.0.0.31");
  growing.Parse(chunked + "bb8\r\n" + std::string(3000, 'g'));
  EXPECT_EQ(growing.Refusal(), 0);
  growing.Parse("\r\n" + Chunk(std::string(2000, 'g')));
  EXPECT_EQ(growing.Refusal(), 503);
  // A compressed login stays small as it is inflated.
  App app(false, false, "t");
  app.AddRoute("POST", "/p", {[](Ctx& c) { return c.SendString(c.Body()); }});
  const std::string text = "{\"account\":\"" + std::string(600, 'x') + "\"}";
  const std::string gzipped = Compress(text);
  RequestParser login(limits, &budget, "127.0.0.30");
  login.Parse("POST /p HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
              std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped);
  ASSERT_TRUE(login.is_done());
  bool keepAlive = false;
  const std::string answer = Handle(app, limits, login, &keepAlive);
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), text) << answer.substr(0, 12);
}

TEST(RequestParser, TargetHeadersAndPipelining) {
  const std::string first =
      "GET /a%2Fb/%7euser?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nx-token: t1\r\nX-Token: t2\r\n"
      "Expect: 100-continue\r\nContent-Encoding: GZIP\r\n\r\n";
  const std::string bytes = first + "GET /next HTTP/1.1\r\n\r\n";
  RequestParser p(kLimits);
  size_t used = p.Parse(bytes);
  ASSERT_TRUE(p.is_done());
  EXPECT_EQ(used, first.size());  // the next request stays for its own parser
  const HttpRequest& r = p.Request();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a%2Fb/%7euser?x=1&y=%41");
  EXPECT_EQ(r.path, "/a/b/~user");
  EXPECT_EQ(r.query, "x=1&y=%41");
  ASSERT_NE(r.Header("X-TOKEN"), nullptr);
  EXPECT_EQ(*r.Header("X-TOKEN"), "t1");
  EXPECT_EQ(r.Header("Missing"), nullptr);
  EXPECT_TRUE(p.ExpectsContinue());
  EXPECT_EQ(p.Encoding(), "gzip");

  struct Target {
    std::string target, path, query;
  } targets[] = {
      {"http://example.test:80/login?a=b", "/login", "a=b"},
      {"http://example.test", "/", ""},
      {"/bad%zzescape%4", "/bad%zzescape%4", ""},
      {"*", "*", ""},
  };
  for (const auto& t : targets) {
    RequestParser q(kLimits);
    q.Parse("OPTIONS " + t.target + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(q.is_done()) << t.target;
    EXPECT_EQ(q.Request().path, t.path) << t.target;
    EXPECT_EQ(q.Request().query, t.query) << t.target;
  }

  RequestParser old(kLimits);
  old.Parse("GET / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_FALSE(old.ExpectsContinue());  // an HTTP/1.0 client never waits for it
  EXPECT_FALSE(old.keep_alive());
}

TEST(DecodeBody, InflatesWithinTheLimit) {
  const std::string text = "the body the handler gets";
  const std::string zeros(1 << 20, '\0');
  struct Case {
    std::string name, encoding, body;
    uint64_t limit;
    int status;
    std::string want;  // when the status is 0
  } cases[] = {
      {"gzip", "gzip", Compress(text), 64, 0, text},
      {"deflate (zlib)", "deflate", Compress(text, false), 64, 0, text},
      {"inflated exactly to the limit", "gzip", Compress(text), text.size(), 0, text},
      {"inflated one past the limit", "gzip", Compress(text), text.size() - 1, 413, ""},
      {"a megabyte of zeros against 64 KiB", "gzip", Compress(zeros), 64 * 1024, 413, ""},
      {"two gzip members", "gzip", Compress("ab") + Compress("cd"), 64, 0, "abcd"},
      {"cut short", "gzip", Compress(text).substr(0, 12), 64, 400, ""},
      {"not compressed", "gzip", "plain text", 64, 400, ""},
      {"trailing garbage", "gzip", Compress(text) + "junk", 64, 400, ""},
      {"empty", "gzip", "", 64, 0, ""},
      {"no coding", "", "as is", 1, 0, "as is"},  // the parser bounded it already
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    EXPECT_EQ(DecodeBody(&body, c.encoding, c.limit), c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(body, c.want) << c.name;
    }
  }
}

TEST(WriteResponse, FramingAndHeaders) {
  HttpResponse res;
  res.Set("Server", "login");
  res.Set("content-type", "text/plain");
  res.Set("Content-Type", "application/json");  // replaces, whatever the case
  res.Set("Content-Length", "999");             // the writer counts itself
  res.Set("X-Split", "a\r\nInjected: yes");     // never written
  res.body = "{}";
  EXPECT_EQ(WriteResponse(res, false, false, false),
            "HTTP/1.1 200 OK\r\nServer: login\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(WriteResponse(res, true, true, false),
            "HTTP/1.1 200 OK\r\nServer: login\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n");
  EXPECT_NE(WriteResponse(res, false, false, true).find("Connection: keep-alive\r\n\r\n{}"),
            std::string::npos);

  HttpResponse none;
  none.status = 204;
  none.body = "dropped";
  EXPECT_EQ(WriteResponse(none, false, false, false), "HTTP/1.1 204 No Content\r\n\r\n");
  none.status = 42;  // not a status: answered as a failure
  EXPECT_EQ(WriteResponse(none, false, false, false).substr(0, 13), "HTTP/1.1 500 ");

  EXPECT_EQ(RefusalResponse(431, "login"),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nServer: login\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 31\r\n"
            "Connection: close\r\n\r\nRequest Header Fields Too Large");
}

}  // namespace
}  // namespace tarn::http
