/*
 * Fills the route table and runs requests against it. Groups put their middlewares before a
 * route's own and register through the router, whose setters refuse changes once the node works.
 * For a request, handleRequest finds the route, runs the pre-route handler, then calls the handler
 * directly or starts a cursor whose Skip walks the middlewares towards it. The request's version
 * decides which call finishes it.
 */
#include "tarn/cluster/node/router.h"

#include "tarn/cluster/node/record.h"
#include "tarn/log/log.h"
#include "tarn/utils/xcall/xcall.h"

namespace tarn::cluster::node {

RouterGroup& RouterGroup::Middleware(std::initializer_list<MiddlewareHandler> handlers) {
  for (const auto& h : handlers) middlewares_.push_back(h);
  return *this;
}

RouterGroup& RouterGroup::AddRouteHandler(int32_t route, RouteHandler handler, RouteOptions opts) {
  // A copy, so the route's own middlewares never leak into the group's list and its next routes.
  std::vector<MiddlewareHandler> list = middlewares_;
  for (auto& m : opts.Middlewares) list.push_back(std::move(m));
  opts.Middlewares = std::move(list);
  router_->AddRouteHandler(route, std::move(handler), std::move(opts));
  return *this;
}

void Router::AddRouteHandler(int32_t route, RouteHandler handler, RouteOptions opts) {
  if (Working()) {
    log::Warnf("the node server is working, can't add route handler");
    return;
  }
  // A route number registered twice keeps only the later entry.
  routes_[route] = RouteEntity{route, std::move(handler), std::move(opts)};
}

void Router::SetDefaultRouteHandler(RouteHandler handler) {
  if (Working()) {
    log::Warnf("the node server is working, can't set default route handler");
    return;
  }
  default_ = std::move(handler);
}

void Router::SetPreRouteHandler(RouteHandler handler) {
  if (Working()) {
    log::Warnf("the node server is working, can't set pre-route handler");
    return;
  }
  pre_ = std::move(handler);
}

void Router::SetPostRouteHandler(RouteHandler handler) {
  if (Working()) {
    log::Warnf("the node server is working, can't set post-route handler");
    return;
  }
  post_ = std::move(handler);
}

std::pair<bool, bool> Router::CheckRouteStateful(int32_t route) const {
  const RouteEntity* e = Find(route);
  if (!e) return {false, false};
  return {e->options.Stateful, true};
}

RouterGroup Router::Group(std::initializer_list<std::function<void(RouterGroup&)>> groups) {
  RouterGroup g(this);
  for (const auto& fn : groups) fn(g);
  return g;
}

const RouteEntity* Router::Find(int32_t route) const {
  auto it = routes_.find(route);
  return it == routes_.end() ? nullptr : &it->second;
}

void Middleware::Skip(Context& ctx, int skip) {
  // Recycling the request lets go of its cursor, maybe inside this call.
  std::shared_ptr<Middleware> keep = weak_from_this().lock();
  const int n = static_cast<int>(middlewares_->size());
  // Once the handler's turn has come, a further Next does nothing, so the chain cannot run it
  // twice.
  if (index_ >= n) return;
  auto* rec = dynamic_cast<internal::Record*>(&ctx);
  int32_t v = 0;
  if (rec) {
    v = rec->incrVersion();
    rec->Cancel();
  }
  // With two middlewares the index goes from -1 to 0, 1, then 2, which is past the end and runs
  // the handler.
  index_ += skip;
  if (index_ < n) {
    const MiddlewareHandler& mw = (*middlewares_)[static_cast<size_t>(index_)];
    xcall::Call([&] { mw(*this, ctx); });
  } else {
    xcall::Call([&] { (*handler_)(ctx); });
  }
  if (rec) {
    // A nested Skip on the same request has raised the version, so the outer call's v no longer
    // matches; a middleware that ends the chain leaves the match, and the finish, to this call.
    rec->compareVersionExecDefer(v);
    rec->compareVersionRecycle(v);
  }
}

namespace internal {

void handleRequest(Node& node, Request& req) {
  // The loop's reference keeps the record while the chain runs, even after it was recycled.
  int32_t v = req.incrVersion();
  const Router& router = node.router();
  const RouteEntity* entity = router.Find(req.route_);
  if (!entity && !router.HasDefaultRouteHandler()) {
    req.compareVersionRecycle(v);
    log::Warnf("message routing does not register handler function, route: %v", req.route_);
    return;
  }
  // Runs for the default handler's requests too, but not for those dropped above.
  if (const RouteHandler& pre = router.PreRouteHandler()) xcall::Call([&] { pre(req); });
  if (entity && !entity->options.Middlewares.empty()) {
    auto cursor = std::make_shared<Middleware>(&entity->options.Middlewares, &entity->handler);
    req.cursor_ = cursor;
    cursor->Skip(req, 1);
    // Skip raised the version, so v is stale here and finishing the request is left to the chain.
    return;
  }
  const RouteHandler& h = entity ? entity->handler : router.DefaultRouteHandler();
  xcall::Call([&] { h(req); });
  req.compareVersionExecDefer(v);
  req.compareVersionRecycle(v);
}

}  // namespace internal
}  // namespace tarn::cluster::node
