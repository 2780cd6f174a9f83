// The agent's memory holds its token: no other process of its user may read it, and a crash
// leaves no core file of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;

const std::string kToken = "tok-memory-1b2c3d4e5f60718293a4b5c6d7e8f901";

// The user the agent runs as here: as root, an unprivileged one (the files of /proc of a
// process that is not dumpable belong to root, which cannot be told from root's own), else the
// test's own.
constexpr uid_t kNobody = 65534;

// A dumpable process owns the files of its /proc directory; the kernel gives those of one that
// is not to root.
TEST(Memory, NoOtherProcessOfTheUserReadsTheAgent) {
  AgentHome home;
  RawGateway gw;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  std::vector<std::string> args{"run"};
  std::string program = AGENT_BINARY;
  uid_t user = ::geteuid();
  if (user == 0) {
    user = kNobody;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }
    ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", AGENT_BINARY, "run"};
    program = "/usr/bin/setpriv";
  }
  RunningAgent agent(program, home, kToken, args);
  ASSERT_TRUE(WaitForHello(gw, 0, 60s)) << agent.Stderr();
  const std::string dir = "/proc/" + std::to_string(agent.pid());
  const std::string status = ProcFile(agent.pid(), "status");
  EXPECT_THAT(status, testing::HasSubstr("\nUid:\t" + std::to_string(user) + "\t"))
      << "the agent runs as another user than meant";
  struct stat st {};
  for (const char* file : {"/environ", "/mem", "/fd"}) {
    ASSERT_EQ(::stat((dir + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, 0u) << file << " belongs to the agent's user: it is dumpable";
  }
}

// SIGABRT (what the service manager's watchdog sends) with no limit on core files, in a
// directory the kernel writes cores into: nothing is written.
TEST(Memory, ACrashLeavesNoCoreFile) {
  const std::string pattern = ReadFile("/proc/sys/kernel/core_pattern");
  if (pattern.rfind("core", 0) != 0 || pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "cores go elsewhere on this host: " << pattern;
  }
  AgentHome home;
  RawGateway gw;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  TempDir cwd;
  RunningAgent agent("/bin/sh", home, kToken,
                     {"-c", "cd " + cwd.path() + " && ulimit -c unlimited && exec " +
                                std::string(AGENT_BINARY) + " run"});
  ASSERT_TRUE(WaitForHello(gw, 0, 60s)) << agent.Stderr();
  agent.process().Signal(SIGABRT);
  EXPECT_EQ(agent.process().Wait(60s), 128 + SIGABRT);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(cwd.path())) {
    left.push_back(e.path().filename());
  }
  EXPECT_THAT(left, testing::IsEmpty());
}

}  // namespace
