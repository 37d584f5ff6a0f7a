#include "testing/tarnctl/run_dir.h"

#include <cstdlib>
#include <fstream>

#include "tarn/errors/errors.h"

namespace tarnctl {

namespace {

// The value of a KEY=VALUE line as a shell reads it: 'single quoted' parts taken as they stand,
// "double quoted" parts with \\, \" and \$ unescaped, a backslash outside quotes keeping the
// next character. run.env is written in single quotes; hand-written lines may use either.
std::string ShellValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\'') {
      for (++i; i < v.size() && v[i] != '\''; ++i) out += v[i];
    } else if (c == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size() &&
            (v[i + 1] == '"' || v[i + 1] == '\\' || v[i + 1] == '$')) {
          ++i;
        }
        out += v[i];
      }
    } else if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string DefaultRunDir() {
  if (const char* v = std::getenv("TARN_RUN_DIR"); v != nullptr && *v != '\0') return v;
  // scripts/run names the run it started in build/last-run while it is up.
  const std::string source = TARNCTL_SOURCE_DIR;
  std::ifstream last(source + "/build/last-run");
  std::string dir;
  if (std::getline(last, dir) && !dir.empty() && std::ifstream(dir + "/run.env")) return dir;
  return source + "/build/release/run";
}

std::pair<RunDir, tarn::Error> LoadRunDir(const std::string& dir) {
  RunDir r;
  r.dir = dir;
  std::ifstream in(dir + "/run.env");
  if (!in) {
    return {r,
            tarn::errors::New("no run folder at " + dir + " (start scripts/run, or give --run)")};
  }
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    r.all[line.substr(0, eq)] = ShellValue(line.substr(eq + 1));
  }
  auto get = [&](const char* k) {
    auto it = r.all.find(k);
    return it == r.all.end() ? std::string() : it->second;
  };
  r.loginAddr = get("LOGIN_ADDR");
  r.etcdAddr = get("ETCD_ADDR");
  r.redisAddr = get("REDIS_ADDR");
  r.kafkaAddr = get("KAFKA_ADDR");
  r.ns = get("NAMESPACE");
  r.keys = get("KEYS");
  if (r.keys.empty()) r.keys = dir + "/keys";
  if (r.loginAddr.empty()) return {r, tarn::errors::New(dir + "/run.env names no LOGIN_ADDR")};
  return {r, nullptr};
}

}  // namespace tarnctl
