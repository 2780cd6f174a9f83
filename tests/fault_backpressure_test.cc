// A gateway that stops reading while a session prints without end. Nothing is queued: the
// session's output waits for its send, so the agent's memory stays flat; another session's
// output waits behind it and arrives once the gateway reads again; and SIGTERM still ends the
// agent at once, with status 0 and its shells killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

#include "internal/base/base64.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;

const std::string kToken = "tok-stall-0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d";

// The agent's resident memory over a few seconds, sampled every 250 ms.
std::pair<std::size_t, std::size_t> RssRange(pid_t pid, std::chrono::milliseconds span) {
  std::size_t lo = RssKb(pid), hi = lo;
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    const std::size_t r = RssKb(pid);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  return {lo, hi};
}

// Processor time a process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  const std::string stat = ProcFile(pid, "stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Once the socket buffers are full, the agent waits for its send and reads no more output: it
// sits idle while the shell keeps trying to print. An agent that went on reading and kept the
// output would be busy all the while.
void ExpectAgentIdle(pid_t agent) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  bool idle = false;
  for (int attempt = 0; attempt < 15 && !idle; ++attempt) {
    const long before = CpuTicks(agent);
    std::this_thread::sleep_for(2s);
    idle = CpuTicks(agent) - before <= hz / 10;  // at most 5% of a processor
  }
  EXPECT_TRUE(idle) << "the agent keeps working while the gateway reads nothing";
}

TEST(GatewayStopsReading, MemoryStaysFlatOutputWaitsAndStopStillWorks) {
  AgentHome home;
  RawGateway gw;
  gw.IgnoreData("flood");
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  RunningAgent agent(home, kToken);
  ASSERT_TRUE(WaitForHello(gw, 0, 30s)) << agent.Stderr();

  CreateSession(gw, "flood");
  CreateSession(gw, "quiet");
  ASSERT_TRUE(gw.WaitForType("session.started", 1, 30s));
  Type(gw, "quiet", "echo ready-$((2+2))\r");
  ASSERT_TRUE(WaitForOutput(gw, "quiet", "ready-4", 30s));

  // Output without end, flowing, then a gateway that reads nothing more.
  Type(gw, "flood", "exec yes 0123456789abcdefghijklmnopqrstuvwxyz\r");
  ASSERT_TRUE(gw.WaitFor([](const RawState& s) { return s.ignoredBytes > (8u << 20); }, 60s));
  gw.PauseReading(true);
  ExpectAgentIdle(agent.pid());

  // Memory stays flat while the shell keeps printing into a full pipe.
  const std::size_t stalledKb = RssKb(agent.pid());
  Type(gw, "quiet", "echo late-$((6*7))\r");
  const auto [lo, hi] = RssRange(agent.pid(), 8s);
  EXPECT_LT(hi, stalledKb + 16 * 1024) << "resident memory grew from " << stalledKb << " kB to "
                                       << hi << " kB while the gateway read nothing";
  std::printf("stalled: resident memory %zu kB, then %zu to %zu kB over 8 s\n", stalledKb, lo, hi);
  EXPECT_EQ(Output(gw.state(), "quiet").find("late-42"), std::string::npos);

  // The quiet session's output waited rather than vanished.
  gw.PauseReading(false);
  EXPECT_TRUE(WaitForOutput(gw, "quiet", "late-42", 60s)) << agent.Stderr();

  // Stalled again, a stop ends the agent at once and kills its shells.
  gw.PauseReading(true);
  ExpectAgentIdle(agent.pid());
  const std::vector<pid_t> shells = Children(agent.pid());
  ASSERT_EQ(shells.size(), 2u);
  agent.process().Signal(SIGTERM);
  EXPECT_EQ(agent.process().Wait(10s), 0) << agent.Stderr();
  for (const pid_t shell : shells) {
    // An orphan's zombie may wait for a reaper; either way the shell no longer runs.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      const char st = ProcState(shell);
      ended = st == 0 || st == 'Z';
      if (!ended) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended) << "shell " << shell << " still runs";
  }
  EXPECT_TRUE(agent.Records("connection lost").empty()) << agent.Stderr();
  gw.PauseReading(false);
}

}  // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators hold freed memory back, so the resident memory of a sanitized agent
// says nothing about what it gave back.
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

// A hostile gateway pastes megabytes into shells that never read their input, then closes them:
// the memory the pastes took comes back once they are gone.
TEST(PasteStorm, MemoryComesBackOnceTheSessionsAreGone) {
  AgentHome home;
  RawGateway gw;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  RunningAgent agent(home, kToken);
  ASSERT_TRUE(WaitForHello(gw, 0, 30s)) << agent.Stderr();
  const std::vector<std::string> ids = {"p1", "p2", "p3", "p4"};
  for (const auto& id : ids) CreateSession(gw, id);
  ASSERT_TRUE(gw.WaitForType("session.started", ids.size() - 1, 30s));
  for (const auto& id : ids) {
    Type(gw, id, "exec sleep 600\r");
    ASSERT_TRUE(WaitForOutput(gw, id, "exec sleep 600", 30s));
  }
  gw.Send(R"({"type":"ping"})");
  ASSERT_TRUE(gw.WaitForType("pong", 0, 30s));
  const std::size_t idleKb = RssKb(agent.pid());

  // Three pastes of 2 MB into each: 24 MB queued for terminals that take a few kilobytes.
  const std::string paste = base::EncodeBase64(std::string(2 << 20, 'v'));
  for (int round = 0; round < 3; ++round) {
    for (const auto& id : ids) {
      gw.Send(R"({"type":"session.data","data":{"session_id":")" + id + R"(","data":")" + paste +
              "\"}}");
    }
  }
  gw.Send(R"({"type":"ping"})");
  ASSERT_TRUE(gw.WaitForType("pong", 1, 60s)) << agent.Stderr();
  const std::size_t burstKb = RssKb(agent.pid());

  for (const auto& id : ids) {
    gw.Send(R"({"type":"session.close","data":{"session_id":")" + id + "\"}}");
  }
  ASSERT_TRUE(gw.WaitForType("session.closed", ids.size() - 1, 30s)) << agent.Stderr();
  std::size_t rss = RssKb(agent.pid());
  for (int i = 0; i < 50 && rss > idleKb + 4096; ++i) {
    std::this_thread::sleep_for(100ms);
    rss = RssKb(agent.pid());
  }
  std::printf("resident memory: %zu kB idle, %zu kB with the pastes queued, %zu kB after\n", idleKb,
              burstKb, rss);
  EXPECT_GT(burstKb, idleKb + 16 * 1024) << "the pastes were not held: the test shows nothing";
  if (kMemoryMeasurable) {
    EXPECT_LE(rss, idleKb + 4096);
  }
}

}  // namespace
