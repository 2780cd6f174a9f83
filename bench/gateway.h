// The bench gateway: a WebSocket server on 127.0.0.1, plain or over TLS, that takes the
// agent's connection and is driven synchronously from the bench's own thread, one message at
// a time, so that nothing but the agent and this thread share the processors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bench {

// One upgraded agent connection.
class Link {
 public:
  virtual ~Link() = default;
  // One text message.
  virtual void Send(std::string_view text) = 0;
  // The next whole message, valid until the next Read. Throws when the connection fails or
  // nothing arrives for two minutes.
  virtual std::string_view Read() = 0;
};

class Gateway {
 public:
  // With a certificate and key (PEM files) the gateway speaks TLS.
  explicit Gateway(const std::string& certFile = {}, const std::string& keyFile = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>", or "wss://…".
  std::string url() const;
  // The next agent connection, upgraded; throws when none comes within the timeout.
  std::unique_ptr<Link> Accept(std::chrono::seconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
