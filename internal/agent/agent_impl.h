// The serving agent behind the Agent interface, shared by the files that implement it: the
// WebSocket link (link.cc), the connection it serves (agent.cc), the writer that sends the
// sessions' outboxes on it (writer.cc), message dispatch (dispatch.cc) and connection
// supervision (supervise.cc). Nothing of the WebSocket library shows here; it stays inside
// link.cc. Only this folder includes it: tests take the steps they drive one at a time from
// steps.h.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/async_mutex.h"
#include "internal/agent/link.h"
#include "internal/agent/outbox.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/log/log.h"
#include "internal/session/session.h"
#include "proto/proto.h"

namespace agent {

// One gateway connection, from the start of its service to its teardown, and everything that
// belongs to it alone: the transport, whether it has been announced, the token that ends its
// tasks, the reason it ended, and its writes, one at a time.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(net::any_io_executor ex, std::shared_ptr<Conn> transport, StopToken& run);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Conn& transport() { return *transport_; }
  // Stopped when the connection ends: by a stop of the run, a failed write, or the teardown.
  StopToken& live() { return *live_; }
  bool ended() const { return live_->stopped(); }
  bool announced() const { return announced_; }

  // Writes the announcement: a write that waits meanwhile goes out after it, and nothing goes
  // out before it. A failure is returned, not kept.
  net::awaitable<base::Status> announce(std::string_view text);
  // Writes text as one message, after any write in progress, once the connection has been
  // announced ("not connected" before). A failed write ends the connection; the first such
  // failure is kept as the reason.
  net::awaitable<base::Status> write(std::string_view text);
  std::optional<base::Error> writeFailure() const { return writeFailure_; }
  // Sends a close frame after any write in progress, in place of a write, and completes once
  // the gateway's answering close has come (release.cc). From its start on, every write fails
  // at once with "not connected", and reads go on until the answer.
  net::awaitable<base::Status> close(std::uint16_t code, std::string_view reason);
  // Fails the connection with a close frame after any write in progress, and ends it.
  net::awaitable<void> fail(std::uint16_t code, std::string_view reason);
  // This side's close has begun.
  bool closing() const { return closing_; }
  // Completes once this side's close begins (at once if it has), or when cancelled.
  net::awaitable<void> untilClosing();

  // Wakes the writer if it waits for output.
  void wake() { wake_.cancel(); }
  net::steady_timer& wakeTimer() { return wake_; }
  // Wakes the writer at the given time, for its next look at the acknowledgements, unless a
  // look is already due by then. The timer is set once per look, not once per message: the
  // writer's own wait never expires, so that waking it for each message sets no timer.
  void wakeAt(std::chrono::steady_clock::time_point when);

 private:
  std::shared_ptr<Conn> transport_;
  std::unique_ptr<StopToken> live_;
  AsyncMutex writeMu_;
  bool announced_ = false;
  bool closing_ = false;
  std::optional<base::Error> writeFailure_;
  net::steady_timer wake_;
  net::steady_timer look_;
  // When look_ is due; max while it is not set.
  std::chrono::steady_clock::time_point lookDue_ = std::chrono::steady_clock::time_point::max();
  net::steady_timer closingStarted_;
};

class AgentImpl final : public Agent {
 public:
  AgentImpl(net::any_io_executor ex, config::Config& cfg, session::Manager& sessions,
            logging::Logger& logger, Timings timings, Observer& observer = NoObserver());
  AgentImpl(const AgentImpl&) = delete;
  AgentImpl& operator=(const AgentImpl&) = delete;
  ~AgentImpl() override;

  // Supervision (supervise.cc).
  net::awaitable<base::Status> Run(StopToken& stop) override;
  net::awaitable<base::Status> reconnect(StopToken& stop);
  [[gnu::cold]] net::awaitable<base::Status> fallbackToAPI(StopToken& stop);

  // The gateway link (link.cc, agent.cc).
  net::awaitable<base::Result<std::shared_ptr<Conn>>> dial(StopToken& stop, std::string gatewayURL);
  // Puts a dialled connection in place for the next connectAndServe.
  void install(std::shared_ptr<Conn> c) { installed_ = std::move(c); }
  // Serves one connection from beginning to end; always ends with the reason it ended.
  net::awaitable<base::Error> connectAndServe(StopToken& stop);
  net::awaitable<void> pingLoop(std::shared_ptr<Connection> c);
  // Sends a message that is not a session's output (a pong, a start, a failed start) on the
  // announced connection, or fails with "not connected".
  net::awaitable<base::Status> sendEnvelope(proto::Envelope env);

  // Message dispatch (dispatch.cc).
  net::awaitable<void> handleMessage(proto::Received msg);
  // One handler per message type the agent serves; every other type ends here, unread.
  net::awaitable<void> handle(proto::Ping);
  net::awaitable<void> handle(proto::SessionData p);
  net::awaitable<void> handle(proto::SessionResize p);
  net::awaitable<void> handle(proto::SessionClose p);
  net::awaitable<void> handle(proto::SessionCreate p);
  template <class Record>
  net::awaitable<void> handle(Record) {
    co_return;
  }
  // Terminal bytes for a session, from a "session.data".
  net::awaitable<void> handleInput(std::string id, std::string bytes);
  void handleSessionCreate(const std::string& id, std::uint16_t cols, std::uint16_t rows,
                           const std::string& shell);
  // A session's output and its end: into its outbox.
  net::awaitable<void> onData(std::string id, std::span<const std::uint8_t> data);
  net::awaitable<void> onExit(std::string id, std::int64_t exitCode);

  // Handing over to a new program (release.cc).
  [[gnu::cold]] net::awaitable<void> Release() override;
  base::Result<std::string> State() const override;
  base::Status Resume(std::string_view state) override;
  void Keep(keep::Store* store) override;
  [[gnu::cold]] void Adopt(session::Handed handed) override;
  void Ended(const std::string& id, std::int64_t exitCode) override;
  // The output routes of a session, on its pump (writer.cc's onData and onExit).
  session::OnData dataRoute();
  session::OnExit exitRoute();

  // Whether a connection is installed or served.
  bool connected() const { return installed_ != nullptr || current_ != nullptr; }

 private:
  // Announces the connection, starts its writer and keepalive and reads until it fails.
  net::awaitable<base::Error> serve(StopToken& stop, std::shared_ptr<Connection> c);
  // Always ends with an error; a Status because a spawned coroutine's result needs a default.
  net::awaitable<base::Status> readLoop(std::shared_ptr<Connection> c);

  // The writer (writer.cc): takes the outboxes' messages in turn and writes them on c until
  // it ends.
  net::awaitable<void> writer(std::shared_ptr<Connection> c);
  // Asks the transport how far the gateway has acknowledged, and lets go of what it has.
  void acknowledge(Connection& c);
  // Gives back the store's memory after a burst, and logs why it stopped keeping, if it did:
  // once nothing has been taken for kKeptTrimQuiet and everything is delivered. The timer is
  // armed once for a quiet spell, not at every pause of the writer, which under a flood pauses
  // at every chunk; given back at once, the store's pages would be faulted in again each time.
  void armTrim();
  void trimKept();
  // The writer of the announced connection, if one waits, has something to do.
  void wakeWriter();
  // Whether a pump whose outbox is full waits for room: while a connection is announced, and
  // while the program's first dial is under way; never once released for a handover.
  bool holdsPumps() const;
  // Lets the pump of session id read again if its outbox has room, or every held pump.
  void release(std::string_view id);
  void releaseAll();
  // The program's first dial is over: held pumps read on, and the outage's bounds apply.
  void endFirstDial();

  // Waits d; false when stop came first (at once if it already has).
  net::awaitable<bool> pause(std::chrono::milliseconds d, StopToken& stop);
  // The reconnect exchange on a worker thread, abandoned when stop is requested.
  [[gnu::cold]] net::awaitable<base::Result<proto::AgentReconnectResponse>> requestGateway(
      StopToken& stop);

  config::Config& cfg_;
  session::Manager& sessions_;
  logging::Logger& logger_;
  // A connection dialled by supervision and not yet served.
  std::shared_ptr<Conn> installed_;
  // The connection being served, if any.
  std::shared_ptr<Connection> current_;
  // Every session's output and end on its way to the gateway, across connections.
  Outbox outbox_;
  // Where the outboxes and the input queues are kept beyond the process; null for nowhere.
  keep::Store* keep_ = nullptr;
  std::unique_ptr<net::steady_timer> trimTimer_;
  // Expires with the agent: what a timer's queued call checks before it touches the agent.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  bool trimArmed_ = false;
  std::chrono::steady_clock::time_point lastTaken_{};
  // The lone session whose last message was a whole piece, and until when the writer waits for
  // its next piece to fill (writer.cc); while it waits, only a whole piece of that session's
  // output wakes it.
  std::string filling_;
  std::chrono::steady_clock::time_point fillUntil_{};
  bool waitingForFill_ = false;
  // Pumps held while their outbox is full, each waiting on its timer.
  std::map<std::string, net::steady_timer*, std::less<>> held_;
  // The program's first dial is under way: from the agent's construction until its first
  // connection is announced, or until that dial fails or the connection ends before its
  // announcement. Meanwhile a full outbox holds its pump as an announced connection does
  // (writer.cc's onData).
  bool firstDial_ = true;
  // Release has asked Run to return without ending the sessions; serving_ is Run's own token,
  // a child of the run's, which Release stops (retired_ keeps those of earlier runs); runEnded_
  // wakes Release once Run has returned.
  bool released_ = false;
  // Release came while Run was not running: the next Run returns at once.
  bool releaseBeforeRun_ = false;
  std::unique_ptr<StopToken> serving_;
  std::vector<std::unique_ptr<StopToken>> retired_;
  std::uint64_t runsStarted_ = 0;
  std::uint64_t runsEnded_ = 0;
  std::unique_ptr<net::steady_timer> runEnded_;
  net::any_io_executor ex_;
  const Timings timings_;
  Observer& observer_;
};

}  // namespace agent
