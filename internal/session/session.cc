// The session table, the start of a shell on a new pseudo-terminal, and each session's output
// pump with its exit handling.
#include "internal/session/session.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/session/process.h"

extern char** environ;

namespace session {

namespace {

constexpr std::size_t kChunk = base::limits::kPiece;
// A read of this much or more means that output flows (see Session::pump).
constexpr std::size_t kFlowing = 1024;
// While a terminal prints a line at a time, the pump tries a read of its own after every this
// many reads through the reactor, to find out whether output has started to flow (see
// Session::pump).
constexpr int kProbeEvery = 16;
constexpr std::string_view kLeaderPath = "/dev/ptmx";

// posix_spawn_file_actions_addclosefrom_np came with glibc 2.34, and the portable program runs
// on older C libraries too: it is looked up once, at the first start of a shell.
using AddCloseFrom = int (*)(posix_spawn_file_actions_t*, int);
AddCloseFrom addCloseFrom() {
  static const auto found = reinterpret_cast<AddCloseFrom>(
      ::dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addclosefrom_np"));
  return found;
}

// Closes in the child, by number, each descriptor of the agent's that lacks close-on-exec: the
// agent's own never do, but what started the agent may have left some open. For a C library
// without closefrom; without /proc, close-on-exec alone has to do.
int addCloseInherited(posix_spawn_file_actions_t* fa) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  const int own = ::dirfd(dir);
  int err = 0;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      err = ::posix_spawn_file_actions_addclose(fa, static_cast<int>(fd));
      if (err != 0) break;
    }
  }
  ::closedir(dir);
  return err;
}

// The file actions that leave the child only its terminal, as descriptors 0 to 2.
int addTerminalActions(posix_spawn_file_actions_t* fa, const std::string& followerPath) {
  // The agent's descriptors go first: the child runs with the shells' lower limit on open
  // descriptors, and with thousands of sessions the lowest free number is above it until
  // they are closed. Without closefrom (glibc before 2.34) those without close-on-exec are
  // closed one by one, and 0 first, so that the follower opens as 0 itself, under that limit.
  // Opened without O_NOCTTY after setsid, the follower becomes the controlling terminal.
  int err = 0;
  if (AddCloseFrom closeFrom = addCloseFrom()) {
    err = closeFrom(fa, 3);
  } else {
    err = addCloseInherited(fa);
    if (err == 0) err = ::posix_spawn_file_actions_addclose(fa, 0);
  }
  if (err == 0) err = ::posix_spawn_file_actions_addopen(fa, 0, followerPath.c_str(), O_RDWR, 0);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(fa, 0, 1);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(fa, 0, 2);
  return err;
}

// What the kernel tells of a process through its pidfd (PIDFD_GET_INFO, Linux 6.15): here only
// the exit, which it keeps once the process's reaper has reaped it, child of this process or
// not. The layout of the first version of the record; the request carries its size.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t ids[11];
  std::int32_t exitCode;  // a wait status
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoExit = 1u << 3;

// How long a shell that is no child of the agent may stay unreaped by its reaper once it has
// exited, before its status is given up as unknown: the service manager reaps at once.
constexpr std::chrono::milliseconds kReaperGrace{2000};
constexpr std::chrono::milliseconds kReaperPoll{5};

// The leader side of a new pseudo-terminal pair and its follower side, both close-on-exec,
// neither a controlling terminal of the agent.
struct Pty {
  base::Fd leader;
  base::Fd follower;
  std::string followerPath;
};

base::Result<Pty> openPty(std::uint16_t cols, std::uint16_t rows) {
  Pty p;
  p.leader = base::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (p.leader.get() < 0) return base::Error::Os("open", kLeaderPath, errno);
  if (::grantpt(p.leader.get()) != 0 || ::unlockpt(p.leader.get()) != 0) {
    return base::Error::Os("open", kLeaderPath, errno);
  }
  std::array<char, 128> name{};
  if (int err = ::ptsname_r(p.leader.get(), name.data(), name.size()); err != 0) {
    return base::Error::Os("open", kLeaderPath, err);
  }
  p.followerPath = name.data();
  p.follower = base::Fd(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (p.follower.get() < 0) return base::Error::Os("open", p.followerPath, errno);
  // The record is rows first; the size is in place before the shell first looks at it.
  struct winsize ws {
    rows, cols, 0, 0
  };
  if (::ioctl(p.leader.get(), TIOCSWINSZ, &ws) != 0) {
    return base::Error::Os("ioctl", kLeaderPath, errno);
  }
  return p;
}

// The agent's environment for a shell, without the variables through which the service
// manager talks to the agent: a program started in a terminal must not speak for the agent.
std::vector<char*> shellEnvironment() {
  static constexpr std::string_view kAgentsOwn[] = {
      "NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool own = false;
    for (std::string_view name : kAgentsOwn) own = own || entry.starts_with(name);
    if (!own) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// The soft limit on open descriptors set to `soft` for as long as it lives, for a child to
// inherit. Only the event loop's thread starts processes, and the other threads (the resolver,
// the control-plane exchange) open their few descriptors only while no connection is up, when
// no session starts, so the lowered limit is seen by the child alone.
class ChildFileLimit {
 public:
  explicit ChildFileLimit(std::optional<std::uint64_t> soft) {
    if (!soft || ::getrlimit(RLIMIT_NOFILE, &saved_) != 0 || saved_.rlim_cur == *soft) return;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(*soft, saved_.rlim_max);
    changed_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ChildFileLimit() {
    if (changed_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  ChildFileLimit(const ChildFileLimit&) = delete;
  ChildFileLimit& operator=(const ChildFileLimit&) = delete;

 private:
  rlimit saved_{};
  bool changed_ = false;
};

// Starts shell -l as the leader of a new session whose controlling terminal, standard input,
// output and error is the follower; the child gets no other descriptor of the agent, the
// agent's environment but for the service manager's variables, default signal handling with
// nothing blocked, and the shells' limit on open descriptors.
base::Result<pid_t> spawnShell(const std::string& shell, const std::string& followerPath,
                               std::optional<std::uint64_t> fileLimit) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int err = ::posix_spawn_file_actions_init(&fa); err != 0) {
    return base::Error::Os("exec", shell, err);
  }
  if (int err = ::posix_spawnattr_init(&attr); err != 0) {
    ::posix_spawn_file_actions_destroy(&fa);
    return base::Error::Os("exec", shell, err);
  }
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(fa);
      ::posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  int err = addTerminalActions(&fa, followerPath);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (err == 0) {
    err = ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (err == 0) err = ::posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (err != 0) return base::Error::Os("exec", shell, err);

  std::string arg0 = shell;
  std::string login = "-l";
  std::array<char*, 3> argv{arg0.data(), login.data(), nullptr};
  std::vector<char*> env = shellEnvironment();
  pid_t pid = -1;
  {
    ChildFileLimit limit(fileLimit);
    err = ::posix_spawnp(&pid, shell.c_str(), &fa, &attr, argv.data(), env.data());
  }
  if (err != 0) return base::Error::Os("exec", shell, err);
  return pid;
}

// The errno behind an Asio error, for the system's own wording of it.
base::Error readError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return base::Error::Os("read", kLeaderPath, ec.value());
  }
  return base::Error("read " + std::string(kLeaderPath) + ": " + ec.message());
}

}  // namespace

class Session {
 public:
  Session(Manager* mgr, std::string id, net::posix::stream_descriptor ptmx, Process process,
          std::int32_t pid, bool child, OnData onData, OnExit onExit)
      : ID(std::move(id)),
        ptmx_(std::move(ptmx)),
        process_(std::move(process)),
        pid_(pid),
        child_(child),
        onData_(std::move(onData)),
        onExit_(std::move(onExit)),
        mgr_(mgr) {}

  // SIGKILL to the shell alone, never to a recycled process number (process.h).
  void kill() { process_.kill(); }

  static net::awaitable<void> pump(std::shared_ptr<Session> s);
  // Writes the queued input to the terminal, oldest first, until the queue is empty.
  static net::awaitable<void> writeInput(std::shared_ptr<Session> s);

  const std::string ID;

 private:
  friend class Manager;

  net::awaitable<std::int64_t> reap();
  // The exit of a shell that is no child of this process, once it has exited.
  net::awaitable<std::int64_t> exitOfNonChild();
  // Returns once the manager is not held (at once if it is not).
  net::awaitable<void> waitWhileHeld();
  // Counts the pump in or out of the manager's busy pumps.
  void setBusy(bool busy);
  // Drops the queued input and lets a caller waiting for room go on.
  void dropInput();
  void roomMade() {
    if (room_) room_->cancel();
  }

  net::posix::stream_descriptor ptmx_;
  // Holds the child for signals and for the wait; stays open as long as the record lives.
  Process process_;
  const std::int32_t pid_;
  // Started by this process (or by the program it was before an exec): reaped here. Otherwise
  // the service manager reaps it and its exit is read through the pidfd (a shell that is no
  // child always has one: process.h).
  const bool child_;
  OnData onData_;
  OnExit onExit_;
  // Input for the terminal, in order; the writer runs while it is not empty. The front piece
  // is the one being written.
  // A list rather than a deque: an empty deque still holds a block of its own, which a
  // thousand idle sessions would all pay for.
  std::list<std::string> input_;
  std::size_t inputBytes_ = 0;
  std::size_t inputPeak_ = 0;  // the most queued since the queue last emptied
  bool writing_ = false;
  bool ended_ = false;  // the terminal is closed: input is dropped
  // Given up to a handover: the pump and the writer stop without touching the descriptors.
  bool released_ = false;
  // Bytes of the front piece of input_ the terminal has taken.
  std::size_t frontDone_ = 0;
  bool busy_ = false;  // counted in the manager's busyPumps_
  // Woken when the queue drops to the bound or the session ends; made only once a caller has to
  // wait for room, so that idle sessions carry no timer.
  std::unique_ptr<net::steady_timer> room_;
  // Null once the manager is gone; the pump then only cleans up.
  Manager* mgr_;
};

void Session::dropInput() {
  if (inputBytes_ != 0 && mgr_ != nullptr && mgr_->inputKeep_ != nullptr) {
    mgr_->inputKeep_->InputDropped(ID);
  }
  input_.clear();
  inputBytes_ = 0;
  frontDone_ = 0;
  roomMade();
}

Manager::Manager(net::any_io_executor ex, logging::Logger& logger,
                 std::optional<std::uint64_t> shellFileLimit)
    : ex_(std::move(ex)), logger_(logger), shellFileLimit_(shellFileLimit) {}

Manager::~Manager() {
  for (Session* s : pumps_) {
    s->mgr_ = nullptr;
    s->kill();
  }
}

std::unique_ptr<Manager> NewManager(net::any_io_executor ex, logging::Logger& logger,
                                    std::optional<std::uint64_t> shellFileLimit) {
  return std::make_unique<Manager>(std::move(ex), logger, shellFileLimit);
}

base::Status Manager::Start(const std::string& id, const std::string& shell, std::uint16_t cols,
                            std::uint16_t rows, OnData onData, OnExit onExit) {
  // A second shell under the same identifier would run out of reach of every operation.
  if (sessions_.count(id) != 0) return base::Error("session " + id + " already exists");

  std::string chosen = shell;
  if (chosen.empty()) {
    const char* env = std::getenv("SHELL");
    chosen = (env != nullptr && *env != '\0') ? env : "/bin/bash";
  }

  auto pty = openPty(cols, rows);
  if (!pty) return pty.error();
  auto pid = spawnShell(chosen, pty->followerPath, shellFileLimit_);
  if (!pid) return pid.error();
  pty->follower.reset();

  // The child is not reaped by anyone else, so its number cannot have been reused yet.
  auto handle = Process::OpenHandle(*pid);
  if (!handle) {
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return handle.error();
  }

  if (auto err = install(id, chosen, std::move(pty->leader), std::move(*handle), *pid, true,
                         std::move(onData), std::move(onExit), {})) {
    return err;
  }
  if (keeper_ != nullptr) {
    Session& s = *sessions_.at(id);
    keeper_->Started(id, *pid, s.ptmx_.native_handle(), s.process_.handle(), cols, rows);
  }
  return std::nullopt;
}

base::Status Manager::install(const std::string& id, const std::string& shell, base::Fd terminal,
                              base::Fd pidfd, std::int32_t pid, bool child, OnData onData,
                              OnExit onExit, std::string pendingInput) {
  auto killAndReap = [&pidfd, child] {
    if (child) {
      Process::KillAndReap(pidfd.get());
    } else {
      Process::Kill(pidfd.get());
    }
  };
  boost::system::error_code ec;
  net::posix::stream_descriptor leader(ex_);
  if (terminal.get() >= 0) {
    leader.assign(terminal.get(), ec);
    if (!ec) {
      terminal.release();
      // The output pump reads it itself as well as through the reactor.
      leader.non_blocking(true, ec);
    }
  }
  if (ec) {
    killAndReap();
    return base::Error::Os("open", kLeaderPath, ec.value());
  }
  auto process = Process::Take(ex_, pidfd);
  if (!process) {
    killAndReap();
    return process.error();
  }

  auto s = std::make_shared<Session>(this, id, std::move(leader), std::move(*process), pid, child,
                                     std::move(onData), std::move(onExit));
  sessions_.emplace(id, s);
  if (!shell.empty()) {
    logger_.Info("session started", {{"session_id", base::ShortID(id)}, {"shell", shell}});
  }
  pumps_.insert(s.get());
  if (!pendingInput.empty() && s->ptmx_.is_open()) {
    s->inputBytes_ = pendingInput.size();
    if (inputKeep_ != nullptr && releasedInput_.erase(id) == 0) inputKeep_->Input(id, pendingInput);
    s->input_.push_back(std::move(pendingInput));
    s->writing_ = true;
    net::co_spawn(ex_, Session::writeInput(s), net::detached);
  }
  net::co_spawn(ex_, Session::pump(std::move(s)), net::detached);
  return std::nullopt;
}

base::Status Manager::Adopt(Handed h, OnData onData, OnExit onExit) {
  // A handle of a child of this process: the wait may look at it (and leaves an exit in place).
  // A pidfd of another process's child (the agent that started it died) refuses the wait with
  // ECHILD; so does a /proc directory (a kernel without pidfds), whose number cannot be
  // signalled safely once it is no child, so it is left alone too. Anything else is no shell of
  // this agent's and is left alone.
  bool child = true;
  if (const int err = Process::WaitError(h.process.get()); err != 0) {
    const base::Error refused = base::Error::Os(
        "wait", Process::IsPidfd(h.process.get()) ? "shell's pidfd" : "shell's process", err);
    if (err != ECHILD || !h.verified || !Process::IsPidfd(h.process.get())) return refused;
    // Never this process itself.
    if (h.pid <= 0 || h.pid == ::getpid()) return refused;
    child = false;
  }
  // A shell of this agent's that cannot be taken over is ended, so that none runs on out of
  // reach.
  auto refuse = [this, &h, child](base::Error err) -> base::Status {
    if (child) {
      Process::KillAndReap(h.process.get());
    } else {
      Process::Kill(h.process.get());
    }
    if (keeper_ != nullptr && sessions_.count(h.id) == 0) keeper_->Ended(h.id);
    return err;
  };
  if (sessions_.count(h.id) != 0) return refuse(base::Error("session " + h.id + " already exists"));
  if (::fcntl(h.process.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return refuse(base::Error::Os("fcntl", "shell's pidfd", errno));
  }
  if (h.terminal.get() >= 0) {
    unsigned int number = 0;
    if (::ioctl(h.terminal.get(), TIOCGPTN, &number) != 0) {
      return refuse(base::Error::Os("open", kLeaderPath, errno));
    }
    if (::fcntl(h.terminal.get(), F_SETFD, FD_CLOEXEC) != 0) {
      return refuse(base::Error::Os("fcntl", kLeaderPath, errno));
    }
    // The terminal kept its size across the handover; setting the same size again signals
    // nothing.
    struct winsize ws {
      h.rows, h.cols, 0, 0
    };
    ::ioctl(h.terminal.get(), TIOCSWINSZ, &ws);
  }
  return install(h.id, {}, std::move(h.terminal), std::move(h.process), h.pid, child,
                 std::move(onData), std::move(onExit), std::move(h.pendingInput));
}

net::awaitable<void> Manager::Hold() {
  if (!held_) {
    held_ = std::make_unique<net::steady_timer>(ex_, std::chrono::steady_clock::time_point::max());
  }
  // A read in progress that has taken nothing yet ends; the pump then waits.
  for (auto& [id, s] : sessions_) {
    boost::system::error_code ignored;
    if (s->ptmx_.is_open()) s->ptmx_.cancel(ignored);
  }
  while (busyPumps_ > 0) {
    if (!quiet_) quiet_ = std::make_unique<net::steady_timer>(ex_);
    quiet_->expires_at(std::chrono::steady_clock::time_point::max());
    co_await quiet_->async_wait(net::as_tuple(net::use_awaitable));
  }
}

void Manager::Unhold() {
  if (!held_) return;
  held_->cancel();
  held_.reset();
}

std::vector<Handed> Manager::Release() {
  std::vector<Handed> out;
  out.reserve(sessions_.size());
  for (auto& [id, s] : sessions_) {
    Handed h;
    h.id = id;
    s->released_ = true;
    if (s->ptmx_.is_open()) {
      struct winsize ws {};
      if (::ioctl(s->ptmx_.native_handle(), TIOCGWINSZ, &ws) == 0) {
        h.rows = ws.ws_row;
        h.cols = ws.ws_col;
      }
      // Off the event loop; a pending wait of the pump or the writer ends, and they stop.
      h.terminal = base::Fd(s->ptmx_.release());
      for (const std::string& piece : s->input_) h.pendingInput += piece;
      h.pendingInput.erase(0, s->frontDone_);
      // The store keeps it as it was: should the handover fail and the session come back, its
      // input is not kept a second time.
      if (inputKeep_ != nullptr && !h.pendingInput.empty()) releasedInput_.insert(id);
    }
    h.process = s->process_.release();
    h.pid = s->pid_;
    h.verified = true;
    s->input_.clear();
    s->inputBytes_ = 0;
    s->roomMade();
    s->setBusy(false);
    pumps_.erase(s.get());
    s->mgr_ = nullptr;
    out.push_back(std::move(h));
  }
  sessions_.clear();
  return out;
}

net::awaitable<void> Manager::Write(const std::string& id, std::string bytes) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || bytes.empty()) co_return;
  std::shared_ptr<Session> s = it->second;
  if (s->ended_) co_return;
  s->inputBytes_ += bytes.size();
  s->inputPeak_ = std::max(s->inputPeak_, s->inputBytes_);
  // Kept before anything is written: a death from here on loses none of it.
  if (inputKeep_ != nullptr) inputKeep_->Input(id, bytes);
  s->input_.push_back(std::move(bytes));
  if (!s->writing_) {
    s->writing_ = true;
    net::co_spawn(ex_, Session::writeInput(s), net::detached);
  }
  if (s->inputBytes_ <= kInputBound) co_return;
  // The caller's cancellation reaches the wait through the coroutine's cancellation state.
  if (!s->room_) s->room_ = std::make_unique<net::steady_timer>(ex_);
  while (s->inputBytes_ > kInputBound && !s->ended_) {
    s->room_->expires_at(std::chrono::steady_clock::time_point::max());
    auto [ec] = co_await s->room_->async_wait(net::as_tuple(net::use_awaitable));
    if (ec != net::error::operation_aborted) break;
    auto cs = co_await net::this_coro::cancellation_state;
    if (cs.cancelled() != net::cancellation_type::none) break;
  }
}

void Manager::DescribeInput(keep::Store& store) const {
  for (const auto& [id, s] : sessions_) {
    std::size_t skip = s->frontDone_;
    for (const std::string& piece : s->input_) {
      if (piece.size() > skip) store.Input(id, std::string_view(piece).substr(skip));
      skip = 0;
    }
  }
}

std::size_t Manager::PendingInput(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? 0 : it->second->inputBytes_ - it->second->frontDone_;
}

net::awaitable<void> Session::writeInput(std::shared_ptr<Session> s) {
  // The terminal may take the input slowly, a little at a time; other sessions and the link go
  // on meanwhile. How much of the front piece it has taken is counted, so that a handover
  // passes on exactly what it has not.
  while (!s->input_.empty() && !s->ended_ && !s->released_) {
    const std::string& front = s->input_.front();
    const ssize_t n = ::write(s->ptmx_.native_handle(), front.data() + s->frontDone_,
                              front.size() - s->frontDone_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto [ec] = co_await s->ptmx_.async_wait(net::posix::descriptor_base::wait_write,
                                               net::as_tuple(net::use_awaitable));
      if (s->released_) co_return;
      // Hold cancels every wait on the terminal; the writer goes on.
      if (!ec || ec == net::error::operation_aborted) continue;
    }
    if (n <= 0 || s->ended_) {
      // The terminal is gone: what it has not taken has nowhere to go.
      s->dropInput();
      break;
    }
    s->frontDone_ += static_cast<std::size_t>(n);
    // Let go of in the store once the terminal has it: a death before writes it again.
    if (s->mgr_ != nullptr && s->mgr_->inputKeep_ != nullptr) {
      s->mgr_->inputKeep_->InputTaken(s->ID, static_cast<std::uint64_t>(n));
    }
    if (s->frontDone_ < front.size()) continue;
    s->inputBytes_ -= front.size();
    s->frontDone_ = 0;
    s->input_.pop_front();
    if (s->inputBytes_ <= kInputBound) s->roomMade();
  }
  if (s->released_) co_return;
  s->writing_ = false;
  // A large paste was allocated piece by piece; once it is through, the memory goes back to the
  // system rather than staying with the agent for the rest of its life.
  if (std::exchange(s->inputPeak_, 0) > base::limits::kTrimAfter) {
    ::malloc_trim(0);
    if (s->mgr_ != nullptr && s->mgr_->inputKeep_ != nullptr) s->mgr_->inputKeep_->Trim();
  }
}

void Manager::Resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  std::shared_ptr<Session> s = it->second;
  if (!s->ptmx_.is_open()) return;
  struct winsize ws {
    rows, cols, 0, 0
  };
  ::ioctl(s->ptmx_.native_handle(), TIOCSWINSZ, &ws);
  if (keeper_ != nullptr) keeper_->Resized(id, cols, rows);
}

void Manager::Close(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second->kill();
}

void Manager::CloseAll() {
  for (auto& [id, s] : sessions_) s->kill();
}

std::vector<std::string> Manager::ActiveIDs() const {
  // The table is ordered by std::string's comparison, which is byte-wise (unsigned).
  std::vector<std::string> ids;
  ids.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) ids.push_back(id);
  return ids;
}

bool Manager::Running(const std::string& id) const { return sessions_.contains(id); }

std::size_t Manager::Count() const { return sessions_.size(); }

net::awaitable<void> Session::waitWhileHeld() {
  while (mgr_ != nullptr && mgr_->held_) {
    co_await mgr_->held_->async_wait(net::as_tuple(net::use_awaitable));
  }
}

net::awaitable<std::int64_t> Session::reap() {
  for (;;) {
    // A shell is not reaped while the sessions are held: a handover passes it on unreaped, and
    // the next program reports its exit.
    co_await waitWhileHeld();
    if (released_) co_return 0;
    if (!child_) co_return co_await exitOfNonChild();
    // A look first: an exit that happened before the wait was queued must not be missed.
    if (auto code = process_.tryReap()) co_return *code;
    if (!co_await process_.waitForExit()) co_return 0;
  }
}

net::awaitable<std::int64_t> Session::exitOfNonChild() {
  // The pidfd reads ready once the process has exited, child or not.
  if (!co_await process_.waitForExit() || released_) co_return 0;
  net::steady_timer poll(co_await net::this_coro::executor);
  const auto giveUp = std::chrono::steady_clock::now() + kReaperGrace;
  for (;;) {
    PidfdInfo info{};
    info.mask = kPidfdInfoExit;
    if (::ioctl(process_.handle(), kPidfdGetInfo, &info) != 0) {
      if (errno == EINTR) continue;
      // ENOTTY or EINVAL: a kernel before 6.15, which keeps no exit for anyone but the
      // reaper; ESRCH: reaped and forgotten.
      if (errno != ESRCH && mgr_ != nullptr && !mgr_->exitUnknownLogged_) {
        mgr_->exitUnknownLogged_ = true;
        mgr_->logger_.Warn("exit status of a shell the agent did not start is unknown",
                           {{"error", base::Error::Os("ioctl", "PIDFD_GET_INFO", errno)}});
      }
      co_return -1;
    }
    if ((info.mask & kPidfdInfoExit) != 0) {
      const int status = info.exitCode;
      if (WIFEXITED(status)) co_return WEXITSTATUS(status);
      co_return -1;
    }
    // Exited and not yet reaped by the service manager.
    if (std::chrono::steady_clock::now() >= giveUp) co_return -1;
    poll.expires_after(kReaperPoll);
    co_await poll.async_wait(net::as_tuple(net::use_awaitable));
    if (released_) co_return 0;
  }
}

net::awaitable<void> Session::pump(std::shared_ptr<Session> s) {
  // Leaves the manager's list however the pump ends, also when its frame is destroyed with
  // the event loop.
  struct Listed {
    Session* s;
    ~Listed() {
      if (s->mgr_ != nullptr) s->mgr_->pumps_.erase(s);
    }
  } listed{s.get()};
  // Busy while it may take output from the terminal or runs a callback; Hold waits for none to
  // be.
  s->setBusy(true);
  struct Idle {
    Session* s;
    ~Idle() { s->setBusy(false); }
  } idle{s.get()};

  // Stays clear when the output ended by end-of-file or onData failed.
  boost::system::error_code readErr;
  // A session handed over after its output ended has only its exit handling left.
  if (s->ptmx_.is_open()) {
    // Left uninitialised: a zero-filled buffer would hold 32 KiB of memory for every idle
    // session.
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
    // Two ways to read. While output flows, the pump reads the terminal itself, again and
    // again, within one turn of the event loop: the next chunk is usually there by the time
    // onData returns, and what it reads in a row joins in the outbox into fewer, larger
    // messages. Once a read finds nothing, the reactor reads: its read keeps the terminal
    // registered as it is (a wait for readiness re-arms it with a system call every time) and
    // tries the read at once before it waits. A terminal printing a line at a time then costs
    // one read that finds the line and one that finds nothing. A chunk of kFlowing bytes or
    // more from the reactor means that output flows again; so does a read of the pump's own
    // that finds more right after one of the reactor's, which it tries after each of the
    // reactor's while output came in bursts and after every kProbeEvery of them otherwise: a
    // flood of small writes (a shell's loop of echo) gives small chunks, which read one a turn
    // would each go out as a message of their own.
    bool direct = true;
    // Reads of the pump's own since the reactor's last one, and reactor reads left before the
    // pump tries one of its own.
    int directInRow = 0;
    int probeIn = 1;
    for (;;) {
      // While the sessions are held for a handover, nothing more is read.
      if (s->mgr_ != nullptr && s->mgr_->held_) {
        s->setBusy(false);
        co_await s->waitWhileHeld();
        if (s->released_) co_return;
        s->setBusy(true);
      }
      ssize_t n = 0;
      if (direct) {
        n = ::read(s->ptmx_.native_handle(), buf.get(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          // Nothing right after the reactor's read: a line at a time, so try again only now
          // and then. Something: a burst, so try again after the next.
          probeIn = directInRow == 0 ? kProbeEvery : 1;
          directInRow = 0;
          direct = false;
          continue;
        }
        if (n < 0) {
          readErr = boost::system::error_code(errno, boost::system::system_category());
          break;
        }
        if (n == 0) break;
        ++directInRow;
      } else {
        auto [ec, got] = co_await s->ptmx_.async_read_some(net::buffer(buf.get(), kChunk),
                                                           net::as_tuple(net::use_awaitable));
        if (s->released_) co_return;
        if (ec) {
          // Hold cancels a read that has taken nothing yet; one that has completes with its
          // bytes, which are given to onData before the pump stops.
          if (ec == net::error::operation_aborted && s->mgr_ != nullptr && s->mgr_->held_) {
            continue;
          }
          if (ec != net::error::eof) readErr = ec;
          break;
        }
        n = static_cast<ssize_t>(got);
        direct = got >= kFlowing || --probeIn <= 0;
      }
      if (s->mgr_ == nullptr) break;
      bool failed = false;
      try {
        co_await s->onData_(s->ID, std::span<const std::uint8_t>(buf.get(), n));
      } catch (...) {
        failed = true;
      }
      if (s->released_) co_return;
      if (failed || s->mgr_ == nullptr) break;
    }
  }
  s->setBusy(false);
  if (readErr && s->mgr_ != nullptr) {
    s->mgr_->logger_.Warn("pty read error",
                          {{"session_id", base::ShortID(s->ID)}, {"error", readError(readErr)}});
  }

  s->ended_ = true;
  s->dropInput();
  boost::system::error_code ignored;
  s->ptmx_.close(ignored);
  const std::int64_t code = co_await s->reap();
  if (s->released_) co_return;

  Manager* mgr = s->mgr_;
  if (mgr == nullptr) co_return;
  auto it = mgr->sessions_.find(s->ID);
  if (it != mgr->sessions_.end() && it->second == s) {
    mgr->sessions_.erase(it);
    if (mgr->keeper_ != nullptr) mgr->keeper_->Ended(s->ID);
  }
  mgr->logger_.Info("session ended", {{"session_id", base::ShortID(s->ID)}, {"exit_code", code}});
  if (mgr->sessions_.empty() && mgr->onEmpty_) mgr->onEmpty_();
  s->setBusy(true);
  try {
    co_await s->onExit_(s->ID, code);
  } catch (...) {
    // Nobody is left to tell; the session is over either way.
  }
}

void Session::setBusy(bool busy) {
  // A manager that is gone, or that has released the session, counts it no more.
  if (mgr_ == nullptr || busy_ == busy) return;
  busy_ = busy;
  if (busy) {
    ++mgr_->busyPumps_;
  } else if (--mgr_->busyPumps_ == 0 && mgr_->quiet_) {
    mgr_->quiet_->cancel();
  }
}

}  // namespace session
