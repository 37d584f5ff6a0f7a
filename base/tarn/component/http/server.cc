/*
 * Matches a parsed request to handlers, runs them as one chain, and sets up and tears down the
 * server around that. Routers turn prefixes and paths into entries of the App, which keeps
 * middlewares in order of registration and routes by method and normalised path. App::Serve
 * collects pointers to the matching handlers and Ctx::Next walks them; an error travels back as a
 * return value until Serve makes it the response. The Server fills its App in the constructor,
 * corrects its limits and opens the transport in Start, and closes it in Destroy.
 */
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "tarn/component/http/http.h"
#include "tarn/component/http/swagger/swagger.h"
#include "tarn/component/http/transport.h"
#include "tarn/component/http/wire.h"
#include "tarn/core/net/net.h"
#include "tarn/core/stack/stack.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/utils/xbox/xbox.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xout/xout.h"

namespace tarn::http {

namespace {

// An error that carries the HTTP status the default error handler answers with.
class StatusError : public ErrorNode {
 public:
  StatusError(int status, std::string text) : status_(status), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int status() const { return status_; }

 private:
  int status_;
  std::string text_;
};

// Walks from the outermost error inwards and takes the first status found, so a 404 wrapped in
// plain errors still answers 404. An error with no StatusError in its chain counts as 500.
int StatusOf(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* s = dynamic_cast<const StatusError*>(e.node())) return s->status();
  }
  return 500;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, and a plain char above 0x7F may
  // be negative, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- Ctx ---------------------------------------------------------------------------------------

const std::string* HttpRequest::Header(std::string_view name) const {
  // Field names compare without case, and the first match wins when a field came twice. The
  // pointer goes into `headers`, so it must not be kept across a change to them.
  for (const auto& [k, v] : headers) {
    if (xfmt::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

const std::string* HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (xfmt::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

void HttpResponse::Set(std::string_view name, std::string value) {
  // Drops every field of this name, whatever its case, so exactly one is left afterwards; a field
  // that has to be repeated cannot be built up through Set. `name` must not view a key stored in
  // `headers`, because it is read again after the erase.
  std::erase_if(headers, [&](const auto& h) { return xfmt::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Ctx::Get(std::string_view header) const {
  const std::string* v = req_.Header(header);
  // An absent field and an empty one both come back as an empty string; HttpRequest::Header tells
  // them apart.
  return v ? *v : std::string();
}

Ctx& Ctx::Status(int status) {
  res_.status = status;
  return *this;
}
void Ctx::Set(const std::string& header, const std::string& value) { res_.Set(header, value); }
std::string Ctx::ResponseHeader(const std::string& header) const {
  const std::string* v = res_.Header(header);
  return v ? *v : std::string();
}
Error Ctx::SendString(std::string body) {
  return Send(std::move(body), "text/plain; charset=utf-8");
}
// Leaves the status alone, so Status may be called before or after it. A second Send replaces the
// body and the content type of the first.
Error Ctx::Send(std::string body, const std::string& contentType) {
  res_.body = std::move(body);
  res_.Set("Content-Type", contentType);
  return nullptr;
}
Error Ctx::JSONRaw(std::string body) { return Send(std::move(body), "application/json"); }

Error Ctx::Next() {
  if (next_ < chain_.size()) {
    // The index moves on before the call, so a handler that calls Next reaches the one after it
    // and not itself. A handler that returns without calling Next ends the chain there.
    const FrameworkHandler* h = chain_[next_++];
    return (*h)(*this);
  }
  // Reached when the chain runs out: no route matched, or the route's last handler called Next as
  // well. A path known only under another method therefore also gets 404.
  return Error(std::make_shared<StatusError>(404, "Cannot " + req_.method + " " + req_.path));
}

// ---- App ---------------------------------------------------------------------------------------

std::string App::Key(std::string_view path) const {
  // Registration and lookup both go through here, so they must agree on its result. With neither
  // strict nor case-sensitive routing, "/Users/" becomes "/users"; a lone "/" stays, and only one
  // trailing slash goes, so "/a//" becomes "/a/".
  std::string key = caseSensitive_ ? std::string(path) : Lower(path);
  if (!strict_ && key.size() > 1 && key.back() == '/') key.pop_back();
  if (key.empty()) key = "/";
  return key;
}

void App::Use(const std::string& prefix, std::vector<FrameworkHandler> handlers) {
  std::unique_lock lock(mu_);
  // The empty prefix matches every path in Serve. Kept as "/", it would miss "/a", because Serve
  // looks for a slash right after the prefix.
  std::string p = prefix.empty() || prefix == "/" ? std::string() : Key(prefix);
  uses_.push_back({std::move(p), std::move(handlers)});
}

void App::AddRoute(const std::string& method, const std::string& path,
                   std::vector<FrameworkHandler> chain) {
  std::unique_lock lock(mu_);
  // Adding the same method and normalised path again replaces the earlier chain.
  routes_[method][Key(path)] = std::move(chain);
}

void App::Serve(const HttpRequest& req, HttpResponse& res) {
  // Set before the chain runs, so it is there on error answers too and a handler can still replace
  // it.
  res.Set("Server", serverName_);
  // The lock is held until the handlers have returned, because the chain holds pointers into uses_
  // and routes_. A handler must not call Use or AddRoute on this App: it would wait for its own
  // request to end.
  std::shared_lock lock(mu_);  // routes are added before serving; writers wait
  const std::string key = Key(req.path);
  std::vector<const FrameworkHandler*> chain;
  chain.reserve(8);
  for (const auto& u : uses_) {
    // The prefix must end at a segment boundary: "/api" takes "/api" and "/api/x", but not
    // "/apix", whose character at index 4 is 'x' and not '/'.
    if (!u.prefix.empty() && key != u.prefix &&
        !(key.size() > u.prefix.size() && key.compare(0, u.prefix.size(), u.prefix) == 0 &&
          key[u.prefix.size()] == '/')) {
      continue;
    }
    // Middlewares run in the order they were registered, not by length of prefix, and before the
    // route's own handlers.
    for (const auto& h : u.handlers) chain.push_back(&h);
  }
  auto byMethod = routes_.find(req.method);
  if (byMethod == routes_.end() && req.method == "HEAD") byMethod = routes_.find("GET");
  if (byMethod != routes_.end()) {
    auto route = byMethod->second.find(key);
    // Without a route the chain still holds the middlewares, so one of them can answer the request
    // itself; if none does, Next ends in the 404.
    if (route != byMethod->second.end()) {
      for (const auto& h : route->second) chain.push_back(&h);
    }
  }
  Ctx ctx(req, res, std::move(chain));
  Error err = ctx.Next();
  // A returned error overrides the status and body the handlers had set, while their other header
  // fields stay.
  if (err) {
    // The default error handler: the error's status (500 unless it carries one), its text.
    res.status = StatusOf(err);
    res.body = err.Text();
    res.Set("Content-Type", "text/plain; charset=utf-8");
  }
}

// ---- routers -----------------------------------------------------------------------------------

std::vector<FrameworkHandler> Convert(const std::vector<Handler>& handlers, http::Proxy* proxy) {
  std::vector<FrameworkHandler> out;
  out.reserve(handlers.size());
  for (const auto& h : handlers) {
    // A handler of neither kind is dropped, so the result can be shorter than the input;
    // router::Add relies on that to detect one.
    if (h.framework()) {
      out.push_back(h.fw());
    } else if (h.component()) {
      // Wraps a component handler so that it gets a Context made for each request. The handler is
      // copied into the closure, but `proxy` is a bare pointer and must outlive the routes.
      out.push_back([fn = h.comp(), proxy](Ctx& c) {
        Context ctx(c, proxy);
        return fn(ctx);
      });
    }
  }
  return out;
}

Router& Router::All(const std::string& p, Handler h, std::vector<Handler> m) {
  return Add({"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}, p,
             std::move(h), std::move(m));
}

namespace {

// Joins with exactly one slash: "/api/" and "users" give "/api/users", "/api" and "/" give "/api",
// "/" and "" give "/". An empty prefix returns the path untouched, and App::Key normalises it
// later.
std::string JoinPath(const std::string& prefix, const std::string& path) {
  if (prefix.empty()) return path;
  std::string a = prefix;
  while (!a.empty() && a.back() == '/') a.pop_back();
  if (path.empty() || path == "/") return a.empty() ? "/" : a;
  return a + (path.front() == '/' ? path : "/" + path);
}

class routeGroup;

// Holds no routes itself, only a prefix and unowned pointers to the App and the Proxy, which must
// outlive it. Routers and groups of one App all write to the same tables, so dropping a router
// unregisters nothing.
class router : public Router {
 public:
  router(App* app, http::Proxy* proxy, std::string prefix = {})
      : app_(app), proxy_(proxy), prefix_(std::move(prefix)) {}
  Router& Add(const std::vector<std::string>& methods, const std::string& path, Handler handler,
              std::vector<Handler> middlewares) override {
    // The route's middlewares go in front and the handler last, so a middleware decides by calling
    // Next whether the handler runs.
    auto chain = Convert(middlewares, proxy_);
    auto h = Convert({handler}, proxy_);
    if (h.empty()) return *this;  // a handler of neither kind registers nothing
    chain.push_back(std::move(h.front()));
    for (const auto& m : methods) app_->AddRoute(m, JoinPath(prefix_, path), chain);
    return *this;
  }
  std::shared_ptr<Router> Group(const std::string& prefix,
                                std::vector<Handler> middlewares) override {
    std::string full = JoinPath(prefix_, prefix);
    // Group middlewares are bound to the path prefix, not to this router object: they also run for
    // a route below the prefix that was added elsewhere, and for paths there without a route. Each
    // call appends again, so grouping the same prefix twice with a middleware runs it twice.
    app_->Use(full, Convert(middlewares, proxy_));
    return std::make_shared<router>(app_, proxy_, full);
  }

 private:
  App* app_;
  http::Proxy* proxy_;
  std::string prefix_;
};

}  // namespace

// ---- Proxy -------------------------------------------------------------------------------------

App& Proxy::GetApp() { return server_->app(); }
std::shared_ptr<http::Router> Proxy::Router() {
  return std::make_shared<router>(&server_->app(), this);
}
std::shared_ptr<crypto::Encryptor> Proxy::Encryptor() const { return server_->opts().encryptor; }
std::shared_ptr<crypto::Signer> Proxy::Signer() const { return server_->opts().signer; }
int64_t Proxy::Workers() const {
  const int64_t w = server_->opts().workers;
  // SettleLimits corrects the option only in Start; a caller before that gets the same default
  // here.
  return w > 0 ? w : options{}.workers;
}
std::pair<std::shared_ptr<transport::Client>, Error> Proxy::NewMeshClient(std::string_view target) {
  if (!server_->opts().transporter) return {nullptr, errors::ErrMissingTransporter};
  return server_->opts().transporter->NewClient(target);
}

// ---- options -----------------------------------------------------------------------------------

Option WithRegistry(std::shared_ptr<registry::Registry> r) {
  // The captured value is copied out at each call, so one Option can be applied to several
  // servers, which then share the registry. The other With functions work the same way.
  return [r = std::move(r)](options& o) { o.registry = r; };
}
Option WithTransporter(std::shared_ptr<transport::Transporter> t) {
  return [t = std::move(t)](options& o) { o.transporter = t; };
}
Option WithEncryptor(std::shared_ptr<crypto::Encryptor> e) {
  return [e = std::move(e)](options& o) { o.encryptor = e; };
}
Option WithSigner(std::shared_ptr<crypto::Signer> s) {
  return [s = std::move(s)](options& o) { o.signer = s; };
}
Option WithMiddlewares(std::vector<Handler> m) {
  // Replaces the list and does not add to it: of two WithMiddlewares options the later one wins.
  return [m = std::move(m)](options& o) { o.middlewares = m; };
}

options DefaultOptions() {
  options o;  // its member initialisers are the defaults
  etc::ReadInto("etc.http", &o);
  return o;
}

// ---- middlewares -------------------------------------------------------------------------------

FrameworkHandler AccessLogger() {
  return [](Ctx& c) {
    auto start = std::chrono::steady_clock::now();
    Error err = c.Next();
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    // Serve writes an error into the response only after the chain has returned, so at this point
    // the response does not show it yet and the status must come from the error.
    int status = err ? StatusOf(err) : c.StatusCode();
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills a local struct; std::localtime would share one buffer between the workers.
    localtime_r(&now, &tm);
    char when[16];
    std::strftime(when, sizeof(when), "%H:%M:%S", &tm);
    std::string line =
        Sprintf("%s | %3d | %12v | %15s | %-7s | %s | %s\n", when, status, Duration(took), c.IP(),
                c.Method(), c.Path(), err ? err.Text() : std::string("-"));
    // Bounded like every console write: an output nobody reads never holds a worker.
    IgnoreBestEffort(xout::Stdout().Write(line));
    // Passed on unchanged, so that Serve still answers with it.
    return err;
  };
}

FrameworkHandler Recovery() {
  return [](Ctx& c) -> Error {
    try {
      // The call has to stay inside the try, since the handlers further down the chain run within
      // it.
      return c.Next();
    } catch (...) {
      xcall::Failure f = xcall::CurrentFailure();
      std::string value = f.err ? f.err.Text() : f.value;
      std::string text =
          "panic: " + value + "\n" + stack::Callers(0, stack::Depth::Full)->String() + "\n";
      IgnoreBestEffort(xout::Stderr().Write(text));
      // A thrown error goes on as it is, so a status in its chain survives; other thrown values
      // become a plain error and answer 500.
      if (f.err) return f.err;
      return errors::New(value);
    }
  };
}

// ---- Server ------------------------------------------------------------------------------------

namespace {

// Descriptors the program keeps beside its HTTP connections: besides those open at start, one for
// each worker's own peer connection (Redis, the account platform) and this many more (gRPC
// channels, log files, listeners).
constexpr int64_t kOtherFiles = 64;

// Accepting fails once the process has no descriptor left, before the cap would make room: the
// cap is lowered to what the open-file limit leaves beside the program's other files.
void FitOpenFiles(options* o) {
  rlimit lim{};
  // With no limit, or one that cannot be read, the configured cap stays.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
  const auto files = static_cast<int64_t>(lim.rlim_cur);
  int64_t open = 0;
  std::error_code ec;
  // The error_code overloads keep this from throwing: where /proc cannot be read, the count stays
  // at what was reached, possibly 0.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  // With 20 descriptors open and 8 workers, 20 + 16 + 64 = 100 are kept; under a limit of 1024, a
  // maxConns of up to 924 then passes the next test unchanged.
  const int64_t kept = open + 2 * o->workers + kOtherFiles;
  if (o->maxConns + kept <= files) return;
  const int64_t cap = std::max<int64_t>(files - kept, files / 2);
  log::Warnf(
      "http: etc.http.maxConns %d lowered to %d: %d open files allowed (RLIMIT_NOFILE), %d of "
      "them kept for the program's other files and connections",
      o->maxConns, cap, files, files - cap);
  o->maxConns = cap;
}

// A limit of 0 or less counts as its default (one that cannot be read never gets here: it keeps
// its default and ends the start, as every setting does).
template <class T>
void Settle(T* value, const T& def, const char* key) {
  // T{} is zero for plain numbers and for durations alike, so one template serves both.
  if (*value > T{}) return;
  log::Warnf("http: %s is 0 or negative; the default %v is used", key, def);
  *value = def;
}

void SettleLimits(options* o) {
  const options d;
  // The limits are settled before the body budget is checked, as the least budget is worked out
  // from bodyLimit and maxConns, which must be positive before their casts to unsigned.
  Settle(&o->bodyLimit, d.bodyLimit, "etc.http.bodyLimit");
  Settle(&o->headerLimit, d.headerLimit, "etc.http.headerLimit");
  Settle(&o->headerCountLimit, d.headerCountLimit, "etc.http.headerCountLimit");
  Settle(&o->headerTimeout, d.headerTimeout, "etc.http.headerTimeout");
  Settle(&o->requestTimeout, d.requestTimeout, "etc.http.requestTimeout");
  Settle(&o->idleTimeout, d.idleTimeout, "etc.http.idleTimeout");
  Settle(&o->maxConns, d.maxConns, "etc.http.maxConns");
  Settle(&o->maxConnsPerIP, d.maxConnsPerIP, "etc.http.maxConnsPerIP");
  Settle(&o->bodyBudget, d.bodyBudget, "etc.http.bodyBudget");
  Settle(&o->workers, d.workers, "etc.http.workers");
  // A body at the limit must fit beside the reserve for small bodies, one a connection.
  const auto least = static_cast<int64_t>(std::min<uint64_t>(
      BodyBudget::Least(static_cast<uint64_t>(o->bodyLimit), static_cast<uint64_t>(o->maxConns)),
      INT64_MAX));
  // `least` was capped at INT64_MAX before its cast, so a very large bodyLimit cannot turn it
  // negative and slip past this test.
  if (o->bodyBudget < least) {
    log::Warnf(
        "http: etc.http.bodyBudget %v has no room for a body of etc.http.bodyLimit beside the "
        "small bodies of etc.http.maxConns; %v is used",
        o->bodyBudget, least);
    o->bodyBudget = least;
  }
  // Comes last because it calculates with workers and maxConns, which must hold their settled
  // values by then.
  FitOpenFiles(o);
}

}  // namespace

Server::Server(options opts)
    : opts_(std::move(opts)),
      app_(std::make_unique<App>(opts_.strictRouting, opts_.caseSensitive, opts_.name)),
      proxy_(this) {
  // The order of these Use calls is the order at run time. The logger goes outside Recovery, so an
  // exception from a handler reaches it as an error and the request still gets its line; CORS,
  // swagger, the configured middlewares and the routes all run inside Recovery.
  if (opts_.console) app_->Use("", {AccessLogger()});
  app_->Use("", {Recovery()});
  if (opts_.corsOpts.Enable) app_->Use("", {Cors(opts_.corsOpts)});
  if (opts_.swagOpts.Enable) {
    swagger::Config cfg{opts_.swagOpts.Title,
                        opts_.swagOpts.FilePath,
                        opts_.swagOpts.BasePath,
                        opts_.swagOpts.SwaggerBundleUrl,
                        opts_.swagOpts.SwaggerPresetUrl,
                        opts_.swagOpts.SwaggerStylesUrl};
    app_->Use("", {swagger::New(cfg)});
  }
  // The wrapped handlers keep the address of proxy_, so the Server must stay where it was
  // constructed.
  if (!opts_.middlewares.empty()) app_->Use("", Convert(opts_.middlewares, &proxy_));
}

// Stops the transport while app_ still exists, since the transport was given a reference to it.
// After an explicit Destroy this does nothing.
Server::~Server() { Destroy(); }

std::vector<std::string> Server::InfoRows(const std::string& exposed) const {
  const bool tls = !opts_.certFile.empty() && !opts_.keyFile.empty();
  std::string base = Sprintf(tls ? "https://%s" : "http://%s", exposed);
  std::vector<std::string> rows;
  rows.push_back(Sprintf("Name: %s", opts_.name));
  rows.push_back(Sprintf("Url: %s", base));
  if (opts_.swagOpts.Enable) {
    std::string bp = opts_.swagOpts.BasePath;
    // The row's format already has the slash: "/docs" would otherwise show as "//docs" after the
    // host.
    if (!bp.empty() && bp.front() == '/') bp.erase(0, 1);
    rows.push_back(Sprintf("Swagger: %s/%s", base, bp));
  }
  rows.push_back(opts_.registry ? Sprintf("Registry: %s", opts_.registry->Name())
                                : std::string("Registry: -"));
  rows.push_back(opts_.transporter ? Sprintf("Transporter: %s", opts_.transporter->Name())
                                   : std::string("Transporter: -"));
  return rows;
}

void Server::Start() {
  auto [listen, exposed, perr] = net::ParseAddr(opts_.addr);
  if (perr) {
    log::Fatalf("http addr parse failed: %v", perr);
    return;
  }
  // Done before listening, so the first request's handlers already find the discovery in place.
  if (opts_.transporter && opts_.registry) opts_.transporter->SetDefaultDiscovery(opts_.registry);

  // Must come before the casts below: a negative limit cast to unsigned would become an enormous
  // one.
  SettleLimits(&opts_);
  TransportConfig cfg;
  cfg.limits.body = static_cast<uint64_t>(opts_.bodyLimit);
  // The field has 32 bits, so larger settings are held at 1 << 30; uncapped, 4294967297 would wrap
  // round to 1.
  cfg.limits.headerBytes = static_cast<uint32_t>(std::min<int64_t>(opts_.headerLimit, 1 << 30));
  cfg.limits.headerCount =
      static_cast<uint32_t>(std::min<int64_t>(opts_.headerCountLimit, 1 << 30));
  cfg.headerTimeout = opts_.headerTimeout;
  cfg.requestTimeout = opts_.requestTimeout;
  cfg.idleTimeout = opts_.idleTimeout;
  cfg.maxConns = opts_.maxConns;
  cfg.maxConnsPerIP = opts_.maxConnsPerIP;
  cfg.bodyBudget = static_cast<uint64_t>(opts_.bodyBudget);
  cfg.workers = opts_.workers;
  cfg.certFile = opts_.certFile;
  cfg.keyFile = opts_.keyFile;
  // A port left to the system is bound as 0: the free one the address parsing found may have
  // been taken since. The banner then shows the port bound.
  auto [wantHost, wantPort, werr] = net::SplitHostPort(opts_.addr);
  // True for an address such as ":0" or one with nothing after the colon. If the configured
  // address does not split, the parsed one is used as it stands.
  const bool anyPort = !werr && (wantPort.empty() || wantPort == "0");
  auto [listenHost, listenPort, lerr] = net::SplitHostPort(listen);
  auto [transport, err] = Transport::Listen(*app_, std::move(cfg),
                                            anyPort ? net::JoinHostPort(listenHost, "0") : listen);
  if (err) {
    log::Fatalf("http server startup failed: %v", err);
    return;
  }
  // Set only on success, so Destroy after a failed start has nothing to stop.
  transport_ = std::move(transport);
  if (anyPort) {
    const std::string port = std::to_string(transport_->Port());
    auto [exposedHost, exposedPort, eerr] = net::SplitHostPort(exposed);
    // From here on the port the system really gave replaces the parsed one, both in listenAddr_
    // and in the banner.
    listen = net::JoinHostPort(listenHost, port);
    exposed = net::JoinHostPort(exposedHost, port);
  }
  listenAddr_ = listen;
  xbox::PrintBoxInfo("Http", InfoRows(exposed));
}

void Server::Destroy() {
  // Makes the call harmless before Start and when repeated, as the reset below leaves the pointer
  // null.
  if (!transport_) return;
  transport_->Stop();
  transport_.reset();  // closes the connections
}

std::shared_ptr<Server> NewServer(std::vector<Option> opts) {
  // Options run after the settings were read, so a value set in code wins over etc.http, and a
  // later option over an earlier one. Empty options are skipped, and nothing is bound until Start.
  options o = DefaultOptions();
  for (auto& f : opts) {
    if (f) f(o);
  }
  return std::make_shared<Server>(std::move(o));
}

}  // namespace tarn::http
