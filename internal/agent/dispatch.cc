// Message dispatch: each envelope from the gateway becomes an action on the session manager,
// and the sessions' output, start and end become envelopes for the gateway.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/agent/agent_impl.h"
#include "internal/base/base64.h"

#include "internal/base/text.h"

namespace agent {

// Envelopes are built into named values before they are awaited on: g++ 12 may destroy a
// temporary aggregate in an awaited expression twice.

net::awaitable<void> AgentImpl::handleMessage(proto::Envelope env) {
  const std::string& type = env.Type;
  if (type == "ping") {
    proto::Envelope pong = proto::NewEnvelope("pong", {});
    co_await sendEnvelope(std::move(pong));
  } else if (type == "session.data") {
    proto::SessionData p;
    if (env.ParsePayload(p)) co_return;
    std::string bytes;
    if (!base::DecodeBase64(p.Data, bytes) || bytes.empty()) co_return;
    // Queued for the session's own writer; the next message is read at once unless that
    // terminal already has a large paste waiting.
    co_await sessions_.Write(p.SessionID, std::move(bytes));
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
  // The session's output and end go to the gateway; these run on its output pump.
  session::OnData data = [this](const std::string& sid, std::span<const std::uint8_t> bytes) {
    return onData(sid, bytes);
  };
  session::OnExit exit = [this](const std::string& sid, std::int64_t code) {
    return onExit(sid, code);
  };

  // Start the shell.
  base::Status failed = sessions_.Start(id, shell, cols, rows, std::move(data), std::move(exit));
  if (failed) {
    // A shell that did not start is reported closed with -1.
    logger_.Warn("failed to start session",
                 {{"session_id", base::ShortID(id)}, {"error", *failed}});
    proto::Envelope closed = proto::NewEnvelope("session.closed", proto::SessionClosed{id, -1});
    co_await sendEnvelope(std::move(closed));
    co_return;
  }
  // Tell the gateway the session runs.
  proto::Envelope started = proto::NewEnvelope("session.started", proto::SessionStarted{id});
  co_await sendEnvelope(std::move(started));
}

}  // namespace agent
