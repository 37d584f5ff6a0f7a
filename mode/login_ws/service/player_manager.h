// The player manager (one held record per account that recently tried to log in) and the login
// queue (logins waiting while 100 or more accounts are held).
//
// Lock order: pmu and qmu are never held together, and neither is held across a storage or
// Redis call. Every field of a held record is read and written under pmu only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mode/login_ws/service/records.h"
#include "tarn/admit/admit.h"
#include "tarn/errors/error.h"
#include "tarn/utils/xtime/xtime.h"

namespace login_ws::service {

class LoginApi;

using Clock = tarn::xtime::Clock;
using SysTime = tarn::xtime::SysTime;

// How long a held record stays after its ready time, how often the sweeper looks, how often the
// worker takes a queued login, and when logins start to queue.
inline constexpr auto kPlayerTTL = std::chrono::minutes(30);
inline constexpr auto kSweepEvery = std::chrono::seconds(60);
inline constexpr auto kQueueEvery = std::chrono::milliseconds(500);
inline constexpr int64_t kQueueFrom = 100;
// The most logins queued at once by default (etc.login.queueLimit): what the worker takes in the
// 30 minutes a held record lives. Past it a login is answered at once and not queued.
inline constexpr int64_t kDefaultQueueLimit = 3600;
// The most logins one address (an IPv6 /64) holds queued at once by default
// (etc.login.queuePerAddress): a client that queues logins of accounts by the thousand does not
// put every honest login behind them.
inline constexpr int64_t kDefaultQueuePerAddress = 16;

// Waits d; false when the owner is stopping. Tests replace it to drive the loops by hand.
using Sleeper = std::function<bool(std::chrono::nanoseconds d)>;

// A keyed one-way digest of a password (HMAC-SHA-256 under a key made once per process).
std::vector<uint8_t> PasswordDigest(const std::string& password);
// Constant-time comparison of a stored digest with a password's.
bool DigestMatches(const std::vector<uint8_t>& digest, const std::string& password);

// The held record. It counts toward the kQueueFrom that queue fresh logins while its login is
// under way (each address to its share) or once it succeeded; a login that failed holds no place
// there (Counts).
struct Player {
  std::string Account;
  int64_t Uid = 0;  // 0 waiting, >0 logged in, -1 a queued login that failed without a uid
  SysTime CreateTime;
  SysTime ReadyTime;
  LoginRes ResInfo;                // the stored reply
  std::vector<uint8_t> AesKey;     // raw session key of the stored reply
  std::vector<uint8_t> PwdDigest;  // digest of the password that produced it; empty: none
  bool UnderWay = false;           // its login is under way: its storage call, or queued
  std::string Group;               // the address group of the client whose login is under way
};

// Whether a held record counts toward the logins that queue fresh ones: a login that succeeded,
// or one under way (of those, each address group counts at most its share).
inline bool Counts(const Player& p) { return p.UnderWay || (p.Uid > 0 && p.ResInfo.code == 0); }
// Whether a held record holds a stored answer that is not a session: a refusal kept for the
// client of a queued login to collect.
inline bool HoldsRefusal(const Player& p) { return p.Uid != 0 && p.ResInfo.code != 0; }

class PlayerManager {
 public:
  explicit PlayerManager(const Clock* clock = &tarn::xtime::SystemClock(), Sleeper sleep = {});
  ~PlayerManager();
  PlayerManager(const PlayerManager&) = delete;
  PlayerManager& operator=(const PlayerManager&) = delete;

  // The most logins under way of one address group that count toward kQueueFrom (a positive
  // count); before any record is added.
  void SetShare(int64_t perAddress);
  // Starts the sweeper task (once).
  void Start();
  // Stops and joins the sweeper.
  void Stop();

  void AddPlayer(Player p);
  void RemovePlayer(const std::string& account);
  std::map<std::string, Player> CopyPlayerlist() const;
  // A copy of the account's record.
  std::optional<Player> GetPlayerByAccount(const std::string& account) const;
  // The held records that count (Counts): logins that succeeded, and logins under way, each
  // address group's to its share.
  int64_t GetOnlineCount() const;
  // Every held record, failed ones included.
  int64_t HeldCount() const;

  // The record of a finished login made with this password (uid not 0, digest matching), copied.
  std::optional<Player> StoredFor(const std::string& account, const std::string& password) const;
  // The same for the password's digest (PasswordDigest) taken beforehand.
  std::optional<Player> StoredFor(const std::string& account,
                                  const std::vector<uint8_t>& digest) const;
  // The stored answer of a finished login made with this password's digest, in one step with
  // its end when it is a refusal (HoldsRefusal): a refusal answers the login it judged once, to
  // the client that collects it; the next login is judged anew.
  std::optional<Player> Collect(const std::string& account, const std::vector<uint8_t>& digest);
  // Ends the account's stored answer, whatever it is (a registration of the account changed
  // what it judged); a login under way keeps its record.
  void EndStored(const std::string& account);
  // Runs fn on the account's current record under the lock; false when there is none.
  bool Update(const std::string& account, const std::function<void(Player&)>& fn);
  // Adds a fresh record and returns the number of records that count after it, in one step.
  // *added, when given, names the record for Withdraw.
  int64_t AddAndCount(Player p, std::shared_ptr<const Player>* added = nullptr);
  // Removes the account's record if it is still the one added (a login refused at once leaves no
  // record behind).
  void Withdraw(const std::string& account, const std::shared_ptr<const Player>& added);

  // One sweeper pass at the clock's now: removes records whose ready time is more than 30 min
  // old, each only if it is still the record that was found old.
  void Sweep();

  const Clock& clock() const { return *clock_; }

 private:
  bool SleepOrStop(std::chrono::nanoseconds d);
  // Under pmu_: the record counted in (sign 1) or out (-1) of onlineCount_.
  void Tally(const Player& p, int sign);
  // Under pmu_: removes the record it points at.
  void Erase(std::map<std::string, std::shared_ptr<Player>>::iterator it);

  const Clock* clock_;
  Sleeper sleep_;
  mutable std::mutex pmu_;
  std::map<std::string, std::shared_ptr<Player>> playersByAccount_;
  int64_t onlineCount_ = 0;  // of the records that count
  int64_t share_ = kDefaultQueuePerAddress;
  std::map<std::string, int64_t> underWay_;  // logins under way by address group

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// One queued login: only what its storage call needs.
struct QueueItem {
  std::string Account;
  std::string DeviceId;
  LoginApi* Api = nullptr;
  std::string Password;  // wiped after use
  int32_t LoginType = 0;
  SysTime JoinTime;
};

// What Enqueue did: the login's 1-based place (0: refused), the queue's length, whether this call
// added it, and why it was refused: the queue is full, or its address holds its share.
struct Enqueued {
  int64_t place = 0;
  int64_t length = 0;
  bool added = false;
  bool addressFull = false;
};

class QueueManager {
 public:
  using Handler = std::function<void(QueueItem&)>;
  explicit QueueManager(const Clock* clock = &tarn::xtime::SystemClock(), Sleeper sleep = {},
                        int64_t limit = kDefaultQueueLimit);
  ~QueueManager();
  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;

  // The most logins queued at once (a positive count) and from one address; before Start.
  void SetLimit(int64_t limit, int64_t perAddress = kDefaultQueuePerAddress);
  // Starts the worker task (once): every 500 ms it takes the first queued login and runs handler
  // on it, waiting for it to finish.
  void Start(Handler handler);
  void Stop();

  // "add" (returns the 1-based place; 0 when the queue is full, or the item's address (DeviceId)
  // holds its share), "remove" (0), "position" (place or 0); else 0.
  int64_t OpQueue(const std::string& op, QueueItem item);
  int64_t AddToQueue(const std::string& account, LoginApi* api, const LoginReq& req,
                     const std::string& deviceId);
  // In one step: the place of the account's queued login when there is one (the item is dropped;
  // place 1 while the worker runs it), else the item added at the end, else (full, or its address
  // holds its share) refused.
  Enqueued Enqueue(QueueItem item);
  // (place, length, "player not in queue" when place is 0)
  [[nodiscard]] std::tuple<int64_t, int64_t, tarn::Error> GetQueueInfo(const std::string& account);
  void RemoveFromQueue(const std::string& account);
  // Takes the first queued login off the queue.
  std::optional<QueueItem> Take();
  // One worker step: take and run; false when the queue was empty.
  bool Step();

 private:
  bool SleepOrStop(std::chrono::nanoseconds d);
  // The first queued login, off the queue; under qmu_.
  std::optional<QueueItem> PopFront();
  // Under qmu_: item queued at the end, in its address's share; its place (0: refused).
  Enqueued Append(QueueItem& item);

  // A queued login and its place in the queue's bound (the cap, and the share of its address),
  // given back as it leaves the queue.
  struct Queued {
    QueueItem item;
    tarn::admit::Place place;
  };

  const Clock* clock_;
  Sleeper sleep_;
  Handler handler_;
  std::mutex qmu_;                              // before the bound's own lock
  std::unique_ptr<tarn::admit::Bound> places_;  // under qmu_
  std::deque<Queued> queue_;
  // The account whose login the worker has taken and runs (empty: none); under qmu_. Until its
  // outcome is stored, that account's polls must not queue a second login.
  std::string running_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread worker_;
};

// Overwrites the text's bytes before it is freed.
void Wipe(std::string& secret);

}  // namespace login_ws::service
