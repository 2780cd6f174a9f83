// The serving agent behind the Agent interface, shared by the files that implement it: the
// WebSocket link (link.cc), the connection it serves (agent.cc), message dispatch
// (dispatch.cc) and connection supervision (supervise.cc). Nothing of the WebSocket library
// shows here; it stays inside link.cc.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/log/log.h"
#include "internal/session/session.h"
#include "proto/proto.h"

namespace agent {

// Where a configured gateway URL leads: the pieces of the connection URL.
struct ConnectionURL {
  bool tls = false;       // "wss" rather than "ws"
  std::string authority;  // host and port as written in the configured URL, user info dropped
  std::string host;       // the host alone, without IPv6 brackets: for the resolver and TLS
  std::string port;       // the explicit port, or "80" / "443"
  std::string target;     // "/ws/agent?token=<form-encoded token>"
  std::string url;        // "<scheme>://<authority><target>"; holds the token, never logged
};

// Builds the connection URL for a configured gateway URL and an agent token. An unparsable
// URL gives the parser's error; an empty host is left for the dial to refuse.
base::Result<ConnectionURL> connectionURL(std::string_view gatewayURL, std::string_view token);

// Form encoding of a query value: letters, digits and "-_.~" stay, a space becomes "+", every
// other byte "%XX" with upper-case digits.
std::string formEncode(std::string_view value);

// One open WebSocket connection to a gateway. All of it runs on the agent's event loop; at
// most one read and one write are in flight at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // The next whole message, text and binary alike.
  virtual net::awaitable<base::Result<std::string>> read() = 0;
  // Writes bytes as one text message.
  virtual net::awaitable<base::Status> writeText(std::string_view bytes) = 0;
  // Closes the TCP (or TLS over TCP) transport without a closing handshake; operations in
  // flight fail.
  virtual void closeTransport() = 0;
};

// A lock for coroutines on one event loop, not re-entrant, granted in the order of asking.
class AsyncMutex {
 public:
  explicit AsyncMutex(net::any_io_executor ex) : ex_(std::move(ex)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes holding the lock; false, without it, when the waiting operation was cancelled.
  net::awaitable<bool> lock();
  void unlock();

 private:
  struct Waiter {
    net::steady_timer wake;
    bool granted = false;
  };
  net::any_io_executor ex_;
  bool locked_ = false;
  std::list<Waiter*> waiters_;
};

// Releases an AsyncMutex at the end of a scope.
class Unlocker {
 public:
  explicit Unlocker(AsyncMutex& mu) : mu_(&mu) {}
  Unlocker(const Unlocker&) = delete;
  Unlocker& operator=(const Unlocker&) = delete;
  ~Unlocker() { mu_->unlock(); }

 private:
  AsyncMutex* mu_;
};

class AgentImpl final : public Agent {
 public:
  AgentImpl(net::any_io_executor ex, config::Config& cfg, session::Manager& sessions,
            logging::Logger& logger, Timings timings, Observer& observer = NoObserver());
  AgentImpl(const AgentImpl&) = delete;
  AgentImpl& operator=(const AgentImpl&) = delete;

  // Supervision (supervise.cc).
  net::awaitable<base::Status> Run(StopToken& stop) override;
  net::awaitable<base::Status> reconnect(StopToken& stop);
  net::awaitable<base::Status> fallbackToAPI(StopToken& stop);

  // The gateway link (link.cc, agent.cc).
  net::awaitable<base::Result<std::shared_ptr<Conn>>> dial(StopToken& stop, std::string gatewayURL);
  // Serves one connection from beginning to end; always ends with the reason it ended.
  net::awaitable<base::Error> connectAndServe(StopToken& stop);
  net::awaitable<void> pingLoop(std::shared_ptr<StopToken> stop);
  net::awaitable<base::Status> sendEnvelope(proto::Envelope env);
  // sendEnvelope for a message already in its JSON text.
  net::awaitable<base::Status> sendMessage(std::string message);
  // The caller holds connMu_.
  net::awaitable<base::Status> sendEnvelopeTo(Conn& conn, const proto::Envelope& env);

  // Message dispatch (dispatch.cc).
  net::awaitable<void> handleMessage(proto::Envelope env);
  net::awaitable<void> handleSessionCreate(std::string id, std::uint16_t cols, std::uint16_t rows,
                                           std::string shell);
  net::awaitable<void> onData(std::string id, std::string data);
  net::awaitable<void> onExit(std::string id, std::int64_t exitCode);

  // Whether a connection is installed; for tests.
  bool connected() const { return conn_ != nullptr; }

 private:
  // Puts c (or none) in conn_ under connMu_.
  net::awaitable<void> install(std::shared_ptr<Conn> c);
  // Announces the connection, starts the keepalive and reads until the connection fails.
  net::awaitable<base::Error> serve(StopToken& stop, std::shared_ptr<Conn> conn,
                                    std::shared_ptr<StopToken>& keepalive);
  // Always ends with an error; a Status because a spawned coroutine's result needs a default.
  net::awaitable<base::Status> readLoop(std::shared_ptr<Conn> conn);
  // Waits d; false when stop came first (at once if it already has).
  net::awaitable<bool> pause(std::chrono::milliseconds d, StopToken& stop);
  // The reconnect exchange on a worker thread, abandoned when stop is requested.
  net::awaitable<base::Result<proto::AgentReconnectResponse>> requestGateway(StopToken& stop);

  config::Config& cfg_;
  session::Manager& sessions_;
  logging::Logger& logger_;
  // The current connection, or none. Every read and change of it, and every write on it,
  // happens while connMu_ is held.
  std::shared_ptr<Conn> conn_;
  AsyncMutex connMu_;
  net::any_io_executor ex_;
  const Timings timings_;
  Observer& observer_;
};

}  // namespace agent
