// The node's table of client routes: a handler per route number with the route's flags and
// middlewares, plus the optional default, pre-route and post-route handlers.
//
// The table is written only while the node is shut and read afterwards without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tarn/cluster/node/context.h"

namespace tarn::cluster::node {

class Router;

struct RouteEntity {
  int32_t route = 0;
  RouteHandler handler;
  RouteOptions options;
};

// A set of middlewares that routes added through the group run first.
class RouterGroup {
 public:
  explicit RouterGroup(Router* router) : router_(router) {}
  // Appends middlewares; routes added earlier keep the list they got.
  RouterGroup& Middleware(std::initializer_list<MiddlewareHandler> handlers);
  RouterGroup& Middleware(MiddlewareHandler handler) { return Middleware({std::move(handler)}); }
  // Registers the route with the group's middlewares followed by those of opts.
  RouterGroup& AddRouteHandler(int32_t route, RouteHandler handler, RouteOptions opts = {});

 private:
  Router* router_;
  std::vector<MiddlewareHandler> middlewares_;
};

class Router {
 public:
  // working tells whether the node has left the shut state; changes are refused then.
  explicit Router(std::function<bool()> working = nullptr) : working_(std::move(working)) {}

  void AddRouteHandler(int32_t route, RouteHandler handler, RouteOptions opts = {});
  void SetDefaultRouteHandler(RouteHandler handler);
  void SetPreRouteHandler(RouteHandler handler);
  void SetPostRouteHandler(RouteHandler handler);
  bool HasDefaultRouteHandler() const { return static_cast<bool>(default_); }
  // (stateful, exists)
  std::pair<bool, bool> CheckRouteStateful(int32_t route) const;
  RouterGroup Group(std::initializer_list<std::function<void(RouterGroup&)>> groups = {});

  // The entry of a route, or null.
  const RouteEntity* Find(int32_t route) const;
  const std::unordered_map<int32_t, RouteEntity>& Routes() const { return routes_; }
  const RouteHandler& DefaultRouteHandler() const { return default_; }
  const RouteHandler& PreRouteHandler() const { return pre_; }
  const RouteHandler& PostRouteHandler() const { return post_; }

 private:
  bool Working() const { return working_ && working_(); }

  std::function<bool()> working_;
  std::unordered_map<int32_t, RouteEntity> routes_;
  RouteHandler pre_, post_, default_;
};

// The cursor of a route's middleware chain. It lives with its request (a middleware may hand
// the request to a task and move the cursor on from there) until the request is recycled.
class Middleware : public std::enable_shared_from_this<Middleware> {
 public:
  Middleware(const std::vector<MiddlewareHandler>* middlewares, const RouteHandler* handler)
      : middlewares_(middlewares), handler_(handler) {}
  // Skip(ctx, 1).
  void Next(Context& ctx) { Skip(ctx, 1); }
  // Moves the cursor on by skip: the middleware there runs, or the route's handler past the end.
  void Skip(Context& ctx, int skip);

 private:
  int index_ = -1;
  const std::vector<MiddlewareHandler>* middlewares_;
  const RouteHandler* handler_;
};

}  // namespace tarn::cluster::node
