// Connection supervision: one connection after another, five growing retries of the same
// gateway after a loss, then a new gateway from the control-plane API, then a pause, for as
// long as the run lasts.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "internal/agent/agent_impl.h"
#include "internal/agent/off_loop.h"
#include "internal/controlplane/controlplane.h"

namespace agent {

namespace {

constexpr int kAttempts = 5;

}  // namespace

net::awaitable<base::Status> AgentImpl::Run(StopToken& runStop) {
  // Release stops this token alone, to end the run without ending the sessions.
  // The tokens of earlier runs stay: the children made of them (a connection's, the
  // keepalive's) may outlive the run, and a child must not outlive its parent.
  if (serving_) retired_.push_back(std::move(serving_));
  serving_ = runStop.Child();
  StopToken& stop = *serving_;
  ++runsStarted_;
  // Released before it ran (a SIGUSR2 that waited for the program to watch it): nothing is
  // served.
  if (std::exchange(releaseBeforeRun_, false)) {
    ++runsEnded_;
    co_return std::nullopt;
  }
  released_ = false;
  for (;;) {
    // Serve one connection until it ends; one ended by a release is not served again.
    base::Error lost = co_await connectAndServe(stop);
    if (stop.stopped() || released_) break;
    logger_.Warn("connection lost", {{"error", lost}});
    // Retry the gateway, then ask the API. A new connection is served even if a stop came
    // meanwhile; the stop is seen when that connection ends.
    auto failed = co_await reconnect(stop);
    if (!failed) continue;
    if (stop.stopped()) break;
    // Everything failed: pause, then dial the configured gateway afresh.
    logger_.Error("reconnect failed, retrying in 30s", {{"error", *failed}});
    observer_.OnLinkState({LinkState::Phase::kWaiting, 0, timings_.retryPause});
    if (!co_await pause(timings_.retryPause, stop)) break;
  }
  ++runsEnded_;
  if (runEnded_) runEnded_->cancel();
  // Released: the sessions go on under the next program (or under this one, if the handover
  // fails).
  if (released_ && !runStop.stopped()) co_return std::nullopt;
  // Stopping: every session is killed.
  sessions_.CloseAll();
  co_return std::nullopt;
}

net::awaitable<base::Status> AgentImpl::reconnect(StopToken& stop) {
  for (int n = 1; n <= kAttempts; ++n) {
    observer_.OnLinkState({LinkState::Phase::kLost, n, n * timings_.reconnectStep});
    if (!co_await pause(n * timings_.reconnectStep, stop)) co_return base::Error("stopped");
    observer_.OnLinkState({LinkState::Phase::kReconnecting, n});
    auto conn = co_await dial(stop, cfg_.GatewayURL);
    if (conn) {
      install(std::move(*conn));
      co_return std::nullopt;
    }
    logger_.Warn("reconnect failed", {{"attempt", n}, {"error", conn.error()}});
  }
  logger_.Info("gateway unreachable, requesting new gateway from API");
  observer_.OnLinkState({LinkState::Phase::kAskingAPI});
  co_return co_await fallbackToAPI(stop);
}

net::awaitable<base::Status> AgentImpl::fallbackToAPI(StopToken& stop) {
  // Ask the API for a gateway.
  auto answer = co_await requestGateway(stop);
  if (!answer) co_return answer.error();
  // Take its address as it comes, an empty one included.
  cfg_.GatewayURL = answer->GatewayURL;
  // Record it in the configuration file; the run goes on from memory if that fails.
  if (auto err = config::Save(cfg_)) {
    logger_.Warn("failed to persist new gateway URL", {{"error", *err}});
  }
  // Dial the new gateway.
  observer_.OnLinkState({LinkState::Phase::kConnecting});
  auto conn = co_await dial(stop, cfg_.GatewayURL);
  if (!conn) co_return base::Error::Wrap("connect to new gateway", conn.error());
  // Install the connection for the next connectAndServe.
  install(std::move(*conn));
  logger_.Info("connected to new gateway", {{"url", cfg_.GatewayURL}});
  co_return std::nullopt;
}

net::awaitable<bool> AgentImpl::pause(std::chrono::milliseconds d, StopToken& stop) {
  if (stop.stopped()) co_return false;
  net::steady_timer timer(ex_, d);
  auto onStop = stop.OnStop([&timer] { timer.cancel(); });
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  co_return !stop.stopped();
}

net::awaitable<base::Result<proto::AgentReconnectResponse>> AgentImpl::requestGateway(
    StopToken& stop) {
  // The exchange blocks in the HTTP client, so it runs on a worker thread; a stop, or this
  // coroutine ending first, cancels it.
  auto cancel = std::make_shared<controlplane::Canceller>();
  auto onStop = stop.OnStop([cancel] { cancel->Cancel(); });
  struct CancelOnExit {
    controlplane::Canceller& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancelOnExit{*cancel};
  // Named before it is awaited on: g++ 12 may destroy a temporary in an awaited expression
  // twice.
  std::function<base::Result<proto::AgentReconnectResponse>()> exchange =
      [cancel, api = cfg_.APIURL, token = cfg_.AgentToken] {
        return controlplane::ReconnectExchange(api, token, *cancel);
      };
  auto answer = co_await runOffLoop(std::move(exchange));
  if (!answer) co_return base::Error::Wrap("api request", base::Error("abandoned"));
  co_return std::move(*answer);
}

}  // namespace agent
