// The Agent record and the life of one gateway connection: its service from the announcement
// on, the keepalive, the read loop and the teardown.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "internal/agent/agent_impl.h"
#include "internal/base/limits.h"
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

Connection::Connection(net::any_io_executor ex, std::shared_ptr<Conn> transport, StopToken& run)
    : transport_(std::move(transport)),
      live_(run.Child()),
      writeMu_(ex),
      wake_(ex),
      look_(ex),
      closingStarted_(ex, std::chrono::steady_clock::time_point::max()) {}

void Connection::wakeAt(std::chrono::steady_clock::time_point when) {
  if (lookDue_ <= when) return;
  lookDue_ = when;
  look_.expires_at(when);
  // The connection may be gone by the time this runs, even without an error: a timer that has
  // expired and whose call is queued is not cancelled by its end.
  look_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
    const std::shared_ptr<Connection> c = self.lock();
    if (ec || c == nullptr) return;
    c->lookDue_ = std::chrono::steady_clock::time_point::max();
    c->wake();
  });
}

net::awaitable<base::Status> Connection::announce(std::string_view text) {
  auto held = co_await writeMu_.lock();
  if (!held) co_return base::Error("send abandoned");
  if (ended()) co_return base::Error("not connected");
  base::Status failed = co_await transport_->writeText(text);
  if (!failed) announced_ = true;
  co_return failed;
}

net::awaitable<base::Status> Connection::write(std::string_view text) {
  // Nothing follows a close frame, and nothing waits for one to be answered.
  if (closing_) co_return base::Error("not connected");
  auto held = co_await writeMu_.lock();
  if (!held) co_return base::Error("send abandoned");
  if (ended() || !announced_ || closing_) co_return base::Error("not connected");
  base::Status failed = co_await transport_->writeText(text);
  if (failed && !ended()) {
    writeFailure_ = base::Error::Wrap("write", *failed);
    live_->Stop();
  }
  co_return failed;
}

AgentImpl::AgentImpl(net::any_io_executor ex, config::Config& cfg, session::Manager& sessions,
                     logging::Logger& logger, Timings timings, Observer& observer)
    : cfg_(cfg),
      sessions_(sessions),
      logger_(logger),
      ex_(std::move(ex)),
      timings_(timings),
      observer_(observer) {
  // The first dial holds the pumps (holdsPumps): the output they give meanwhile, and the output
  // a previous program of this process or one that died left, wait whole for the connection.
  outbox_.KeepWhole();
}

net::awaitable<base::Error> AgentImpl::connectAndServe(StopToken& stop) {
  // Serve the connection that supervision installed, or dial one.
  std::shared_ptr<Conn> transport = std::move(installed_);
  installed_ = nullptr;
  if (!transport) {
    observer_.OnLinkState({LinkState::Phase::kConnecting});
    auto dialled = co_await dial(stop, cfg_.GatewayURL);
    // A first dial that fails (or is stopped) lets the pumps it held read on.
    if (!dialled) {
      endFirstDial();
      co_return dialled.error();
    }
    transport = std::move(*dialled);
  }
  auto c = std::make_shared<Connection>(ex_, std::move(transport), stop);
  current_ = c;

  logger_.Info("connected to gateway", {{"url", cfg_.GatewayURL}});
  observer_.OnLinkState({LinkState::Phase::kConnected});

  // From here on every way out passes through the teardown.
  base::Error err = co_await serve(stop, c);

  // Teardown. What the gateway acknowledged up to the end is delivered; everything else goes
  // out again on the next connection. The writer and the keepalive are not waited for: they
  // see the connection ended and touch nothing more.
  c->live().Stop();
  c->wake();
  acknowledge(*c);
  c->transport().closeTransport();
  acknowledge(*c);
  // The gateway answered a close of this side's: it had read everything written before.
  if (c->transport().closeAnswered()) {
    outbox_.Written(UINT64_MAX);
    outbox_.Acknowledged(UINT64_MAX);
  }
  current_ = nullptr;
  outbox_.Lost();
  // Held pumps read on: the outage's bounds apply now, also to a first connection that ended
  // before its announcement.
  firstDial_ = false;
  releaseAll();
  co_return err;
}

net::awaitable<base::Error> AgentImpl::serve(StopToken& stop, std::shared_ptr<Connection> c) {
  // Announce the running sessions.
  const proto::Envelope hello =
      proto::NewEnvelope("agent.hello", proto::AgentHello{sessions_.ActiveIDs()});
  auto helloBytes = hello.Bytes();
  if (!helloBytes) co_return base::Error::Wrap("send agent.hello", helloBytes.error());
  if (base::Status failed = co_await c->announce(*helloBytes)) {
    co_return base::Error::Wrap("send agent.hello", *failed);
  }
  // The pumps the first dial held wait on for the writer, as on any announced connection.
  firstDial_ = false;
  outbox_.Connected();

  // What the outage cost, once per session.
  for (const auto& [id, bytes] : outbox_.TakeDropped()) {
    logger_.Warn("session output dropped",
                 {{"session_id", base::ShortID(id)}, {"bytes", static_cast<std::int64_t>(bytes)}});
  }

  // The writer sends what the sessions printed, and how they ended, meanwhile and from now on;
  // the keepalive pings. Both end with the connection's own token.
  net::co_spawn(ex_, writer(c), net::detached);
  net::co_spawn(ex_, pingLoop(c), net::detached);

  // The read loop. Ending the connection ends the read in progress at once, and a wait for a
  // terminal's input queue to make room: the read loop's pending operation is cancelled.
  net::cancellation_signal cancelRead;
  Connection* raw = c.get();
  auto onEnd = c->live().OnStop([this, raw, &cancelRead] {
    acknowledge(*raw);
    raw->transport().closeTransport();
    raw->wake();
    cancelRead.emit(net::cancellation_type::terminal);
  });
  base::Status failed = co_await net::co_spawn(
      ex_, readLoop(c), net::bind_cancellation_slot(cancelRead.slot(), net::use_awaitable));
  // A message over the bound: the gateway hears why before the connection ends.
  if (c->transport().oversized() && !c->ended()) {
    net::steady_timer bound(ex_, base::limits::kCloseGrace);
    bound.async_wait([raw](const boost::system::error_code& ec) {
      if (!ec) raw->transport().closeTransport();
    });
    co_await c->fail(1009, "message too big");
    bound.cancel();
  }
  // A close from the gateway is why the connection ended, whatever a write met after it.
  if (auto closed = c->transport().closedByPeer()) co_return base::Error::Wrap("read", *closed);
  if (auto w = c->writeFailure(); w && !stop.stopped()) co_return *w;
  co_return failed ? *failed : base::Error("read: ended");
}

net::awaitable<base::Status> AgentImpl::readLoop(std::shared_ptr<Connection> c) {
  std::string abandoned;
  try {
    for (;;) {
      auto message = co_await c->transport().read();
      if (!message) co_return base::Error::Wrap("read", message.error());
      // Input, the one message that may be megabytes, is decoded where it lies, and the text
      // goes before the bytes go to their terminal.
      if (auto input = proto::ReadDataInput(*message, message->capacity())) {
        std::string().swap(*message);
        co_await handleInput(std::move(input->SessionID), std::move(input->Bytes));
        continue;
      }
      auto received = proto::ReadMessage(*message);
      if (!received) continue;  // not an envelope: dropped without a word
      co_await handleMessage(std::move(*received));
    }
  } catch (const std::exception& e) {
    // A cancelled coroutine throws at its next suspension point.
    abandoned = e.what();
  } catch (...) {
    abandoned = "abandoned";
  }
  co_return base::Error::Wrap("read", base::Error(abandoned));
}

net::awaitable<void> AgentImpl::pingLoop(std::shared_ptr<Connection> c) {
  net::steady_timer tick(ex_);
  auto onStop = c->live().OnStop([&tick] { tick.cancel(); });
  auto next = std::chrono::steady_clock::now() + timings_.keepalive;
  for (;;) {
    tick.expires_at(next);
    if (c->ended()) co_return;
    co_await tick.async_wait(net::as_tuple(net::use_awaitable));
    if (c->ended()) co_return;
    proto::Envelope ping = proto::NewEnvelope("ping", {});
    auto bytes = ping.Bytes();
    if (!bytes) co_return;
    // A failed write has ended the connection by the time it returns.
    if (co_await c->write(*bytes)) co_return;
    // Ticks missed while a write was waiting are dropped, not made up.
    const auto now = std::chrono::steady_clock::now();
    do next += timings_.keepalive;
    while (next <= now);
  }
}

net::awaitable<base::Status> AgentImpl::sendEnvelope(proto::Envelope env) {
  // Nothing goes out on a connection before its announcement.
  std::shared_ptr<Connection> c = current_;
  if (!c || c->ended()) co_return base::Error("not connected");
  auto bytes = env.Bytes();
  if (!bytes) co_return bytes.error();
  co_return co_await c->write(*bytes);
}

}  // namespace agent
