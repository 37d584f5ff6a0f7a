/*
 * Guards getenv and setenv with one process-wide mutex. Lookup copies the variable's text while it
 * holds the lock, both Get forms build their Value from that copy after the lock is released, and
 * Set writes under the same lock.
 */
#include "tarn/env/env.h"

#include <stdlib.h>

#include <mutex>

namespace tarn::env {
namespace {

std::mutex& EnvLock() {
  // Allocated once and never deleted, so threads still running at exit can lock it.
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

std::optional<std::string> Lookup(std::string_view key) {
  std::string k(key);
  std::lock_guard lock(EnvLock());
  const char* v = ::getenv(k.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied before the lock is released, since a later setenv may change or free what v points to.
  return std::string(v);
}

value::Value Get(std::string_view key) {
  auto v = Lookup(key);
  return v ? value::NewValue(Dyn::Text(std::move(*v))) : value::NewValue();
}

value::Value Get(std::string_view key, const Dyn& def) {
  auto v = Lookup(key);
  return value::NewValue(v ? Dyn::Text(std::move(*v)) : def);
}

void Set(std::string_view key, std::string_view value) {
  std::string k(key), v(value);
  std::lock_guard lock(EnvLock());
  ::setenv(k.c_str(), v.c_str(), 1);  // failures (a bad name) are ignored
}

}  // namespace tarn::env
