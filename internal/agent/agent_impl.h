// The serving agent behind the Agent interface, shared by the files that implement it: the
// WebSocket link (link.cc), the connection it serves (agent.cc), message dispatch
// (dispatch.cc) and connection supervision (supervise.cc). Nothing of the WebSocket library
// shows here; it stays inside link.cc. Only this folder includes it: tests take the steps they
// drive one at a time from steps.h.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/agent/async_mutex.h"
#include "internal/agent/link.h"
#include "internal/agent/replay.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/log/log.h"
#include "internal/session/session.h"
#include "proto/proto.h"

namespace agent {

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
  net::awaitable<void> onData(std::string id, std::span<const std::uint8_t> data);
  net::awaitable<void> onExit(std::string id, std::int64_t exitCode);

  // Whether a connection is installed.
  bool connected() const { return conn_ != nullptr; }

 private:
  // Puts c (or none) in conn_ under connMu_.
  net::awaitable<void> install(std::shared_ptr<Conn> c);
  // Announces the connection, sends what was kept for it, starts the keepalive and reads until
  // the connection fails.
  net::awaitable<base::Error> serve(StopToken& stop, std::shared_ptr<Conn> conn,
                                    std::shared_ptr<StopToken>& live);
  // Always ends with an error; a Status because a spawned coroutine's result needs a default.
  net::awaitable<base::Status> readLoop(std::shared_ptr<Conn> conn);
  // A write on conn failed: if it is the connection being served, it ends with that error.
  void writeFailed(const Conn& conn, const base::Error& err);
  // Sends the output and session ends kept while there was no connection, in order, until
  // nothing is kept or a send fails.
  net::awaitable<void> sendKept();
  // Sends one kept item on the current connection; false when it must be kept again.
  net::awaitable<bool> sendKeptItem(Replay::Item& item);
  // Starts sendKept unless it runs or there is no connection.
  void flushKept();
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
  // Whether the installed connection has been announced: nothing else goes out before.
  bool announced_ = false;
  // The token of the connection being served: stopped by a stop, a failed write on it, or its
  // teardown. Null between connections.
  std::shared_ptr<StopToken> live_;
  // The failed write that ended the connection being served, if one did.
  std::optional<base::Error> writeFailure_;
  // Output and ends of sessions that could not be sent, for the next connection.
  Replay replay_;
  bool sendingKept_ = false;
  net::any_io_executor ex_;
  const Timings timings_;
  Observer& observer_;
};

}  // namespace agent
