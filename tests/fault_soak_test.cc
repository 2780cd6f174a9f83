// Many sessions opened and closed in a loop: afterwards the agent holds no descriptor, thread,
// child or zombie more than before, and its resident memory is back near its idle level.
// AGENT_SOAK_SECONDS sets how long the loop runs (10 seconds by default; 60 for the full run);
// it opens at least 500 sessions whatever the time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

const std::string kToken = "tok-soak-1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e";
constexpr int kBatch = 50;
constexpr int kMinimum = 500;

std::chrono::seconds SoakTime() {
  const char* v = std::getenv("AGENT_SOAK_SECONDS");
  const int s = v != nullptr ? std::atoi(v) : 0;
  return std::chrono::seconds(s > 0 ? s : 10);
}

bool NoChildren(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    if (Children(pid).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Waits until the agent holds no descriptor of a session, its terminal or its shell's process
// handle: a session's are closed just after its end has been sent. False on timeout.
bool NoSessionDescriptors(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    const auto fds = FdTargets(pid);
    if (std::none_of(fds.begin(), fds.end(), [](const std::string& fd) {
          return fd.find("/dev/ptmx") != std::string::npos ||
                 fd.find("/dev/pts/") != std::string::npos || fd.find("pidfd") != std::string::npos;
        })) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Opens a batch of sessions, waits until every one has started, ends half of them with
// "session.close" and half by their shell's own exit, and waits until every one has closed.
void Cycle(RawGateway& gw, int& opened) {
  const int first = opened;
  for (int i = 0; i < kBatch; ++i) CreateSession(gw, "soak-" + std::to_string(opened++));
  ASSERT_TRUE(gw.WaitFor(
      [&](const RawState& s) { return s.OfType("session.started").size() >= std::size_t(opened); },
      120s))
      << "sessions did not start";
  for (int i = first; i < opened; ++i) {
    const std::string id = "soak-" + std::to_string(i);
    if (i % 2 == 0) {
      gw.Send(R"({"type":"session.close","data":{"session_id":")" + id + "\"}}");
    } else {
      Type(gw, id, "exit 3\r");
    }
  }
  ASSERT_TRUE(gw.WaitFor(
      [&](const RawState& s) { return s.OfType("session.closed").size() >= std::size_t(opened); },
      120s))
      << "sessions did not close";
}

TEST(SessionSoak, NothingLeftOverAfterSessionsOpenedAndClosedInALoop) {
  AgentHome home;
  RawGateway gw;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  RunningAgent agent(home, kToken);
  ASSERT_TRUE(WaitForHello(gw, 0, 30s)) << agent.Stderr();

  // One batch first, so that what the agent keeps for good is there before the count.
  int opened = 0;
  Cycle(gw, opened);
  ASSERT_TRUE(NoChildren(agent.pid()));
  ASSERT_TRUE(NoSessionDescriptors(agent.pid())) << testing::PrintToString(FdTargets(agent.pid()));
  const auto fds = FdTargets(agent.pid());
  const std::size_t threads = Threads(agent.pid());
  const std::size_t rss = RssKb(agent.pid());

  const auto start = Clock::now();
  while (Clock::now() - start < SoakTime() || opened < kMinimum + kBatch) {
    Cycle(gw, opened);
    if (HasFatalFailure()) return;
  }
  std::printf("soak: %d sessions in %lld s; resident memory %zu kB idle, %zu kB after\n",
              opened - kBatch,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
              rss, RssKb(agent.pid()));

  // Every shell reaped: no child and no zombie left.
  EXPECT_TRUE(NoChildren(agent.pid()));
  EXPECT_TRUE(NoSessionDescriptors(agent.pid()));
  EXPECT_EQ(FdTargets(agent.pid()), fds);
  EXPECT_EQ(Threads(agent.pid()), threads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers hold freed memory back on purpose, so only a plain build is measured.
  EXPECT_LE(RssKb(agent.pid()), rss + 4096) << "idle resident memory was " << rss << " kB";
#else
  (void)rss;
#endif

  // Each session was reported once, with the exit its way of ending gives.
  const RawState s = gw.state();
  std::set<std::string> closed;
  int killed = 0, exited = 0;
  for (const auto& m : s.OfType("session.closed")) {
    killed += m.data.find("\"exit_code\":-1") != std::string::npos;
    exited += m.data.find("\"exit_code\":3") != std::string::npos;
    closed.insert(m.data);
  }
  EXPECT_EQ(closed.size(), std::size_t(opened));
  EXPECT_EQ(killed, opened / 2);
  EXPECT_EQ(exited, opened / 2);
  EXPECT_TRUE(agent.Records("failed to start session").empty());

  agent.process().Signal(SIGTERM);
  EXPECT_EQ(agent.process().Wait(30s), 0);
}

}  // namespace
