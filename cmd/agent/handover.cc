// Upgrading in place, the run command's side: the program file checked, the record written to
// a memfd, close-on-exec cleared on exactly the descriptors handed over, the exec, and the
// reading of the record in the new program.
#include "cmd/agent/handover.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "cmd/agent/version.h"

extern char** environ;

namespace cmd {

namespace {

// Marks fds close-on-exec (or not) again; false when one refused.
bool setCloseOnExec(const std::vector<int>& fds, bool on) {
  bool ok = true;
  for (int fd : fds) ok = ::fcntl(fd, F_SETFD, on ? FD_CLOEXEC : 0) == 0 && ok;
  return ok;
}

}  // namespace

std::string StartedFrom() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::optional<base::Result<handover::Record>> TakeHandover() {
  const char* named = std::getenv(handover::kVariable);
  if (named == nullptr) return std::nullopt;
  const std::string text(named);
  ::unsetenv(handover::kVariable);
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3) {
    return base::Result<handover::Record>(
        base::Error("handover: " + std::string(handover::kVariable) + " is not a descriptor"));
  }
  base::Fd owned(fd);
  auto bytes = handover::ReadAll(owned.get());
  if (!bytes) return base::Result<handover::Record>(bytes.error());
  return handover::Parse(*bytes);
}

base::Result<handover::Program> CheckProgram(const std::string& path) {
  if (path.empty()) return base::Error("the path the agent was started from is unknown");
  auto program = handover::ReadProgram(path);
  if (!program) return program.error();
  if (program->format != handover::kFormat) {
    return base::Error(path + " (version " + program->version + ") reads handover format " +
                       std::to_string(program->format) + ", this program writes format " +
                       std::to_string(handover::kFormat));
  }
  return program;
}

base::Error HandOver(Upgrade& up, const config::Config& cfg, agent::Agent& agent,
                     session::Manager& sessions) {
  // The agent's own state first: when it cannot be handed over, nothing has been given up.
  auto state = agent.State();
  if (!state) return state.error();

  std::vector<session::Handed> handed = sessions.Release();
  handover::Record record;
  record.fromVersion = std::string(ProgramVersion());
  record.askedAtNs = up.askedAtNs;
  record.configPath = up.configPath;
  record.config = cfg;
  record.shellFileLimit = up.shellFileLimit;
  record.agentState = std::move(*state);
  std::vector<int> inherited;
  for (const session::Handed& h : handed) {
    record.sessions.push_back(
        {h.id, h.terminal.get(), h.process.get(), h.cols, h.rows, h.pendingInput});
    if (h.terminal.get() >= 0) inherited.push_back(h.terminal.get());
    inherited.push_back(h.process.get());
  }

  auto giveBack = [&](base::Error err) {
    setCloseOnExec(inherited, true);
    for (session::Handed& h : handed) agent.Adopt(std::move(h));
    sessions.Unhold();
    return err;
  };

  auto memfd = handover::WriteMemfd(handover::Serialise(record));
  if (!memfd) return giveBack(memfd.error());
  inherited.push_back(memfd->get());

  // Only these descriptors reach the new program; every other one of the agent is
  // close-on-exec.
  if (!setCloseOnExec(inherited, false)) return giveBack(base::Error::Os("fcntl", "", errno));
  const std::string fdText = std::to_string(memfd->get());
  ::setenv(handover::kVariable, fdText.c_str(), 1);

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
  ::execve(up.startedFrom.c_str(), argv.data(), environ);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::unsetenv(handover::kVariable);
  return giveBack(base::Error::Os("exec", up.startedFrom, err));
}

}  // namespace cmd
