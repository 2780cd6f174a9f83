// Message dispatch: each envelope from the gateway becomes an action on the session manager,
// and the sessions' output, start and end become envelopes for the gateway.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/agent/agent_impl.h"

namespace agent {

namespace {

// Log records name a session by the first 8 bytes of its identifier (all of a shorter one).
// Envelopes are built into named values before they are awaited on: g++ 12 may destroy a
// temporary aggregate in an awaited expression twice.
std::string_view shortID(std::string_view id) { return id.substr(0, 8); }

}  // namespace

net::awaitable<void> AgentImpl::handleMessage(proto::Envelope env) {
  const std::string& type = env.Type;
  if (type == "ping") {
    proto::Envelope pong = proto::NewEnvelope("pong", {});
    co_await sendEnvelope(std::move(pong));
  } else if (type == "session.data") {
    proto::SessionData p;
    if (env.ParsePayload(p)) co_return;
    // The next message is read only once the terminal has taken this input.
    co_await sessions_.Write(p.SessionID, p.Data);
  } else if (type == "session.resize") {
    proto::SessionResize p;
    if (env.ParsePayload(p)) co_return;
    sessions_.Resize(p.SessionID, p.Cols, p.Rows);
  } else if (type == "session.close") {
    proto::SessionClose p;
    if (env.ParsePayload(p)) co_return;
    sessions_.Close(p.SessionID);
  } else if (type == "session.create") {
    proto::SessionCreate p;
    if (auto err = env.ParsePayload(p)) {
      logger_.Warn("invalid session.create", {{"error", *err}});
      co_return;
    }
    // Reading goes on while the shell starts.
    net::co_spawn(ex_,
                  handleSessionCreate(std::move(p.SessionID), p.Cols, p.Rows, std::move(p.Shell)),
                  net::detached);
  }
  // Any other type is not for the agent.
}

net::awaitable<void> AgentImpl::handleSessionCreate(std::string id, std::uint16_t cols,
                                                    std::uint16_t rows, std::string shell) {
  // 1-2. The callbacks run on the session's output pump.
  session::OnData data = [this](const std::string& sid, std::string text) {
    return onData(sid, std::move(text));
  };
  session::OnExit exit = [this](const std::string& sid, std::int64_t code) {
    return onExit(sid, code);
  };

  // 3.
  base::Status failed = sessions_.Start(id, shell, cols, rows, std::move(data), std::move(exit));
  if (failed) {
    // 4.
    logger_.Warn("failed to start session", {{"session_id", shortID(id)}, {"error", *failed}});
    proto::Envelope closed = proto::NewEnvelope("session.closed", proto::SessionClosed{id, -1});
    co_await sendEnvelope(std::move(closed));
    co_return;
  }
  // 5.
  proto::Envelope started = proto::NewEnvelope("session.started", proto::SessionStarted{id});
  co_await sendEnvelope(std::move(started));
}

net::awaitable<void> AgentImpl::onData(std::string id, std::string data) {
  // The bulk of the traffic: the message is built in one pass, straight into its final text.
  std::string message = proto::SessionDataMessage(id, data);
  co_await sendMessage(std::move(message));
}

net::awaitable<void> AgentImpl::onExit(std::string id, std::int64_t exitCode) {
  proto::Envelope env =
      proto::NewEnvelope("session.closed", proto::SessionClosed{std::move(id), exitCode});
  co_await sendEnvelope(std::move(env));
}

}  // namespace agent
