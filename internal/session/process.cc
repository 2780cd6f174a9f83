// The shell's process handle: a pidfd, or on kernels without them the shell's /proc directory
// and number, with the notice of children's ends through SIGCHLD that the latter needs.
#include "internal/session/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace session {

namespace {

// glibc 2.36's <sys/pidfd.h> declares its functions without C linkage, so C++ cannot link
// against them; the system calls serve directly (and the portable program runs on C
// libraries that have no wrappers for them).
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

// The kernel's answers to the first pidfd_open, for this process's own number, and to a wait
// through that pidfd (P_PIDFD came in Linux 5.4, a release after pidfd_open).
struct PidfdSupport {
  bool works = true;
  std::optional<base::Error> why;
};

const PidfdSupport& pidfdSupport() {
  static const PidfdSupport support = [] {
    PidfdSupport s;
    base::Fd self(pidfdOpen(::getpid()));
    if (self.get() < 0) {
      if (errno == ENOSYS) {
        s.works = false;
        s.why = base::Error("pidfd_open: " + base::Reason(errno));
      }
      return s;
    }
    // This process is no child of its own: a kernel that knows P_PIDFD says ECHILD.
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(self.get()), &info,
                 WEXITED | WNOHANG) != 0 &&
        errno == EINVAL) {
      s.works = false;
      s.why = base::Error("waitid P_PIDFD: " + base::Reason(errno));
    }
    return s;
  }();
  return support;
}

bool isDirectory(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The process number of a /proc/<pid> directory: the first field of its stat file.
base::Result<pid_t> pidOfProcDir(int dir) {
  base::Fd stat(::openat(dir, "stat", O_RDONLY | O_CLOEXEC));
  if (stat.get() < 0) return base::Error::Os("open", "shell's /proc stat", errno);
  std::array<char, 32> buf{};
  ssize_t n;
  while ((n = ::read(stat.get(), buf.data(), buf.size() - 1)) < 0 && errno == EINTR) {
  }
  if (n < 0) return base::Error::Os("read", "shell's /proc stat", errno);
  char* end = nullptr;
  const long pid = std::strtol(buf.data(), &end, 10);
  if (end == buf.data() || *end != ' ' || pid <= 0) {
    return base::Error("read shell's /proc stat: no process number");
  }
  return static_cast<pid_t>(pid);
}

std::int64_t exitCode(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return info.si_status;
    case CLD_KILLED:
    case CLD_DUMPED:
      return -1;
    default:
      return 0;
  }
}

// The write ends of the notices' pipes (each plus one, so that 0 is a free slot), which the
// SIGCHLD handler writes a byte to, and the handlers running: a notice going away clears its
// slot and waits for none to run before it closes its pipe, so that no handler writes to a
// descriptor number that has been given to another file since.
constexpr std::size_t kNoticeSlots = 64;
std::array<std::atomic<int>, kNoticeSlots> gNoticePipes;
std::atomic<int> gHandlersRunning{0};

void onChildEnded(int) {
  const int saved = errno;
  gHandlersRunning.fetch_add(1);
  for (std::atomic<int>& slot : gNoticePipes) {
    const int fd = slot.load() - 1;
    if (fd >= 0) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // full: a notice is pending
    }
  }
  gHandlersRunning.fetch_sub(1);
  errno = saved;
}

// Restarting, so that no system call of another thread fails with EINTR when a shell ends.
base::Status installChildHandler() {
  static const base::Status installed = []() -> base::Status {
    struct sigaction sa {};
    sa.sa_handler = onChildEnded;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (::sigaction(SIGCHLD, &sa, nullptr) != 0) {
      return base::Error::Os("sigaction", "SIGCHLD", errno);
    }
    return std::nullopt;
  }();
  return installed;
}

}  // namespace

bool KernelHasPidfds() { return pidfdSupport().works; }
std::optional<base::Error> WhyNoPidfds() { return pidfdSupport().why; }

// Wakes every waiter of one event loop at each end of a child of this process. The waiters
// look at their own child again; a byte in the pipe stands for any number of ends.
class ChildExits {
 public:
  // The notice of the loop ex runs on, shared by every Process of that loop.
  static base::Result<std::shared_ptr<ChildExits>> For(net::any_io_executor ex) {
    static std::mutex mu;
    static std::map<void*, std::weak_ptr<ChildExits>> notices;
    void* loop = &net::query(ex, net::execution::context);
    std::lock_guard lock(mu);
    if (auto n = notices[loop].lock()) return n;
    if (auto err = installChildHandler()) return *err;
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return base::Error("pipe: " + base::Reason(errno));
    base::Fd readEnd(p[0]);
    auto core = std::make_shared<Core>(ex, base::Fd(p[1]));
    boost::system::error_code ec;
    core->reader.assign(readEnd.get(), ec);
    if (ec) return base::Error::Os("open", "SIGCHLD notice", ec.value());
    readEnd.release();
    std::size_t slot = 0;
    for (int expected = 0; slot < kNoticeSlots && !gNoticePipes[slot].compare_exchange_strong(
                                                      expected, core->writeEnd.get() + 1);
         expected = 0) {
      ++slot;
    }
    if (slot == kNoticeSlots) return base::Error("SIGCHLD notice: too many event loops");
    auto n = std::shared_ptr<ChildExits>(new ChildExits(core, slot));
    net::co_spawn(ex, watch(core), net::detached);
    notices[loop] = n;
    return n;
  }

  ~ChildExits() {
    gNoticePipes[slot_].store(0);
    while (gHandlersRunning.load() != 0) ::sched_yield();
    // Closed now, not when the watcher next runs: the loop may not run again soon. The
    // watcher's read ends cancelled.
    core_->stopped = true;
    boost::system::error_code ignored;
    core_->reader.close(ignored);
    core_->writeEnd.reset();
    core_->ended.cancel();
  }

  // Returns at the next end of a child of this process noticed after the call (or at a
  // wakeAll).
  net::awaitable<void> wait() {
    std::shared_ptr<Core> core = core_;
    co_await core->ended.async_wait(net::as_tuple(net::use_awaitable));
  }
  void wakeAll() { core_->ended.cancel(); }

 private:
  struct Core {
    Core(net::any_io_executor ex, base::Fd w)
        : reader(ex),
          writeEnd(std::move(w)),
          ended(ex, std::chrono::steady_clock::time_point::max()) {}
    net::posix::stream_descriptor reader;
    base::Fd writeEnd;
    // Never expires; each notice cancels the waits on it, which leaves its expiry alone.
    net::steady_timer ended;
    bool stopped = false;
  };

  ChildExits(std::shared_ptr<Core> core, std::size_t slot) : core_(std::move(core)), slot_(slot) {}

  static net::awaitable<void> watch(std::shared_ptr<Core> core) {
    std::array<char, 64> buf;
    for (;;) {
      auto [ec, n] = co_await core->reader.async_read_some(net::buffer(buf),
                                                           net::as_tuple(net::use_awaitable));
      if (ec || core->stopped) co_return;
      core->ended.cancel();
    }
  }

  std::shared_ptr<Core> core_;
  const std::size_t slot_;
};

base::Result<base::Fd> Process::OpenHandle(pid_t pid) {
  if (KernelHasPidfds()) {
    base::Fd pidfd(pidfdOpen(pid));
    if (pidfd.get() < 0) return base::Error::Os("open", "pidfd", errno);
    return pidfd;
  }
  const std::string path = "/proc/" + std::to_string(pid);
  base::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return base::Error::Os("open", path, errno);
  return dir;
}

base::Result<Process> Process::Take(net::any_io_executor ex, base::Fd& handle) {
  Process p;
  if (isDirectory(handle.get())) {
    auto pid = pidOfProcDir(handle.get());
    if (!pid) return pid.error();
    auto exits = ChildExits::For(ex);
    if (!exits) return exits.error();
    p.pid_ = *pid;
    p.exits_ = std::move(*exits);
    p.procDir_ = std::move(handle);
    return p;
  }
  p.pidfd_ = std::make_unique<net::posix::stream_descriptor>(ex);
  boost::system::error_code ec;
  p.pidfd_->assign(handle.get(), ec);
  if (ec) return base::Error::Os("open", "pidfd", ec.value());
  handle.release();
  return p;
}

int Process::WaitError(int handle) {
  // The wait only looks (WNOWAIT), and leaves an exit in place.
  siginfo_t info{};
  if (!isDirectory(handle)) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno;
    }
    return 0;
  }
  auto pid = pidOfProcDir(handle);
  if (!pid) return ESRCH;
  if (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno;
  }
  return 0;
}

bool Process::IsPidfd(int handle) { return handle >= 0 && !isDirectory(handle); }

void Process::Kill(int handle) {
  if (IsPidfd(handle)) pidfdSendSignal(handle, SIGKILL);
}

void Process::KillAndReap(int handle) {
  siginfo_t info{};
  if (!isDirectory(handle)) {
    pidfdSendSignal(handle, SIGKILL);
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle), &info, WEXITED) <
               0 &&
           errno == EINTR) {
    }
    return;
  }
  auto pid = pidOfProcDir(handle);
  if (!pid) return;  // already reaped: its /proc directory is empty
  ::kill(*pid, SIGKILL);
  while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

void Process::kill() {
  if (pidfd_) {
    // Once the shell has been reaped the kernel refuses it, which is ignored.
    if (pidfd_->is_open()) pidfdSendSignal(pidfd_->native_handle(), SIGKILL);
  } else if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
  }
}

std::optional<std::int64_t> Process::tryReap() {
  for (;;) {
    siginfo_t info{};
    int rc;
    if (pidfd_) {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_->native_handle()),
                    &info, WEXITED | WNOHANG);
    } else if (pid_ > 0 && !reaped_) {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    } else {
      return 0;
    }
    if (rc == 0) {
      if (info.si_pid == 0) return std::nullopt;
      reaped_ = true;
      return exitCode(info);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::nullopt;  // the pidfd is non-blocking, the child runs
    // Not a child any more: nothing to wait for, and no number to signal.
    reaped_ = true;
    return 0;
  }
}

net::awaitable<bool> Process::waitForExit() {
  if (pidfd_) {
    auto [ec] = co_await pidfd_->async_wait(net::posix::descriptor_base::wait_read,
                                            net::as_tuple(net::use_awaitable));
    co_return !ec;
  }
  if (!exits_) co_return false;
  std::shared_ptr<ChildExits> exits = exits_;
  co_await exits->wait();
  co_return exits_ != nullptr;
}

int Process::handle() const {
  if (pidfd_) return pidfd_->is_open() ? pidfd_->native_handle() : -1;
  return procDir_.get();
}

base::Fd Process::release() {
  if (pidfd_) return base::Fd(pidfd_->release());
  // A pump waiting for the exit looks again and finds the handle gone.
  if (exits_) exits_->wakeAll();
  exits_.reset();
  pid_ = -1;
  return std::move(procDir_);
}

}  // namespace session
