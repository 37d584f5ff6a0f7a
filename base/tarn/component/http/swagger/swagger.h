// The Swagger UI page and the raw API description, served under a base path by a middleware.
#pragma once

#include <string>

#include "tarn/component/http/http.h"

namespace tarn::http::swagger {

struct Config {
  std::string Title;
  std::string FilePath;  // the description file, read once
  std::string BasePath;  // URL path of the page
  std::string SwaggerBundleUrl;
  std::string SwaggerPresetUrl;
  std::string SwaggerStylesUrl;
};

// Asset addresses used when a setting leaves one empty (Swagger UI 5.28.1).
inline constexpr const char* kDefaultBundleUrl =
    "https://cdn.jsdelivr.net/npm/swagger-ui-dist@5.28.1/swagger-ui-bundle.js";
inline constexpr const char* kDefaultPresetUrl =
    "https://cdn.jsdelivr.net/npm/swagger-ui-dist@5.28.1/swagger-ui-standalone-preset.js";
inline constexpr const char* kDefaultStylesUrl =
    "https://cdn.jsdelivr.net/npm/swagger-ui-dist@5.28.1/swagger-ui.css";

// The middleware. A missing or unreadable description file ends the process (fatal).
FrameworkHandler New(const Config& cfg);

// Slash-separated path cleaning and joining: duplicate and trailing "/" removed, "." and ".."
// resolved; an empty result is ".". Join skips empty elements.
std::string CleanPath(const std::string& p);
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace tarn::http::swagger
