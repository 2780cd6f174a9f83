// The connection's writer: the one route by which the sessions' output and ends reach the
// gateway. It takes the outboxes' messages in turn, writes them, and lets them go once the
// gateway's end has acknowledged them; the pumps it holds back read on as it makes room.
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "internal/agent/agent_impl.h"
#include "internal/base/limits.h"

namespace agent {

namespace limits = base::limits;

void AgentImpl::acknowledge(Connection& c) {
  auto progress = c.transport().progress();
  if (!progress) return;
  // The messages written since the last look end at or before where the stream is now.
  outbox_.Written(progress->written);
  // Nothing queued in the socket: everything written has been acknowledged.
  outbox_.Acknowledged(progress->written == progress->acknowledged ? UINT64_MAX
                                                                   : progress->acknowledged);
  // A burst has drained: its pieces were allocated one by one; give the memory back.
  if (outbox_.Bytes() == 0 && outbox_.TakePeak() > limits::kTrimAfter) ::malloc_trim(0);
}

void AgentImpl::armTrim() {
  if (trimArmed_) return;
  if (!trimTimer_) trimTimer_ = std::make_unique<net::steady_timer>(ex_);
  trimArmed_ = true;
  trimTimer_->expires_at(lastTaken_ + limits::kKeptTrimQuiet);
  // The agent may be gone by the time this runs, even without an error: a timer that has
  // expired and whose call is queued is not cancelled by its end.
  trimTimer_->async_wait(
      [this, alive = std::weak_ptr<void>(alive_)](const boost::system::error_code& ec) {
        if (ec || alive.expired()) return;
        trimArmed_ = false;
        if (keep_ == nullptr || !keep_->Trimmable()) return;
        const bool quiet = std::chrono::steady_clock::now() - lastTaken_ >= limits::kKeptTrimQuiet;
        if (quiet && !outbox_.Unacknowledged() && !outbox_.Ready()) {
          trimKept();
        } else {
          armTrim();
        }
      });
}

void AgentImpl::trimKept() {
  if (keep_ == nullptr) return;
  keep_->Trim();
  if (auto failed = keep_->TakeFailure()) {
    logger_.Warn("output not kept beyond the process", {{"error", *failed}});
  }
}

net::awaitable<void> AgentImpl::writer(std::shared_ptr<Connection> c) {
  // Bytes written since the stream's position was last read. Each message's end is read not
  // after its own write but at the next look at the acknowledgements: the position read then is
  // at or past the end of every message written before, which delays an acknowledgement by that
  // much and saves two system calls a message when many small ones go out.
  std::size_t unmarked = 0;
  const auto look = [this, &c, &unmarked] {
    acknowledge(*c);
    unmarked = 0;
  };
  auto nextLook = std::chrono::steady_clock::now() + limits::kAckPoll;
  // The socket's low-water mark, as the dial set it: lowered while sessions share the connection,
  // so that a neighbour's flood lets less wait in the kernel ahead of an echo.
  int lowWater = limits::kNotSentLowWater;
  for (;;) {
    if (c->ended()) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (unmarked >= limits::kPumpAhead || now >= nextLook) {
      look();
      nextLook = now + limits::kAckPoll;
    }
    // Sessions that share the connection share it in smaller pieces.
    const bool shared = sessions_.Pumps() > 1;
    // A lone flood's piece that is only partly there waits a moment for the rest (limits.h).
    if (!shared && !filling_.empty() && now < fillUntil_ && outbox_.OnlyOutput(filling_) &&
        outbox_.Waiting(filling_) < limits::kPiece) {
      auto& wake = c->wakeTimer();
      wake.expires_at(fillUntil_);
      waitingForFill_ = true;
      co_await wake.async_wait(net::as_tuple(net::use_awaitable));
      waitingForFill_ = false;
      // Once the time is up, what is there goes.
      if (std::chrono::steady_clock::now() >= fillUntil_) filling_.clear();
      continue;
    }
    auto m = outbox_.Next(shared ? limits::kSharedPiece : SIZE_MAX);
    if (!m) {
      // Idle: a wait for output or, while anything is unacknowledged, for the next look.
      auto& wake = c->wakeTimer();
      if (outbox_.Unacknowledged()) {
        c->wakeAt(nextLook);
      } else if (keep_ != nullptr && keep_->Trimmable()) {
        armTrim();
      }
      wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await wake.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    // The message's text, built before anything else can touch the outbox.
    std::string text;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(m->bytes.data());
    if (m->start) {
      proto::Envelope started = proto::NewEnvelope("session.started", proto::SessionStarted{m->id});
      auto encoded = started.Bytes();
      if (encoded) text = std::move(*encoded);
    } else if (m->exit) {
      proto::Envelope closed =
          proto::NewEnvelope("session.closed", proto::SessionClosed{m->id, *m->exit});
      auto encoded = closed.Bytes();
      if (encoded) text = std::move(*encoded);
    } else {
      text = proto::SessionDataMessage(m->id, std::span(bytes, m->bytes.size()));
    }
    lastTaken_ = now;
    const std::string id = std::move(m->id);
    if (!m->start && !m->exit) {
      if (m->bytes.size() >= limits::kPiece) {
        filling_ = id;
        fillUntil_ = now + timings_.fillWait;
      } else if (id == filling_) {
        filling_.clear();
      }
    }
    // Its pump may read again once the outbox has room.
    release(id);
    if (const int want = shared ? limits::kSharedNotSentLowWater : limits::kNotSentLowWater;
        want != lowWater) {
      c->transport().limitUnsent(want);
      lowWater = want;
    }
    // A failed write ends the connection: the teardown returns the message to its outbox.
    if (co_await c->write(text)) co_return;
    if (c->ended()) co_return;
    outbox_.Sent();
    unmarked += text.size();
  }
}

void AgentImpl::wakeWriter() {
  if (current_ && current_->announced()) current_->wake();
}

void AgentImpl::release(std::string_view id) {
  auto it = held_.find(id);
  if (it != held_.end() && outbox_.Waiting(id) <= limits::kPumpAhead) it->second->cancel();
}

void AgentImpl::releaseAll() {
  for (auto& [id, timer] : held_) timer->cancel();
}

void AgentImpl::endFirstDial() {
  if (!std::exchange(firstDial_, false)) return;
  outbox_.Bound();
  releaseAll();
}

bool AgentImpl::holdsPumps() const {
  if (released_) return false;
  // An upgrade in place or a restart after a crash is no outage of the gateway: until the new
  // program's first connection is up, a shell waits, as for a slow reader, rather than have its
  // output dropped for a dial that takes a moment. The dial is bounded (Timings::dial), and so
  // is that wait; a dial that fails ends it, and the outage's bounds apply.
  if (firstDial_) return true;
  return current_ && current_->announced();
}

net::awaitable<void> AgentImpl::onData(std::string id, std::span<const std::uint8_t> data) {
  outbox_.Add(id, data);
  // A writer waiting for this session's piece to fill wakes once it has (or its time is up).
  if (!waitingForFill_ || id != filling_ || outbox_.Waiting(id) >= limits::kPiece ||
      std::chrono::steady_clock::now() >= fillUntil_) {
    wakeWriter();
  }
  // While a connection is announced, nothing is dropped: the pump waits for the writer to make
  // room, as a terminal waits for its reader; so it does while the program's first dial is under
  // way. Without either, the outbox keeps the most recent. Once released for a handover, what a
  // pump gives waits for the next program.
  if (!holdsPumps() || outbox_.Waiting(id) <= limits::kPumpAhead) co_return;
  net::steady_timer room(ex_);
  auto [it, inserted] = held_.emplace(id, &room);
  if (!inserted) co_return;  // one pump per session: cannot happen
  struct Unhold {
    std::map<std::string, net::steady_timer*, std::less<>>& held;
    std::map<std::string, net::steady_timer*, std::less<>>::iterator it;
    ~Unhold() { held.erase(it); }
  } unhold{held_, it};
  while (holdsPumps() && outbox_.Waiting(id) > limits::kPumpAhead) {
    room.expires_at(std::chrono::steady_clock::time_point::max());
    co_await room.async_wait(net::as_tuple(net::use_awaitable));
  }
}

net::awaitable<void> AgentImpl::onExit(std::string id, std::int64_t exitCode) {
  outbox_.End(id, exitCode);
  wakeWriter();
  co_return;
}

}  // namespace agent
