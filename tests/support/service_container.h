// The real service manager for tests: the machine's own systemd booted as PID 1 of fresh
// namespaces (tests/support/systemd-container), commands run inside it, and the agent installed
// there as the package installs it: the program at /usr/bin/agent, the unit configured from
// packaging/agent@.service.in, a drop-in of the test's own, and a user registered with a
// gateway on the host's loopback (the container shares the host's network).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Looks at pred again and again until it holds; false when it did not within timeout. For states
// that only a look can tell (a property, a file, a socket's queue), each look costing a process
// or a read of /proc.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Why containers cannot be booted here (not root, no systemd, no cgroup2, a tool missing), or
// nullopt when they can: a test skips with that reason.
std::optional<std::string> ContainerUnavailable();

struct ExecResult {
  int status = -1;  // the exit status, 128 plus the signal, or -1 when it did not end in time
  std::string out;
  std::string err;
};

// One booted container, stopped (everything in it ended, nothing left on the host) on
// destruction. Several may run at once.
class Container {
 public:
  Container();  // throws std::runtime_error when the boot fails
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const std::string& name() const { return name_; }
  // Runs a command inside as root, with input as its standard input.
  ExecResult Exec(const std::vector<std::string>& command, std::string_view input = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The same through sh -c.
  ExecResult Sh(const std::string& script, std::string_view input = {}) const;
  // Writes a file inside (its directory made first), owned by owner ("" for root).
  void Write(const std::string& path, std::string_view text, int mode = 0644,
             const std::string& owner = {}) const;

  // `systemctl show -p property --value unit`.
  std::string Property(const std::string& unit, const std::string& property) const;
  // Waits until pred holds for the property's value; false on timeout.
  bool WaitForProperty(const std::string& unit, const std::string& property,
                       const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout) const;

 private:
  std::string name_;
};

// The agent's unit for one user inside a container: installed on construction, started by
// Start. dropIn is the [Service] text of a drop-in for this instance.
class AgentUnit {
 public:
  AgentUnit(Container& container, const std::string& user, const std::string& gatewayURL,
            const std::string& token, const std::string& dropIn);

  const std::string& unit() const { return unit_; }
  Container& container() { return c_; }
  // systemctl start; its result.
  ExecResult Start();
  std::string Property(const std::string& property) const { return c_.Property(unit_, property); }
  bool WaitForProperty(const std::string& property,
                       const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout) const {
    return c_.WaitForProperty(unit_, property, pred, timeout);
  }
  // The main process's PID inside the container (0 when none).
  pid_t MainPID() const;
  // kill -SIG on the main process, inside.
  void Signal(const std::string& sig) const;
  // Waits until systemd has started the main process again after a failure: NRestarts past
  // restarts and the unit active.
  bool WaitForRestart(int restarts, std::chrono::milliseconds timeout) const;
  int Restarts() const;
  // The unit's journal: the agent's lines and systemd's about the unit.
  std::string Journal() const;
  // Waits until the journal holds needle; false on timeout.
  bool WaitForJournal(const std::string& needle, std::chrono::milliseconds timeout) const;
  // PIDs (inside) of every process of the user.
  std::vector<pid_t> UserProcesses() const;

 private:
  Container& c_;
  std::string user_;
  std::string unit_;
};

// The unit the package installs, configured from its template for a program at agentPath.
std::string ConfiguredUnit(const std::string& agentPath);

}  // namespace testsupport
