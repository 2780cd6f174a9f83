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
#include "internal/config/config.h"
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

// The fixed pauses and budgets of a run. The run command uses these values; tests construct
// shorter ones.
struct Timings {
  std::chrono::milliseconds dial{10'000};          // one dial: resolve, TCP, TLS, upgrade
  std::chrono::milliseconds keepalive{30'000};     // between two "ping"
  std::chrono::milliseconds reconnectStep{5'000};  // pause before attempt n is n times this
  std::chrono::milliseconds retryPause{30'000};    // after a failed reconnect series
};

class Agent {
 public:
  virtual ~Agent() = default;
  // Serves the gateway until stop is stopped, then kills every session. Always succeeds.
  virtual net::awaitable<base::Status> Run(StopToken& stop) = 0;
};

// A new agent holding the three references, with no connection.
std::unique_ptr<Agent> New(net::any_io_executor ex, config::Config& cfg, session::Manager& sessions,
                           logging::Logger& logger, Timings timings = {});

}  // namespace agent
