// The run command: the stored configuration turned into a serving agent on one event loop,
// until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "cmd/agent/commands.h"
#include "cmd/agent/service.h"
#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/log/log.h"
#include "internal/notify/notify.h"
#include "internal/session/session.h"

namespace cmd {

namespace {

namespace net = boost::asio;

// How long the stopped agent waits for its killed shells to be reaped. A session that a
// background process keeps open is not waited for beyond this.
constexpr std::chrono::milliseconds kReapGrace{1000};

// The run's event loop. Once the agent has stopped, tasks may still be pending (the output
// pump of a session that a background process keeps open); shutting the loop's services down
// by hand destroys them while the agent and the session manager they refer to still exist.
class Loop : public net::io_context {
 public:
  Loop() : net::io_context(1) {}
  using net::io_context::shutdown;
};

// The first SIGINT or SIGTERM stops the run, and the service manager hears of it before the
// sessions are ended; the set stays armed so that later ones are absorbed until the set is
// cleared.
void watchSignals(net::signal_set& signals, agent::StopToken& stop, ServiceReports& reports) {
  signals.async_wait([&signals, &stop, &reports](const boost::system::error_code& ec, int) {
    if (ec) return;
    reports.Stopping();
    stop.Stop();
    watchSignals(signals, stop, reports);
  });
}

// Each session holds two descriptors (its terminal and its shell's process handle), so under
// the usual soft limit of 1024 the agent would stop at about 500 sessions: the soft limit is
// raised to the hard one. Returns the limit the shells are to get back, as select() breaks
// above 1024; nullopt when nothing changed.
std::optional<std::uint64_t> raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) {
    return std::nullopt;
  }
  const rlim_t original = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return original;
}

// Lets the pumps of the killed shells reap them, for at most the grace period: the wait ends
// when the last session leaves the table.
net::awaitable<void> reap(session::Manager& sessions) {
  if (sessions.ActiveIDs().empty()) co_return;
  net::steady_timer grace(co_await net::this_coro::executor, kReapGrace);
  struct Hook {
    session::Manager& sessions;
    ~Hook() { sessions.OnEmpty(nullptr); }
  } hook{sessions};
  sessions.OnEmpty([&grace] { grace.cancel(); });
  co_await grace.async_wait(net::as_tuple(net::use_awaitable));
}

}  // namespace

base::Status cmdRun(Args args) {
  // Asking how to use it must never start serving shells to the gateway.
  if (AsksForHelp(args)) {
    PrintCommandHelp("run",
                     "Connects to the gateway and serves terminal sessions, login shells of this "
                     "user, until\nSIGINT or SIGTERM.\n");
    return std::nullopt;
  }

  auto cfg = config::Load();
  if (!cfg) return cfg.error();

  const auto shellFileLimit = raiseFileLimit();

  logging::Logger logger;

  // The event loop, stopped by the first SIGINT or SIGTERM.
  Loop loop;
  agent::StopToken stop(loop.get_executor());
  // Reads the configuration and the session table for its status line; both outlive it.
  std::unique_ptr<session::Manager> sessions;
  std::optional<ServiceReports> reports;
  net::signal_set signals(loop, SIGINT, SIGTERM);

  logger.Info(
      "starting agent",
      {{"host_id", cfg->HostID}, {"device", cfg->DeviceName}, {"gateway", cfg->GatewayURL}});

  sessions = session::NewManager(loop.get_executor(), logger, shellFileLimit);
  reports.emplace(loop.get_executor(), notify::Notifier::FromEnvironment(), *cfg, *sessions,
                  logger);
  watchSignals(signals, stop, *reports);
  auto a = agent::New(loop.get_executor(), *cfg, *sessions, logger, {}, *reports);

  // Serve until stopped, then give the killed shells their grace period.
  base::Status result;
  std::exception_ptr failure;
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<base::Status> {
        reports->Ready();
        auto status = co_await a->Run(stop);
        co_await reap(*sessions);
        co_return status;
      },
      [&](std::exception_ptr e, base::Status status) {
        failure = e;
        result = std::move(status);
        // Stop watching the signals, also when Run ended abnormally.
        boost::system::error_code ignored;
        signals.cancel(ignored);
        signals.clear(ignored);
        loop.stop();
      });
  loop.run();
  loop.shutdown();
  if (failure) std::rethrow_exception(failure);

  return result;
}

}  // namespace cmd
