// Taking sessions over, the run command's side: the depot in the service manager's store, what
// a new process inherits by either road and its adoption, the check of a new program (its file
// opened once, read, and run once in its probe mode), and the exec that hands everything on.
#include "cmd/agent/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cmd/agent/version.h"

extern char** environ;

namespace cmd {

namespace {

// How long a new program has to answer its probe: it only starts and answers.
constexpr std::chrono::seconds kProbeBound{5};
// Beyond this many bytes of answer the probe is no program of ours.
constexpr std::size_t kProbeAnswerMax = 4096;
// The start that would be the third to take up the same sessions after the agent died gives
// up on them: an adoption that crashes the agent must not hold the service in a crash loop.
constexpr std::uint32_t kRecoveryAttempts = 3;

// Marks fds close-on-exec (or not) again; false when one refused.
bool setCloseOnExec(const std::vector<int>& fds, bool on) {
  bool ok = true;
  for (int fd : fds) ok = ::fcntl(fd, F_SETFD, on ? FD_CLOEXEC : 0) == 0 && ok;
  return ok;
}

// "name=fd:name=fd..." as the exec hands it on.
std::vector<handover::Named> parseHanded(std::string_view text) {
  std::vector<handover::Named> out;
  while (!text.empty()) {
    const std::size_t colon = std::min(text.find(':'), text.size());
    const std::string_view item = text.substr(0, colon);
    text.remove_prefix(std::min(colon + 1, text.size()));
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    int fd = -1;
    const std::string_view number = item.substr(eq + 1);
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
    if (ec != std::errc() || end != number.data() + number.size() || fd < 3) continue;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) continue;  // not open
    out.push_back({std::string(item.substr(0, eq)), base::Fd(fd)});
  }
  return out;
}

// Whether a pidfd's process has exited (for a /proc directory, a kernel without pidfds, an
// unreaped child's exit, looked at without reaping).
bool hasExited(int pidfd) {
  struct stat st {};
  if (::fstat(pidfd, &st) == 0 && S_ISDIR(st.st_mode)) {
    const auto pid = handover::PidOf(pidfd);
    siginfo_t info{};
    return pid && *pid > 0 &&
           ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The environment of a probe: the agent's own, without the service manager's variables (a
// probe must not speak for the agent), with the probe's variable, and with every symbol bound
// at start, so that a missing library or symbol shows now rather than after the exec.
[[gnu::cold]] std::vector<std::string> probeEnvironment() {
  static constexpr std::string_view kDropped[] = {
      "NOTIFY_SOCKET=", "WATCHDOG_USEC=",  "WATCHDOG_PID=", "LISTEN_PID=",
      "LISTEN_FDS=",    "LISTEN_FDNAMES=", "LD_BIND_NOW="};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool dropped = entry.starts_with(std::string(handover::kVariable) + "=") ||
                   entry.starts_with(std::string(kProbeVariable) + "=");
    for (std::string_view name : kDropped) dropped = dropped || entry.starts_with(name);
    if (!dropped) env.emplace_back(entry);
  }
  env.push_back(std::string(kProbeVariable) + "=1");
  env.push_back("LD_BIND_NOW=1");
  return env;
}

std::string probeAnswer(std::uint32_t format, std::string_view version) {
  return "handover format " + std::to_string(format) + " version " + std::string(version) + "\n";
}

}  // namespace

std::string StartedFrom() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<std::size_t>(n));
  // A program run from a file that has since been replaced (an upgrade in place executes the
  // file it checked, by its descriptor) is named with this mark; the path is where new programs
  // are installed all the same.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

StoreDepot::StoreDepot(logging::Logger& logger)
    : notifier_(notify::Notifier::FromEnvironment()), logger_(logger) {}

base::Status StoreDepot::Put(std::string_view name, int fd) {
  if (!notifier_.active()) return std::nullopt;
  const int fds[1] = {fd};
  auto err = notifier_.Send(notify::StoreMessage(name), fds);
  if (err && !std::exchange(failed_, true)) {
    logger_.Warn("descriptor store failed", {{"name", std::string(name)}, {"error", *err}});
  }
  return err;
}

base::Status StoreDepot::Remove(std::string_view name) {
  if (!notifier_.active()) return std::nullopt;
  auto err = notifier_.Send(notify::RemoveMessage(name), {});
  if (err && !std::exchange(failed_, true)) {
    logger_.Warn("descriptor store failed", {{"name", std::string(name)}, {"error", *err}});
  }
  return err;
}

Inheritance Inherit(handover::Depot& depot) {
  Inheritance in;
  std::vector<handover::Named> handed;
  if (const char* named = std::getenv(handover::kVariable); named != nullptr) {
    handed = parseHanded(named);
    ::unsetenv(handover::kVariable);
    in.road = Road::kUpgrade;
    // The service manager's variables of the first start are gone by now; any left are not
    // this process's.
    for (notify::Passed& p : notify::TakePassed()) p.fd.reset();
  } else {
    for (notify::Passed& p : notify::TakePassed()) {
      handed.push_back({std::move(p.name), std::move(p.fd)});
    }
    if (handed.empty()) return in;
    in.road = Road::kRecovery;
  }
  in.taken = handover::Take(std::move(handed), depot, {keep::kName});
  return in;
}

std::string TakeUp(Inheritance& in, SessionRecord* record, agent::Agent& agent,
                   logging::Logger& logger, std::int64_t startedAtNs, const keep::Kept* kept) {
  handover::Taken& t = in.taken;
  if (t.unreadable) logger.Error("handover unreadable", {{"error", *t.unreadable}});
  for (const std::string& problem : t.problems) {
    logger.Warn("handed-over descriptor not used", {{"what", problem}});
  }
  for (const std::string& id : t.lost) agent.Ended(id, -1);
  if (!t.record) return {};
  handover::Record& r = *t.record;

  const bool upgrade = in.road == Road::kUpgrade;
  // After a recovery, each start that takes these sessions up counts until it has: one that
  // crashes meanwhile leaves the count raised for the next.
  const bool giveUp = !upgrade && r.attempts + 1 >= kRecoveryAttempts;
  if (record != nullptr && !upgrade) {
    record->keeper().Change([](handover::Record& kept) { ++kept.attempts; });
  }
  // What was held for the gateway: handed on by an upgrade, or kept as it changed by a process
  // that died (which is newer than anything a record of an upgrade that did not finish holds).
  const bool fromKept = !upgrade && kept != nullptr;
  const std::string& held = fromKept ? kept->outbox : r.agentState;
  if (!held.empty()) {
    if (auto err = agent.Resume(held)) logger.Error("handover unreadable", {{"error", *err}});
  }

  std::int64_t adopted = 0, ended = 0;
  for (handover::Taken::Held& h : t.sessions) {
    if (giveUp) {
      handover::KillThrough(h.process.get());
      if (record != nullptr) record->keeper().Remove(h.session.id);
      agent.Ended(h.session.id, -1);
      continue;
    }
    if (fromKept) {
      auto input = kept->input.find(h.session.id);
      h.session.pendingInput = input != kept->input.end() ? input->second : std::string();
    }
    if (hasExited(h.process.get())) ++ended;
    ++adopted;
    agent.Adopt({h.session.id, std::move(h.terminal), std::move(h.process), h.session.cols,
                 h.session.rows, std::move(h.session.pendingInput), h.session.pid, true});
  }
  // What the record carried for this start alone is the agent's now.
  if (record != nullptr) {
    record->keeper().Change([](handover::Record& kept) {
      kept.attempts = 0;
      kept.upgrade = false;
      kept.askedAtNs = 0;
      kept.agentState.clear();
      for (handover::Session& s : kept.sessions) s.pendingInput.clear();
    });
  }

  const auto count = static_cast<std::int64_t>(t.sessions.size());
  if (upgrade) {
    const std::int64_t tookUs = (MonotonicNs() - r.askedAtNs) / 1000;
    logger.Info("upgraded", {{"from", r.fromVersion},
                             {"to", ProgramVersion()},
                             {"sessions", count},
                             {"took_us", tookUs}});
    return "upgraded from " + r.fromVersion + " to " + std::string(ProgramVersion()) + "; " +
           std::to_string(count) + (count == 1 ? " session" : " sessions") + " taken over";
  }
  if (giveUp) {
    logger.Error("sessions given up",
                 {{"sessions", count}, {"attempts", static_cast<std::int64_t>(r.attempts + 1)}});
    return "sessions given up after " + std::to_string(r.attempts + 1) + " attempts";
  }
  const std::int64_t tookUs = (MonotonicNs() - startedAtNs) / 1000;
  logger.Info("sessions recovered", {{"sessions", adopted},
                                     {"ended", ended},
                                     {"lost", static_cast<std::int64_t>(t.lost.size())},
                                     {"took_us", tookUs}});
  return "recovered " + std::to_string(adopted) + (adopted == 1 ? " session" : " sessions") +
         " after the agent's restart";
}

void AnswerProbe() {
  if (std::getenv(kProbeVariable) == nullptr) return;
  const std::string answer = probeAnswer(handover::kFormat, ProgramVersion());
  base::WriteAll(STDOUT_FILENO, answer);
  std::_Exit(0);
}

net::awaitable<base::Result<Checked>> CheckProgram(const std::string& path) {
  if (path.empty()) co_return base::Error("the path the agent was started from is unknown");
  base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) co_return base::Error::Os("open", path, errno);
  auto program = handover::ReadProgram(file.get(), path);
  if (!program) co_return program.error();
  if (program->format != handover::kFormat) {
    co_return base::Error(path + " (version " + program->version + ") reads handover format " +
                          std::to_string(program->format) + ", this program writes format " +
                          std::to_string(handover::kFormat));
  }

  // The probe: the very file opened above, by its descriptor, with its answer on a pipe.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) co_return base::Error::Os("pipe", "probe", errno);
  base::Fd readEnd(ends[0]), writeEnd(ends[1]);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
  ::posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  std::string arg0 = path, run = "run";
  std::array<char*, 3> argv{arg0.data(), run.data(), nullptr};
  std::vector<std::string> env = probeEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &fa, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  writeEnd.reset();
  if (spawned != 0) co_return base::Error::Os("exec", path, spawned);

  // The answer, until the probe closes its output or the bound runs out.
  auto ex = co_await net::this_coro::executor;
  net::posix::stream_descriptor pipe(ex, readEnd.release());
  net::steady_timer bound(ex, kProbeBound);
  bool late = false;
  bound.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    late = true;
    ::kill(pid, SIGKILL);  // our unreaped child: its number cannot have been reused
  });
  std::string answer;
  std::array<char, 1024> buf;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    answer.append(buf.data(), n);
    if (ec || answer.size() > kProbeAnswerMax) break;
  }
  bound.cancel();
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late) {
    co_return base::Error(path + " did not answer its start within " +
                          std::to_string(kProbeBound.count()) + " s");
  }
  const std::string expected = probeAnswer(handover::kFormat, program->version);
  if (answer != expected) {
    std::string said = answer.substr(0, 200);
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    std::string how;
    if (WIFEXITED(status)) {
      how = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      const char* abbrev = ::sigabbrev_np(WTERMSIG(status));
      how =
          "signal " + (abbrev != nullptr ? std::string(abbrev) : std::to_string(WTERMSIG(status)));
    }
    co_return base::Error(path + " did not start (" + how + ")" +
                          (said.empty() ? std::string() : ": " + said));
  }
  co_return Checked{std::move(file), std::move(*program)};
}

base::Error HandOver(Upgrade& up, agent::Agent& agent, session::Manager& sessions) {
  if (up.record == nullptr) return base::Error("no record of the sessions to hand over");
  if (!up.checked) return base::Error("no program checked");
  // The agent's own state first: when it cannot be handed over, nothing has been given up.
  auto state = agent.State();
  if (!state) return state.error();

  std::vector<session::Handed> handed = sessions.Release();
  handover::Keeper& keeper = up.record->keeper();
  std::map<std::string, const session::Handed*, std::less<>> byId;
  for (const session::Handed& h : handed) byId.emplace(h.id, &h);

  // The record finished for the exec: what the sessions had not taken and the agent had not
  // delivered goes with it. The service manager's store holds the same descriptors, should
  // the new program die.
  std::vector<int> inherited;
  std::string names;
  auto name = [&](std::string_view n, int fd) {
    inherited.push_back(fd);
    if (!names.empty()) names += ':';
    names += std::string(n) + "=" + std::to_string(fd);
  };
  auto err = keeper.Change([&](handover::Record& r) {
    r.upgrade = true;
    r.askedAtNs = up.askedAtNs;
    r.fromVersion = std::string(ProgramVersion());
    r.agentState = *state;
    if (up.config != nullptr) r.config = *up.config;
    for (handover::Session& s : r.sessions) {
      auto it = byId.find(s.id);
      if (it == byId.end()) continue;
      s.pendingInput = it->second->pendingInput;
      s.terminal = it->second->terminal.get() >= 0;
      s.cols = it->second->cols;
      s.rows = it->second->rows;
    }
  });
  const std::array<int, 2> memfds = keeper.memfds();
  for (std::size_t i = 0; i < memfds.size(); ++i) name(handover::kRecordNames[i], memfds[i]);
  if (up.keptFd >= 0) name(keep::kName, up.keptFd);
  for (const handover::Session& s : keeper.record().sessions) {
    auto it = byId.find(s.id);
    if (it == byId.end()) continue;
    if (it->second->terminal.get() >= 0) {
      name(handover::TerminalName(s.serial), it->second->terminal.get());
    }
    name(handover::ProcessName(s.serial), it->second->process.get());
  }

  auto giveBack = [&](base::Error why) {
    setCloseOnExec(inherited, true);
    keeper.Change([](handover::Record& r) {
      r.upgrade = false;
      r.askedAtNs = 0;
      r.agentState.clear();
      for (handover::Session& s : r.sessions) s.pendingInput.clear();
    });
    for (session::Handed& h : handed) agent.Adopt(std::move(h));
    sessions.Unhold();
    return why;
  };
  if (err) return giveBack(*err);

  // Only these descriptors reach the new program; every other one of the agent is
  // close-on-exec.
  if (!setCloseOnExec(inherited, false)) return giveBack(base::Error::Os("fcntl", "", errno));
  ::setenv(handover::kVariable, names.c_str(), 1);

  std::vector<std::string> args{up.startedFrom, "run"};
  args.insert(args.end(), up.args.begin(), up.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The run's signals wait, blocked, until the new program watches them: a SIGUSR2 or SIGTERM
  // in between must not end the process by its default action.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  // The file checked, by its descriptor: not whatever the path names by now.
  ::syscall(SYS_execveat, up.checked->file.get(), "", argv.data(), environ, AT_EMPTY_PATH);
  const int errnum = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::unsetenv(handover::kVariable);
  return giveBack(base::Error::Os("exec", up.startedFrom, errnum));
}

}  // namespace cmd
