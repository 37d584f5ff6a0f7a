#include "tarn/log/console/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarn::log::console {

Option WithFormat(std::string format) {
  return [f = std::move(format)](Options& o) { o.format = f; };
}

Option WithFD(int fd) {
  return [fd](Options& o) { o.fd = fd; };
}

Option WithColor(bool color) {
  return [color](Options& o) { o.color = color; };
}

Syncer::Syncer(Options opts)
    : opts_(std::move(opts)),
      formatter_(
          internal::NewFormatter(opts_.format, opts_.color.value_or(::isatty(opts_.fd) == 1))) {}

tarn::Error Syncer::Write(const internal::Entity& entity) {
  if (closed_.load()) return NewTextError("write /dev/stdout: file already closed");
  internal::BufferPtr line = formatter_->Format(entity);
  std::string_view b = line->Bytes();
  while (!b.empty()) {
    ssize_t n = ::write(opts_.fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewTextError(std::string("write /dev/stdout: ") + std::strerror(errno));
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

tarn::Error Syncer::Close() {
  if (closed_.exchange(true)) return NewTextError("close /dev/stdout: file already closed");
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return NewTextError(std::string("close /dev/stdout: ") + std::strerror(errno));
  tarn::Error err;
  if (::dup2(null, opts_.fd) < 0) {
    err = NewTextError(std::string("close /dev/stdout: ") + std::strerror(errno));
  }
  ::close(null);
  return err;
}

std::shared_ptr<Syncer> NewSyncer(std::initializer_list<Option> opts) {
  Options o = ReadOptions();
  for (const Option& opt : opts) opt(o);
  return std::make_shared<Syncer>(std::move(o));
}

}  // namespace tarn::log::console
