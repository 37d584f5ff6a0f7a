// The HTTP server component: Boost.Beast's parser over asio carries the bytes; routing, route
// groups, the middleware chain, recovery, CORS and the Swagger page are ours.
//
//   auto server = http::NewServer({http::WithSigner(signer)});
//   server->Proxy()->Router()->Post("/login", [](http::Context& c) { return c.Success(res); });
//   container->Add(server);
//
// A connection costs no thread: a few I/O threads read and parse every connection, and only a
// whole request, within its limits, goes to a worker of the pool (etc.http.workers) that runs
// its handlers. A slow client holds its connection, never a worker.
//
// Settings (etc.http.*): name, addr, console, bodyLimit, headerLimit, headerCountLimit,
// headerTimeout, requestTimeout, idleTimeout, maxConns, concurrency, strictRouting,
// caseSensitive, certFile, keyFile, workers, cors{...}, swagger{...}.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn/admit/admit.h"
#include "tarn/codes/codes.h"
#include "tarn/component/component.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/crypto/crypto.h"
#include "tarn/crypto/envelope/envelope.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/error.h"
#include "tarn/registry/registry.h"
#include "tarn/transport/transport.h"

namespace tarn::http {

class Ctx;
class Context;
class Proxy;
class App;

// A handler of the framework's request context, and one of the component's Context.
using FrameworkHandler = std::function<Error(Ctx&)>;
using ComponentHandler = std::function<Error(Context&)>;

// A route handler or middleware of either kind. A default-made Handler is of neither kind and is
// skipped where it is given.
class Handler {
 public:
  Handler() = default;
  template <class F>
  requires(std::is_invocable_r_v<Error, F&, Ctx&> && !std::is_same_v<std::decay_t<F>, Handler>)
      Handler(F f)
      : fw_(std::move(f)) {}
  template <class F>
  requires(std::is_invocable_r_v<Error, F&, Context&> && !std::is_invocable_r_v<Error, F&, Ctx&> &&
           !std::is_same_v<std::decay_t<F>, Handler>) Handler(F f)
      : comp_(std::move(f)) {}

  bool framework() const { return static_cast<bool>(fw_); }
  bool component() const { return static_cast<bool>(comp_); }
  const FrameworkHandler& fw() const { return fw_; }
  const ComponentHandler& comp() const { return comp_; }

 private:
  FrameworkHandler fw_;
  ComponentHandler comp_;
};

// One request as the handlers get it: its body is the bytes the client meant (chunks joined,
// gzip or deflate content inflated), never more than the body limit.
struct HttpRequest {
  std::string method;
  std::string target;  // as it arrived: path and query
  std::string path;    // the target's path, percent-escapes decoded
  std::string query;   // behind the first "?", as it arrived
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string remoteAddr;  // the caller's IP address
  // The first value of a header (names compare without case), or null.
  const std::string* Header(std::string_view name) const;
};

// The answer a handler builds.
struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Replaces every value of the header (names compare without case).
  void Set(std::string_view name, std::string value);
  const std::string* Header(std::string_view name) const;
};

// The framework's request context: one request, one task.
class Ctx {
 public:
  Ctx(const HttpRequest& req, HttpResponse& res, std::vector<const FrameworkHandler*> chain)
      : req_(req), res_(res), chain_(std::move(chain)) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  // The request target as it arrived (path and query).
  const std::string& OriginalURL() const { return req_.target; }
  std::string Get(std::string_view header) const;
  const std::string& Body() const { return req_.body; }
  // The caller's address.
  const std::string& IP() const { return req_.remoteAddr; }
  const HttpRequest& Request() const { return req_; }
  HttpResponse& Response() { return res_; }

  Ctx& Status(int status);
  int StatusCode() const { return res_.status; }
  void Set(const std::string& header, const std::string& value);
  std::string ResponseHeader(const std::string& header) const;
  Error SendString(std::string body);
  Error Send(std::string body, const std::string& contentType);
  // A JSON body already encoded, Content-Type application/json.
  Error JSONRaw(std::string body);

  // Runs the next handler of the chain; the end of the chain answers 404.
  Error Next();

 private:
  const HttpRequest& req_;
  HttpResponse& res_;
  std::vector<const FrameworkHandler*> chain_;
  size_t next_ = 0;
};

// The envelope records (request: data is the payload's JSON text as a JSON string; reply: data
// is the payload itself).
using Request = crypto::envelope::Request;
using Resp = crypto::envelope::Resp;

// What a component handler receives: the framework context plus the system's web protocol.
class Context {
 public:
  Context(Ctx& ctx, http::Proxy* proxy) : ctx_(ctx), proxy_(proxy) {}

  Ctx& CTX() { return ctx_; }
  http::Proxy* Proxy() const { return proxy_; }
  const HttpRequest& StdRequest() const { return ctx_.Request(); }

  // Forwarded framework operations.
  const std::string& IP() const { return ctx_.IP(); }
  const std::string& Body() const { return ctx_.Body(); }
  const std::string& Method() const { return ctx_.Method(); }
  const std::string& Path() const { return ctx_.Path(); }
  std::string Get(std::string_view header) const { return ctx_.Get(header); }
  Error Next() { return ctx_.Next(); }

  // Reads and verifies the signed request envelope: the payload's JSON text.
  [[nodiscard]] std::pair<std::string, Error> ParseSignature();

  // A success envelope, signed when the component has a signer. No value: no data (the
  // signature covers "null"); one value: that value; several: a JSON array of them.
  template <class... T>
  Error Success(const T&... data) {
    std::string payload;
    Error err = EncodePayload(&payload, data...);
    if (err) {
      log_marshal_failed(err);
      return Failure();
    }
    return SuccessRaw(sizeof...(T) == 0 ? std::string_view() : std::string_view(payload),
                      sizeof...(T) != 0);
  }
  // Writes a signed success envelope around a payload already encoded by the standard writer.
  Error SuccessRaw(std::string_view payload, bool hasData);

  // An unsigned success envelope carrying only the first value, if any.
  Error SuccessOld() { return WriteResp(codes::OK, {}, false); }
  template <class T, class... Rest>
  Error SuccessOld(const T& first, const Rest&...) {
    auto [payload, err] = json::MarshalSorted(first);
    if (err) return Failure(err);
    return WriteResp(codes::OK, payload, true);
  }

  // A failure envelope: the code of a Code, the code carried by an error, else 2 "unknown".
  Error Failure(const codes::CodePtr& code);
  Error Failure(const tarn::Error& err);
  Error Failure();

 private:
  static Error EncodePayload(std::string*) { return nullptr; }
  template <class T>
  static Error EncodePayload(std::string* out, const T& v) {
    auto [text, err] = json::MarshalSorted(v);
    *out = std::move(text);
    return err;
  }
  template <class T, class U, class... Rest>
  static Error EncodePayload(std::string* out, const T& first, const U& second,
                             const Rest&... rest) {
    out->push_back('[');
    Error err = AppendItem(out, first);
    if (!err) err = AppendItem(out, second);
    ((err = err ? err : AppendItem(out, rest)), ...);
    out->push_back(']');
    return err;
  }
  template <class T>
  static Error AppendItem(std::string* out, const T& v) {
    auto [text, err] = json::MarshalSorted(v);
    if (out->size() > 1) out->push_back(',');
    out->append(text);
    return err;
  }
  static void log_marshal_failed(const tarn::Error& err);
  // An unsigned envelope.
  Error WriteResp(const codes::CodePtr& code, std::string_view data, bool hasData);

  Ctx& ctx_;
  http::Proxy* proxy_;
};

// The component's settings.
struct CorsOptions {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  std::vector<std::string> ExposeHeaders;
  int64_t MaxAge = 0;
  bool AllowPrivateNetwork = false;
};
TARN_RECORD(CorsOptions, TARN_FIELD(Enable, R"(json:"enable")"),
            TARN_FIELD(AllowOrigins, R"(json:"allowOrigins")"),
            TARN_FIELD(AllowMethods, R"(json:"allowMethods")"),
            TARN_FIELD(AllowHeaders, R"(json:"allowHeaders")"),
            TARN_FIELD(AllowCredentials, R"(json:"allowCredentials")"),
            TARN_FIELD(ExposeHeaders, R"(json:"exposeHeaders")"),
            TARN_FIELD(MaxAge, R"(json:"maxAge")"),
            TARN_FIELD(AllowPrivateNetwork, R"(json:"allowPrivateNetwork")"))

struct SwagOptions {
  bool Enable = false;
  std::string Title;
  std::string FilePath;
  std::string BasePath;
  std::string SwaggerBundleUrl;
  std::string SwaggerPresetUrl;
  std::string SwaggerStylesUrl;
};
TARN_RECORD(SwagOptions, TARN_FIELD(Enable, R"(json:"enable")"),
            TARN_FIELD(Title, R"(json:"title")"), TARN_FIELD(FilePath, R"(json:"filePath")"),
            TARN_FIELD(BasePath, R"(json:"basePath")"),
            TARN_FIELD(SwaggerBundleUrl, R"(json:"swaggerBundleUrl")"),
            TARN_FIELD(SwaggerPresetUrl, R"(json:"swaggerPresetUrl")"),
            TARN_FIELD(SwaggerStylesUrl, R"(json:"swaggerStylesUrl")"))

// The member initialisers are the defaults of the settings. A limit, deadline or count of 0 or
// less counts as its default, with a warning at start.
struct options {
  using Duration = std::chrono::nanoseconds;
  std::string name = "http";
  std::string addr = ":8080";
  bool console = false;
  int64_t bodyLimit = 4 * 1024 * 1024;  // bytes a handler gets, after chunks and inflating
  int64_t headerLimit = 16 * 1024;      // bytes of the request line and header fields
  int64_t headerCountLimit = 100;       // header fields of one request
  Duration headerTimeout = std::chrono::seconds(10);   // its first byte to its header's end
  Duration requestTimeout = std::chrono::seconds(30);  // its first byte to its last; and the reply
  Duration idleTimeout = std::chrono::seconds(60);     // a kept-alive connection between requests
  int64_t maxConns = 10000;      // open connections; at it the oldest idle one makes room, if any
  int64_t maxConnsPerIP = 2048;  // open connections from one address; maxConns or more: no bound
  int64_t bodyBudget = 256 * 1024 * 1024;  // bytes of request bodies held at once
  int64_t concurrency = 256 * 1024;        // kept; nothing uses it
  bool strictRouting = false;
  bool caseSensitive = false;
  std::string certFile;
  std::string keyFile;
  int64_t workers = 64;  // threads running handlers
  std::shared_ptr<registry::Registry> registry;
  std::shared_ptr<transport::Transporter> transporter;
  CorsOptions corsOpts;
  SwagOptions swagOpts;
  std::vector<Handler> middlewares;
  std::shared_ptr<crypto::Encryptor> encryptor;
  std::shared_ptr<crypto::Signer> signer;
};
// The settings under etc.http; a limit in bytes may carry a unit ("64K").
TARN_RECORD(options, TARN_FIELD(name, R"(etc:"name")"), TARN_FIELD(addr, R"(etc:"addr")"),
            TARN_FIELD(console, R"(etc:"console")"),
            TARN_FIELD(bodyLimit, R"(etc:"bodyLimit,size")"),
            TARN_FIELD(headerLimit, R"(etc:"headerLimit,size")"),
            TARN_FIELD(headerCountLimit, R"(etc:"headerCountLimit")"),
            TARN_FIELD(headerTimeout, R"(etc:"headerTimeout")"),
            TARN_FIELD(requestTimeout, R"(etc:"requestTimeout")"),
            TARN_FIELD(idleTimeout, R"(etc:"idleTimeout")"),
            TARN_FIELD(maxConns, R"(etc:"maxConns")"),
            TARN_FIELD(maxConnsPerIP, R"(etc:"maxConnsPerIP")"),
            TARN_FIELD(bodyBudget, R"(etc:"bodyBudget,size")"),
            TARN_FIELD(concurrency, R"(etc:"concurrency")"),
            TARN_FIELD(strictRouting, R"(etc:"strictRouting")"),
            TARN_FIELD(caseSensitive, R"(etc:"caseSensitive")"),
            TARN_FIELD(certFile, R"(etc:"certFile")"), TARN_FIELD(keyFile, R"(etc:"keyFile")"),
            TARN_FIELD(workers, R"(etc:"workers")"), TARN_FIELD(corsOpts, R"(etc:"cors")"),
            TARN_FIELD(swagOpts, R"(etc:"swagger")"))

using Option = std::function<void(options&)>;
Option WithRegistry(std::shared_ptr<registry::Registry> r);
Option WithTransporter(std::shared_ptr<transport::Transporter> t);
Option WithEncryptor(std::shared_ptr<crypto::Encryptor> e);
Option WithSigner(std::shared_ptr<crypto::Signer> s);
// Not part of the settings: tests and programs add their own application-wide middlewares.
Option WithMiddlewares(std::vector<Handler> m);

// The options from the settings, before any option function.
options DefaultOptions();

// Routes of the application, or of a group under a prefix.
class Router {
 public:
  virtual ~Router() = default;
  virtual Router& Add(const std::vector<std::string>& methods, const std::string& path,
                      Handler handler, std::vector<Handler> middlewares = {}) = 0;
  Router& Connect(const std::string& p, Handler h, std::vector<Handler> m = {}) {
    return Add({"CONNECT"}, p, std::move(h), std::move(m));
  }
  Router& Delete(const std::string& p, Handler h, std::vector<Handler> m = {}) {
    return Add({"DELETE"}, p, std::move(h), std::move(m));
  }
  Router& Get(const std::string& p, Handler h, std::vector<Handler> m = {}) {
    return Add({"GET"}, p, std::move(h), std::move(m));
  }
  virtual std::shared_ptr<Router> Group(const std::string& prefix,
                                        std::vector<Handler> middlewares = {}) = 0;
  Router& Head(const std::string& p, Handler h, std::vector<Handler> m = {}) {
    return Add({"HEAD"}, p, std::move(h), std::move(m));
  }
  Router& Options(const std::string& p, Handler h, std::vector<Handler> m = {}) {
    return Add({"OPTIONS"}, p, std::move(h), std::move(m));
  }
  Router& Patch(const std::string& p, Handler h, std::vector<Handler> m = {}) {
    return Add({"PATCH"}, p, std::move(h), std::move(m));
  }
  Router& Post(const std::string& p, Handler h, std::vector<Handler> m = {}) {
    return Add({"POST"}, p, std::move(h), std::move(m));
  }
  Router& Put(const std::string& p, Handler h, std::vector<Handler> m = {}) {
    return Add({"PUT"}, p, std::move(h), std::move(m));
  }
  Router& Trace(const std::string& p, Handler h, std::vector<Handler> m = {}) {
    return Add({"TRACE"}, p, std::move(h), std::move(m));
  }
  // Every method of the framework's default list.
  Router& All(const std::string& p, Handler h, std::vector<Handler> m = {});
};

// The framework application: the route table and the application-wide middlewares.
class App {
 public:
  App(bool strictRouting, bool caseSensitive, std::string serverName)
      : strict_(strictRouting), caseSensitive_(caseSensitive), serverName_(std::move(serverName)) {}
  // Middlewares for every request whose path lies under prefix ("" for all).
  void Use(const std::string& prefix, std::vector<FrameworkHandler> handlers);
  void AddRoute(const std::string& method, const std::string& path,
                std::vector<FrameworkHandler> chain);
  // Runs the chain of the request and writes the answer.
  void Serve(const HttpRequest& req, HttpResponse& res);
  const std::string& ServerName() const { return serverName_; }

 private:
  std::string Key(std::string_view path) const;
  struct Use_ {
    std::string prefix;
    std::vector<FrameworkHandler> handlers;
  };
  bool strict_;
  bool caseSensitive_;
  std::string serverName_;
  mutable std::shared_mutex mu_;
  std::vector<Use_> uses_;
  // method -> normalised path -> chain
  std::map<std::string, std::map<std::string, std::vector<FrameworkHandler>>, std::less<>> routes_;
};

class Server;

class Proxy {
 public:
  explicit Proxy(Server* server) : server_(server) {}
  App& GetApp();
  // A new router over the application.
  std::shared_ptr<http::Router> Router();
  std::shared_ptr<crypto::Encryptor> Encryptor() const;
  std::shared_ptr<crypto::Signer> Signer() const;
  // The threads that run handlers at once (etc.http.workers, its default when not positive).
  int64_t Workers() const;
  // A mesh client of the transporter; "missing transporter" without one.
  [[nodiscard]] std::pair<std::shared_ptr<transport::Client>, Error> NewMeshClient(
      std::string_view target);

 private:
  Server* server_;
};

class Transport;

class Workers;

// Waits on a peer handed over at once (PeerWait), for each worker: each thread of them lets
// another run. Past them a handler waits in its place.
inline constexpr int64_t kPeerWaitsPerWorker = 4;

// A handler's wait on a peer (a storage call). Once it has lasted a while and a request waits
// for a worker, another worker runs in the handler's place (up to four such waits a worker), so
// that the requests that need no such peer are not queued behind a peer that stalls; at its end
// the handler runs again once a place is free. Outside a worker it does nothing.
class PeerWait {
 public:
  PeerWait();
  ~PeerWait();
  PeerWait(const PeerWait&) = delete;
  PeerWait& operator=(const PeerWait&) = delete;

 private:
  friend class Workers;
  Workers* workers_;  // the thread's, when it is a worker
  int64_t sinceNs_ = 0;
  admit::Place handedOver_;   // held while another worker runs in its place
  PeerWait* next_ = nullptr;  // the waits not handed over, oldest first
  PeerWait* prev_ = nullptr;
};

class Server final : public component::Base {
 public:
  explicit Server(options opts);
  ~Server() override;
  std::string Name() const override { return opts_.name; }
  void Init() override {}
  // Settles the limits (warning of each that falls back to its default), binds the listen
  // address (a failure is fatal), prints the banner and serves on threads of the component.
  void Start() override;
  // Stops serving: no new connection or request; waits for the handlers running.
  void Destroy() override;
  http::Proxy* Proxy() { return &proxy_; }
  App& app() { return *app_; }
  const options& opts() const { return opts_; }
  // The address bound by Start ("0.0.0.0:8080").
  std::string ListenAddr() const { return listenAddr_; }
  // The banner rows for an exposed address.
  std::vector<std::string> InfoRows(const std::string& exposed) const;

 private:
  options opts_;
  std::unique_ptr<App> app_;
  http::Proxy proxy_;
  std::unique_ptr<Transport> transport_;
  std::string listenAddr_;
};

std::shared_ptr<Server> NewServer(std::vector<Option> opts = {});

// Converts handlers: framework ones as they are, component ones wrapped, others skipped.
std::vector<FrameworkHandler> Convert(const std::vector<Handler>& handlers, http::Proxy* proxy);

// The built-in middlewares.
FrameworkHandler AccessLogger();
FrameworkHandler Recovery();
// Fatal on an insecure setup (credentials with the wildcard origin).
FrameworkHandler Cors(const CorsOptions& opts);

}  // namespace tarn::http
