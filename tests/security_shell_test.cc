// What a shell started for the gateway inherits: among its descriptors, only its terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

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

INSTANTIATE_TEST_SUITE_P(Shells, ShellDescriptors, testing::Values("/bin/sh", "/bin/bash"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(info.param.rfind('/') + 1);
                         });

}  // namespace
