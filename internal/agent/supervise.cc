// Connection supervision: one connection after another, five growing retries of the same
// gateway after a loss, then a new gateway from the control-plane API, then a pause, for as
// long as the run lasts.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/agent/agent_impl.h"
#include "internal/controlplane/controlplane.h"

namespace agent {

namespace {

constexpr int kAttempts = 5;

}  // namespace

net::awaitable<base::Status> AgentImpl::Run(StopToken& stop) {
  for (;;) {
    // 1-2.
    base::Error lost = co_await connectAndServe(stop);
    if (stop.stopped()) break;
    // 3.
    logger_.Warn("connection lost", {{"error", lost}});
    // 4-5. A new connection is served even if a stop came meanwhile; the stop is seen when
    // that connection ends.
    auto failed = co_await reconnect(stop);
    if (!failed) continue;
    if (stop.stopped()) break;
    // 6-7.
    logger_.Error("reconnect failed, retrying in 30s", {{"error", *failed}});
    observer_.OnLinkState({LinkState::Phase::kWaiting, 0, timings_.retryPause});
    if (!co_await pause(timings_.retryPause, stop)) break;
  }
  // 8.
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
      co_await install(std::move(*conn));
      co_return std::nullopt;
    }
    logger_.Warn("reconnect failed", {{"attempt", n}, {"error", conn.error()}});
  }
  logger_.Info("gateway unreachable, requesting new gateway from API");
  observer_.OnLinkState({LinkState::Phase::kAskingAPI});
  co_return co_await fallbackToAPI(stop);
}

net::awaitable<base::Status> AgentImpl::fallbackToAPI(StopToken& stop) {
  // 1.
  auto answer = co_await requestGateway(stop);
  if (!answer) co_return answer.error();
  // 2. Taken as it comes, an empty address included.
  cfg_.GatewayURL = answer->GatewayURL;
  // 3.
  if (auto err = config::Save(cfg_)) {
    logger_.Warn("failed to persist new gateway URL", {{"error", *err}});
  }
  // 4.
  observer_.OnLinkState({LinkState::Phase::kConnecting});
  auto conn = co_await dial(stop, cfg_.GatewayURL);
  if (!conn) co_return base::Error::Wrap("connect to new gateway", conn.error());
  // 5-6.
  co_await install(std::move(*conn));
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
  // The exchange blocks in the HTTP client, so it runs on a worker thread; the loop waits for
  // its answer, which a stop hastens by cancelling the exchange.
  struct Exchange {
    controlplane::Canceller cancel;
    std::optional<base::Result<proto::AgentReconnectResponse>> answer;  // on the loop only
  };
  auto exchange = std::make_shared<Exchange>();
  net::steady_timer answered(ex_, std::chrono::steady_clock::time_point::max());
  auto onStop = stop.OnStop([exchange] { exchange->cancel.Cancel(); });

  std::thread worker;
  try {
    worker =
        std::thread([exchange, &answered, ex = ex_, api = cfg_.APIURL, token = cfg_.AgentToken] {
          auto answer = controlplane::ReconnectExchange(api, token, exchange->cancel);
          net::post(ex, [exchange, &answered, answer = std::move(answer)]() mutable {
            exchange->answer.emplace(std::move(answer));
            answered.cancel();
          });
        });
  } catch (const std::system_error& e) {
    co_return base::Error::Wrap("api request", base::Error(e.what()));
  }
  // Joins the worker however this coroutine ends; had its frame to be destroyed while the
  // exchange still ran, the exchange is cancelled first.
  struct Join {
    std::thread& t;
    Exchange& e;
    ~Join() {
      e.cancel.Cancel();
      t.join();
    }
  } join{worker, *exchange};

  while (!exchange->answer) {
    co_await answered.async_wait(net::as_tuple(net::use_awaitable));
  }
  co_return std::move(*exchange->answer);
}

}  // namespace agent
