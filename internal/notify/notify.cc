// The sender of service-manager notifications: one non-blocking datagram socket, opened once.
#include "internal/notify/notify.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace notify {

namespace {

// A decimal number without sign, as the whole text; nullopt otherwise.
std::optional<unsigned long long> number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  unsigned long long value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

Notifier::Notifier(Notifier&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      address_(std::move(o.address_)),
      name_(std::move(o.name_)),
      watchdog_(o.watchdog_) {}

Notifier& Notifier::operator=(Notifier&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    address_ = std::move(o.address_);
    name_ = std::move(o.name_);
    watchdog_ = o.watchdog_;
  }
  return *this;
}

Notifier Notifier::FromEnvironment() {
  Notifier n;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr) return n;
  const std::string_view name(socket);
  sockaddr_un addr{};
  // The abstract namespace's names begin with a zero byte where the "@" stands, and their
  // length is the address's length: no terminating zero belongs to them.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@') ||
      name.size() >= sizeof addr.sun_path) {
    return n;
  }
  addr.sun_family = AF_UNIX;
  name.copy(addr.sun_path, name.size());
  std::size_t length = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++length;  // the path's terminating zero
  }
  n.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (n.fd_ < 0) return n;
  n.address_.assign(reinterpret_cast<const char*>(&addr), length);
  n.name_ = name;

  const auto usec = number(std::getenv("WATCHDOG_USEC"));
  const char* pidText = std::getenv("WATCHDOG_PID");
  const auto pid = number(pidText);
  const bool forUs =
      pidText == nullptr || (pid && *pid == static_cast<unsigned long long>(::getpid()));
  if (usec && *usec > 0 && forUs) n.watchdog_ = std::chrono::microseconds(*usec);
  return n;
}

base::Status Notifier::Send(std::string_view message) const {
  if (fd_ < 0) return std::nullopt;
  const auto* addr = reinterpret_cast<const sockaddr*>(address_.data());
  for (;;) {
    const ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, addr,
                               static_cast<socklen_t>(address_.size()));
    if (n >= 0) return std::nullopt;
    if (errno != EINTR) return base::Error::Os("send", name_, errno);
  }
}

}  // namespace notify
