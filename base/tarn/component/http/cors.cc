// Cross-origin resource sharing: preflight answers and the headers of simple requests.
#include <algorithm>

#include "tarn/component/http/http.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::http {

namespace {

// An empty list gives an empty string, which the handler below takes as nothing to send.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

}  // namespace

// Defaults and joined lists are settled once here; the returned handler keeps its own copies, so
// the caller's options need not outlive this call.
FrameworkHandler Cors(const CorsOptions& in) {
  CorsOptions o = in;
  if (o.AllowOrigins.empty()) o.AllowOrigins = {"*"};
  if (o.AllowMethods.empty()) o.AllowMethods = {"GET", "POST", "HEAD", "PUT", "DELETE", "PATCH"};
  const bool wildcard =
      std::find(o.AllowOrigins.begin(), o.AllowOrigins.end(), "*") != o.AllowOrigins.end();
  // Browsers reject a wildcard origin on requests with credentials. An empty AllowOrigins has
  // already become the wildcard, so credentials need origins listed by name.
  if (o.AllowCredentials && wildcard) {
    log::Fatalf(
        "[CORS] Insecure setup, 'AllowCredentials' is set to true, and 'AllowOrigins' is set to "
        "a wildcard.");
  }
  const std::string methods = Join(o.AllowMethods);
  const std::string headers = Join(o.AllowHeaders);
  const std::string expose = Join(o.ExposeHeaders);
  const std::string maxAge = o.MaxAge > 0 ? std::to_string(o.MaxAge) : std::string();
  return [o, wildcard, methods, headers, expose, maxAge](Ctx& c) -> Error {
    const std::string origin = c.Get("Origin");
    std::string allow;
    if (wildcard) {
      allow = "*";
    } else {
      for (const auto& a : o.AllowOrigins) {
        // Case is ignored, but the request's own spelling is sent back, since the browser compares
        // it with its own. Without a match allow stays empty and no origin header is sent.
        if (xfmt::EqualFold(a, origin)) allow = origin;
      }
    }
    const bool preflight =
        c.Method() == "OPTIONS" && !c.Get("Access-Control-Request-Method").empty();
    if (!preflight) {
      if (!allow.empty()) c.Set("Access-Control-Allow-Origin", allow);
      if (o.AllowCredentials) c.Set("Access-Control-Allow-Credentials", "true");
      if (!expose.empty()) c.Set("Access-Control-Expose-Headers", expose);
      // The answer depends on the origin, so caches must keep them apart, also when none matched.
      if (!wildcard) c.Set("Vary", "Origin");
      return c.Next();
    }
    c.Set("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    if (!allow.empty()) c.Set("Access-Control-Allow-Origin", allow);
    c.Set("Access-Control-Allow-Methods", methods);
    if (o.AllowCredentials) c.Set("Access-Control-Allow-Credentials", "true");
    const std::string asked = c.Get("Access-Control-Request-Headers");
    // A configured list wins; without one, whatever headers the browser asked for are granted.
    if (!headers.empty()) {
      c.Set("Access-Control-Allow-Headers", headers);
    } else if (!asked.empty()) {
      c.Set("Access-Control-Allow-Headers", asked);
    }
    if (!maxAge.empty()) c.Set("Access-Control-Max-Age", maxAge);
    if (o.AllowPrivateNetwork && c.Get("Access-Control-Request-Private-Network") == "true") {
      c.Set("Access-Control-Allow-Private-Network", "true");
    }
    // The preflight ends here without Next, so no later handler sees it. An origin not allowed
    // gets 204 too; the missing origin header is what makes the browser refuse.
    c.Status(204);
    return nullptr;
  };
}

}  // namespace tarn::http
