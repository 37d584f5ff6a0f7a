// The HTTP component through real sockets: routing, groups, the middleware chain, recovery, the
// body limit, CORS, the Swagger page, TLS and the banner.
#include "tarn/component/http/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tarn/component/http/serving_test.h"
#include "tarn/component/http/swagger/swagger.h"
#include "tarn/core/net/net.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "testing/support/log.h"

namespace tarn::http {
namespace {

using testenv::LogToStderr;

using serving::Running;

// Takes the port from the running server, so a test calls it after Start; the time-outs below are
// in seconds.
httplib::Client Client(const Running& r) {
  httplib::Client c("127.0.0.1", r.port);
  // Generous: a handler's failure answer carries a symbolized stack, which a loaded sanitizer
  // build takes seconds to make.
  c.set_connection_timeout(10);
  c.set_read_timeout(60);
  return c;
}

// Follows one request through the nested layers of middleware by the marks they leave, then shows
// which paths match and which end in 404. The options, the trail and its mutex are declared before
// the server, so they are destroyed after it and the handlers' references to them stay good.
TEST(HttpServer, RoutesGroupsAndMiddlewareOrder) {
  options o;
  std::vector<std::string> trail;
  std::mutex mu;
  // Handlers run on worker threads, hence the lock. The test itself reads and clears the trail
  // without it, which works because every handler marks before it goes on or answers: once the
  // client has the answer, the marks of that request are made.
  auto mark = [&](std::string s) {
    std::lock_guard l(mu);
    trail.push_back(std::move(s));
  };
  o.middlewares = {Handler([&](Ctx& c) {
                     mark("app");
                     return c.Next();
                   }),
                   Handler()};  // neither kind: skipped
  Running r(std::move(o));
  auto root = r.server->Proxy()->Router();
  // The parameter type picks the kind: a lambda over Context& becomes a component handler, one
  // over Ctx& a framework handler. Both kinds are mixed in the chains of this test.
  root->Post("/login", [&](Context& c) {
    mark("login");
    // The context handed to a component handler must carry the proxy of the very server that runs
    // it.
    EXPECT_EQ(c.Proxy(), r.server->Proxy());
    return c.CTX().SendString("in");
  });
  auto api = root->Group("/api", {Handler([&](Ctx& c) {
                           mark("group");
                           return c.Next();
                         })});
  // The route's own middleware is passed after the handler but runs before it; it has to call
  // Next() for the handler to be reached.
  api->Get("/v",
           [&](Ctx& c) {
             mark("v");
             return c.SendString("v");
           },
           {Handler([&](Context& c) {
             mark("route-mw");
             return c.Next();
           })});
  // Prefixes add up through the groups, giving /api/inner/x. The inner router is a temporary that
  // is gone after this line, while its route stays in the application.
  api->Group("/inner")->Get("/x", [](Ctx& c) { return c.SendString("nested"); });
  root->Get("/none", Handler());  // a handler of neither kind registers nothing
  r.Start();
  auto c = Client(r);

  auto res = c.Post("/login", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "in");
  EXPECT_EQ(res->get_header_value("Server"), "http");
  EXPECT_EQ(trail, (std::vector<std::string>{"app", "login"}));

  trail.clear();
  res = c.Get("/API/V/");  // case-insensitive, trailing "/" ignored by default
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "v");
  // Outermost first: application, group, route middleware, handler. The default-made Handler in
  // the application's list leaves no trace and does not break the chain.
  EXPECT_EQ(trail, (std::vector<std::string>{"app", "group", "route-mw", "v"}));

  res = c.Get("/api/inner/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "nested");

  struct Case {
    // A path never registered, the one given an empty handler, a path registered for POST only
    // (404, not 405), and one that shares letters with the group's prefix without lying under it.
    std::string method, path;
  } missing[] = {{"GET", "/nowhere"}, {"GET", "/none"}, {"GET", "/login"}, {"POST", "/apix/v"}};
  for (const auto& m : missing) {
    auto rr = m.method == "GET" ? c.Get(m.path) : c.Post(m.path, "", "text/plain");
    ASSERT_TRUE(rr) << m.path;
    EXPECT_EQ(rr->status, 404) << m.path;
    // The text repeats the method and path as they were sent, for example "Cannot GET /nowhere".
    EXPECT_EQ(rr->body, "Cannot " + m.method + " " + m.path);
    EXPECT_EQ(rr->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rr->get_header_value("Server"), "http");
  }
}

// The opposite of the defaults: with both settings on, "/a/" and "/A" are other paths than "/a".
// It also shows that the Server header carries the component's configured name.
TEST(HttpServer, StrictAndCaseSensitiveRouting) {
  options o;
  o.strictRouting = true;
  o.caseSensitive = true;
  o.name = "login";
  Running r(std::move(o));
  r.server->Proxy()->Router()->Get("/a", [](Ctx& c) { return c.SendString("a"); });
  r.Start();
  auto c = Client(r);
  EXPECT_EQ(c.Get("/a")->status, 200);
  EXPECT_EQ(c.Get("/a")->get_header_value("Server"), "login");
  EXPECT_EQ(c.Get("/a/")->status, 404);
  EXPECT_EQ(c.Get("/A")->status, 404);
}

// The access logger stands outside the recovery in the chain. Were they swapped, the exception
// would pass through the logger before anything had turned it into an error and a 500 to log.
TEST(HttpServer, ConsoleAccessLogRunsBeforeRecovery) {
  options o;
  o.console = true;
  Running r(std::move(o));
  r.server->Proxy()->Router()->Get("/boom", [](Ctx&) -> Error { throw std::runtime_error("x"); });
  r.server->Proxy()->Router()->Get("/ok", [](Ctx& c) { return c.SendString("ok"); });
  r.Start();
  auto c = Client(r);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(c.Get("/ok")->status, 200);
  EXPECT_EQ(c.Get("/boom")->status, 500);
  // Ends the capture, so it has to follow both requests; the lines are looked for in what was
  // written between.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("| 200 |"), std::string::npos) << out;
  // The method is padded to seven characters, so "GET" is followed by four blanks and the
  // separator's own. The last column holds the error's text, or "-" when there is none.
  EXPECT_NE(out.find("| GET     | /ok | -"), std::string::npos) << out;
  // the logger sees the error the recovery made of the failure
  EXPECT_NE(out.find("| 500 |"), std::string::npos) << out;
  EXPECT_NE(out.find("| /boom | x"), std::string::npos) << out;
  r.server->Destroy();
}

// Checks both sides of the limit: a body of exactly 1024 bytes passes, one of 1025 is answered
// 413.
TEST(HttpServer, BodyLimitRefusedBeforeTheHandler) {
  options o;
  o.bodyLimit = 1024;
  Running r(std::move(o));
  // Atomic because the handler counts on a worker thread while the test reads here.
  std::atomic<int> calls{0};
  r.server->Proxy()->Router()->Post("/p", [&](Ctx& c) {
    ++calls;
    return c.SendString(std::to_string(c.Body().size()));
  });
  r.Start();
  auto c = Client(r);
  auto ok = c.Post("/p", std::string(1024, 'x'), "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "1024");
  auto big = c.Post("/p", std::string(1025, 'x'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->get_header_value("Server"), "http");
  // Only the first request was counted, so the refused body never reached the handler.
  EXPECT_EQ(calls.load(), 1);
}

// Three ways a handler can fail: a standard exception, a returned error, and a thrown value that
// is no std::exception. Each must become a 500 for its own request only.
TEST(HttpServer, ThrowingHandlersAnswer500AndTheServerStaysUp) {
  Running r(options{});
  auto root = r.server->Proxy()->Router();
  root->Get("/std", [](Ctx&) -> Error { throw std::runtime_error("boom"); });
  root->Get("/err", [](Ctx&) -> Error { return errors::New("handler said no"); });
  root->Get("/int", [](Ctx&) -> Error { throw 7; });
  root->Get("/ok", [](Ctx& c) { return c.SendString("fine"); });
  r.Start();
  auto c = Client(r);
  // The first pair fixes the element type that the second pair of braces is converted to. An
  // exception's what() and a returned error's text both end up as the plain-text body.
  for (auto [path, body] : {std::pair{"/std", "boom"}, {"/err", "handler said no"}}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 500) << path;
    EXPECT_EQ(res->body, body);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  // A thrown int has no text of its own, so only the status is checked.
  EXPECT_EQ(c.Get("/int")->status, 500);
  // The same server still answers after all the failures above.
  EXPECT_EQ(c.Get("/ok")->body, "fine");
}

// Preflight and ordinary requests differ: the middleware answers the first itself, while the
// second always goes on to the handler and at most gains headers.
TEST(HttpServer, CorsPreflightAndSimpleRequests) {
  options o;
  o.corsOpts.Enable = true;
  o.corsOpts.AllowOrigins = {"https://game.example"};
  // Credentials are accepted here because an origin is named; with the wildcard origin the setup
  // is fatal.
  o.corsOpts.AllowCredentials = true;
  o.corsOpts.MaxAge = 600;
  o.corsOpts.ExposeHeaders = {"X-Trace"};
  Running r(std::move(o));
  std::atomic<int> calls{0};
  r.server->Proxy()->Router()->Post("/login", [&](Ctx& c) {
    ++calls;
    return c.SendString("x");
  });
  r.Start();
  auto c = Client(r);
  // The Origin together with the requested method makes this OPTIONS request a preflight. No
  // OPTIONS route is registered for /login, so the 204 can only come from the middleware.
  httplib::Headers pre = {{"Origin", "https://game.example"},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "content-type"}};
  auto res = c.Options("/login", pre);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "https://game.example");
  // AllowMethods was left unset, so the default list is sent.
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"),
            "GET,POST,HEAD,PUT,DELETE,PATCH");
  // With AllowHeaders unset too, the headers the client asked for are echoed back.
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(res->get_header_value("Access-Control-Max-Age"), "600");
  EXPECT_EQ(calls.load(), 0);

  // A foreign origin is not refused by the server: the handler runs, and only the allowing header
  // is absent, which makes a browser withhold the answer from the page.
  res = c.Post("/login", {{"Origin", "https://evil.example"}}, "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  res = c.Post("/login", {{"Origin", "https://game.example"}}, "", "text/plain");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "https://game.example");
  EXPECT_EQ(res->get_header_value("Access-Control-Expose-Headers"), "X-Trace");
  // None from the preflight and one from each POST, the foreign origin's included.
  EXPECT_EQ(calls.load(), 2);
}

// No origins are listed here, which counts as the wildcard, and that together with credentials
// ends the process.
TEST(HttpServerDeath, CredentialsWithWildcardOriginDoNotStart) {
  CorsOptions o;
  o.Enable = true;
  o.AllowCredentials = true;
  // The death test matches the child's standard error, so the log is sent there first; the comma
  // operator guarantees that order. The text is a regular expression, hence the escaped brackets.
  EXPECT_EXIT((LogToStderr(), Cors(o)), ::testing::ExitedWithCode(1),
              "fatal: \\[CORS\\] Insecure setup");
}

// Joining also cleans: "." and doubled or trailing slashes go, and ".." takes back the element
// before it. A relative base stays relative, so "docs" gives "docs/api/x.yml" without a leading
// slash.
TEST(Swagger, PathsJoinAndClean) {
  using swagger::JoinPath;
  EXPECT_EQ(JoinPath("/docs", "./api/swagger.json"), "/docs/api/swagger.json");
  EXPECT_EQ(JoinPath("docs", "./api//x.yml"), "docs/api/x.yml");
  EXPECT_EQ(JoinPath("/", "docs/"), "/docs");
  EXPECT_EQ(JoinPath("/", ""), "/");
  EXPECT_EQ(JoinPath("/a/../b", "c"), "/b/c");
}

// Runs the tests from a temporary directory holding the description files, since the cases name
// them relative to the working directory. That directory belongs to the whole process, so it is
// put back afterwards.
class SwaggerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("tarn-swagger-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "api");
    // The contents are alike, so differing answers can only come from the file's extension.
    for (auto name : {"swagger.json", "swagger.yml", "swagger.txt"}) {
      std::ofstream(dir_ / "api" / name) << "{\"openapi\":\"3.0.0\"}";
    }
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before removing it; otherwise the process would be left in one that no
    // longer exists.
    std::filesystem::current_path(cwd_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, cwd_;
};

TEST_F(SwaggerServer, PageDescriptionAndFallThrough) {
  // Status 418 is the mark of the routes registered below: it means the Swagger middleware let the
  // request go on, whereas 200 and 404 are its own answers. The page sits at exactly "/docs", so
  // "/docs/" goes on. With the base "docs" the page is still found, but the description's path is
  // joined without a leading slash and matches no request, so that one goes on too.
  struct Case {
    std::string base, file, path;
    int status;
    std::string contentType;  // empty: not checked
    std::string bodyHas;
  } cases[] = {
      {"/docs", "./api/swagger.json", "/docs", 200, "text/html; charset=utf-8",
       "https://assets.example/bundle.js"},
      {"/docs", "./api/swagger.json", "/docs", 200, "", "url: \"/docs/api/swagger.json\""},
      {"/docs", "./api/swagger.json", "/docs/api/swagger.json", 200, "application/json", "openapi"},
      {"/docs", "./api/swagger.json", "/docs/", 418, "", "route"},  // goes on to the routes
      {"/docs", "./api/swagger.yml", "/docs/api/swagger.yml", 200, "application/yaml", "openapi"},
      {"/docs", "./api/swagger.txt", "/docs/api/swagger.txt", 404, "", "404 page not found"},
      {"docs", "./api/swagger.json", "/docs", 200, "text/html; charset=utf-8", ""},
      {"docs", "./api/swagger.json", "/docs/api/swagger.json", 418, "", "route"},
      {"", "./api/swagger.json", "/", 404, "", "404 page not found"},
  };
  for (const auto& k : cases) {
    options o;
    // Filled by position: the file comes before the base path, the reverse of the order in Case.
    o.swagOpts = {true, "Login", k.file, k.base, "https://assets.example/bundle.js", "", ""};
    Running r(std::move(o));
    r.server->Proxy()->Router()->All("/docs", [](Ctx& c) {
      c.Status(418);
      return c.SendString("route");
    });
    // Registered on the description's own path, so the status tells whether the middleware or the
    // route answered.
    r.server->Proxy()->Router()->Get("/docs/api/swagger.json", [](Ctx& c) {
      c.Status(418);
      return c.SendString("route");
    });
    r.server->Proxy()->Router()->Get("/", [](Ctx& c) {
      c.Status(418);
      return c.SendString("route");
    });
    r.Start();
    auto res = Client(r).Get(k.path);
    ASSERT_TRUE(res) << k.base << " " << k.path;
    EXPECT_EQ(res->status, k.status) << k.base << " " << k.path;
    if (!k.contentType.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), k.contentType) << k.path;
    }
    EXPECT_NE(res->body.find(k.bodyHas), std::string::npos) << k.path << ": " << res->body;
  }
}

// The file is looked for when the middleware is made, so a wrong path shows at once and not at the
// first request.
TEST(SwaggerDeath, MissingFileIsFatal) {
  swagger::Config cfg;
  cfg.FilePath = "/nonexistent/swagger.json";
  EXPECT_EXIT((LogToStderr(), swagger::New(cfg)), ::testing::ExitedWithCode(1),
              "fatal: /nonexistent/swagger.json file does not exist");
}

// The rows come from the options and the address passed in; none of these servers is started.
TEST(HttpServer, BannerRows) {
  struct Case {
    options o;
    std::vector<std::string> rows;
  };
  // The Swagger page's file must be there: a server is not made without it (fatal).
  const auto openapi = std::filesystem::temp_directory_path() /
                       ("tarn-http-banner-" + std::to_string(getpid()) + ".json");
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before any server looks for it.
  std::ofstream(openapi) << "{\"openapi\":\"3.0.0\"}";
  options plain;
  options tls;
  tls.certFile = "c.pem";
  tls.keyFile = "k.pem";
  tls.swagOpts.Enable = true;
  tls.swagOpts.FilePath = openapi.string();
  tls.swagOpts.BasePath = "/docs";
  tls.name = "login";
  // A key without a certificate does not turn TLS on: its row below still says http, while the
  // case with both says https.
  options keyOnly;
  keyOnly.keyFile = "k.pem";
  Case cases[] = {
      {plain, {"Name: http", "Url: http://10.0.0.1:8080", "Registry: -", "Transporter: -"}},
      {tls,
       {"Name: login", "Url: https://10.0.0.1:8080", "Swagger: https://10.0.0.1:8080/docs",
        "Registry: -", "Transporter: -"}},
      {keyOnly, {"Name: http", "Url: http://10.0.0.1:8080", "Registry: -", "Transporter: -"}},
  };
  for (auto& k : cases) {
    Server s(k.o);
    EXPECT_EQ(s.InfoRows("10.0.0.1:8080"), k.rows);
  }
  std::filesystem::remove(openapi);
}

// Without a transporter the call returns a null client and the error to compare with, and does not
// end the process.
TEST(HttpServer, MeshClientNeedsATransporter) {
  Server s(options{});
  auto [client, err] = s.Proxy()->NewMeshClient("discovery://logindb");
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(err, errors::ErrMissingTransporter);
}

TEST(HttpServerDeath, TakenPortIsFatalWithItsText) {
  httplib::Server holder;
  // The system picks a free port, and the holder keeps it bound until the test ends, so the
  // server's own bind must fail.
  int port = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The block runs in a child process, so the fatal exit with code 1 does not end the test
  // program.
  EXPECT_EXIT(
      {
        LogToStderr();
        options o;
        o.addr = "127.0.0.1:" + std::to_string(port);
        Server s(std::move(o));
        s.Start();
      },
      ::testing::ExitedWithCode(1),
      "fatal: http server startup failed: listen tcp 127.0.0.1:" + std::to_string(port) +
          ": bind: address already in use");
}

// A whole TLS round trip with a certificate generated for the test, then a plain request to the
// same port.
TEST(HttpServer, TlsWithCertificatesMadeHere) {
  serving::TlsFiles tls;
  ASSERT_TRUE(tls.ok());
  options o;
  o.certFile = tls.cert;
  o.keyFile = tls.key;
  Running r(std::move(o));
  r.server->Proxy()->Router()->Get("/hi", [](Ctx& c) { return c.SendString("secure"); });
  r.Start();
  httplib::SSLClient c("127.0.0.1", r.port);
  // The server's certificate is itself the trusted root, so verification can stay on: the request
  // succeeds only if the server presents a certificate that checks out against this file.
  c.set_ca_cert_path(tls.cert.c_str());
  c.enable_server_certificate_verification(true);
  auto res = c.Get("/hi");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "secure");
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_FALSE(Client(r).Get("/hi"));
  r.server->Destroy();
}

}  // namespace
}  // namespace tarn::http
