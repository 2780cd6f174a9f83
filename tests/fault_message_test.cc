// What the gateway sends that the agent must bound or refuse, and a signal that comes while the
// program starts: a message over the bound ends the connection with 1009 and the agent comes
// back; a large one below it reaches its terminal whole; a second "session.create" for a running
// session changes nothing; SIGUSR2 right after the start is taken up, not fatal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/limits.h"
#include "proto/proto.h"
#include "tests/support/http_server.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using testing::HasSubstr;

const std::string kToken = "tok-message-7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d";

class MessageFault : public testing::Test {
 protected:
  void SetUp() override {
    home_.WriteConfig(TestConfig(gw_.url(), {}, kToken));
    agent_ = std::make_unique<RunningAgent>(home_, kToken);
    ASSERT_TRUE(WaitForHello(gw_, 0, 60s)) << agent_->Stderr();
    CreateSession(gw_, "s");
    ASSERT_TRUE(gw_.WaitForType("session.started", 0, 60s)) << agent_->Stderr();
  }

  void TearDown() override {
    if (!agent_) return;
    agent_->process().Signal(SIGTERM);
    EXPECT_EQ(agent_->process().Wait(30s), 0);
    agent_.reset();
  }

  std::vector<std::string> Mentions(const std::string& type, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : gw_.state().OfType(type)) {
      if (m.data.find("\"" + id + "\"") != std::string::npos) out.push_back(m.data);
    }
    return out;
  }

  AgentHome home_;
  RawGateway gw_;
  std::unique_ptr<RunningAgent> agent_;
};

// "session.data" whose base64 text is exactly size characters of 'A'.
std::string DataOfSize(const std::string& id, std::size_t size) {
  std::string m = "{\"type\":\"session.data\",\"data\":{\"session_id\":\"" + id + "\",\"data\":\"";
  m.append(size, 'A');
  m += "\"}}";
  return m;
}

TEST_F(MessageFault, AMessageOverTheBoundEndsTheConnectionWith1009AndTheAgentComesBack) {
  // The gateway may not get to write it whole: the agent stops reading once it is over.
  gw_.TrySend(DataOfSize("s", base::limits::kMessageBound));
  ASSERT_TRUE(gw_.WaitFor([](const RawState& s) { return s.closes.count(0) != 0; }, 60s))
      << agent_->Stderr();
  EXPECT_EQ(gw_.state().closes.at(0), 1009);
  EXPECT_EQ(gw_.state().closeReasons.at(0), "message too big");
  const auto lost = agent_->WaitForRecord("connection lost", 60s);
  ASSERT_TRUE(lost) << agent_->Stderr();
  EXPECT_THAT(*lost, HasSubstr("level=WARN"));
  EXPECT_THAT(*lost, HasSubstr("message too big"));
  // Reconnected as after any lost connection, the session still there and answering.
  const auto hello = WaitForHello(gw_, 1, 60s);
  ASSERT_TRUE(hello) << agent_->Stderr();
  EXPECT_EQ(*hello, std::vector<std::string>{"s"});
  Type(gw_, "s", "echo back-$((1+1))\r");
  EXPECT_TRUE(WaitForOutput(gw_, "s", "back-2", 60s, 1)) << agent_->Stderr();
}

TEST_F(MessageFault, ALargeMessageBelowTheBoundReachesItsTerminalWhole) {
  Type(gw_, "s", "stty raw -echo; echo rea''dy; head -c 25165824 | wc -c\r");
  ASSERT_TRUE(WaitForOutput(gw_, "s", "ready", 60s)) << agent_->Stderr();
  // 24 MiB of terminal bytes: 32 MiB of base64 in one message.
  std::string bytes(24 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  gw_.Send(*proto::NewEnvelope("session.data", proto::SessionData{"s", base::EncodeBase64(bytes)})
                .Bytes());
  EXPECT_TRUE(WaitForOutput(gw_, "s", "25165824", 120s)) << agent_->Stderr();
  EXPECT_EQ(gw_.state().connections, 1);
}

TEST_F(MessageFault, ASecondCreateForARunningSessionChangesNothing) {
  Type(gw_, "s", "x=first-$((2+3))\r");
  const std::vector<pid_t> shells = Children(agent_->pid());
  ASSERT_EQ(shells.size(), 1u);
  CreateSession(gw_, "s");
  const auto warned = agent_->WaitForRecord("session already running", 60s);
  ASSERT_TRUE(warned) << agent_->Stderr();
  EXPECT_THAT(*warned, HasSubstr("level=WARN"));
  // The same shell, with what was set in it, answers; the gateway was told nothing new.
  Type(gw_, "s", "echo $x\r");
  EXPECT_TRUE(WaitForOutput(gw_, "s", "first-5", 60s)) << agent_->Stderr();
  EXPECT_EQ(Children(agent_->pid()), shells);
  EXPECT_TRUE(Mentions("session.closed", "s").empty());
  EXPECT_EQ(Mentions("session.started", "s").size(), 1u);
}

// Whether the signal's bit is set in a mask line ("SigBlk:", "SigIgn:") of /proc/<pid>/status.
bool MaskHas(pid_t pid, const std::string& line, int sig) {
  const std::string status = ProcFile(pid, "status");
  const auto at = status.find(line);
  if (at == std::string::npos) return false;
  const std::uint64_t mask = std::stoull(status.substr(at + line.size()), nullptr, 16);
  return (mask >> (sig - 1) & 1) != 0;
}

// Waits, without sleeping, until the program has blocked or ignored the signal: the earliest
// moment it can. Before that the dynamic loader runs (2 to 3 ms here), and nothing of the
// program's own can keep the signal's default action from ending it.
// With orLine, a look that first finds the signal there instead counts too: the run command
// blocks it at start and catches it once it watches it, a few milliseconds later, and a look
// delayed by a loaded machine may come only then.
bool WaitForMask(pid_t pid, const std::string& line, int sig, const std::string& orLine = {}) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!MaskHas(pid, line, sig) && (orLine.empty() || !MaskHas(pid, orLine, sig))) {
    if (std::chrono::steady_clock::now() > deadline || ProcState(pid) == 0) return false;
    std::this_thread::yield();
  }
  return true;
}

// How many connections the log reports before its nth "upgraded" record.
std::size_t ConnectedBefore(const std::string& log, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) at = log.find("msg=upgraded", i == 0 ? 0 : at + 1);
  std::size_t count = 0;
  for (auto p = log.find("connected to gateway"); p != std::string::npos && p < at;
       p = log.find("connected to gateway", p + 1)) {
    ++count;
  }
  return count;
}

// SIGUSR2 at once, or a millisecond after, the program has blocked it: before the run command
// watches it.
class SignalAtStart : public testing::TestWithParam<int> {};

TEST_P(SignalAtStart, RunTakesItUpAsAnUpgrade) {
  AgentHome home;
  RawGateway gw;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  Process agent(AGENT_BINARY, {"run"}, home.Env());
  ASSERT_TRUE(WaitForMask(agent.pid(), "SigBlk:", SIGUSR2, "SigCgt:")) << agent.Stderr();
  if (GetParam() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  agent.Signal(SIGUSR2);
  // The signal waited until the run command watched it, and the agent upgraded to itself and
  // connected; the next SIGUSR2 is taken up as well.
  for (std::size_t n = 1; n <= 2; ++n) {
    if (n == 2) agent.Signal(SIGUSR2);
    ASSERT_TRUE(agent.WaitForStderr("msg=upgraded", 60s, n)) << agent.Stderr();
    EXPECT_FALSE(agent.Wait(0ms)) << agent.Stderr();
    ASSERT_TRUE(agent.WaitForStderr("msg=\"connected to gateway\"", 60s,
                                    ConnectedBefore(agent.Stderr(), n) + 1))
        << agent.Stderr();
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();
}

TEST_P(SignalAtStart, OtherCommandsIgnoreIt) {
  // A registration whose API never answers, so that the command is still running.
  HttpServer api([](const HttpRequest&) { return HttpResponse::NeverAnswer(); });
  AgentHome home;
  Process agent(AGENT_BINARY,
                {"register", "--setup-key", "key-1", "--api",
                 "http://127.0.0.1:" + std::to_string(api.port())},
                home.Env());
  ASSERT_TRUE(WaitForMask(agent.pid(), "SigIgn:", SIGUSR2)) << agent.Stderr();
  if (GetParam() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  agent.Signal(SIGUSR2);
  ASSERT_TRUE(api.WaitForRequests(1, 60s)) << agent.Stderr();
  EXPECT_FALSE(agent.Wait(0ms)) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Delays, SignalAtStart, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& p) {
                           return "After" + std::to_string(p.param) + "ms";
                         });

}  // namespace
