// The gateway connection's TCP side: the name lookup, which may be abandoned, and the socket
// options that let the kernel notice a dead path.
#include "internal/agent/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "internal/agent/off_loop.h"
#include "internal/base/limits.h"
#include "internal/base/text.h"

namespace agent {

using tcp = net::ip::tcp;
using boost::system::error_code;

net::awaitable<base::Result<std::vector<tcp::endpoint>>> resolve(std::string host,
                                                                 std::string port) {
  unsigned long portNumber = 0;
  for (char c : port) {
    portNumber = portNumber * 10 + static_cast<unsigned long>(c - '0');
    if (portNumber > 65535) co_return base::Error("invalid port " + port);
  }
  error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (!ec) {
    co_return std::vector<tcp::endpoint>{
        tcp::endpoint(address, static_cast<unsigned short>(portNumber))};
  }

  struct Lookup {
    int rc = 0;
    int err = 0;  // errno, for EAI_SYSTEM
    std::vector<tcp::endpoint> endpoints;
  };
  // Named before it is awaited on: g++ 12 may destroy a temporary in an awaited expression
  // twice.
  std::function<Lookup()> call = [host, port, portNumber] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    Lookup l;
    l.rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    l.err = errno;
    for (addrinfo* ai = res; l.rc == 0 && ai != nullptr; ai = ai->ai_next) {
      tcp::endpoint ep;
      if (ai->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      ep.port(static_cast<unsigned short>(portNumber));
      l.endpoints.push_back(ep);
    }
    if (res != nullptr) ::freeaddrinfo(res);
    return l;
  };
  auto lookup = co_await runOffLoop(std::move(call));
  if (!lookup) co_return base::Error("lookup " + host + ": abandoned");
  if (lookup->rc != 0) {
    const std::string reason = lookup->rc == EAI_SYSTEM
                                   ? base::Reason(lookup->err)
                                   : base::LowerFirst(::gai_strerror(lookup->rc));
    co_return base::Error("lookup " + host + ": " + reason);
  }
  if (lookup->endpoints.empty()) co_return base::Error("lookup " + host + ": no addresses");
  co_return std::move(lookup->endpoints);
}

// Lets the kernel end the connection when the path to the gateway dies without a reset (a NAT
// entry expired, a link down, the gateway's host frozen), which otherwise goes unnoticed for the
// quarter of an hour that the kernel keeps retransmitting. Data left unacknowledged for
// userTimeout ends it; so does a gateway that advertises no room for that long, since it takes
// nothing. An idle connection is probed from keepIdle on, every keepInterval, and ends at the
// first probe userTimeout after the last sign of life. Failures leave the kernel's defaults.
void watchPath(int fd, const DeadPath& d) {
  const int on = 1;
  const auto userTimeout = static_cast<unsigned>(d.userTimeout.count());
  const auto idle = static_cast<int>(d.keepIdle.count());
  const auto interval = static_cast<int>(d.keepInterval.count());
  const int count = d.keepCount;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void limitUnsent(int fd, int lowWater) {
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
}

}  // namespace agent
