// The descriptor owner's closing, and the whole write.
#include "internal/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace base {

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::close() noexcept { return ::close(std::exchange(fd_, -1)); }

int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Nothing taken and no error: the writer cannot make progress.
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace base
