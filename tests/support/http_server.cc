// The scripted HTTP server: its accept loop, the reading of each request and the writing of the
// handler's answer, one thread per connection.
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "internal/base/fd.h"

namespace testsupport {
namespace {

using base::Fd;

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

// Reads from a connection into buf until the stop descriptor fires or the peer is gone.
// Returns false when no more bytes will come.
bool readMore(int fd, int stopFd, std::string& buf) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN) != 0) return false;
    char chunk[16384];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Takes one whole request off the front of buf, reading more as needed. False when the
// connection ended or the server is stopping before a whole request arrived.
bool readRequest(int fd, int stopFd, std::string& buf, HttpRequest& req) {
  std::size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, stopFd, buf)) return false;
  }
  const std::string head = buf.substr(0, headEnd);
  std::size_t pos = head.find("\r\n");
  req.requestLine = head.substr(0, pos);
  const auto sp1 = req.requestLine.find(' ');
  const auto sp2 = req.requestLine.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  req.method = req.requestLine.substr(0, sp1);
  if (sp1 != std::string::npos) req.target = req.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  while (pos != std::string::npos) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string_view line(head.data() + start,
                          (pos == std::string::npos ? head.size() : pos) - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  }
  std::size_t consumed = headEnd + 4;

  if (auto te = req.Header("Transfer-Encoding"); te && iequal(*te, "chunked")) {
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = buf.find("\r\n", consumed)) == std::string::npos) {
        if (!readMore(fd, stopFd, buf)) return false;
      }
      const std::size_t size = std::strtoul(buf.c_str() + consumed, nullptr, 16);
      consumed = lineEnd + 2;
      while (buf.size() < consumed + size + 2) {
        if (!readMore(fd, stopFd, buf)) return false;
      }
      req.body.append(buf, consumed, size);
      consumed += size + 2;
      if (size == 0) break;  // no trailers are sent by the clients under test
    }
  } else if (auto cl = req.Header("Content-Length")) {
    const std::size_t size = std::strtoul(cl->c_str(), nullptr, 10);
    while (buf.size() < consumed + size) {
      if (!readMore(fd, stopFd, buf)) return false;
    }
    req.body = buf.substr(consumed, size);
    consumed += size;
  }
  req.raw = buf.substr(0, consumed);
  buf.erase(0, consumed);
  return true;
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t HttpRequest::HeaderCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += iequal(h.first, name) ? 1 : 0;
  return n;
}

HttpResponse HttpResponse::Json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Redirect(int status, std::string location) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

HttpResponse HttpResponse::NeverAnswer() {
  HttpResponse r;
  r.then = Then::kNeverAnswer;
  return r;
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listenFd_ < 0 || stopFd_ < 0) throw std::runtime_error("http server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    ::close(stopFd_);
    throw std::runtime_error("http server: bind");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  acceptor_.join();
  // The acceptor has ended, so the list of connection threads no longer grows.
  for (auto& t : connections_) t.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpServer::acceptLoop() {
  int serial = 0;
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((p[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int id = serial++;
    connections_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void HttpServer::serve(int rawFd, int serial) {
  Fd conn(rawFd);
  std::string buf;
  for (;;) {
    HttpRequest req;
    req.connection = serial;
    if (!readRequest(conn.get(), stopFd_, buf, req)) return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    cv_.notify_all();

    const HttpResponse resp = handler_(req);
    if (resp.then == HttpResponse::Then::kDrop) return;
    if (resp.then == HttpResponse::Then::kNeverAnswer) {
      // Hold the connection, discarding anything more, until the client or the server ends.
      while (readMore(conn.get(), stopFd_, buf)) buf.clear();
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                      std::string(reasonFor(resp.status)) + "\r\n";
    bool framed = false;
    for (const auto& [k, v] : resp.headers) {
      out += k + ": " + v + "\r\n";
      framed = framed || iequal(k, "Content-Length") || iequal(k, "Transfer-Encoding");
    }
    if (!framed) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    out += "\r\n";
    if (resp.then != HttpResponse::Then::kCloseAfterHeaders) out += resp.body;
    sendAll(conn.get(), out);
    if (resp.then != HttpResponse::Then::kKeepOpen) return;
  }
}

}  // namespace testsupport
