// The run command: the stored configuration turned into a serving agent on one event loop,
// until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "cmd/agent/handover.h"
#include "cmd/agent/service.h"
#include "cmd/agent/version.h"
#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/keep/keep.h"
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

// SIGUSR2 hands the sessions over to the program installed at the started path. The check of
// the program comes first; a program that cannot take over is refused with the reason, and the
// agent serves on as before. Otherwise the pumps are held, the connection ended, and the run
// returns to the run command for the exec.
net::awaitable<void> upgrade(Upgrade& up, agent::Agent& a, session::Manager& sessions,
                             ServiceReports& reports, logging::Logger& logger,
                             agent::StopToken& stop) {
  if (up.underWay || stop.stopped()) co_return;
  const std::int64_t askedAt = MonotonicNs();
  up.underWay = true;
  auto checked = co_await CheckProgram(up.startedFrom);
  if (!checked || up.record == nullptr || stop.stopped()) {
    up.underWay = false;
    if (!checked) logger.Error("upgrade refused", {{"error", checked.error()}});
    if (checked && up.record == nullptr) {
      logger.Error("upgrade refused", {{"error", "no record of the sessions to hand over"}});
    }
    co_return;
  }
  up.askedAtNs = askedAt;
  logger.Info("upgrading", {{"from", ProgramVersion()}, {"to", checked->program.version}});
  up.checked = std::move(*checked);
  reports.Reloading();
  up.ready = true;
  // The pumps are held while the connection closes. A pump waiting for room in its outbox is
  // let go by the release, so that a gateway that has stopped reading holds neither up beyond
  // the closing bound.
  using namespace net::experimental::awaitable_operators;
  auto handOver = sessions.Hold() && a.Release();
  co_await std::move(handOver);
}

void watchUpgrades(net::signal_set& signals, Upgrade& up, agent::Agent& a,
                   session::Manager& sessions, ServiceReports& reports, logging::Logger& logger,
                   agent::StopToken& stop) {
  signals.async_wait([&, ex = signals.get_executor()](const boost::system::error_code& ec, int) {
    if (ec) return;
    net::co_spawn(ex, upgrade(up, a, sessions, reports, logger, stop), net::detached);
    watchUpgrades(signals, up, a, sessions, reports, logger, stop);
  });
}

// The run's signals, which a previous program of this process blocked for its exec, are
// watched from here on.
void unblockSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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
  if (sessions.Count() == 0) co_return;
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

  const std::int64_t startedAt = MonotonicNs();
  // First of all: a process started again after the agent died may be handed two descriptors
  // for each of thousands of sessions, above the unit's soft limit, and every descriptor it
  // opens from here on would fail under it. (After an exec the limit is raised already.)
  const std::optional<std::uint64_t> raised = raiseFileLimit();
  logging::Logger logger;
  // A previous program of this process may have handed its sessions over, or a previous
  // process that died may have left them in the service manager's store.
  StoreDepot depot(logger);
  Inheritance inherited = Inherit(depot);
  const std::optional<handover::Record>& record = inherited.taken.record;
  Upgrade up;
  up.startedFrom = StartedFrom();
  up.args.assign(args.begin(), args.end());

  config::Config cfg;
  std::string configPath;
  std::optional<std::uint64_t> shellFileLimit;
  if (record) {
    cfg = record->config;
    configPath = record->configPath;
    shellFileLimit = record->shellFileLimit;
  } else {
    auto file = config::Load();
    if (!file) return file.error();
    cfg = std::move(*file);
    if (auto path = config::Path()) configPath = *path;
    shellFileLimit = raised;
  }

  // The event loop, stopped by the first SIGINT or SIGTERM.
  Loop loop;
  agent::StopToken stop(loop.get_executor());
  // Reads the configuration and the session table for its status line; both outlive it.
  std::unique_ptr<session::Manager> sessions;
  std::optional<ServiceReports> reports;
  net::signal_set signals(loop, SIGINT, SIGTERM);
  net::signal_set upgrades(loop, SIGUSR2);
  unblockSignals();

  if (inherited.road != Road::kUpgrade || !record) {
    logger.Info("starting agent",
                {{"host_id", cfg.HostID}, {"device", cfg.DeviceName}, {"gateway", cfg.GatewayURL}});
    // A kernel before 5.4: each shell is signalled by its process number until it is reaped.
    if (auto why = session::WhyNoPidfds()) {
      logger.Info("shells watched without pidfds", {{"error", *why}});
    }
  }

  // The record of the sessions: the one taken over, or a new one, kept current from here on.
  std::optional<SessionRecord> kept;
  if (record) {
    kept.emplace(handover::Keeper(depot, std::move(inherited.taken.memfds), *record));
  } else {
    // A record that could not be read is no longer kept.
    if (inherited.road != Road::kFresh) {
      for (std::string_view name : handover::kRecordNames) depot.Remove(name);
    }
    handover::Record fresh;
    fresh.fromVersion = std::string(ProgramVersion());
    fresh.configPath = configPath;
    fresh.config = cfg;
    fresh.shellFileLimit = shellFileLimit;
    auto keeper = handover::Keeper::Create(depot, std::move(fresh));
    if (keeper) {
      kept.emplace(std::move(*keeper));
    } else {
      logger.Error("no record of the sessions", {{"error", keeper.error()}});
    }
  }
  if (kept) up.record = &*kept;
  up.config = &cfg;

  // What the agent holds for the gateway and the terminals, kept beside the record where a
  // service manager keeps descriptors: the one a previous process kept, or a new one. An agent
  // run by hand holds it in its own memory alone. It outlives the agent, which writes to it.
  std::unique_ptr<keep::Store> held;
  std::optional<keep::Kept> heldBefore;
  if (auto it = inherited.taken.claimed.find(keep::kName); it != inherited.taken.claimed.end()) {
    auto opened = keep::Store::Open(std::move(it->second));
    if (opened) {
      held = std::move(*opened);
      auto read = held->Read();
      if (read) {
        heldBefore = std::move(*read);
      } else {
        logger.Warn("kept output unreadable", {{"error", read.error()}});
      }
    } else {
      logger.Warn("handed-over descriptor not used",
                  {{"what", "kept: " + opened.error().message()}});
      depot.Remove(keep::kName);
    }
  }
  if (!held && depot.active()) {
    auto created = keep::Store::Create();
    if (created) {
      held = std::move(*created);
      depot.Put(keep::kName, held->fd());
    } else {
      logger.Error("output kept in memory alone", {{"error", created.error()}});
    }
  }
  if (held) up.keptFd = held->fd();

  sessions = session::NewManager(loop.get_executor(), logger, shellFileLimit);
  if (kept) sessions->Keep(&*kept);
  reports.emplace(loop.get_executor(), notify::Notifier::FromEnvironment(), cfg, *sessions, logger);
  watchSignals(signals, stop, *reports);
  auto a = agent::New(loop.get_executor(), cfg, *sessions, logger, {}, *reports);
  watchUpgrades(upgrades, up, *a, *sessions, *reports, logger, stop);

  // Take over what the previous program handed over or left: its sessions, and what it held
  // for the gateway.
  const std::string readyStatus = TakeUp(inherited, kept ? &*kept : nullptr, *a, logger, startedAt,
                                         heldBefore ? &*heldBefore : nullptr);
  // From here on every change of what the agent holds is kept as it happens.
  a->Keep(held.get());

  // Serve until stopped, then give the killed shells their grace period. A run ended for an
  // upgrade is followed by the exec; when that fails, the agent serves on.
  base::Status result;
  std::exception_ptr failure;
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<base::Status> {
        reports->Ready(readyStatus);
        auto status = co_await a->Run(stop);
        while (up.ready && !stop.stopped()) {
          up.ready = false;
          // Whatever a pump was giving the agent as the connection ended has been taken.
          co_await sessions->Hold();
          base::Error refused = HandOver(up, *a, *sessions);
          up.checked.reset();
          sessions->Unhold();
          up.underWay = false;
          logger.Error("upgrade refused", {{"error", refused}});
          reports->Ready("upgrade refused; serving on");
          status = co_await a->Run(stop);
        }
        sessions->Unhold();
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
        upgrades.cancel(ignored);
        upgrades.clear(ignored);
        loop.stop();
      });
  loop.run();
  loop.shutdown();
  if (failure) std::rethrow_exception(failure);

  return result;
}

}  // namespace cmd
