// A WebSocket gateway written on raw sockets (plain or TLS, through OpenSSL), for faults that a
// WebSocket library would not commit: it stops reading while the agent writes, dies with its
// connections (the kernel resets those holding unread data), resets a connection, sends frames
// of any shape, and answers the upgrade, holds its answer a while or never answers. Every
// connection has a thread of its own; every descriptor is close-on-exec, so the agent under test
// inherits none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RawMessage {
  int connection = 0;  // serial number of the connection, from 0
  bool binary = false;
  std::string data;
};

// What the gateway has seen so far.
struct RawState {
  int connections = 0;                      // TCP connections accepted
  int upgraded = 0;                         // connections whose upgrade was answered
  std::vector<std::string> requests;        // each connection's handshake request, in order
  std::vector<RawMessage> messages;         // whole data messages, in order
  std::map<int, std::uint16_t> closes;      // the close status the agent sent on a connection
  std::map<int, std::string> closeReasons;  // and the reason that came with it
  std::map<int, bool> open;                 // upgraded connections, and whether each is still open
  // "session.data" of ignored sessions: counted, not kept.
  std::uint64_t ignoredMessages = 0;
  std::uint64_t ignoredBytes = 0;

  // Messages whose "type" member is type (a plain text search), in order.
  std::vector<RawMessage> OfType(const std::string& type) const;
};

class RawGateway {
 public:
  enum class Answer {
    kUpgrade,  // answer the upgrade with 101
    kNever,    // read the request and answer nothing, keeping the connection
  };

  // With a certificate and key (PEM files), the gateway speaks TLS.
  explicit RawGateway(std::string certFile = {}, std::string keyFile = {});
  ~RawGateway();
  RawGateway(const RawGateway&) = delete;
  RawGateway& operator=(const RawGateway&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>", or "wss://…" over TLS.
  std::string url() const;

  void SetAnswer(Answer answer);
  // While paused, no connection's data is read: the agent's writes fill the socket buffers
  // and then wait.
  void PauseReading(bool paused);
  // Whether the gateway keeps TCP open after a close frame, whichever side sent it, reading
  // on until the agent drops the connection; otherwise it echoes the agent's close and drops it.
  void KeepOpenAfterClose(bool keep);
  // While held, a close frame from the agent is recorded but answered only once the hold ends:
  // meanwhile the connection stays open for messages from the gateway, as when a busy gateway
  // has messages in flight.
  void HoldCloseAnswer(bool hold);
  // While held, a new connection's upgrade request is read and recorded, and answered only once
  // the hold ends (as the answer set then has it): the agent's dial stays under way meanwhile.
  void HoldUpgrades(bool hold);
  // "session.data" messages whose session identifier is id are counted but not kept.
  void IgnoreData(const std::string& id);

  // As the death of the gateway's process: the listener and every connection are closed at
  // once, unread data and all, so the kernel resets connections that held any.
  void Kill();
  // Listens again on the same port.
  void Restart();
  // Resets the latest connection (an RST, whatever was read).
  void Reset();

  // On the latest upgraded connection that is still open.
  void Send(const std::string& text);
  void SendRaw(const std::string& bytes);
  // Send as a gateway that holds its messages for the agent: the serial number of the
  // connection that took the message whole, or -1 when none is open or the latest has ended
  // (or answered a close), and the message is still to be sent.
  int TrySend(const std::string& text);
  void SendClose(std::uint16_t code, const std::string& reason);
  // A server frame (unmasked) of the given first byte and payload; masked with a zero key
  // when masked is set.
  static std::string Frame(std::uint8_t firstByte, const std::string& payload, bool masked = false);

  RawState state() const;
  // Waits until pred holds for the state; false on timeout.
  bool WaitFor(const std::function<bool(const RawState&)>& pred,
               std::chrono::milliseconds timeout) const;
  // Waits for the nth (from 0) message whose type is type, on any connection at or after
  // the given one; nullopt on timeout.
  std::optional<RawMessage> WaitForType(const std::string& type, std::size_t nth,
                                        std::chrono::milliseconds timeout,
                                        int fromConnection = 0) const;

  struct Conn;  // one connection and its thread, inside raw_gateway.cc

 private:
  void listen();
  // Stops accepting; with hold, keeps the port bound until the next listen (false if it could
  // not).
  bool stopListening(bool hold);
  void acceptLoop();
  void serve(std::shared_ptr<Conn> c);
  void record(const std::function<void(RawState&)>& f);
  std::shared_ptr<Conn> latest();
  void stopAll(bool reset);

  void* tls_ = nullptr;  // SSL_CTX, when TLS
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  // Between Kill and Restart the port stays bound here, never listening: a dial is refused,
  // but nothing else can take the port meanwhile, not even as the local end of a dial.
  int heldFd_ = -1;
  int wakeFd_ = -1;  // an eventfd that tells the acceptor to stop
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  RawState state_;
  Answer answer_ = Answer::kUpgrade;
  bool paused_ = false;
  bool keepOpen_ = false;
  bool holdAnswer_ = false;
  bool holdUpgrades_ = false;
  std::set<std::string> ignored_;
  std::map<int, std::shared_ptr<Conn>> conns_;
  int latest_ = -1;
};

}  // namespace testsupport
