// The Agent record and the life of one gateway connection: installation, the announcement,
// the keepalive, the read loop, the teardown, and the serialised writes of every sender.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "internal/agent/agent_impl.h"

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

net::awaitable<bool> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return true;
  }
  Waiter w{net::steady_timer(ex_, std::chrono::steady_clock::time_point::max())};
  // Leaves the queue however the wait ends, unless unlock has already handed the lock over.
  struct Queued {
    std::list<Waiter*>& list;
    std::list<Waiter*>::iterator it;
    Waiter& w;
    ~Queued() {
      if (!w.granted) list.erase(it);
    }
  } queued{waiters_, waiters_.insert(waiters_.end(), &w), w};
  co_await w.wake.async_wait(net::as_tuple(net::use_awaitable));
  co_return w.granted;
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the next waiter, so nobody can take it in between.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->wake.cancel();
}

net::awaitable<void> AgentImpl::install(std::shared_ptr<Conn> c) {
  co_await connMu_.lock();
  Unlocker unlock(connMu_);
  conn_ = std::move(c);
}

net::awaitable<base::Error> AgentImpl::connectAndServe(StopToken& stop) {
  // 1. Serve the connection that supervision installed, or dial one.
  std::shared_ptr<Conn> conn;
  {
    co_await connMu_.lock();
    Unlocker unlock(connMu_);
    conn = conn_;
  }
  if (!conn) {
    observer_.OnLinkState({LinkState::Phase::kConnecting});
    auto dialled = co_await dial(stop, cfg_.GatewayURL);
    if (!dialled) co_return dialled.error();
    conn = std::move(*dialled);
    co_await install(conn);
  }

  // 2.
  logger_.Info("connected to gateway", {{"url", cfg_.GatewayURL}});
  observer_.OnLinkState({LinkState::Phase::kConnected});

  // 3-7.
  std::shared_ptr<StopToken> keepalive;
  base::Error err = co_await serve(stop, conn, keepalive);

  // Teardown. The keepalive task and the sessions are not waited for.
  if (keepalive) keepalive->Stop();
  conn->closeTransport();
  co_await install(nullptr);
  co_return err;
}

net::awaitable<base::Error> AgentImpl::serve(StopToken& stop, std::shared_ptr<Conn> conn,
                                             std::shared_ptr<StopToken>& keepalive) {
  // 4. The identifiers are listed before connMu_ is taken.
  const proto::Envelope hello =
      proto::NewEnvelope("agent.hello", proto::AgentHello{sessions_.ActiveIDs()});
  {
    co_await connMu_.lock();
    Unlocker unlock(connMu_);
    base::Status failed = co_await sendEnvelopeTo(*conn, hello);
    if (failed) co_return base::Error::Wrap("send agent.hello", *failed);
  }

  // 5.
  keepalive = stop.Child();
  net::co_spawn(ex_, pingLoop(keepalive), net::detached);

  // 6-7. A stop ends the read in progress, and a Write that a shell is not taking, at once:
  // the transport is closed and the read loop's pending operation cancelled.
  net::cancellation_signal cancelRead;
  auto onStop = stop.OnStop([&conn, &cancelRead] {
    conn->closeTransport();
    cancelRead.emit(net::cancellation_type::terminal);
  });
  base::Status failed = co_await net::co_spawn(
      ex_, readLoop(conn), net::bind_cancellation_slot(cancelRead.slot(), net::use_awaitable));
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
    base::Status failed = co_await sendEnvelope(std::move(ping));
    if (failed) co_return;
    // Ticks missed while a send was waiting are dropped, not made up.
    const auto now = std::chrono::steady_clock::now();
    do next += timings_.keepalive;
    while (next <= now);
  }
}

net::awaitable<base::Status> AgentImpl::sendEnvelope(proto::Envelope env) {
  if (!co_await connMu_.lock()) co_return base::Error("send abandoned");
  Unlocker unlock(connMu_);
  if (!conn_) co_return base::Error("not connected");
  // The connection stays alive for the write even if a teardown drops it from conn_.
  std::shared_ptr<Conn> conn = conn_;
  co_return co_await sendEnvelopeTo(*conn, env);
}

net::awaitable<base::Status> AgentImpl::sendMessage(std::string message) {
  if (!co_await connMu_.lock()) co_return base::Error("send abandoned");
  Unlocker unlock(connMu_);
  if (!conn_) co_return base::Error("not connected");
  std::shared_ptr<Conn> conn = conn_;
  co_return co_await conn->writeText(message);
}

net::awaitable<base::Status> AgentImpl::sendEnvelopeTo(Conn& conn, const proto::Envelope& env) {
  auto bytes = env.Bytes();
  if (!bytes) co_return bytes.error();
  co_return co_await conn.writeText(*bytes);
}

}  // namespace agent
