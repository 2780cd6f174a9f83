// The real agent program run end to end for fault and security tests: a temporary home with a
// configuration file, the running process, what /proc says about it and its shells, terminal
// sessions driven through a raw gateway, and a check that no line it wrote holds its token.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "tests/support/process.h"
#include "tests/support/raw_gateway.h"

namespace testsupport {

using namespace std::chrono_literals;

// A temporary directory holding the agent's home and configuration directory.
class AgentHome {
 public:
  AgentHome();
  const std::string& path() const { return dir_.path(); }
  // $XDG_CONFIG_HOME for the agent, and the directory and file inside it.
  std::string configHome() const { return path() + "/config"; }
  std::string configDir() const { return configHome() + "/brackwell"; }
  std::string configFile() const { return configDir() + "/agent.yaml"; }

  // Writes the file as the agent writes it: the directory 0700, the file 0600.
  void WriteConfig(const config::Config& cfg) const;
  // The environment for the agent: this home, SHELL=/bin/sh, and the given changes.
  std::vector<std::string> Env(
      const std::map<std::string, std::optional<std::string>>& changes = {}) const;

 private:
  TempDir dir_;
};

// A configuration for a gateway and an API, with a token that shows wherever it leaks.
config::Config TestConfig(const std::string& gatewayURL, const std::string& apiURL = {},
                          const std::string& token = "tok-9f8e7d6c5b4a39281706f5e4d3c2b1a0");

// One run of the agent program. On destruction the agent is killed if it still runs, and every
// line it wrote is checked for the token (as it is, and form-encoded): a test fails if one holds
// it.
class RunningAgent {
 public:
  RunningAgent(const AgentHome& home, const std::string& token,
               const std::vector<std::string>& args = {"run"},
               const std::map<std::string, std::optional<std::string>>& env = {});
  // The same with another program file than the built agent.
  RunningAgent(const std::string& program, const AgentHome& home, const std::string& token,
               const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ~RunningAgent();

  Process& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  std::string Stderr() { return process_->Stderr(); }
  // Waits for a log record whose "msg" is msg (the nth one, from 1); the whole line, or
  // nullopt on timeout.
  std::optional<std::string> WaitForRecord(const std::string& msg,
                                           std::chrono::milliseconds timeout, std::size_t nth = 1);
  // Every log record with that "msg", in order.
  std::vector<std::string> Records(const std::string& msg);

 private:
  std::string token_;
  std::unique_ptr<Process> process_;
};

// Fails the current test if text holds token, as it is or form-encoded; what names where.
void ExpectNoToken(const std::string& text, const std::string& token, const std::string& what);

// What /proc says about a process.
// True when the tests that sit through the program's fixed pauses (the 75 seconds of a
// reconnect series before the API fallback) are asked for with AGENT_SLOW_TESTS=1. Every run
// covers the same paths in process with short pauses; these check them on the real program.
bool SlowTestsWanted();

std::vector<pid_t> Children(pid_t pid);         // processes whose parent is pid
char ProcState(pid_t pid);                      // 'R', 'S', 'Z', …; 0 when it is gone
std::vector<std::string> FdTargets(pid_t pid);  // where each open descriptor leads
std::size_t Threads(pid_t pid);
std::size_t RssKb(pid_t pid);
std::string ProcFile(pid_t pid, const std::string& name);  // /proc/<pid>/<name>, whole

// Terminal sessions through a raw gateway, on its latest connection.
void CreateSession(RawGateway& gw, const std::string& id, const std::string& shell = {});
void Type(RawGateway& gw, const std::string& id, const std::string& text);
// The terminal output of a session so far, decoded and joined, from the given connection on.
std::string Output(const RawState& s, const std::string& id, int fromConnection = 0);
bool WaitForOutput(RawGateway& gw, const std::string& id, const std::string& needle,
                   std::chrono::milliseconds timeout, int fromConnection = 0);
// The "active_sessions" of the "agent.hello" on a connection; nullopt if none came in time.
std::optional<std::vector<std::string>> WaitForHello(RawGateway& gw, int connection,
                                                     std::chrono::milliseconds timeout);

// A certificate for "localhost" and 127.0.0.1 made with the openssl program in dir.
struct CertFiles {
  std::string cert;
  std::string key;
};
CertFiles MakeTestCertificate(const std::string& dir, const std::string& name = "localhost");

}  // namespace testsupport
