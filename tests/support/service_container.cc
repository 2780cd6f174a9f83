// Containers booting the real service manager, and the agent's unit installed in one.
#include "tests/support/service_container.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/base/fd.h"
#include "internal/config/config.h"
#include "tests/support/process.h"
#include "tests/support/running_agent.h"

extern char** environ;

namespace testsupport {
namespace {

// A file in memory holding text, read from its start.
base::Fd memoryFile(std::string_view text) {
  base::Fd fd(::memfd_create("container-io", MFD_CLOEXEC));
  if (fd.get() < 0 || base::WriteAll(fd.get(), text) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    throw std::runtime_error("memfd for a command's input or output");
  }
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Runs program with args, its standard input from input and its output kept in memory files
// (no pipe to drain, so no thread). A command still running at the deadline is killed.
ExecResult run(const std::vector<std::string>& args, std::string_view input,
               std::chrono::milliseconds timeout) {
  base::Fd in = memoryFile(input), out = memoryFile({}), err = memoryFile({});
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.get(), 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ExecResult r;
  if (rc != 0) {
    r.err = args[0] + ": " + std::strerror(rc);
    return r;
  }
  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  pollfd p{pidfd.get(), POLLIN, 0};
  if (pidfd.get() >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) == 0) {
    ::kill(pid, SIGKILL);
    r.err = "timed out after " + std::to_string(timeout.count()) + " ms: ";
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (r.err.empty()) {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out = readAll(out.get());
  r.err += readAll(err.get());
  return r;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (pred()) return true;
    // A pause between looks, so that a cheap look does not take a processor from the agent.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::optional<std::string> ContainerUnavailable() {
  if (::geteuid() != 0) return "booting systemd in namespaces of its own needs root";
  // Root in a container of someone else's making may lack the capability to make namespaces.
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    constexpr int kSysAdmin = 21;
    if (line.rfind("CapEff:", 0) == 0 &&
        ((std::stoull(line.substr(7), nullptr, 16) >> kSysAdmin) & 1) == 0) {
      return "root here lacks CAP_SYS_ADMIN, which namespaces and mounts need";
    }
  }
  if (!executable("/lib/systemd/systemd")) return "systemd is not installed (/lib/systemd/systemd)";
  for (const char* tool : {"/usr/bin/nsenter", "/usr/bin/unshare", "/usr/bin/setpriv",
                           "/usr/sbin/useradd", "/usr/bin/pgrep"}) {
    if (!executable(tool)) return std::string(tool) + " is missing";
  }
  struct stat st {};
  if (::stat("/sys/fs/cgroup/cgroup.procs", &st) != 0 &&
      ::stat("/sys/fs/cgroup/unified/cgroup.procs", &st) != 0) {
    return "no cgroup2 hierarchy under /sys/fs/cgroup";
  }
  return std::nullopt;
}

namespace {

// Containers left by a test program that died before stopping them (killed at its time limit)
// would run on: those of programs that no longer run are stopped.
void stopLeftOvers() {
  const char* env = std::getenv("CONTAINER_BASE");
  const std::string base = env != nullptr ? env : "/tmp/systemd-container";
  static const std::regex ours("agent-test-([0-9]+)-[0-9]+");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = e.path().filename();
    std::smatch m;
    if (!std::regex_match(name, m, ours)) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(m[1]));
    if (::kill(owner, 0) != 0 && errno == ESRCH) {
      run({CONTAINER_SCRIPT, "stop", name}, {}, std::chrono::seconds(60));
    }
  }
}

}  // namespace

Container::Container() {
  static std::atomic<int> serial{0};
  stopLeftOvers();
  name_ = "agent-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  const ExecResult r = run({CONTAINER_SCRIPT, "start", name_}, {}, std::chrono::seconds(90));
  if (r.status != 0) throw std::runtime_error("container " + name_ + " did not boot: " + r.err);
}

Container::~Container() {
  const ExecResult r = run({CONTAINER_SCRIPT, "stop", name_}, {}, std::chrono::seconds(60));
  if (r.status != 0) ADD_FAILURE() << "container " << name_ << " stopped badly: " << r.err;
}

ExecResult Container::Exec(const std::vector<std::string>& command, std::string_view input,
                           std::chrono::milliseconds timeout) const {
  std::vector<std::string> args = {CONTAINER_SCRIPT, "exec", name_};
  args.insert(args.end(), command.begin(), command.end());
  return run(args, input, timeout);
}

ExecResult Container::Sh(const std::string& script, std::string_view input) const {
  return Exec({"/bin/sh", "-c", script}, input);
}

void Container::Write(const std::string& path, std::string_view text, int mode,
                      const std::string& owner) const {
  std::ostringstream mode8;
  mode8 << std::oct << mode;
  const std::string dir = path.substr(0, path.rfind('/'));
  std::string script = "set -e; mkdir -p " + quote(dir) + "; cat >" + quote(path) + "; chmod " +
                       mode8.str() + " " + quote(path);
  if (!owner.empty()) script += "; chown " + quote(owner + ":" + owner) + " " + quote(path);
  const ExecResult r = Sh(script, text);
  if (r.status != 0) throw std::runtime_error("write " + path + " in the container: " + r.err);
}

std::string Container::Property(const std::string& unit, const std::string& property) const {
  return trimmed(Exec({"systemctl", "show", "-p", property, "--value", unit}).out);
}

bool Container::WaitForProperty(const std::string& unit, const std::string& property,
                                const std::function<bool(const std::string&)>& pred,
                                std::chrono::milliseconds timeout) const {
  return Eventually([&] { return pred(Property(unit, property)); }, timeout);
}

std::string ConfiguredUnit(const std::string& agentPath) {
  std::string unit = ReadFile(AGENT_UNIT_TEMPLATE);
  const std::string key = "@AGENT_PATH@";
  for (auto at = unit.find(key); at != std::string::npos; at = unit.find(key, at)) {
    unit.replace(at, key.size(), agentPath);
  }
  // The package's build fills in every @NAME@ it knows; one these tests do not know would be
  // left in the unit as it stands.
  std::smatch left;
  if (std::regex_search(unit, left, std::regex("@[A-Za-z0-9_]+@"))) {
    throw std::runtime_error("the unit's template holds " + left.str() + ", unknown to the tests");
  }
  return unit;
}

AgentUnit::AgentUnit(Container& container, const std::string& user, const std::string& gatewayURL,
                     const std::string& token, const std::string& dropIn)
    : c_(container), user_(user), unit_("agent@" + user + ".service") {
  c_.Write("/usr/bin/agent", ReadFile(AGENT_BINARY), 0755);
  c_.Write("/etc/systemd/system/agent@.service", ConfiguredUnit("/usr/bin/agent"));
  c_.Write("/etc/systemd/system/" + unit_ + ".d/test.conf", "[Service]\n" + dropIn);
  ExecResult r = c_.Exec({"useradd", "--create-home", "--shell", "/bin/sh", user});
  if (r.status != 0) throw std::runtime_error("useradd " + user + ": " + r.err);
  const std::string home = "/home/" + user;
  r = c_.Sh("install -d -m 0700 -o " + user + " -g " + user + " " + home + "/.config " + home +
            "/.config/brackwell");
  if (r.status != 0) throw std::runtime_error("the configuration directory: " + r.err);
  c_.Write(home + "/.config/brackwell/agent.yaml",
           config::Encode(TestConfig(gatewayURL, {}, token)), 0600, user);
  r = c_.Exec({"systemctl", "daemon-reload"});
  if (r.status != 0) throw std::runtime_error("daemon-reload: " + r.err);
}

ExecResult AgentUnit::Start() { return c_.Exec({"systemctl", "start", unit_}); }

pid_t AgentUnit::MainPID() const {
  const std::string v = Property("MainPID");
  return v.empty() ? 0 : static_cast<pid_t>(std::stol(v));
}

void AgentUnit::Signal(const std::string& sig) const {
  const ExecResult r = c_.Exec({"kill", "-s", sig, std::to_string(MainPID())});
  if (r.status != 0) ADD_FAILURE() << "kill -s " << sig << ": " << r.err;
}

int AgentUnit::Restarts() const {
  const std::string v = Property("NRestarts");
  return v.empty() ? -1 : std::stoi(v);
}

bool AgentUnit::WaitForRestart(int restarts, std::chrono::milliseconds timeout) const {
  return WaitForProperty(
             "NRestarts",
             [&](const std::string& v) { return !v.empty() && std::stoi(v) > restarts; },
             timeout) &&
         WaitForProperty(
             "ActiveState", [](const std::string& v) { return v == "active"; }, timeout);
}

std::string AgentUnit::Journal() const {
  return c_.Exec({"journalctl", "--no-pager", "-o", "cat", "-u", unit_}).out;
}

bool AgentUnit::WaitForJournal(const std::string& needle, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Journal().find(needle) != std::string::npos; }, timeout);
}

std::vector<pid_t> AgentUnit::UserProcesses() const {
  std::vector<pid_t> out;
  std::istringstream in(c_.Exec({"pgrep", "-u", user_}).out);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

}  // namespace testsupport
