// The floor of a line's cost: the least a program can do to carry a line from a terminal to a
// gateway. One thread waits in level-triggered epoll over every terminal, and for each one
// that is ready makes one read of it and one write of what it read to a loopback connection;
// no framing, no encoding, no timers. The line figures set the agent's processor time per line
// beside this loop's, over the same sessions printing a line a second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/harness.h"
#include "bench/measures.h"

namespace bench {
namespace {

// What the loop sends once its sessions have started, ahead of their lines.
constexpr std::string_view kFloorReady = "floor ready\n";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on a free port of 127.0.0.1.
Fd listenOnLoopback(std::uint16_t& port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) fail("socket");
  sockaddr_in a = loopback(0);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  if (::listen(s.get(), 1) != 0) fail("listen");
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  port = ntohs(a.sin_port);
  return s;
}

// Waits up to timeout for fd to become readable; false when it did not.
bool readable(int fd, Clock::duration timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail("poll");
    return r == 1;
  }
}

// Reads what the loop sends for a while; the lines that came.
std::size_t countLines(int fd, Clock::duration window) {
  std::vector<char> buf(65536);
  std::size_t lines = 0;
  for (const auto end = Clock::now() + window; Clock::now() < end;) {
    if (!readable(fd, end - Clock::now())) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the floor loop's connection ended; see floor.log");
    lines += static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
  }
  return lines;
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write to the bench");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int floorMain(std::uint16_t port, int sessions, const std::string& program) {
  Fd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (out.get() < 0) fail("socket");
  // One segment a line, as the agent sends its messages.
  const int one = 1;
  ::setsockopt(out.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in a = loopback(port);
  if (::connect(out.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    fail("connect");
  }
  Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (ep.get() < 0) fail("epoll_create1");
  std::vector<PtyChild> terminals;
  terminals.reserve(static_cast<std::size_t>(sessions));
  for (int i = 0; i < sessions; ++i) {
    terminals.emplace_back(program, std::vector<std::string>{"-l"});
    epoll_event e{};
    e.events = EPOLLIN;  // level-triggered: registered once, reported while there is output
    e.data.u64 = static_cast<std::uint64_t>(i);
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, terminals.back().leader(), &e) != 0) {
      fail("epoll_ctl");
    }
  }
  // The bench closing its end ends the loop.
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP;
  e.data.u64 = static_cast<std::uint64_t>(sessions);
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, out.get(), &e) != 0) fail("epoll_ctl");
  writeAll(out.get(), kFloorReady.data(), kFloorReady.size());

  std::vector<epoll_event> ready(256);
  char buf[4096];
  for (;;) {
    const int n = ::epoll_wait(ep.get(), ready.data(), static_cast<int>(ready.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("epoll_wait");
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(ready[static_cast<std::size_t>(i)].data.u64);
      if (k == terminals.size()) return 0;
      const int fd = terminals[k].leader();
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        writeAll(out.get(), buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // EIO: the session's program is gone.
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
      }
    }
  }
}

FloorLines floorLines(const Options& o, const Scripts& s, int sessions, Clock::duration settle,
                      Clock::duration window) {
  std::uint16_t port = 0;
  Fd listener = listenOnLoopback(port);
  const char* path = std::getenv("PATH");
  LoggedChild loop(o.self, {"--floor", std::to_string(port), std::to_string(sessions), s.tick},
                   {std::string("PATH=") + (path ? path : "/usr/bin:/bin")}, o.work + "/floor.log");
  if (!readable(listener.get(), 30s)) throw std::runtime_error("the floor loop did not connect");
  Fd in(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (in.get() < 0) fail("accept");
  // Starting thousands of sessions takes a while; their lines follow the loop's word.
  std::string early;
  while (early.find(kFloorReady) == std::string::npos) {
    if (!readable(in.get(), 2min)) throw std::runtime_error("the floor loop did not start");
    char b[256];
    const ssize_t n = ::read(in.get(), b, sizeof b);
    if (n <= 0) throw std::runtime_error("the floor loop ended; see floor.log");
    early.append(b, static_cast<std::size_t>(n));
  }
  countLines(in.get(), settle);
  const double cpu0 = CpuSeconds(loop.pid());
  const auto t0 = Clock::now();
  const std::size_t lines = countLines(in.get(), window);
  const double secs = seconds(Clock::now() - t0);
  FloorLines f;
  f.usPerLine = (CpuSeconds(loop.pid()) - cpu0) / static_cast<double>(lines) * 1e6;
  f.linesPerSecond = static_cast<double>(lines) / secs;
  in.reset();
  if (loop.Wait(2min) == -1) throw std::runtime_error("the floor loop did not end");
  return f;
}

}  // namespace bench
