// A scripted gateway for tests of the agent's link: a WebSocket server on 127.0.0.1 (optionally
// over TLS) with an event loop on a thread of its own. It records every handshake request
// byte for byte and every message in order, answers the upgrade as told (or not at all),
// plays messages, close frames and raw frames on the latest connection, and drops or resets
// the connection on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct GatewayMessage {
  int connection = 0;  // serial number of the connection it came on, from 0
  bool binary = false;
  std::string data;
};

// What the gateway has seen so far.
struct GatewayState {
  int connections = 0;                // TCP connections accepted
  std::vector<std::string> requests;  // the raw handshake request of each connection, in order
  std::vector<GatewayMessage> messages;
  std::map<int, bool> open;             // upgraded connections, and whether each is still open
  std::map<int, std::uint16_t> closes;  // the close status the agent sent on a connection
  std::map<int, std::string> ended;     // why the gateway's read of a connection ended
  std::vector<std::string> pongFrames;  // payloads of WebSocket pong frames from the agent
  int pingFrames = 0;                   // WebSocket ping frames from the agent

  // Messages whose JSON "type" member is type, in order (a plain text search).
  std::vector<GatewayMessage> OfType(const std::string& type) const;
};

class TestGateway {
 public:
  enum class Answer {
    kUpgrade,   // accept the WebSocket upgrade
    kReply200,  // answer the upgrade request with a plain 200 and keep the connection
    kNever,     // read the request and answer nothing, keeping the connection open
  };

  // With a certificate and key (PEM files), the gateway speaks TLS.
  TestGateway(std::string certFile = {}, std::string keyFile = {});
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>", or "wss://..." over TLS.
  std::string url() const;

  void SetAnswer(Answer answer);
  // Stops accepting connections (a dial is refused) or starts again on the same port.
  void Listen(bool on);

  GatewayState state() const;
  // Waits until pred holds for the state (checked under the gateway's lock); false on timeout.
  bool WaitFor(const std::function<bool(const GatewayState&)>& pred,
               std::chrono::milliseconds timeout) const;
  // Waits for the nth (from 0) message whose type is type; nullopt on timeout.
  std::optional<GatewayMessage> WaitForType(const std::string& type, std::size_t nth,
                                            std::chrono::milliseconds timeout) const;

  // On the latest upgraded connection that is still open.
  void Send(const std::string& text);
  void SendBinary(const std::string& bytes);
  // Raw bytes, written on the transport as they are (for frames of the gateway's own making).
  void SendRaw(const std::string& bytes);
  // A close frame with status and reason.
  void SendClose(std::uint16_t code, const std::string& reason);
  // Closes the TCP connection; with reset, with an RST rather than a FIN.
  void Drop(bool reset = false);

  // A server frame (unmasked) of the given first byte and payload.
  static std::string Frame(std::uint8_t firstByte, const std::string& payload);

  struct Impl;  // the loop and its connections, inside test_gateway.cc

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A throw-away certificate for "localhost" and 127.0.0.1 made with the openssl program: the
// paths of cert.pem and key.pem in dir.
struct TestCertificate {
  std::string cert;
  std::string key;
};
TestCertificate MakeCertificate(const std::string& dir);

// The agent's upgrade request byte for byte as the gateway records it; tokenPattern is the
// form-encoded token written as a regular expression. Only the key varies between requests.
inline std::regex UpgradeRequest(const std::string& tokenPattern, std::uint16_t port) {
  return std::regex("GET /ws/agent\\?token=" + tokenPattern +
                    " HTTP/1\\.1\r\n"
                    "Host: 127\\.0\\.0\\.1:" +
                    std::to_string(port) +
                    "\r\n"
                    "User-Agent: agent\r\n"
                    "Connection: Upgrade\r\n"
                    "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
                    "Sec-WebSocket-Version: 13\r\n"
                    "Upgrade: websocket\r\n"
                    "\r\n");
}

}  // namespace testsupport
