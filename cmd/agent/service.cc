// The run command's reports to the service manager.
#include "cmd/agent/service.h"

#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace cmd {

namespace {

// How often the number of sessions in the status line is brought up to date.
constexpr std::chrono::seconds kRefresh{1};

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string((d.count() + 999) / 1000) + "s";
}

std::string count(std::size_t sessions) {
  return std::to_string(sessions) + (sessions == 1 ? " session" : " sessions");
}

std::string gateway(std::string_view url) {
  std::string host = HostOf(url);
  return host.empty() ? "the gateway (no address)" : host;
}

}  // namespace

std::string HostOf(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string host(url);
  for (char& c : host) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return host;
}

std::string StatusLine(const agent::LinkState& state, std::string_view gatewayURL,
                       std::string_view apiURL, std::size_t sessions) {
  using Phase = agent::LinkState::Phase;
  const std::string attempt = "attempt " + std::to_string(state.attempt) + " of 5";
  std::string line;
  switch (state.phase) {
    case Phase::kConnecting:
      line = "connecting to " + gateway(gatewayURL);
      break;
    case Phase::kConnected:
      line = "connected to " + gateway(gatewayURL);
      break;
    case Phase::kLost:
      line = "connection to " + gateway(gatewayURL) + " lost; reconnecting in " +
             seconds(state.pause) + " (" + attempt + ")";
      break;
    case Phase::kReconnecting:
      line = "reconnecting to " + gateway(gatewayURL) + " (" + attempt + ")";
      break;
    case Phase::kAskingAPI:
      line = gateway(gatewayURL) + " unreachable; asking the API at " + HostOf(apiURL) +
             " for a new gateway";
      break;
    case Phase::kWaiting:
      line = "no gateway reachable; trying " + gateway(gatewayURL) + " again in " +
             seconds(state.pause);
      break;
  }
  return line + "; " + count(sessions);
}

std::string StoppingLine(std::size_t sessions) { return "stopping; ending " + count(sessions); }

ServiceReports::ServiceReports(net::any_io_executor ex, notify::Notifier notifier,
                               const config::Config& cfg, const session::Manager& sessions,
                               logging::Logger& logger)
    : ex_(std::move(ex)),
      notifier_(std::move(notifier)),
      cfg_(cfg),
      sessions_(sessions),
      logger_(logger) {}

void ServiceReports::Ready(std::string_view status) {
  if (!notifier_.active()) return;
  if (status.empty()) {
    send("READY=1");
  } else {
    shown_ = std::string(status);
    send("READY=1\nSTATUS=" + shown_);
  }
  if (std::exchange(started_, true)) return;
  if (const auto interval = notifier_.WatchdogInterval(); interval.count() > 0) {
    net::co_spawn(ex_, watchdog(interval), net::detached);
  }
  net::co_spawn(ex_, refresh(), net::detached);
}

void ServiceReports::Reloading() {
  if (!notifier_.active()) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t usec = std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceReports::Stopping() {
  if (!notifier_.active() || stopping_) return;
  stopping_ = true;
  shown_ = StoppingLine(sessions_.Count());
  send("STOPPING=1\nSTATUS=" + shown_);
}

void ServiceReports::OnLinkState(const agent::LinkState& state) {
  if (!notifier_.active()) return;
  state_ = state;
  show();
}

void ServiceReports::show() {
  if (stopping_ || !state_) return;
  std::string line = StatusLine(*state_, cfg_.GatewayURL, cfg_.APIURL, sessions_.Count());
  if (line == shown_) return;
  shown_ = std::move(line);
  send("STATUS=" + shown_);
}

void ServiceReports::send(std::string_view message) {
  auto err = notifier_.Send(message);
  if (err && !failed_) {
    failed_ = true;
    logger_.Warn("service manager notification failed", {{"error", *err}});
  }
}

net::awaitable<void> ServiceReports::watchdog(std::chrono::microseconds interval) {
  // A timer of the event loop itself: a loop that is stuck sends nothing, and the service
  // manager ends the agent when the watchdog's time runs out.
  net::steady_timer tick(ex_);
  for (;;) {
    send("WATCHDOG=1");
    tick.expires_after(interval);
    auto [ec] = co_await tick.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
  }
}

net::awaitable<void> ServiceReports::refresh() {
  net::steady_timer tick(ex_);
  for (;;) {
    tick.expires_after(kRefresh);
    auto [ec] = co_await tick.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    show();
  }
}

}  // namespace cmd
