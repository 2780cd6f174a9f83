// Message dispatch: each envelope from the gateway becomes an action on the session manager,
// and the sessions' output, start and end become envelopes for the gateway.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "internal/agent/agent_impl.h"
#include "internal/base/base64.h"
#include "internal/base/limits.h"
#include "internal/base/text.h"

namespace agent {

namespace limits = base::limits;
using namespace net::experimental::awaitable_operators;

// Envelopes are built into named values before they are awaited on: g++ 12 may destroy a
// temporary aggregate in an awaited expression twice.

// Each message type that the agent serves has its handler here, one per record of proto's
// table; any other type, in the table or not, is not for the agent and is dropped.
net::awaitable<void> AgentImpl::handleMessage(proto::Received msg) {
  if (msg.Invalid) {
    // A payload that does not read is dropped; only a create's is worth a word.
    if (std::holds_alternative<proto::SessionCreate>(msg.Payload)) {
      logger_.Warn("invalid session.create", {{"error", *msg.Invalid}});
    }
    co_return;
  }
  net::awaitable<void> handled =
      std::visit([this](auto& record) { return handle(std::move(record)); }, msg.Payload);
  co_await std::move(handled);
}

net::awaitable<void> AgentImpl::handle(proto::Ping) {
  proto::Envelope pong = proto::NewEnvelope("pong", {});
  co_await sendEnvelope(std::move(pong));
}

net::awaitable<void> AgentImpl::handle(proto::SessionData p) {
  std::string bytes;
  if (!base::DecodeBase64(p.Data, bytes)) co_return;
  co_await handleInput(std::move(p.SessionID), std::move(bytes));
}

net::awaitable<void> AgentImpl::handle(proto::SessionResize p) {
  sessions_.Resize(p.SessionID, p.Cols, p.Rows);
  co_return;
}

net::awaitable<void> AgentImpl::handle(proto::SessionClose p) {
  sessions_.Close(p.SessionID);
  co_return;
}

net::awaitable<void> AgentImpl::handle(proto::SessionCreate p) {
  handleSessionCreate(p.SessionID, p.Cols, p.Rows, p.Shell);
  co_return;
}

net::awaitable<void> AgentImpl::handleInput(std::string id, std::string bytes) {
  if (bytes.empty()) co_return;
  // Queued for the session's own writer; the next message is read at once unless that terminal
  // already has a large paste waiting. Once the connection is closing, the read loop waits for
  // nothing: the gateway's answer is to be read, and what the terminal has not taken is handed
  // over with the session.
  std::shared_ptr<Connection> c = current_;
  if (!c || (sessions_.PendingInput(id) == 0 && bytes.size() <= limits::kInputBound)) {
    co_await sessions_.Write(id, std::move(bytes));
  } else {
    auto queued = sessions_.Write(id, std::move(bytes)) || c->untilClosing();
    co_await std::move(queued);
  }
}

void AgentImpl::handleSessionCreate(const std::string& id, std::uint16_t cols, std::uint16_t rows,
                                    const std::string& shell) {
  // A second create for a running session changes nothing: that shell runs on, and the gateway
  // has had its start. Answering it as a start would pass the running shell, midway through
  // whatever it was doing, for a new one; reporting it closed would end a session that runs.
  if (sessions_.Running(id)) {
    logger_.Warn("session already running", {{"session_id", base::ShortID(id)}});
    return;
  }
  // Start the shell, here, before the next message is read: a close or input for the session
  // that follows finds it, and so does a handover that follows.
  base::Status failed = sessions_.Start(id, shell, cols, rows, dataRoute(), exitRoute());
  if (failed) {
    // A shell that did not start is reported closed with -1.
    logger_.Warn("failed to start session",
                 {{"session_id", base::ShortID(id)}, {"error", *failed}});
    outbox_.End(id, -1);
  } else {
    // The gateway hears that the session runs ahead of anything it prints, on this connection
    // or, when this one is closing or down, right after the next one's announcement, from this
    // program or the next.
    outbox_.Start(id);
  }
  wakeWriter();
}

}  // namespace agent
