// The sender of service-manager notifications: one non-blocking datagram socket, opened once.
#include "internal/notify/notify.h"

#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
  // Connected as well (every message still names the address), so that readiness to write
  // tells when the service manager's queue has room again: a queue of ten datagrams, the
  // kernel's default, is full after a few session starts in a row.
  (void)::connect(n.fd_, reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(length));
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

base::Status Notifier::Send(std::string_view message, std::span<const int> fds) const {
  if (fd_ < 0) return base::Error("no service manager to send to");
  msghdr msg{};
  iovec iov{const_cast<char*>(message.data()), message.size()};
  msg.msg_name = const_cast<char*>(address_.data());
  msg.msg_namelen = static_cast<socklen_t>(address_.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control;
  if (!fds.empty()) {
    control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  // A full queue is waited out until it has room, for at most a second in all.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (::sendmsg(fd_, &msg, MSG_NOSIGNAL) >= 0) return std::nullopt;
    if (errno == EINTR) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        giveUp - std::chrono::steady_clock::now());
    if (errno != EAGAIN || left.count() <= 0) return base::Error::Os("send", name_, errno);
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

bool ValidStoreName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    if (c < 0x21 || c > 0x7e || c == ':') return false;
  }
  return true;
}

std::string StoreMessage(std::string_view name, bool poll) {
  std::string m = "FDSTORE=1\nFDNAME=";
  m += name;
  if (!poll) m += "\nFDPOLL=0";
  return m;
}

std::string RemoveMessage(std::string_view name) {
  return "FDSTOREREMOVE=1\nFDNAME=" + std::string(name);
}

std::vector<Passed> TakePassed() {
  std::vector<Passed> out;
  const auto pid = number(std::getenv("LISTEN_PID"));
  const auto count = number(std::getenv("LISTEN_FDS"));
  const char* namesText = std::getenv("LISTEN_FDNAMES");
  const std::string names = namesText != nullptr ? namesText : "";
  const bool ours = pid && *pid == static_cast<unsigned long long>(::getpid());
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Descriptors meant for another process (a variable inherited through a shell) are not
  // this process's to take.
  if (!ours || !count || *count == 0 || *count > 1 << 20) return out;
  std::size_t from = 0;
  for (unsigned long long i = 0; i < *count; ++i) {
    const int fd = 3 + static_cast<int>(i);
    std::string name = "unknown";
    if (from <= names.size()) {
      const std::size_t colon = std::min(names.find(':', from), names.size());
      if (colon > from) name = names.substr(from, colon - from);
      from = colon + 1;
    }
    // Not open: nothing to take at this number.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) continue;
    out.push_back({std::move(name), base::Fd(fd)});
  }
  return out;
}

}  // namespace notify
