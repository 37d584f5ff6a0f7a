// The request parser's limits and refusals, body decoding and the writing of answers, on bytes
// alone.
#include "tarn/component/http/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "tarn/component/http/serving_test.h"

namespace tarn::http {
namespace {

using serving::Chunk;
using serving::Compress;
using serving::Fields;

const Limits kLimits{/*body=*/16, /*headerBytes=*/256, /*headerCount=*/5};

struct Parsed {
  int refusal = 0;
  bool done = false;
  size_t used = 0;
  HttpRequest req;
  std::string encoding;
};

// Feeds the bytes whole, or one at a time as a slow client would, keeping what the parser left
// unused for the next call, as the transport does.
Parsed Feed(const std::string& bytes, bool byteByByte) {
  RequestParser p(kLimits);
  Parsed out;
  std::string buffered;
  for (size_t at = 0; at < bytes.size() && !p.is_done() && !p.Refusal();) {
    size_t step = byteByByte ? 1 : bytes.size() - at;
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

// A body holds of the budget what it has sent and room for one more read, never what its header
// announces: a header alone holds nothing.
TEST(RequestParser, ABodyHoldsWhatItSentNotWhatItAnnounced) {
  const Limits limits{/*body=*/1 << 20, /*headerBytes=*/256, /*headerCount=*/5};
  BodyBudget budget(4 << 20);
  const std::string header = "POST /p HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
  RequestParser p(limits, &budget);
  ASSERT_EQ(p.Parse(header), header.size());
  EXPECT_EQ(p.Refusal(), 0);
  EXPECT_EQ(budget.Held(), 0u) << "the header alone";
  size_t sent = 0;
  for (size_t piece : {1000, 7000, 50000, 200000, 742000}) {
    ASSERT_EQ(p.Parse(std::string(piece, 'b')), piece);
    sent += piece;
    EXPECT_GE(budget.Held(), sent);
    EXPECT_LE(budget.Held(), std::max<size_t>(2 * sent, sent + 8192)) << sent << " bytes sent";
  }
  EXPECT_TRUE(p.is_done());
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
