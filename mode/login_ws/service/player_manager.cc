/*
 * Keeps login state in memory: PlayerManager holds one record per account and a running online
 * count, QueueManager a first-in first-out queue of logins waiting for the handler. Each has a
 * lock for its data, a second one for stopping, and a background thread that sleeps, does one
 * round and sleeps again until Stop joins it. The count is kept right by taking a record out with
 * Tally before it changes and putting it back after. Stored outcomes are matched by a keyed digest
 * of the password, not by the password itself.
 */
#include "mode/login_ws/service/player_manager.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "mode/login_ws/service/logs.h"
#include "tarn/admit/policies.h"
#include "tarn/crypto/hmac.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"
#include "tarn/utils/xcall/xcall.h"

namespace login_ws::service {

namespace {

// HMAC-SHA256 under a key drawn at start.
const tarn::crypto::Hmac& DigestMac() {
  // Built once, on the first call, even if threads race for it. The key lives only in this
  // process, so a digest can be compared here but means nothing after a restart.
  static const tarn::crypto::Hmac* mac = [] {
    std::vector<uint8_t> k(32);
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      // Without the random source the digest would be guessable: stop here.
      tarn::log::Fatalf("password digest key: no random source");
    }
    auto* m = new tarn::crypto::Hmac(EVP_sha256(), k);  // process-wide, never destroyed
    OPENSSL_cleanse(k.data(), k.size());
    return m;
  }();
  return *mac;
}

}  // namespace

std::vector<uint8_t> PasswordDigest(const std::string& password) {
  auto [digest, err] =
      DigestMac().Sum({reinterpret_cast<const uint8_t*>(password.data()), password.size()});
  // An HMAC under a key made at start fails only without memory: the digest is empty then, and
  // an empty digest matches no password.
  tarn::IgnoreCannotFail(err);
  return digest;
}

bool DigestMatches(const std::vector<uint8_t>& digest, const std::string& password) {
  // Without this, two digests that both failed would be empty and compare as equal over zero
  // bytes.
  if (digest.empty()) return false;
  auto other = PasswordDigest(password);
  return other.size() == digest.size() &&
         CRYPTO_memcmp(other.data(), digest.data(), digest.size()) == 0;
}

void Wipe(std::string& secret) {
  // Overwritten before clear(), which only resets the length and leaves the bytes in the buffer.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// ---- PlayerManager
// -------------------------------------------------------------------------------

PlayerManager::PlayerManager(const Clock* clock, Sleeper sleep)
    : clock_(clock), sleep_(std::move(sleep)) {}

PlayerManager::~PlayerManager() { Stop(); }

bool PlayerManager::SleepOrStop(std::chrono::nanoseconds d) {
  // A sleeper passed in replaces the wait and stopping_ is not looked at, so it must itself return
  // false in the end or Stop would wait in join for good.
  if (sleep_) return sleep_(d);
  std::unique_lock lock(stopMu_);
  // wait_for gives the predicate's value: false after the full time, so the loop goes on, and true
  // once stopping, even if Stop came before the wait.
  return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void PlayerManager::Start() {
  if (sweeper_.joinable()) return;
  sweeper_ = std::thread([this] {
    while (SleepOrStop(kSweepEvery)) Sweep();
  });
}

void PlayerManager::Stop() {
  {
    // Set under the lock: otherwise the notify could fall between the sleeper's test and its sleep
    // and be lost until the period ends.
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void PlayerManager::SetShare(int64_t perAddress) {
  std::lock_guard lock(pmu_);
  share_ = perAddress > 0 ? perAddress : kDefaultQueuePerAddress;
}

// Needs pmu_ held. It works from the record's present fields, so a record must be counted out with
// -1 before they change and back in with 1 after.
void PlayerManager::Tally(const Player& p, int sign) {
  if (!Counts(p)) return;
  if (!p.UnderWay) {
    onlineCount_ += sign;
    return;
  }
  // An address's logins under way count up to its share: those past it change nothing.
  auto [it, fresh] = underWay_.try_emplace(p.Group, 0);
  const int64_t before = it->second;
  it->second += sign;
  // With a share of 2, a group's third login moves 2 to 3 and adds min(3,2) - min(2,2) = 0;
  // dropping from 2 to 1 adds 1 - 2 = -1.
  onlineCount_ += std::min(it->second, share_) - std::min(before, share_);
  if (it->second == 0) underWay_.erase(it);
}

void PlayerManager::Erase(std::map<std::string, std::shared_ptr<Player>>::iterator it) {
  // Counted out first: erasing may free the record.
  Tally(*it->second, -1);
  playersByAccount_.erase(it);
}

void PlayerManager::AddPlayer(Player p) { AddAndCount(std::move(p)); }

// The count is read under the same lock as the insert, so it reflects this record and no later
// one. The pointer handed out through added marks this very session, for Withdraw.
int64_t PlayerManager::AddAndCount(Player p, std::shared_ptr<const Player>* added) {
  auto record = std::make_shared<Player>(std::move(p));
  std::lock_guard lock(pmu_);
  auto [it, fresh] = playersByAccount_.try_emplace(record->Account);
  if (!fresh) {
    tarn::log::Infof("Player %s session replaced in login_ws player manager",
                     Clip(record->Account));
    Tally(*it->second, -1);
  }
  Tally(*record, 1);
  it->second = record;
  if (added) *added = std::move(record);
  return onlineCount_;
}

void PlayerManager::Withdraw(const std::string& account,
                             const std::shared_ptr<const Player>& added) {
  std::lock_guard lock(pmu_);
  auto it = playersByAccount_.find(account);
  // Compared by pointer, not by account: if a newer session took the entry, withdrawing the older
  // one leaves it alone.
  if (it == playersByAccount_.end() || it->second != added) return;
  Erase(it);
}

void PlayerManager::RemovePlayer(const std::string& account) {
  std::lock_guard lock(pmu_);
  auto it = playersByAccount_.find(account);
  if (it == playersByAccount_.end()) return;
  Erase(it);
}

std::map<std::string, Player> PlayerManager::CopyPlayerlist() const {
  std::lock_guard lock(pmu_);
  std::map<std::string, Player> out;
  for (const auto& [account, p] : playersByAccount_) out.emplace(account, *p);
  return out;
}

std::optional<Player> PlayerManager::GetPlayerByAccount(const std::string& account) const {
  std::lock_guard lock(pmu_);
  auto it = playersByAccount_.find(account);
  if (it == playersByAccount_.end()) return std::nullopt;
  return *it->second;
}

int64_t PlayerManager::GetOnlineCount() const {
  std::lock_guard lock(pmu_);
  return onlineCount_;
}

int64_t PlayerManager::HeldCount() const {
  std::lock_guard lock(pmu_);
  return static_cast<int64_t>(playersByAccount_.size());
}

std::optional<Player> PlayerManager::StoredFor(const std::string& account,
                                               const std::string& password) const {
  // The digest is computed outside the lock; only the comparison needs the record.
  return StoredFor(account, PasswordDigest(password));
}

namespace {

// Whether the record holds the outcome of a finished login made with the digest's password.
bool Finished(const Player& p, const std::vector<uint8_t>& digest) {
  return p.Uid != 0 && p.PwdDigest.size() == digest.size() && !digest.empty() &&
         CRYPTO_memcmp(p.PwdDigest.data(), digest.data(), digest.size()) == 0;
}

}  // namespace

std::optional<Player> PlayerManager::StoredFor(const std::string& account,
                                               const std::vector<uint8_t>& digest) const {
  std::lock_guard lock(pmu_);
  auto it = playersByAccount_.find(account);
  if (it == playersByAccount_.end() || !Finished(*it->second, digest)) return std::nullopt;
  return *it->second;
}

std::optional<Player> PlayerManager::Collect(const std::string& account,
                                             const std::vector<uint8_t>& digest) {
  std::lock_guard lock(pmu_);
  auto it = playersByAccount_.find(account);
  if (it == playersByAccount_.end() || !Finished(*it->second, digest)) return std::nullopt;
  Player out = *it->second;
  // Found, copied and erased under one lock, so a refusal is handed out once, while other outcomes
  // stay to be collected again.
  if (HoldsRefusal(out)) Erase(it);
  return out;
}

void PlayerManager::EndStored(const std::string& account) {
  std::lock_guard lock(pmu_);
  auto it = playersByAccount_.find(account);
  if (it == playersByAccount_.end() || it->second->UnderWay || it->second->Uid == 0) return;
  Erase(it);
}

bool PlayerManager::Update(const std::string& account, const std::function<void(Player&)>& fn) {
  std::lock_guard lock(pmu_);
  auto it = playersByAccount_.find(account);
  if (it == playersByAccount_.end()) return false;
  // Counted out by the old fields and in by the new, as when UnderWay changes. fn runs with pmu_
  // held, so it must not call back into this manager.
  Tally(*it->second, -1);
  fn(*it->second);
  Tally(*it->second, 1);
  return true;
}

void PlayerManager::Sweep() {
  const SysTime now = clock_->Now();
  // Holding the pointers keeps the old records alive, so a new record cannot get the same address
  // and pass for the old one below.
  std::vector<std::pair<std::string, std::shared_ptr<Player>>> old;
  {
    std::lock_guard lock(pmu_);
    for (const auto& [account, p] : playersByAccount_) {
      if (now - p->ReadyTime > kPlayerTTL) old.emplace_back(account, p);
    }
  }
  for (const auto& [account, p] : old) {
    std::lock_guard lock(pmu_);
    auto it = playersByAccount_.find(account);
    // A record that was replaced, or made ready again, since it was found old stays.
    if (it == playersByAccount_.end() || it->second != p || now - p->ReadyTime <= kPlayerTTL) {
      continue;
    }
    tarn::log::Infof("Player %s is not ready, remove from player manager", Clip(account));
    Erase(it);
  }
}

// ---- QueueManager
// --------------------------------------------------------------------------------

QueueManager::QueueManager(const Clock* clock, Sleeper sleep, int64_t limit)
    : clock_(clock), sleep_(std::move(sleep)) {
  SetLimit(limit);
}

QueueManager::~QueueManager() { Stop(); }

bool QueueManager::SleepOrStop(std::chrono::nanoseconds d) {
  if (sleep_) return sleep_(d);
  std::unique_lock lock(stopMu_);
  return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void QueueManager::SetLimit(int64_t limit, int64_t perAddress) {
  std::lock_guard lock(qmu_);
  // A queued login is never taken back for another: past either cap it is answered at once.
  places_ = std::make_unique<tarn::admit::Bound>(
      tarn::admit::Caps(limit > 0 ? limit : kDefaultQueueLimit,
                        perAddress > 0 ? perAddress : kDefaultQueuePerAddress),
      tarn::admit::Calls::Rules());
}

// Needs qmu_ held. item is moved from only when it gets a place; on a refusal the caller still has
// the password and must wipe it.
Enqueued QueueManager::Append(QueueItem& item) {
  Enqueued out;
  tarn::admit::Ask ask;
  ask.address = item.DeviceId;
  auto taken = places_->Take(std::move(ask));
  if (taken.place) {
    queue_.push_back(Queued{std::move(item), std::move(taken.place)});
    out.place = static_cast<int64_t>(queue_.size());
    out.added = true;
  } else {
    out.addressFull = taken.refused == tarn::admit::Verdict::kGroup;
  }
  return out;
}

void QueueManager::Start(Handler handler) {
  if (worker_.joinable()) return;
  // Set before the thread starts, so Step can read it without a lock.
  handler_ = std::move(handler);
  worker_ = std::thread([this] {
    while (SleepOrStop(kQueueEvery)) Step();
  });
}

void QueueManager::Stop() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // Joined before qmu_ is taken, since a running Step needs that lock to finish. Logins still
  // queued are then dropped unhandled.
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(qmu_);
  for (auto& q : queue_) Wipe(q.item.Password);
  queue_.clear();
}

// Places count from 1, so 0 means refused, not queued, or an operation with no place to give.
// Search and change share one lock.
int64_t QueueManager::OpQueue(const std::string& op, QueueItem item) {
  std::lock_guard lock(qmu_);
  if (op == "add") {
    const int64_t place = Append(item).place;
    if (place == 0) Wipe(item.Password);
    return place;
  }
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const Queued& q) { return q.item.Account == item.Account; });
  if (op == "remove") {
    if (it != queue_.end()) {
      Wipe(it->item.Password);
      queue_.erase(it);
    }
    return 0;
  }
  if (op == "position") {
    return it == queue_.end() ? 0 : static_cast<int64_t>(it - queue_.begin()) + 1;
  }
  return 0;
}

int64_t QueueManager::AddToQueue(const std::string& account, LoginApi* api, const LoginReq& req,
                                 const std::string& deviceId) {
  return OpQueue("add",
                 QueueItem{account, deviceId, api, req.password, req.login_type, clock_->Now()});
}

Enqueued QueueManager::Enqueue(QueueItem item) {
  std::lock_guard lock(qmu_);
  Enqueued out;
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const Queued& q) { return q.item.Account == item.Account; });
  if (it != queue_.end()) {
    out.place = static_cast<int64_t>(it - queue_.begin()) + 1;
  } else if (!running_.empty() && running_ == item.Account) {
    // The login being handled has left queue_, so a poll for it is told place 1 instead of
    // queueing it twice.
    out.place = 1;
  } else {
    out = Append(item);
  }
  // Once added, the password lives in the queue; otherwise this copy is of no more use, whether
  // the account was waiting, running or refused.
  if (!out.added) Wipe(item.Password);
  out.length = static_cast<int64_t>(queue_.size());
  return out;
}

std::tuple<int64_t, int64_t, tarn::Error> QueueManager::GetQueueInfo(const std::string& account) {
  QueueItem probe;
  probe.Account = account;
  int64_t place = OpQueue("position", std::move(probe));
  int64_t length;
  {
    std::lock_guard lock(qmu_);
    length = static_cast<int64_t>(queue_.size());
  }
  if (place == 0) return {0, length, tarn::errors::New("player not in queue")};
  return {place, length, nullptr};
}

void QueueManager::RemoveFromQueue(const std::string& account) {
  QueueItem probe;
  probe.Account = account;
  OpQueue("remove", std::move(probe));
}

std::optional<QueueItem> QueueManager::PopFront() {
  if (queue_.empty()) return std::nullopt;
  // The password moves out with the item; whoever takes it has to wipe it, as Step does.
  QueueItem item = std::move(queue_.front().item);
  queue_.pop_front();  // its place goes with it
  return item;
}

std::optional<QueueItem> QueueManager::Take() {
  std::lock_guard lock(qmu_);
  return PopFront();
}

bool QueueManager::Step() {
  std::optional<QueueItem> item;
  {
    // Taken and marked running in one step: a poll in between would queue the login again.
    std::lock_guard lock(qmu_);
    item = PopFront();
    if (!item) return false;
    running_ = item->Account;
  }
  // Run without qmu_, so logins can be queued and polled while this one is handled.
  if (handler_) tarn::xcall::Call([&] { handler_(*item); });
  Wipe(item->Password);
  std::lock_guard lock(qmu_);
  // Cleared only after the handler is done; from here on a new request for the account is queued
  // again.
  running_.clear();
  return true;
}

}  // namespace login_ws::service
