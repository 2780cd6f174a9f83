// Peers that accept a connection and then never answer: a gateway that leaves the upgrade
// unanswered, whose dial must end within its 10-second budget, and an API that leaves the
// reconnect request unanswered. A stop during either ends the agent at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/support/http_server.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string kToken = "tok-hang-7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a29";

std::chrono::milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

TEST(UpgradeNeverAnswered, DialEndsWithinItsBudgetAndAStopCutsItShort) {
  AgentHome home;
  RawGateway gw;
  gw.SetAnswer(RawGateway::Answer::kNever);
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  RunningAgent agent(home, kToken);

  // The first dial: its handshake request arrives, no answer comes, the budget runs out.
  ASSERT_TRUE(gw.WaitFor([](const RawState& s) { return s.requests.size() == 1; }, 30s));
  const auto asked = Clock::now();
  const auto lost = agent.WaitForRecord("connection lost", 60s);
  const auto waited = Since(asked);
  ASSERT_TRUE(lost) << agent.Stderr();
  EXPECT_THAT(*lost, HasSubstr("error=\"dial 127.0.0.1:" + std::to_string(gw.port())));
  EXPECT_THAT(*lost, HasSubstr("timed out"));
  EXPECT_GE(waited, 8s) << "the dial gave up before its budget";
  EXPECT_LE(waited, 30s) << "the dial outlived its budget";

  // The next dial hangs the same way; a stop ends it, and the agent, long before the budget.
  ASSERT_TRUE(gw.WaitFor([](const RawState& s) { return s.requests.size() == 2; }, 30s));
  std::this_thread::sleep_for(1s);
  const auto stopped = Clock::now();
  agent.process().Signal(SIGTERM);
  EXPECT_EQ(agent.process().Wait(30s), 0);
  EXPECT_LT(Since(stopped), 5s) << "the stop waited for the dial's budget";
  EXPECT_EQ(gw.state().upgraded, 0);
}

TEST(ApiNeverAnswers, AStopDuringTheReconnectRequestEndsTheAgentAtOnce) {
  if (!SlowTestsWanted()) {
    GTEST_SKIP() << "sits through the fixed 75-second reconnect series; AGENT_SLOW_TESTS=1 runs it";
  }
  AgentHome home;
  HttpServer api([](const HttpRequest&) { return HttpResponse::NeverAnswer(); });
  RefusingPort deadGateway;
  home.WriteConfig(TestConfig(deadGateway.url(), api.url(), kToken));
  RunningAgent agent(home, kToken);

  // Five failed attempts, 75 seconds of pauses, then the request that is never answered.
  ASSERT_TRUE(agent.WaitForRecord("gateway unreachable, requesting new gateway from API", 150s))
      << agent.Stderr();
  ASSERT_TRUE(api.WaitForRequests(1, 60s));
  const HttpRequest req = api.requests().at(0);
  EXPECT_EQ(req.target, "/api/v1/agent/reconnect");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + kToken);
  std::this_thread::sleep_for(1s);

  const auto stopped = Clock::now();
  agent.process().Signal(SIGTERM);
  EXPECT_EQ(agent.process().Wait(30s), 0) << agent.Stderr();
  EXPECT_LT(Since(stopped), 5s) << "the stop waited for the API";
  EXPECT_TRUE(agent.Records("reconnect failed, retrying in 30s").empty()) << agent.Stderr();
  EXPECT_EQ(agent.Records("reconnect failed").size(), 5u);
}

}  // namespace
