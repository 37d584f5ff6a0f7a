#include "tarn/config/file/core/source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>

#include "tarn/errors/errors.h"
#include "tarn/errors/fixed.h"
#include "tarn/utils/xfile/xfile.h"

namespace tarn::config::file::core {
namespace {

// The absolute, lexically clean form of a path, without a trailing "/".
std::string Abs(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path.empty() ? "." : path, ec);
  std::string out = (ec ? std::filesystem::path(path) : abs).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A name handed in by a caller must stay below the source's directory.
bool LeavesDirectory(std::string_view file) {
  if (!file.empty() && file.front() == '/') return true;
  for (size_t start = 0; start <= file.size();) {
    size_t slash = file.find('/', start);
    if (slash == std::string_view::npos) slash = file.size();
    if (file.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

bool Hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// Whether the real path r lies below the real directory root.
bool Below(const std::string& root, const std::string& r) {
  return r.size() > root.size() && r.compare(0, root.size(), root) == 0 &&
         (root == "/" || r[root.size()] == '/');
}

// Where p leads once every symlink on it is followed, and whether that lies below `root` (a real
// path). A name that does not exist yet resolves through its existing part; a symlink that leads
// nowhere is refused, since writing through it would create its target wherever that is.
bool ResolvesBelow(const std::string& root, const std::string& p, std::string* real = nullptr) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) return false;
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    resolved = fs::canonical(p, ec);
    if (ec) return false;
  }
  std::string r = resolved.string();
  if (!Below(root, r)) return false;
  if (real) *real = std::move(r);
  return true;
}

constexpr uint32_t kCreate = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t kWrite = IN_MODIFY | IN_CLOSE_WRITE;
constexpr uint32_t kDirMask =
    kCreate | kWrite | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFileMask = kWrite | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Never destroyed: a watcher's thread may still return it at exit.
TARN_NEVER_DESTROYED(Error, ErrWatchStopped, NewTextError("context canceled"));

class FileWatcher final : public Watcher {
 public:
  FileWatcher(const Source* source, int inotify_fd, int wake_fd, std::stop_token stop)
      : source_(source), fds_{inotify_fd, wake_fd}, on_stop_(std::move(stop), [this] { Wake(); }) {}

  // Watches a directory (its files' events arrive with their names) or one file.
  Error Add(const std::string& path, bool dir) {
    int wd = inotify_add_watch(fds_.inotify, path.c_str(), dir ? kDirMask : kFileMask);
    if (wd < 0) return xfile::NewPathError("inotify_add_watch", path, errno);
    watches_[wd] = Watched{path, dir};
    return nullptr;
  }

  [[nodiscard]] std::pair<Configurations, Error> Next() override {
    for (;;) {
      if (stopped_.load()) return {{}, ErrWatchStopped};
      if (!pending_.empty()) {
        Event ev = std::move(pending_.front());
        pending_.pop_front();
        return Handle(ev);
      }
      if (Error err = Wait()) return {{}, err};
    }
  }

  // Called by the task that calls Next.
  Error Stop() override {
    stopped_.store(true);
    if (fds_.inotify >= 0) ::close(fds_.inotify);
    fds_.inotify = -1;
    return nullptr;
  }

 private:
  struct Watched {
    std::string path;
    bool dir;
  };
  struct Event {
    std::string path;
    uint32_t mask;
  };
  // Closed only after the stop callback is gone, so a late stop request never writes to a
  // descriptor number that was reused.
  struct Fds {
    int inotify;
    int wake;
    ~Fds() {
      if (inotify >= 0) ::close(inotify);
      if (wake >= 0) ::close(wake);
    }
  };

  void Wake() {
    stopped_.store(true);
    uint64_t one = 1;
    ssize_t n = ::write(fds_.wake, &one, sizeof one);
    (void)n;  // fails only when the counter is saturated: already awake
  }

  Error Wait() {
    if (fds_.inotify < 0) return ErrWatchStopped;
    pollfd fds[2] = {{fds_.inotify, POLLIN, 0}, {fds_.wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) return nullptr;
      return xfile::NewPathError("poll", "inotify", errno);
    }
    if (stopped_.load() || (fds[1].revents & POLLIN)) return ErrWatchStopped;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return NewTextError("inotify: watch failed");
    if (!(fds[0].revents & POLLIN)) return nullptr;

    alignas(inotify_event) char buf[64 * 1024];
    ssize_t len = ::read(fds_.inotify, buf, sizeof buf);
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) return nullptr;
      return xfile::NewPathError("read", "inotify", errno);
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) return NewTextError("inotify: event queue overflow");
      auto it = watches_.find(ev.wd);
      if (it == watches_.end()) continue;
      if (ev.mask & IN_IGNORED) {
        watches_.erase(it);
        continue;
      }
      std::string path = it->second.path;
      if (it->second.dir && ev.len > 0) path = xfile::Join(path, std::string_view(name));
      pending_.push_back(Event{std::move(path), ev.mask});
    }
    return nullptr;
  }

  [[nodiscard]] std::pair<Configurations, Error> Handle(const Event& ev) {
    // A directory made after the watch started is not followed.
    if ((ev.mask & IN_ISDIR) || !(ev.mask & (kCreate | kWrite))) return {{}, nullptr};
    if (!source_->Loadable(ev.path)) return {{}, nullptr};
    auto [cfg, err] = source_->LoadFile(ev.path);
    if (err) {
      // Gone since the event: nothing to tell (a removal is no edit).
      if (xfile::IsNotExist(err)) return {{}, nullptr};
      // Told as a file that does not read, not as a failure of the watch.
      auto unread = std::make_shared<Configuration>();
      unread->FullPath = ev.path;
      unread->File = std::string(xfile::Base(ev.path));
      const std::string_view ext = xfile::Ext(unread->File);
      unread->Format = ext.empty() ? std::string() : std::string(ext.substr(1));
      unread->Unread = err;
      return {Configurations{std::move(unread)}, nullptr};
    }
    return {Configurations{std::move(cfg)}, nullptr};
  }

  const Source* source_;
  std::atomic<bool> stopped_{false};
  std::map<int, Watched> watches_;
  std::deque<Event> pending_;
  Fds fds_;
  // Last member: unregistered first, before fds_ closes what it writes to.
  std::stop_callback<std::function<void()>> on_stop_;
};

}  // namespace

// Never destroyed: threads still running at exit may use them.
TARN_NEVER_DESTROYED(Error, ErrCannotLoad,
                     NewTextError("the specified file cannot be loaded at the file path"));
TARN_NEVER_DESTROYED(Error, ErrCannotModify,
                     NewTextError("the specified file cannot be modified under the file path"));

std::shared_ptr<Source> NewSource(std::string path, std::string_view mode) {
  return std::make_shared<Source>(std::move(path), mode);
}

std::pair<std::shared_ptr<Configuration>, Error> Source::LoadFile(const std::string& file) const {
  auto [content, err] = xfile::ReadRegularFile(file, kMaxFileSize);
  if (err) return {nullptr, err};
  auto cfg = std::make_shared<Configuration>();
  std::string abs_file = Abs(file);
  std::string abs_source = Abs(path_);
  if (abs_file.compare(0, abs_source.size(), abs_source) == 0 &&
      (abs_file.size() == abs_source.size() || abs_file[abs_source.size()] == '/' ||
       abs_source == "/")) {
    cfg->Path = abs_source == "/" ? abs_file : abs_file.substr(abs_source.size());
  } else {
    cfg->Path = abs_file;
  }
  cfg->File = std::string(xfile::Base(file));
  std::string_view ext = xfile::Ext(cfg->File);
  cfg->Name = cfg->File.substr(0, cfg->File.size() - ext.size());
  cfg->Format = ext.empty() ? std::string() : std::string(ext.substr(1));
  cfg->Content = std::move(content);
  cfg->FullPath = path_ + cfg->Path;
  return {std::move(cfg), nullptr};
}

std::string Source::RealDir() const {
  std::error_code ec;
  auto real = std::filesystem::canonical(path_.empty() ? "." : path_, ec);
  if (ec || !std::filesystem::is_directory(real, ec)) return std::string();
  return real.string();
}

bool Source::Loadable(const std::string& file) const {
  std::string root = RealDir();
  if (root.empty()) return true;  // a one-file source
  std::error_code ec;
  auto real = std::filesystem::canonical(file, ec);
  if (ec) return true;  // missing, or a symlink to nothing: reading it reports that
  return Below(root, real.string()) && !std::filesystem::is_directory(real, ec);
}

std::pair<Configurations, Error> Source::Load(std::string_view file) {
  std::string target = path_;
  if (!file.empty()) {
    auto [info, err] = xfile::Stat(path_);
    if (err) return {{}, err};
    if (!info.IsDir() || LeavesDirectory(file)) return {{}, ErrCannotLoad};
    target = xfile::Join(path_, file);
    // Symlinks may point anywhere below the directory (as mounted volumes use them), not out of it.
    std::string root = RealDir();
    if (root.empty() || !ResolvesBelow(root, target)) {
      auto [_, stat_err] = xfile::Stat(target);
      return {{}, stat_err ? stat_err : ErrCannotLoad};
    }
  }
  auto [info, err] = xfile::Stat(target);
  if (err) return {{}, err};

  Configurations out;
  if (!info.IsDir()) {
    auto [cfg, load_err] = LoadFile(target);
    if (load_err) return {{}, load_err};
    out.push_back(std::move(cfg));
    return {std::move(out), nullptr};
  }
  Error walk_err = xfile::Walk(target, [&](const std::string& p, const xfile::FileInfo& fi) {
    // Every directory is entered, hidden ones too; only the names of files decide.
    if (fi.IsDir()) return Error();
    if (Hidden(fi.Name())) return Error();
    // A symlink that leads out of the directory, or to a folder, is passed over.
    if (S_ISLNK(fi.Mode()) && !Loadable(p)) return Error();
    auto [cfg, load_err] = LoadFile(p);
    if (load_err) return load_err;
    out.push_back(std::move(cfg));
    return Error();
  });
  if (walk_err) return {{}, walk_err};
  return {std::move(out), nullptr};
}

Error Source::Store(std::string_view file, std::string_view content) {
  if (mode_ != WriteOnly && mode_ != ReadWrite) return errors::ErrNoOperationPermission;
  auto [info, err] = xfile::Stat(path_);
  if (err) return err;
  if (!info.IsDir() || file.empty() || LeavesDirectory(file)) return ErrCannotModify;
  std::string real;
  std::string root = RealDir();
  if (root.empty() || !ResolvesBelow(root, xfile::Join(path_, file), &real)) return ErrCannotModify;
  return xfile::WriteFile(real, content);
}

std::pair<std::unique_ptr<Watcher>, Error> Source::Watch(std::stop_token stop) {
  auto [info, err] = xfile::Stat(path_);
  if (err) return {nullptr, err};
  int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return {nullptr, xfile::NewPathError("inotify_init1", path_, errno)};
  int wfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    int e = errno;
    ::close(ifd);
    return {nullptr, xfile::NewPathError("eventfd", path_, e)};
  }
  auto w = std::make_unique<FileWatcher>(this, ifd, wfd, std::move(stop));

  if (!info.IsDir()) {
    if (Error add_err = w->Add(path_, false)) return {nullptr, add_err};
  } else {
    // Every visible directory is watched; a hidden one is not, but its contents are walked.
    // The root is always watched, whatever its name.
    Error walk_err = xfile::Walk(path_, [&](const std::string& p, const xfile::FileInfo& fi) {
      if (!fi.IsDir()) return Error();
      if (p != path_ && Hidden(fi.Name())) return Error();
      return w->Add(p, true);
    });
    if (walk_err) return {nullptr, walk_err};
  }
  return {std::move(w), nullptr};
}

}  // namespace tarn::config::file::core
