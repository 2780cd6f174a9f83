// Output of the commands: results on standard output, usage and errors on standard error.
#include <unistd.h>

#include <cerrno>

#include "cmd/agent/commands.h"

namespace cmd {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace cmd
