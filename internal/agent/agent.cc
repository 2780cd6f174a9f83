// The Agent record and the life of one gateway connection: installation, the announcement,
// the output kept during an outage, the keepalive, the read loop, the teardown, and the
// serialised writes of every sender.
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "internal/agent/agent_impl.h"
#include "internal/base/text.h"

namespace agent {

std::unique_ptr<Agent> New(net::any_io_executor ex, config::Config& cfg, session::Manager& sessions,
                           logging::Logger& logger, Timings timings, Observer& observer) {
  return std::make_unique<AgentImpl>(std::move(ex), cfg, sessions, logger, timings, observer);
}

Observer& NoObserver() {
  static Observer nobody;
  return nobody;
}

AgentImpl::AgentImpl(net::any_io_executor ex, config::Config& cfg, session::Manager& sessions,
                     logging::Logger& logger, Timings timings, Observer& observer)
    : cfg_(cfg),
      sessions_(sessions),
      logger_(logger),
      connMu_(ex),
      ex_(std::move(ex)),
      timings_(timings),
      observer_(observer) {}

net::awaitable<void> AgentImpl::install(std::shared_ptr<Conn> c) {
  // Only a cancelled wait leaves without the lock, and nothing cancels the supervision task's.
  auto held = co_await connMu_.lock();
  if (held) conn_ = std::move(c);
}

net::awaitable<base::Error> AgentImpl::connectAndServe(StopToken& stop) {
  // Serve the connection that supervision installed, or dial one.
  std::shared_ptr<Conn> conn;
  if (auto held = co_await connMu_.lock()) conn = conn_;
  if (!conn) {
    observer_.OnLinkState({LinkState::Phase::kConnecting});
    auto dialled = co_await dial(stop, cfg_.GatewayURL);
    if (!dialled) co_return dialled.error();
    conn = std::move(*dialled);
    co_await install(conn);
  }

  logger_.Info("connected to gateway", {{"url", cfg_.GatewayURL}});
  observer_.OnLinkState({LinkState::Phase::kConnected});

  // From here on every way out passes through the teardown.
  std::shared_ptr<StopToken> live;
  base::Error err = co_await serve(stop, conn, live);

  // Teardown. The keepalive task and the sessions are not waited for.
  announced_ = false;
  if (live) live->Stop();
  live_ = nullptr;
  writeFailure_.reset();
  conn->closeTransport();
  co_await install(nullptr);
  co_return err;
}

net::awaitable<base::Error> AgentImpl::serve(StopToken& stop, std::shared_ptr<Conn> conn,
                                             std::shared_ptr<StopToken>& live) {
  // Announce the running sessions. The identifiers are listed before connMu_ is taken.
  const proto::Envelope hello =
      proto::NewEnvelope("agent.hello", proto::AgentHello{sessions_.ActiveIDs()});
  {
    auto held = co_await connMu_.lock();
    base::Status failed = co_await sendEnvelopeTo(*conn, hello);
    if (failed) co_return base::Error::Wrap("send agent.hello", *failed);
    announced_ = true;
  }

  // The connection's own token ends the keepalive and the read: a stop, a failed write on the
  // connection (the keepalive's included) or the teardown stops it.
  live = stop.Child();
  live_ = live;

  // What the sessions printed, and how they ended, while there was no connection.
  flushKept();

  net::co_spawn(ex_, pingLoop(live), net::detached);

  // The read loop. Ending the connection ends the read in progress at once, and a wait for a
  // terminal's input queue to make room: the transport is closed and the read loop's pending
  // operation cancelled.
  net::cancellation_signal cancelRead;
  auto onEnd = live->OnStop([&conn, &cancelRead] {
    conn->closeTransport();
    cancelRead.emit(net::cancellation_type::terminal);
  });
  base::Status failed = co_await net::co_spawn(
      ex_, readLoop(conn), net::bind_cancellation_slot(cancelRead.slot(), net::use_awaitable));
  if (writeFailure_ && !stop.stopped()) co_return *writeFailure_;
  co_return failed ? *failed : base::Error("read: ended");
}

net::awaitable<base::Status> AgentImpl::readLoop(std::shared_ptr<Conn> conn) {
  std::string abandoned;
  try {
    for (;;) {
      auto message = co_await conn->read();
      if (!message) co_return base::Error::Wrap("read", message.error());
      auto env = proto::DecodeEnvelope(*message);
      if (!env) continue;  // not an envelope: dropped without a word
      co_await handleMessage(std::move(*env));
    }
  } catch (const std::exception& e) {
    // A cancelled coroutine throws at its next suspension point.
    abandoned = e.what();
  } catch (...) {
    abandoned = "abandoned";
  }
  co_return base::Error::Wrap("read", base::Error(abandoned));
}

void AgentImpl::writeFailed(const Conn& conn, const base::Error& err) {
  // A write that failed on a connection already torn down tells nothing new.
  if (conn_.get() != &conn || !live_ || live_->stopped()) return;
  writeFailure_ = base::Error::Wrap("write", err);
  live_->Stop();
}

net::awaitable<void> AgentImpl::pingLoop(std::shared_ptr<StopToken> stop) {
  net::steady_timer tick(ex_);
  auto onStop = stop->OnStop([&tick] { tick.cancel(); });
  auto next = std::chrono::steady_clock::now() + timings_.keepalive;
  for (;;) {
    tick.expires_at(next);
    if (stop->stopped()) co_return;
    co_await tick.async_wait(net::as_tuple(net::use_awaitable));
    if (stop->stopped()) co_return;
    proto::Envelope ping = proto::NewEnvelope("ping", {});
    // A failed write has ended the connection by the time the send returns.
    base::Status failed = co_await sendEnvelope(std::move(ping));
    if (failed) co_return;
    // Ticks missed while a send was waiting are dropped, not made up.
    const auto now = std::chrono::steady_clock::now();
    do next += timings_.keepalive;
    while (next <= now);
  }
}

net::awaitable<base::Status> AgentImpl::sendEnvelope(proto::Envelope env) {
  auto bytes = env.Bytes();
  if (!bytes) co_return bytes.error();
  co_return co_await sendMessage(std::move(*bytes));
}

net::awaitable<base::Status> AgentImpl::sendMessage(std::string message) {
  auto held = co_await connMu_.lock();
  if (!held) co_return base::Error("send abandoned");
  // Nothing goes out on a connection before its announcement.
  if (!conn_ || !announced_) co_return base::Error("not connected");
  // The connection stays alive for the write even if a teardown drops it from conn_.
  std::shared_ptr<Conn> conn = conn_;
  base::Status failed = co_await conn->writeText(message);
  if (failed) writeFailed(*conn, *failed);
  co_return failed;
}

net::awaitable<base::Status> AgentImpl::sendEnvelopeTo(Conn& conn, const proto::Envelope& env) {
  auto bytes = env.Bytes();
  if (!bytes) co_return bytes.error();
  co_return co_await conn.writeText(*bytes);
}

void AgentImpl::flushKept() {
  if (sendingKept_ || replay_.Empty() || !conn_ || !announced_) return;
  sendingKept_ = true;
  net::co_spawn(ex_, sendKept(), net::detached);
}

net::awaitable<void> AgentImpl::sendKept() {
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{sendingKept_};
  while (auto item = replay_.Next()) {
    if (item->dropped > 0) {
      logger_.Warn("session output dropped", {{"session_id", base::ShortID(item->id)},
                                              {"bytes", static_cast<std::int64_t>(item->dropped)}});
    }
    if (!co_await sendKeptItem(*item)) co_return;
  }
  // The store's pieces were allocated one by one while the outage lasted; give the memory back.
  ::malloc_trim(0);
}

net::awaitable<bool> AgentImpl::sendKeptItem(Replay::Item& item) {
  if (item.exit) {
    proto::Envelope closed =
        proto::NewEnvelope("session.closed", proto::SessionClosed{item.id, *item.exit});
    if (co_await sendEnvelope(std::move(closed))) co_return false;
    replay_.EndSent(item.id);
    co_return true;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(item.piece.data());
  std::string message = proto::SessionDataMessage(item.id, std::span(bytes, item.piece.size()));
  if (co_await sendMessage(std::move(message))) {
    // Not sent: it goes out first on the next connection.
    replay_.Return(item.id, std::move(item.piece));
    co_return false;
  }
  co_return true;
}

}  // namespace agent
