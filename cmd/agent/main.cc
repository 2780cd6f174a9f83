// The program's entry: the command table, the usage text, and the two local commands.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/commands.h"
#include "cmd/agent/handover.h"
#include "internal/config/config.h"

namespace cmd {
namespace {

// The token line shows the first ten and last four bytes only when more than half of the
// token stays hidden; a shorter token gets a fixed mask.
std::string maskToken(std::string_view token) {
  if (token.size() > 28) {
    std::string s(token.substr(0, 10));
    s += "...";
    s += token.substr(token.size() - 4);
    return s;
  }
  return "****...****";
}

}  // namespace

void printUsage() {
  base::WriteAll(STDERR_FILENO,
                 "Usage: agent <command> [flags]\n"
                 "\n"
                 "Commands:\n"
                 "  register    Register this host with the API\n"
                 "  run         Connect to gateway and serve terminal sessions\n"
                 "  status      Show current agent configuration\n"
                 "  unregister  Remove local configuration\n");
}

base::Status cmdStatus() {
  auto cfg = config::Load();
  if (!cfg) return cfg.error();
  auto path = config::Path();
  std::string out;
  out += "Config:      " + (path ? *path : std::string()) + "\n";
  out += "Host ID:     " + cfg->HostID + "\n";
  out += "Device:      " + cfg->DeviceName + "\n";
  out += "API URL:     " + cfg->APIURL + "\n";
  out += "Gateway URL: " + cfg->GatewayURL + "\n";
  out += "Token:       " + maskToken(cfg->AgentToken) + "\n";
  base::WriteAll(STDOUT_FILENO, out);
  return std::nullopt;
}

base::Status cmdUnregister(Args args) {
  // Asking how to use it must never delete the credentials it would delete.
  if (AsksForHelp(args)) {
    PrintCommandHelp("unregister",
                     "Deletes the configuration file, agent token included. The host stays "
                     "registered at the API:\ndelete it there from the web dashboard.\n");
    return std::nullopt;
  }
  if (auto err = config::Remove()) return err;
  base::WriteAll(
      STDOUT_FILENO,
      "Config removed. Host still registered in API \xE2\x80\x94 delete via web dashboard.\n");
  return std::nullopt;
}

base::Result<int> run(Args argv) {
  if (argv.size() < 2) {
    printUsage();
    return base::Error("command required");
  }
  const std::string& word = argv[1];
  if (word == "register") return cmdRegister(argv.subspan(2));
  base::Status err;
  if (word == "run") {
    err = cmdRun(argv.subspan(2));
  } else if (word == "status") {
    err = cmdStatus();
  } else if (word == "unregister") {
    err = cmdUnregister(argv.subspan(2));
  } else {
    printUsage();
    err = base::Error("unknown command: " + word);
  }
  if (err) return *err;
  return 0;
}

}  // namespace cmd

int main(int argc, char** argv) {
  // SIGUSR2 asks a running agent to upgrade in place; its default action ends the process. It
  // waits, blocked, until the run command watches it, so that a reload sent while the agent
  // starts is taken up once it can be, and the other commands ignore it.
  sigset_t upgrade;
  sigemptyset(&upgrade);
  sigaddset(&upgrade, SIGUSR2);
  ::sigprocmask(SIG_BLOCK, &upgrade, nullptr);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime sets up a thread's signal state at its first blocking call (the
  // loop's first epoll_wait), and a signal that arrives during that setup is lost. A blocking
  // call that returns at once sets it up here, while SIGUSR2 is still blocked.
  ::poll(nullptr, 0, 0);
#endif
  const bool serves = argc >= 2 && std::string_view(argv[1]) == "run";
  if (!serves) {
    ::signal(SIGUSR2, SIG_IGN);
    ::sigprocmask(SIG_UNBLOCK, &upgrade, nullptr);
  }
  // The agent's memory holds the token: no core file of it is written, and no other process of
  // its user may read it or trace it (root still can, with gdb).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  // A running agent checking this program as its successor: answer and end.
  cmd::AnswerProbe();
  std::vector<std::string> args(argv, argv + argc);
  const base::Result<int> status = cmd::run(args);
  if (!status) {
    base::WriteAll(STDERR_FILENO, "error: " + status.error().message() + "\n");
    return 1;
  }
  return *status;
}
