#include "bench/service.h"

#include <poll.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace bench {

ServiceStandIn::ServiceStandIn(std::string path)
    : path_(std::move(path)),
      socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      wake_(::eventfd(0, EFD_CLOEXEC)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  path_.copy(addr.sun_path, path_.size());
  ::unlink(path_.c_str());
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + 1)) != 0) {
    throw std::runtime_error("bind " + path_ + ": " + std::strerror(errno));
  }
  reader_ = std::thread([this] { receive(); });
}

ServiceStandIn::~ServiceStandIn() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  reader_.join();
  ::unlink(path_.c_str());
}

std::size_t ServiceStandIn::Stored() {
  std::lock_guard lock(mu_);
  return store_.size();
}

std::pair<std::string, std::vector<int>> ServiceStandIn::Store() {
  std::lock_guard lock(mu_);
  std::pair<std::string, std::vector<int>> out;
  for (const auto& [name, fd] : store_) {
    out.first += (out.first.empty() ? "" : ":") + name;
    out.second.push_back(fd.get());
  }
  return out;
}

void ServiceStandIn::receive() {
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) continue;
    std::vector<Fd> passed;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        passed.emplace_back(fd);
      }
    }
    const std::string text(buf, static_cast<std::size_t>(n));
    const std::size_t at = text.find("FDNAME=");
    std::string name = at == std::string::npos ? "unknown" : text.substr(at + 7);
    name = name.substr(0, name.find('\n'));
    std::lock_guard lock(mu_);
    if (text.starts_with("FDSTORE=1")) {
      for (Fd& fd : passed) store_.emplace(name, std::move(fd));
    } else if (text.starts_with("FDSTOREREMOVE=1")) {
      store_.erase(name);
    }
  }
}

}  // namespace bench
