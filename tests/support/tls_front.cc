// The TLS front: its accept loop and the relay of each connection's bytes to the backend.
#include "tests/support/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

namespace {

int listenLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("tls front: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

TlsFront::TlsFront(const std::string& certFile, const std::string& keyFile,
                   std::uint16_t backendPort)
    : backend_(backendPort) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    throw std::runtime_error("tls front: cannot load the certificate");
  }
  ctx_ = ctx;
  listenFd_ = listenLoopback(port_);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsFront::~TlsFront() {
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  acceptor_.join();
  for (auto& t : relays_) t.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsFront::acceptLoop() {
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    relays_.emplace_back([this, fd] { relay(fd); });
  }
}

// One connection: the TLS handshake, then bytes both ways until either side ends, all on this
// thread so that the SSL object is never used by two at once.
void TlsFront::relay(int client) {
  // A client that connects and then says nothing must not hold the front for ever.
  const timeval limit{20, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, client);
  int backend = -1;
  if (SSL_accept(ssl) != 1) {
    ++failed_;
  } else {
    ++handshakes_;
    backend = connectLoopback(backend_);
  }
  char buf[16384];
  while (backend >= 0) {
    pollfd fds[3] = {{client, POLLIN, 0}, {backend, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (SSL_pending(ssl) == 0) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
    } else {
      fds[0].revents = POLLIN;
    }
    if (fds[0].revents != 0) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || !sendAll(backend, buf, static_cast<std::size_t>(n))) break;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
      if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  if (backend >= 0) ::close(backend);
  ::close(client);
}

}  // namespace testsupport
