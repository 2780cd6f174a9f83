// What the run command tells the service manager: readiness, a status line an operator reads
// in `systemctl status` at every change of the gateway link, the watchdog's pings from the
// event loop, and the stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/log/log.h"
#include "internal/notify/notify.h"
#include "internal/session/session.h"

namespace cmd {

namespace net = boost::asio;

// The host (and port, when the URL names one) of a URL: no scheme, user information, path or
// query, so never a token. Control characters become "?".
std::string HostOf(std::string_view url);

// The status line for a state of the link, the gateway and API addresses of the moment and
// the number of sessions. Only the line for a served connection holds the word "connected".
std::string StatusLine(const agent::LinkState& state, std::string_view gatewayURL,
                       std::string_view apiURL, std::size_t sessions);
// The status line once a stop has been asked for.
std::string StoppingLine(std::size_t sessions);

class ServiceReports final : public agent::Observer {
 public:
  // cfg and sessions are read for the status line whenever it is sent. With an inactive
  // notifier nothing is sent, no timer runs and every call returns at once.
  ServiceReports(net::any_io_executor ex, notify::Notifier notifier, const config::Config& cfg,
                 const session::Manager& sessions, logging::Logger& logger);
  ServiceReports(const ServiceReports&) = delete;
  ServiceReports& operator=(const ServiceReports&) = delete;

  // READY=1, with a status line when one is given; the first call starts the watchdog's pings
  // and the refresh of the number of sessions. The coroutines run on the event loop until it
  // is shut down.
  void Ready(std::string_view status = {});
  // RELOADING=1 with the time of the monotonic clock, before an upgrade in place; the
  // program that takes over sends READY=1.
  void Reloading();
  // STOPPING=1 with the stopping line; later states are no longer shown.
  void Stopping();
  void OnLinkState(const agent::LinkState& state) override;

 private:
  // Sends the status line if it differs from the one last sent.
  void show();
  void send(std::string_view message);
  net::awaitable<void> watchdog(std::chrono::microseconds interval);
  net::awaitable<void> refresh();

  net::any_io_executor ex_;
  notify::Notifier notifier_;
  const config::Config& cfg_;
  const session::Manager& sessions_;
  logging::Logger& logger_;
  std::optional<agent::LinkState> state_;
  std::string shown_;
  bool stopping_ = false;
  bool started_ = false;
  bool failed_ = false;  // a failed send has been logged; later ones are not
};

}  // namespace cmd
