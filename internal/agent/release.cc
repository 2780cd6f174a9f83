// Handing over to a new program in the same process: the connection ended with a close frame
// the gateway answers, the agent's own state for the next program, and the sessions it takes
// over.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/agent/agent_impl.h"
#include "internal/base/limits.h"
#include "internal/base/text.h"

namespace agent {

namespace limits = base::limits;

net::awaitable<base::Status> Connection::close(std::uint16_t code, std::string_view reason) {
  closing_ = true;
  closingStarted_.cancel();
  auto held = co_await writeMu_.lock();
  if (!held) co_return base::Error("close abandoned");
  if (ended()) co_return base::Error("not connected");
  co_return co_await transport_->close(code, reason);
}

net::awaitable<void> Connection::fail(std::uint16_t code, std::string_view reason) {
  closing_ = true;
  closingStarted_.cancel();
  auto held = co_await writeMu_.lock();
  if (!held || ended()) co_return;
  co_await transport_->fail(code, reason);
}

net::awaitable<void> Connection::untilClosing() {
  while (!closing_) {
    auto [ec] = co_await closingStarted_.async_wait(net::as_tuple(net::use_awaitable));
    if (ec != net::error::operation_aborted) continue;
    // Cancelled from outside (the race it is part of is over), or woken by the close.
    auto cs = co_await net::this_coro::cancellation_state;
    if (cs.cancelled() != net::cancellation_type::none) co_return;
  }
}

net::awaitable<void> AgentImpl::Release() {
  released_ = true;
  // A pump waiting for room in its outbox goes on: what it gives the agent from now on waits
  // in the outboxes for the next program, and nothing the gateway does holds the handover up.
  releaseAll();
  // Nothing to end when Run is not running; a Run about to start returns at once.
  if (runsStarted_ == runsEnded_) {
    releaseBeforeRun_ = runsStarted_ == 0;
    co_return;
  }
  const std::uint64_t running = runsStarted_;
  if (std::shared_ptr<Connection> c = current_; c && c->announced() && !c->ended()) {
    // The close frame goes out after the message being written, in place of a write, and
    // nothing is written after it. The read loop reads on, handling everything the gateway sent
    // before its answer; once the answer has come, the gateway has read everything written
    // before the close, and the teardown counts all of that as delivered. What waits stays in
    // the outboxes, for State. A gateway that does not answer within the closing bound, or
    // stops reading while a write waits, has the connection dropped.
    net::steady_timer bound(ex_, limits::kCloseGrace);
    bound.async_wait([c](const boost::system::error_code& ec) {
      if (!ec) c->transport().closeTransport();
    });
    co_await c->close(1001, "going away");
    bound.cancel();
  }
  // Whatever Run is doing (serving, pausing, dialling) ends; it returns without ending the
  // sessions.
  if (!runEnded_) runEnded_ = std::make_unique<net::steady_timer>(ex_);
  runEnded_->expires_at(std::chrono::steady_clock::time_point::max());
  serving_->Stop();
  while (runsEnded_ < running) co_await runEnded_->async_wait(net::as_tuple(net::use_awaitable));
}

// Run has returned: the connection's teardown has put everything unacknowledged back in the
// outboxes, which are all the agent holds for the gateway.
base::Result<std::string> AgentImpl::State() const { return outbox_.Save(); }

base::Status AgentImpl::Resume(std::string_view state) {
  if (!outbox_.Load(state)) return base::Error("unreadable output in the handover");
  return std::nullopt;
}

void AgentImpl::Adopt(session::Handed handed) {
  std::string id = handed.id;
  base::Status failed = sessions_.Adopt(std::move(handed), dataRoute(), exitRoute());
  if (!failed) return;
  // Its shell has been killed; the gateway hears of it as of a shell that did not start.
  logger_.Warn("failed to adopt session", {{"session_id", base::ShortID(id)}, {"error", *failed}});
  net::co_spawn(ex_, onExit(std::move(id), -1), net::detached);
}

void AgentImpl::Ended(const std::string& id, std::int64_t exitCode) {
  net::co_spawn(ex_, onExit(id, exitCode), net::detached);
}

session::OnData AgentImpl::dataRoute() {
  return [this](const std::string& sid, std::span<const std::uint8_t> bytes) {
    return onData(sid, bytes);
  };
}

session::OnExit AgentImpl::exitRoute() {
  return [this](const std::string& sid, std::int64_t code) { return onExit(sid, code); };
}

void AgentImpl::Keep(keep::Store* store) {
  if (keep_ != nullptr && keep_ != store) keep_->Detach();
  keep_ = store;
  outbox_.Keep(nullptr);
  sessions_.KeepInput(nullptr);
  if (store == nullptr) return;
  store->Attach([this, store] {
    outbox_.Describe(*store);
    sessions_.DescribeInput(*store);
  });
  outbox_.Keep(store);
  sessions_.KeepInput(store);
}

AgentImpl::~AgentImpl() {
  if (keep_ == nullptr) return;
  keep_->Detach();
  sessions_.KeepInput(nullptr);
}

}  // namespace agent
