/*
 * Builds a middleware that answers two URLs from memory: an HTML page that loads Swagger UI, and
 * the API description that page fetches. New does the file reading, path joining and page
 * rendering once, at set-up; the handler it returns then compares request paths and sends the
 * stored text. The path helpers work on strings alone and never look at the file system.
 */
#include "tarn/component/http/swagger/swagger.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "tarn/log/log.h"

namespace tarn::http::swagger {

std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // Runs once more at i == p.size(), so "a/" ends on an empty part, which is skipped; j + 1 then
  // ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // "a/../b" drops "a" and gives "b". With nothing left to drop, a relative path keeps its
      // "..", so "../../x" stays whole, while "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // Doubled slashes collapse in the cleaning: "/" and "docs" make "//docs", then "/docs".
  return CleanPath(a + "/" + b);
}

namespace {

bool EndsWith(const std::string& s, std::string_view suffix) {
  // The size test must come first: the subtraction is unsigned and would wrap for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Goes character by character, so the "&" of a replacement is not escaped again.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Page(const Config& cfg, const std::string& specURL) {
  const std::string title = cfg.Title.empty() ? "API Documentation" : cfg.Title;
  const std::string bundle =
      cfg.SwaggerBundleUrl.empty() ? kDefaultBundleUrl : cfg.SwaggerBundleUrl;
  const std::string preset =
      cfg.SwaggerPresetUrl.empty() ? kDefaultPresetUrl : cfg.SwaggerPresetUrl;
  const std::string styles =
      cfg.SwaggerStylesUrl.empty() ? kDefaultStylesUrl : cfg.SwaggerStylesUrl;
  std::ostringstream o;
  o << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>"
    << Escape(title) << "</title>\n<link rel=\"stylesheet\" href=\"" << Escape(styles)
    << "\">\n</head>\n<body>\n<div id=\"swagger-ui\"></div>\n<script src=\"" << Escape(bundle)
    << "\"></script>\n<script src=\"" << Escape(preset)
    << "\"></script>\n<script>\nwindow.onload = function () {\n  window.ui = SwaggerUIBundle({\n"
    << "    url: \"" << Escape(specURL) << "\",\n    dom_id: \"#swagger-ui\",\n"
    << "    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],\n"
    << "    layout: \"StandaloneLayout\"\n  });\n};\n</script>\n</body>\n</html>\n";
  return o.str();
}

}  // namespace

FrameworkHandler New(const Config& cfg) {
  std::error_code ec;
  // With ec passed, a failed lookup does not throw; it returns false and counts as a missing file.
  if (!std::filesystem::exists(cfg.FilePath, ec)) {
    log::Fatalf("%s file does not exist", cfg.FilePath);
    return [](Ctx& c) { return c.Next(); };
  }
  std::ifstream in(cfg.FilePath, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  // A file that exists but could not be opened has its fail bit set and ends here.
  if (!in.good() && !in.eof()) {
    log::Fatalf("Failed to read provided Swagger file (%s): %v", cfg.FilePath,
                std::string("read error"));
    return [](Ctx& c) { return c.Next(); };
  }
  auto rawSpec = std::make_shared<const std::string>(buf.str());
  // The file's path becomes part of the URL: "/docs" and "./api/spec.yaml" give
  // "/docs/api/spec.yaml".
  const std::string specURL = JoinPath(cfg.BasePath, cfg.FilePath);
  const std::string uiPath = JoinPath("/", cfg.BasePath);
  const std::string pagePath = JoinPath("/", cfg.BasePath.empty() ? "docs" : cfg.BasePath);
  auto page = std::make_shared<const std::string>(Page(cfg, specURL));
  // Captures by value, since cfg may be gone when requests come; copies of the handler share one
  // page and one description.
  return [=](Ctx& c) -> Error {
    const std::string& path = c.Path();
    if (path != uiPath && path != specURL) return c.Next();
    if (CleanPath(path) == pagePath) {
      c.Status(200);
      return c.Send(*page, "text/html; charset=utf-8");
    }
    if (EndsWith(path, ".yaml") || EndsWith(path, ".yml")) {
      c.Set("Cache-Control", "public, max-age=3600");
      return c.Send(*rawSpec, "application/yaml");
    }
    if (EndsWith(path, ".json")) {
      c.Set("Cache-Control", "public, max-age=3600");
      return c.Send(*rawSpec, "application/json");
    }
    // A description file with another extension, such as ".txt", ends here; the suffix tests are
    // case-sensitive.
    c.Status(404);
    return c.SendString("404 page not found\n");
  };
}

}  // namespace tarn::http::swagger
