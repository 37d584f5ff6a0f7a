// Helpers for tests against the Redis server that scripts/test starts (TARN_TEST_REDIS_ADDR).
#pragma once

#include <string>

namespace tarn::redis::testing {

// The test server's address, or "" when none runs (the test then skips).
std::string Addr();
// Runs redis-cli against the test server with the given arguments; returns its output.
std::string Cli(const std::string& args);
// Restarts the test server (same port, same data); true on success.
bool Restart();

}  // namespace tarn::redis::testing
