// The agent core: the gateway link, message dispatch, connection supervision, the stop
// token, the control-plane exchanges and host registration.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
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

// Abandons a blocking control-plane exchange from any thread.
class Canceller {
 public:
  void Cancel();
  bool cancelled() const;
  // Used by the exchange while it runs: the libcurl multi handle to wake.
  void attach(void* multi);
  void detach();

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  void* multi_ = nullptr;
};

// The register exchange: POST {apiURL}/api/v1/agent/register. Blocking, not cancellable.
// Errors: "register request: %w", "registration failed: HTTP %d", "decode response: %w".
base::Result<proto::AgentRegisterResponse> RegisterExchange(std::string_view apiURL,
                                                            const proto::AgentRegisterRequest& req);

// The reconnect exchange: POST {apiURL}/api/v1/agent/reconnect with the Bearer token.
// Blocking; a Cancel from another thread abandons it at once.
// Errors: "create request: %w", "api request: %w", "api returned %d", "decode response: %w".
base::Result<proto::AgentReconnectResponse> ReconnectExchange(std::string_view apiURL,
                                                              std::string_view agentToken,
                                                              Canceller& cancel);

// Trades a setup key for credentials and writes the configuration file.
base::Result<config::Config> Register(std::string_view apiURL, std::string_view setupKey,
                                      std::string_view deviceName);

// The kernel's node name, or the empty text when it cannot be read.
std::string hostname();
// The kernel's node name, or nullopt when it cannot be read (an empty name is a name).
std::optional<std::string> nodeName();
// The processor architecture the agent is built for ("amd64" on x86-64).
std::string_view arch();

}  // namespace agent
