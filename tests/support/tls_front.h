// TLS in front of a plain loopback server: accepts TLS connections with a given certificate and
// relays each one's bytes to and from the backend port, one thread per connection. It turns the
// scripted HTTP server into an https API.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TlsFront {
 public:
  TlsFront(const std::string& certFile, const std::string& keyFile, std::uint16_t backendPort);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const { return port_; }
  // TLS handshakes that completed, and those that failed (a client refusing the certificate).
  int handshakes() const { return handshakes_; }
  int failedHandshakes() const { return failed_; }

 private:
  void acceptLoop();
  void relay(int client);

  void* ctx_ = nullptr;  // SSL_CTX
  std::uint16_t backend_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<int> handshakes_{0};
  std::atomic<int> failed_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
};

}  // namespace testsupport
