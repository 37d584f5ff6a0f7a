// The user locator on Redis: the gate key "<prefix>:locate:user:<uid>:gate" (a string), the node
// key "<prefix>:locate:user:<uid>:node" (a hash from node service name to node id), both expiring
// 48 h after the last bind, and every change announced as a JSON event on
// "<prefix>:locate:cluster:<kind>:event". Gates outside this system use the same keys and
// channels.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/core/redis/redis.h"
#include "tarn/locate/locate.h"

namespace tarn::locate::redis {

// The locator's options; the tagged ones are read from etc.locate.redis.<tag>.
struct Options {
  std::vector<std::string> Addrs = {"127.0.0.1:6379"};
  int64_t DB = 0;
  std::string Username;
  std::string Password;
  std::string CertFile;
  std::string KeyFile;
  std::string CaFile;
  int64_t MaxRetries = 3;
  std::string Prefix = "tarn:locate";
  std::stop_token Ctx;                          // parent context: never ends by default
  std::shared_ptr<tarn::redis::Client> Client;  // a ready client, used as it is
  // Pause before reopening a lost subscription: doubles from the first up to the second.
  std::chrono::nanoseconds ResubscribeMin = std::chrono::seconds(1);
  std::chrono::nanoseconds ResubscribeMax = std::chrono::seconds(30);
  // An unbind that fails (Redis unreachable) is made again in the background, after a pause
  // that doubles from the first up to the second, until it succeeds, the binding names another
  // instance, or this many more attempts failed; what is given up is logged.
  int64_t UnbindRetries = 10;
  std::chrono::nanoseconds UnbindRetryMin = std::chrono::seconds(1);
  std::chrono::nanoseconds UnbindRetryMax = std::chrono::seconds(60);
  // How often, once it holds bindings, the locator looks for a shard of the store that lost its
  // data (restarted without it), to write back what it holds there.
  std::chrono::nanoseconds StoreCheck = std::chrono::seconds(3);
};
TARN_RECORD(Options, TARN_FIELD(Addrs, R"(etc:"addrs")"), TARN_FIELD(DB, R"(etc:"db")"),
            TARN_FIELD(Username, R"(etc:"username")"), TARN_FIELD(Password, R"(etc:"password")"),
            TARN_FIELD(CertFile, R"(etc:"certFile")"), TARN_FIELD(KeyFile, R"(etc:"keyFile")"),
            TARN_FIELD(CaFile, R"(etc:"caFile")"), TARN_FIELD(MaxRetries, R"(etc:"maxRetries")"),
            TARN_FIELD(Prefix, R"(etc:"prefix")"))

using Option = std::function<void(Options&)>;

Option WithAddrs(std::vector<std::string> addrs);
Option WithDB(int64_t db);
Option WithUsername(std::string username);
Option WithPassword(std::string password);
Option WithCertFile(std::string file);
Option WithKeyFile(std::string file);
Option WithCaFile(std::string file);
Option WithMaxRetries(int64_t n);
Option WithPrefix(std::string prefix);
Option WithContext(std::stop_token ctx);
Option WithClient(std::shared_ptr<tarn::redis::Client> client);
Option WithResubscribeBackoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max);
Option WithUnbindRetry(int64_t retries, std::chrono::nanoseconds min, std::chrono::nanoseconds max);
Option WithStoreCheck(std::chrono::nanoseconds every);

// Never fails: a construction error is kept and returned by every operation.
std::shared_ptr<Locator> NewLocator(std::initializer_list<Option> opts = {});

}  // namespace tarn::locate::redis
