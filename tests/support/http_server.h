// A scripted HTTP/1.1 server on 127.0.0.1 for tests of the agent's HTTP clients: every request
// is recorded byte for byte, and a handler decides each answer, including answers that never
// come or end early. It also serves as a forward proxy: a proxied request simply arrives with
// an absolute URL (or as CONNECT) in its request line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
  std::string raw;          // every byte received for this request: head and body
  std::string requestLine;  // "POST /api/v1/agent/register HTTP/1.1", without its CRLF
  std::string method;       // "POST"
  std::string target;       // "/api/v1/agent/register", or "http://host/path" through a proxy
  std::vector<std::pair<std::string, std::string>> headers;  // in order; values trimmed
  std::string body;    // after Content-Length or chunked framing is removed
  int connection = 0;  // serial number of the TCP connection it came on, from 0

  // The value of the first header of that name (any letter case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // How many headers of that name the request holds.
  std::size_t HeaderCount(std::string_view name) const;
};

struct HttpResponse {
  enum class Then {
    kKeepOpen,           // answer, then wait for the next request on the same connection
    kClose,              // answer, then close the connection
    kCloseAfterHeaders,  // send the status line and headers only, then close
    kNeverAnswer,        // send nothing; the connection stays open until the client leaves
    kDrop,               // send nothing and close the connection at once
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  // "Content-Length: <body size>" is added unless headers hold Content-Length or
  // Transfer-Encoding already (a larger Content-Length with kClose gives a cut-off body).
  Then then = Then::kKeepOpen;

  static HttpResponse Json(int status, std::string body);
  static HttpResponse Redirect(int status, std::string location);
  static HttpResponse NeverAnswer();
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Listens on 127.0.0.1 with a port of the system's choosing. The handler runs on the
  // connection's own thread, one call per request.
  explicit HttpServer(Handler handler);
  ~HttpServer();  // closes every connection, also those that were never answered
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Every request so far, in the order of arrival (recorded before the handler runs).
  std::vector<HttpRequest> requests() const;
  // Waits until at least n requests have arrived; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int fd, int serial);

  Handler handler_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace testsupport
