// The agent core: the gateway link, message dispatch, connection supervision and the stop
// token.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/limits.h"
#include "internal/config/config.h"
#include "internal/keep/keep.h"
#include "internal/log/log.h"
#include "internal/session/session.h"
#include "proto/proto.h"

namespace agent {

namespace net = boost::asio;

// The run's cancellation token. Lives on the event loop: Stop, Wait and the callbacks all run
// on the loop's thread. Stop is idempotent.
class StopToken {
 public:
  explicit StopToken(net::any_io_executor ex);
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;
  ~StopToken();

  bool stopped() const noexcept { return stopped_; }
  void Stop();
  // Completes once the token is stopped (at once if it already is).
  net::awaitable<void> Wait();

  // Runs fn when the token is stopped (at once if it already is), until the returned
  // registration is destroyed.
  class Registration;
  [[nodiscard]] Registration OnStop(std::function<void()> fn);

  // A token that is stopped with this one, or on its own.
  std::unique_ptr<StopToken> Child();

 private:
  net::steady_timer timer_;
  bool stopped_ = false;
  std::list<std::function<void()>> callbacks_;
  std::unique_ptr<class Registration> parentLink_;
};

class StopToken::Registration {
 public:
  Registration() = default;
  Registration(StopToken* token, std::list<std::function<void()>>::iterator it)
      : token_(token), it_(it) {}
  Registration(Registration&& o) noexcept : token_(o.token_), it_(o.it_) { o.token_ = nullptr; }
  Registration& operator=(Registration&& o) noexcept;
  ~Registration();

 private:
  StopToken* token_ = nullptr;
  std::list<std::function<void()>>::iterator it_;
};

// How the kernel is asked to notice a dead path to the gateway, one that drops packets without a
// reset. A busy connection ends userTimeout after its first unacknowledged byte: 45 s, within a
// minute. An idle one is probed from keepIdle of silence on and ends at the first probe
// userTimeout after the gateway's last packet, or userTimeout after a "ping" that went
// unacknowledged: at most one keepalive period plus userTimeout, 75 s, after the path died, within
// a minute and a half. The same time bounds a gateway that keeps the connection open but takes
// nothing: it is treated as gone. keepCount counts only where the kernel lacks the user timeout.
struct DeadPath {
  std::chrono::milliseconds userTimeout{45'000};
  std::chrono::seconds keepIdle{20};
  std::chrono::seconds keepInterval{5};
  int keepCount = 5;
};

// The fixed pauses and budgets of a run. The run command uses these values; tests construct
// shorter ones.
struct Timings {
  std::chrono::milliseconds dial{10'000};          // one dial: resolve, TCP, TLS, upgrade
  std::chrono::milliseconds keepalive{30'000};     // between two "ping"
  std::chrono::milliseconds reconnectStep{5'000};  // pause before attempt n is n times this
  std::chrono::milliseconds retryPause{30'000};    // after a failed reconnect series
  DeadPath deadPath{};
  // How long a lone flood's writer waits for a piece to fill (base::limits::kFillWait).
  std::chrono::microseconds fillWait = base::limits::kFillWait;
};

// A change in the state of the gateway link, as supervision reports it.
struct LinkState {
  enum class Phase {
    kConnecting,    // dialling the configured gateway: at start, after a pause, or a new one
    kConnected,     // a connection is up and served
    kLost,          // no connection; pausing `pause` before reconnect attempt `attempt`
    kReconnecting,  // dialling again, attempt `attempt` of five
    kAskingAPI,     // every attempt failed; asking the control-plane API for a new gateway
    kWaiting,       // the API gave no usable gateway either; pausing `pause` before a new cycle
  };
  Phase phase;
  int attempt = 0;
  std::chrono::milliseconds pause{0};
};

// Told of every change of the link's state, on the event loop; must not block. The default
// does nothing.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnLinkState(const LinkState&) {}
};

// The observer that does nothing, for agents nobody watches.
Observer& NoObserver();

class Agent {
 public:
  virtual ~Agent() = default;
  // Serves the gateway until stop is stopped, then kills every session. Always succeeds.
  // After Release it returns without ending any session; it may then be called again.
  virtual net::awaitable<base::Status> Run(StopToken& stop) = 0;

  // Handing over to a new program in the same process (the run command's upgrade in place).
  //
  // Release ends the connection being served with a close frame (1001, "going away") and
  // waits, within the closing bound of 1 s, for the gateway's answering close: once it has
  // come, the gateway has read everything written before, so all of that counts as delivered.
  // Without an answer in time the transport is closed, and what was written and not
  // acknowledged stays the agent's. Run then returns, leaving the sessions running; Release
  // completes once it has. The run command holds the session manager's pumps first
  // (session::Manager::Hold), so that nothing more is read meanwhile.
  virtual net::awaitable<void> Release() = 0;
  // The agent core's own state for the next program, taken after Release once the session
  // manager is held: what it holds for the gateway and has not delivered (kept output, output
  // written and not acknowledged, ends not yet sent), as bytes only Resume reads. It must
  // hold every byte given to OnData and every end given to OnExit. Leaves the agent as it was,
  // so that Run can go on when the handover fails. An error refuses the handover.
  virtual base::Result<std::string> State() const = 0;
  // In the new program, before Run: takes up the state that State gave in the previous one.
  // The new program dials at once; its "agent.hello" lists the sessions, and this state goes
  // out after it.
  virtual base::Status Resume(std::string_view state) = 0;
  // Keeps what the agent holds for the gateway (its outboxes) and for the terminals (the
  // session manager's input queues) in store, for a process that takes over after this one
  // dies: writes the state as it is now, and every change from then on (null: none, the state
  // stays in memory alone). Called in a new process after Resume and Adopt, before Run, so
  // that what was taken up is kept before anything changes it. The store outlives the agent.
  virtual void Keep(keep::Store* store) = 0;
  // Takes over a session handed over by the previous program, or given back by the session
  // manager when a handover failed: the manager adopts it with this agent's output routes. A
  // session that cannot be adopted has had its shell killed, and is reported to the gateway
  // as closed with -1.
  virtual void Adopt(session::Handed handed) = 0;
  // A session of the previous program that cannot be taken up (its shell has been killed, or
  // it cannot be reached): the gateway hears that it ended with exitCode, after the
  // "agent.hello".
  virtual void Ended(const std::string& id, std::int64_t exitCode) = 0;
};

// A new agent holding the three references, with no connection.
std::unique_ptr<Agent> New(net::any_io_executor ex, config::Config& cfg, session::Manager& sessions,
                           logging::Logger& logger, Timings timings = {},
                           Observer& observer = NoObserver());

}  // namespace agent
