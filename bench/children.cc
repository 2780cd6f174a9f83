// Starting and watching the bench's child processes, and reading /proc.
#include "bench/children.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace bench {

namespace {

[[noreturn]] void fail(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// argv for posix_spawn; the strings stay owned by args.
std::vector<char*> argvOf(const std::string& program, std::vector<std::string>& args) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// File actions and attributes that every child gets: a new session, default signal handling
// with nothing blocked, and nothing but its three standard descriptors.
class Spawn {
 public:
  Spawn() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  pid_t Run(const std::string& program, std::vector<std::string> args, char* const* env = environ,
            int keep = 0) {
    posix_spawn_file_actions_addclosefrom_np(&fa, 3 + keep);
    auto argv = argvOf(program, args);
    pid_t pid = -1;
    if (int err = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), env); err != 0) {
      fail("spawn " + program, err);
    }
    return pid;
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
};

Fd openOrFail(const std::string& path, int flags, int mode = 0) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (fd.get() < 0) fail("open " + path);
  return fd;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) {
      Signal(SIGKILL);
      Wait();
    }
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    Signal(SIGKILL);
    Wait();
  }
}

void Child::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

PtyChild::PtyChild(const std::string& program, const std::vector<std::string>& args) {
  leader_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (leader_.get() < 0) fail("open /dev/ptmx");
  if (::grantpt(leader_.get()) != 0 || ::unlockpt(leader_.get()) != 0) fail("unlockpt");
  std::array<char, 128> name{};
  if (int err = ::ptsname_r(leader_.get(), name.data(), name.size()); err != 0) {
    fail("ptsname", err);
  }
  struct winsize ws {
    24, 80, 0, 0
  };
  if (::ioctl(leader_.get(), TIOCSWINSZ, &ws) != 0) fail("TIOCSWINSZ");
  // Opened without O_NOCTTY after setsid, the follower becomes the controlling terminal.
  Spawn s;
  posix_spawn_file_actions_addopen(&s.fa, 0, name.data(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&s.fa, 0, 1);
  posix_spawn_file_actions_adddup2(&s.fa, 0, 2);
  pid_ = s.Run(program, args);
}

PipeChild::PipeChild(const std::string& program, const std::vector<std::string>& args,
                     const std::string& errFile) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe");
  Fd inRead(in[0]);
  in_ = Fd(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  out_ = Fd(out[0]);
  Fd outWrite(out[1]);
  Fd err = openOrFail(errFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
  Spawn s;
  posix_spawn_file_actions_adddup2(&s.fa, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&s.fa, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&s.fa, err.get(), 2);
  pid_ = s.Run(program, args);
}

LoggedChild::LoggedChild(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& logFile,
                         const std::vector<int>& passed) {
  Fd null = openOrFail("/dev/null", O_RDONLY);
  Fd log = openOrFail(logFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Copies above every number the passed descriptors take, so that no dup2 overwrites one
  // still to be passed.
  std::vector<Fd> high;
  for (int fd : passed) {
    high.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 3 + static_cast<int>(passed.size()) + 16));
  }
  Spawn s;
  posix_spawn_file_actions_adddup2(&s.fa, null.get(), 0);
  posix_spawn_file_actions_adddup2(&s.fa, log.get(), 1);
  posix_spawn_file_actions_adddup2(&s.fa, log.get(), 2);
  for (std::size_t i = 0; i < high.size(); ++i) {
    posix_spawn_file_actions_adddup2(&s.fa, high[i].get(), 3 + static_cast<int>(i));
  }
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = s.Run(program, args, envp.data(), static_cast<int>(passed.size()));
}

std::string ReadUntil(int fd, std::string_view needle) {
  std::string got;
  char buf[4096];
  while (got.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 60'000);
    if (r == 0) throw std::runtime_error("no \"" + std::string(needle) + "\" within a minute");
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("output ended before \"" + std::string(needle) + "\"");
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

namespace {

// The value of a "Name:" line of /proc/<pid>/status, as a number.
std::size_t statusField(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
        line[name.size()] == ':') {
      return std::stoul(line.substr(name.size() + 1));
    }
  }
  throw std::runtime_error("no " + std::string(name) + " for process " + std::to_string(pid));
}

// The fields of /proc/<pid>/stat after the command name, from field 3 (state) on.
std::vector<std::string> statFields(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> fields;
  std::string f;
  while (in >> f) fields.push_back(f);
  return fields;
}

}  // namespace

std::size_t RssKiB(pid_t pid) { return statusField(pid, "VmRSS"); }

std::size_t Threads(pid_t pid) { return statusField(pid, "Threads"); }

namespace {

// The sum of the given fields of /proc/<pid>/stat, clock ticks, in seconds; the indices count
// from 0 at field 3, as statFields does.
double statSeconds(pid_t pid, std::initializer_list<std::size_t> fields) {
  const auto f = statFields(pid);
  double ticks = 0;
  for (const std::size_t i : fields) {
    if (i >= f.size())
      throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
    ticks += std::stod(f[i]);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// utime and stime are fields 14 and 15; cutime and cstime 16 and 17.
double CpuSeconds(pid_t pid) { return statSeconds(pid, {11, 12}); }

double UserCpuSeconds(pid_t pid) { return statSeconds(pid, {11}); }

double ReapedCpuSeconds(pid_t pid) { return statSeconds(pid, {13, 14}); }

namespace {

double usageSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

double OwnCpuSeconds() { return usageSeconds(RUSAGE_SELF); }

double OwnReapedCpuSeconds() { return usageSeconds(RUSAGE_CHILDREN); }

std::vector<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      try {
        const auto f = statFields(static_cast<pid_t>(pid));
        if (f.size() > 1) all.emplace_back(static_cast<pid_t>(pid), std::stoi(f[1]));
      } catch (const std::exception&) {
        // Gone meanwhile.
      }
    }
    ::closedir(d);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, parent] : all) {
      if (parent == out[i]) out.push_back(pid);
    }
  }
  out.erase(out.begin());
  return out;
}

std::string Comm(pid_t pid) {
  std::string c = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

double LoadAverage() {
  std::istringstream in(ReadFile("/proc/loadavg"));
  double one = 0;
  in >> one;
  return one;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view text, int mode) {
  Fd fd = openOrFail(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  WriteAll(fd.get(), text, path);
  ::fchmod(fd.get(), static_cast<mode_t>(mode));
}

void WriteAll(int fd, std::string_view text, const std::string& what) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write " + what);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace bench
