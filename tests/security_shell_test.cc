// What a shell started for the gateway inherits: among its descriptors, only its terminal. And
// the agent's own descriptors, the gateway's connection and the API's among them, are all
// close-on-exec, so that nothing the agent runs could inherit one.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/http_server.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;

const std::string kToken = "tok-fds-6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d";

// The device number of a process's controlling terminal (field 7 of its stat line).
dev_t ControllingTerminal(pid_t pid) {
  const std::string stat = ProcFile(pid, "stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string state, ppid, pgrp, session;
  unsigned long tty = 0;
  rest >> state >> ppid >> pgrp >> session >> tty;
  return static_cast<dev_t>(tty);
}

class ShellDescriptors : public testing::TestWithParam<std::string> {};

TEST_P(ShellDescriptors, OnlyItsTerminal) {
  const std::string shell = GetParam();
  if (::access(shell.c_str(), X_OK) != 0) GTEST_SKIP() << shell << " is not installed";
  AgentHome home;
  RawGateway gw;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  RunningAgent agent(home, kToken);
  ASSERT_TRUE(WaitForHello(gw, 0, 30s)) << agent.Stderr();

  CreateSession(gw, "fd1", shell);
  // Once it has run a command, the shell has read its startup files and sits at its prompt.
  Type(gw, "fd1", "echo ready-$((8+1))\r");
  ASSERT_TRUE(WaitForOutput(gw, "fd1", "ready-9", 30s));
  const auto shells = Children(agent.pid());
  ASSERT_EQ(shells.size(), 1u);

  const auto fds = FdTargets(shells[0]);
  ASSERT_GE(fds.size(), 3u);
  const std::string terminal = fds[0].substr(fds[0].find(" -> ") + 4);
  EXPECT_THAT(terminal, testing::StartsWith("/dev/pts/"));
  // /dev/tty, which a shell may open for job control, is its controlling terminal: the same
  // terminal, as long as that is the one the agent gave it.
  struct stat st {};
  ASSERT_EQ(::stat(terminal.c_str(), &st), 0);
  EXPECT_EQ(ControllingTerminal(shells[0]), st.st_rdev);
  for (const auto& fd : fds) {
    const std::string target = fd.substr(fd.find(" -> ") + 4);
    EXPECT_TRUE(target == terminal || target == "/dev/tty") << "the shell holds " << fd;
  }
  std::vector<std::string> standard;
  for (const auto& fd : fds) standard.push_back(fd.substr(0, fd.find(' ')));
  EXPECT_THAT(standard, testing::IsSupersetOf({"0", "1", "2"}));

  agent.process().Signal(SIGTERM);
  EXPECT_EQ(agent.process().Wait(30s), 0);
}

// The descriptors of a process, beyond the standard three, that are not close-on-exec, each as
// "<number> -> <target>".
std::vector<std::string> InheritableDescriptors(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& fd : FdTargets(pid)) {
    const std::string number = fd.substr(0, fd.find(' '));
    if (number == "0" || number == "1" || number == "2") continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + number);
    std::string key;
    unsigned long flags = 0;
    bool found = false;
    while (!found && info >> key) {
      if (key == "flags:") found = static_cast<bool>(info >> std::oct >> flags);
    }
    // A descriptor closed between the listing and its reading is no longer there to inherit.
    if (found && (flags & O_CLOEXEC) == 0) out.push_back(fd);
  }
  return out;
}

// The socket of pid's established TCP connection to 127.0.0.1:port, as "socket:[inode]".
std::optional<std::string> ConnectionTo(pid_t pid, std::uint16_t port) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (rem == remote && state == "01") return "socket:[" + inode + "]";
  }
  return std::nullopt;
}

TEST(AgentDescriptors, CloseOnExecWhileServing) {
  AgentHome home;
  RawGateway gw;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  RunningAgent agent(home, kToken);
  ASSERT_TRUE(WaitForHello(gw, 0, 30s)) << agent.Stderr();
  CreateSession(gw, "fd2");
  Type(gw, "fd2", "echo ready-$((8+2))\r");
  ASSERT_TRUE(WaitForOutput(gw, "fd2", "ready-10", 30s));

  const auto connection = ConnectionTo(agent.pid(), gw.port());
  ASSERT_TRUE(connection) << "no connection to the gateway's port";
  const auto fds = FdTargets(agent.pid());
  EXPECT_TRUE(std::any_of(fds.begin(), fds.end(), [&](const std::string& fd) {
    return fd.ends_with(" -> " + *connection);
  })) << "the gateway's connection is not among the agent's descriptors";
  EXPECT_THAT(InheritableDescriptors(agent.pid()), testing::IsEmpty());

  agent.process().Signal(SIGTERM);
  EXPECT_EQ(agent.process().Wait(30s), 0);
}

TEST(AgentDescriptors, CloseOnExecDuringARegistration) {
  AgentHome home;
  HttpServer api([](const HttpRequest&) { return HttpResponse::NeverAnswer(); });
  Process agent(AGENT_BINARY, {"register", "-setup-key", "K", "-api", api.url()},
                home.Env({{"HTTP_PROXY", std::nullopt},
                          {"http_proxy", std::nullopt},
                          {"ALL_PROXY", std::nullopt},
                          {"all_proxy", std::nullopt}}));
  ASSERT_TRUE(api.WaitForRequests(1, 30s)) << agent.Stderr();

  const auto connection = ConnectionTo(agent.pid(), api.port());
  ASSERT_TRUE(connection) << "no connection to the API's port";
  const auto open = InheritableDescriptors(agent.pid());
  EXPECT_TRUE(std::none_of(open.begin(), open.end(), [&](const std::string& fd) {
    return fd.ends_with(" -> " + *connection);
  })) << testing::PrintToString(open);
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellDescriptors, testing::Values("/bin/sh", "/bin/bash"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(info.param.rfind('/') + 1);
                         });

}  // namespace
