// The file output: writes records to a log file that it rotates by size and, optionally, by
// time period, and optionally compresses once rotated. The alarm output is the same output with
// its own settings.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarn/core/dyn/time_point.h"
#include "tarn/log/internal/entity.h"
#include "tarn/log/internal/format.h"
#include "tarn/log/internal/lost.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::config {
class Configurator;
}  // namespace tarn::config

namespace tarn::log::file {

// The rotation period: "none", "hour", "day", "week", "month" or "year"; anything else is "none".
using Rotate = std::string;

struct Options {
  std::string path = "./log/tarn.log";
  internal::Format format = "text";
  std::chrono::nanoseconds maxAge = std::chrono::hours(24 * 7);  // read, not acted on
  int64_t maxSize = 500ll << 20;
  Rotate rotate = "none";
  bool compress = false;

  // Not settings: the output's name, the clock that stamps file periods, and how often the
  // period is checked while nothing is logged.
  std::string name = "file";
  const xtime::Clock* clock = &xtime::SystemClock();
  std::chrono::nanoseconds tickInterval = std::chrono::seconds(10);
  // The longest a written line waits in the write buffer before it is handed to the system.
  std::chrono::nanoseconds flushDelay = std::chrono::milliseconds(10);
  // Hands bytes of the live file to the system (::write when empty); tests fail it.
  std::function<ssize_t(int fd, const char* data, size_t size)> write = nullptr;
};

using Option = std::function<void(Options&)>;

Option WithPath(std::string path);
Option WithFormat(std::string format);
Option WithMaxAge(std::chrono::nanoseconds age);
Option WithMaxSize(int64_t bytes);
Option WithRotate(std::string rotate);
Option WithCompress(bool on);
Option WithName(std::string name);
Option WithClock(const xtime::Clock* clock);
Option WithTickInterval(std::chrono::nanoseconds every);
Option WithFlushDelay(std::chrono::nanoseconds delay);
Option WithWrite(std::function<ssize_t(int fd, const char* data, size_t size)> write);

// The options under a settings prefix ("etc.log.file", "etc.log.alarm"), with the given default
// path for a missing key: of the process-wide store, or of the one given.
Options ReadOptions(std::string_view prefix, std::string_view default_path);
Options ReadOptions(const config::Configurator& c, std::string_view prefix,
                    std::string_view default_path);

// The period tag of a time for a rotation: "2024030914" (hour), "20240309" (day), "202410" (ISO
// week), "202403" (month), "2024" (year), empty otherwise. t is taken in its own zone.
std::string MakeFileTag(std::string_view rotate, const TimePoint& t);

class Syncer final : public internal::Syncer {
 public:
  explicit Syncer(Options opts);
  ~Syncer() override;

  tarn::Error Close() override;
  std::string_view Name() const override { return opts_.name; }
  // Lines gather in the write buffer and reach the system when it fills, within flushDelay of
  // being written, and at Sync, Close and process exit.
  tarn::Error Write(const internal::Entity& entity) override;
  tarn::Error Sync() override;
  // Keeps the file to itself for good: every later write waits or stays queued.
  tarn::Error SyncForExit() override;

  // The live file's path ("log/tarn-4711.log").
  const std::string& path() const { return path_; }

 private:
  struct QueueShard;
  // Hands a record's line (none for a period check) to the file: directly when the file is
  // free, through the writer's queue otherwise.
  tarn::Error Submit(const TimePoint& now, const std::string_view* line);
  // False when the queue is full.
  bool Enqueue(QueueShard& shard, const TimePoint& now, const std::string_view* line);
  bool AnyQueued() const;
  // The calls below run under mu_.
  // Writes what is queued (the writer's own queue, or all when own is null or the record
  // rotates the file), then the record at now (if any).
  tarn::Error FlushToFile(QueueShard* own, const TimePoint* now, const std::string_view* line);
  tarn::Error DrainShard(QueueShard& shard);
  // The period tag of a record's time, worked out once a second.
  const std::string& PeriodTag(const TimePoint& now);
  // Writes one record's line (none for a period check) into the buffer, rotating as needed.
  tarn::Error WriteLine(const TimePoint& now, const std::string_view* line);
  tarn::Error OpenFile();
  tarn::Error RotateFile();
  tarn::Error RenameRotated(const std::string& tag, int64_t* version);
  tarn::Error Append(std::string_view bytes);
  tarn::Error FlushWriter();
  // Writes bytes to the file whole. On failure the lines it could not write whole count as lost;
  // the first write that succeeds afterwards is preceded by a line that says how many.
  tarn::Error WriteFile(std::string_view bytes);
  // Counts lines that never reached the file.
  void Lost(int64_t lines, const tarn::Error& err);
  void ParseFileMark();
  std::string RotatedName(const std::string& tag, int64_t version, std::string_view ext) const;
  std::string Tag(const TimePoint& t) const { return MakeFileTag(opts_.rotate, t); }
  void StartCompress(std::string src, std::string dst);
  void JoinCompressions();
  void TickLoop(std::stop_token stop);
  // Under mu_: wakes the flusher when the buffer holds bytes it has not been told about.
  void ArmFlush();
  // Wakes the flusher unless it is awake already.
  void Arm();
  void FlushLoop(std::stop_token stop);
  void StopFlusher();

  const Options opts_;
  std::unique_ptr<internal::Formatter> formatter_;
  std::string fileDir_;
  std::string fileName_;
  std::string fileExt_;
  std::string path_;
  bool periodic_ = false;
  bool scan_failed_ = false;

  // Lock order: mu_, then a shard's mu, then flush_mu_; compress_mu_ and tick_mu_
  // are taken alone.
  std::mutex mu_;
  std::string fileTag_;
  int64_t fileVersion_ = 0;
  std::string periodTag_;  // the tag of the second at periodTagSec_ in periodTagOffset_
  int64_t periodTagSec_ = 0;
  int32_t periodTagOffset_ = 0;
  bool periodTagSet_ = false;
  int64_t size_ = 0;
  int fd_ = -1;
  // Lines lost since the last notice of them.
  internal::LostLines lost_;
  std::string writer_;  // the write buffer
  // A queued record: its time, and the length of its line in the shard's bytes.
  struct Queued {
    TimePoint now;
    size_t len = 0;
    bool line = false;  // false for a period check
  };
  std::vector<Queued> batch_;  // the queue's records being written, and their lines
  std::string batch_bytes_;

  std::atomic<bool> closing_{false};
  // The queue, split by writer thread so that writers rarely meet on one lock; a thread always
  // uses the same shard. A writer that finds the file busy copies its line into its shard; at
  // its next turn at the file it writes its shard before its line, so its records keep their
  // order. The flusher, Sync and Close write every shard. Each is swapped out whole by the
  // drain, so both sides keep their room.
  struct alignas(64) QueueShard {
    std::mutex mu;
    std::atomic<size_t> size{0};  // a hint read without mu
    std::vector<Queued> records;
    std::string bytes;
  };
  static constexpr size_t kQueueShards = 16;
  QueueShard shards_[kQueueShards];

  struct Compression {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex compress_mu_;
  std::vector<Compression> compressions_;

  std::mutex tick_mu_;
  std::condition_variable_any tick_cv_;
  std::jthread tick_;

  // Set when bytes enter the empty buffer or a record is queued; cleared under mu_ by the
  // flusher before it writes both out.
  std::atomic<bool> armed_{false};
  std::mutex flush_mu_;
  std::condition_variable_any flush_cv_;
  std::jthread flusher_;
};

// Copies src into dst (which must not exist) as one gzip stream and removes src, only once the
// stream is complete and closed. On failure the partial dst is removed and src kept.
bool CompressFile(const std::string& src, const std::string& dst);

// The file output with the settings under etc.log.file and the option setters applied in order.
std::shared_ptr<Syncer> NewSyncer(std::initializer_list<Option> opts = {});

}  // namespace tarn::log::file
