// Hostile bytes on a connection: the request parser with small limits and a small body budget,
// the body decoding, the application's chain and the writing of answers, request after request as
// a kept-alive connection gets them. The first byte says how the rest arrives (its pieces' size);
// the input's length, how much of the budget others hold already, and whether from the same
// address. Checks: the same bytes come to the same (a refusal with the same status, the same
// whole request, or more awaited) whether they come at once or in pieces; a handler never gets
// more body than the limit; every answer is a status line, fields, and the
// body its Content-Length says; what a request held of the budget comes back when it ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarn/component/http/http.h"
#include "tarn/component/http/wire.h"

namespace {

using namespace tarn::http;

const Limits kLimits{/*body=*/4096, /*headerBytes=*/1024, /*headerCount=*/16};
// A reserve for two small bodies, and 24 KiB for the rest.
constexpr uint64_t kBudget = 32 * 1024;
constexpr uint64_t kSmallBodies = 2;
constexpr uint64_t kPerAddress = 16 * 1024;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http request fuzz: %s\n", what);
    std::abort();
  }
}

App& TheApp() {
  static App* app = [] {
    auto* a = new App(false, false, "fuzz");
    a->Use("", {Recovery(),
                Cors(CorsOptions{true, {"https://a.test"}, {}, {}, true, {"X-T"}, 60, true})});
    a->AddRoute("POST", "/p", {[](Ctx& c) {
                  Check(c.Body().size() <= kLimits.body, "a body past the limit reached a handler");
                  c.Set("X-Len", std::to_string(c.Body().size()));
                  return c.SendString(c.Body());
                }});
    a->AddRoute("GET", "/g", {[](Ctx& c) {
                  return c.SendString(c.Get("X-F") + "|" + c.Request().query + "|" + c.IP());
                }});
    return a;
  }();
  return *app;
}

// What one request came to: its refusal, or its parts and whether it ended.
struct Outcome {
  int refusal = 0;
  bool done = false;
  size_t used = 0;
  std::string method, target, path, body, encoding;
  size_t headers = 0;
  bool operator==(const Outcome&) const = default;
};

// Feeds bytes in pieces of `step` (0: whole), keeping what the parser left for the next piece.
Outcome Parse(RequestParser& p, std::string_view bytes, size_t step) {
  Outcome o;
  std::string buffered;
  size_t at = 0;
  while (at < bytes.size() && !p.is_done() && !p.Refusal()) {
    size_t n = step == 0 ? bytes.size() - at : std::min(step, bytes.size() - at);
    buffered.append(bytes.substr(at, n));
    at += n;
    size_t used = p.Parse(buffered);
    Check(used <= buffered.size(), "the parser used more than it was given");
    o.used += used;
    buffered.erase(0, used);
  }
  o.refusal = p.Refusal();
  o.done = p.is_done();
  const HttpRequest& r = p.Request();
  if (o.done && !o.refusal) {
    o.method = r.method;
    o.target = r.target;
    o.path = r.path;
    o.body = r.body;
    o.encoding = p.Encoding();
    o.headers = r.headers.size();
    Check(r.body.size() <= kLimits.body, "a body past the limit was read");
    Check(r.headers.size() <= kLimits.headerCount, "more header fields than the limit");
  } else {
    o.used = 0;  // a piecewise feed may stop at another byte of a refused or unfinished request
  }
  return o;
}

void CheckFraming(const std::string& answer, bool head) {
  Check(answer.rfind("HTTP/1.1 ", 0) == 0, "an answer without a status line");
  size_t end = answer.find("\r\n\r\n");
  Check(end != std::string::npos, "an answer without the end of its header");
  const std::string header = answer.substr(0, end + 2);
  for (size_t line = header.find("\r\n") + 2; line < header.size();) {
    size_t next = header.find("\r\n", line);
    Check(header.substr(line, next - line).find(": ") != std::string::npos,
          "a header line that is not a field");
    line = next + 2;
  }
  size_t cl = header.find("\r\nContent-Length: ");
  size_t length = cl == std::string::npos ? 0 : std::strtoul(header.c_str() + cl + 18, nullptr, 10);
  Check(answer.size() - end - 4 == (head ? 0 : length), "the body differs from its length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] % 8 == 0 ? 0 : data[0] % 8 * (data[0] / 8 + 1);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // Others hold 0 to 22.5 KiB of the budget, from this request's address or another one.
  const uint64_t othersHold = size % 16 * 1536;
  const std::string others = size / 16 % 2 == 0 ? "127.0.0.1" : "127.0.0.2";
  BodyBudget wholeBudget(kBudget, kPerAddress, kSmallBodies),
      piecesBudget(kBudget, kPerAddress, kSmallBodies);
  BodyShare wholeOthers(&wholeBudget, others), piecesOthers(&piecesBudget, others);
  if (!wholeOthers.Reach(othersHold) || !piecesOthers.Reach(othersHold)) {
    Check(othersHold > kPerAddress, "the budget refused what fits");
  }
  const uint64_t held = wholeBudget.Held();
  App& app = TheApp();
  for (int request = 0; request < 8 && !rest.empty(); ++request) {
    Check(wholeBudget.Held() == held, "a request's share of the budget did not come back");
    RequestParser whole(kLimits, &wholeBudget, "127.0.0.1");
    Outcome a = Parse(whole, rest, 0);
    {
      RequestParser pieces(kLimits, &piecesBudget, "127.0.0.1");
      Outcome b = Parse(pieces, rest, step);
      Check(a == b, "bytes in pieces come to something else than the same bytes whole");
    }
    Check(piecesBudget.Held() == held, "a request's share of the budget did not come back");
    if (a.refusal) {
      CheckFraming(RefusalResponse(a.refusal, app.ServerName(), whole.Head()), whole.Head());
      return 0;
    }
    if (!a.done) return 0;  // the connection would wait for more
    whole.Request().remoteAddr = "127.0.0.1";
    const bool head = a.method == "HEAD";
    bool keepAlive = false;
    std::string answer = Handle(app, kLimits, whole, &keepAlive);
    CheckFraming(answer, head);
    Check(wholeBudget.Held() >= held, "a request gave back more than it held");
    if (!keepAlive) return 0;
    rest.remove_prefix(a.used);
  }
  return 0;
}
