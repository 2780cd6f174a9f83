// What an operator reads in `systemctl status`: the link's states as supervision reports them
// over a loss, a recovery and the API fallback (in process, with short pauses), and the status
// line written for each.
#include "cmd/agent/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>

#include "tests/agent_harness.h"
#include "tests/support/http_server.h"
#include "tests/support/test_gateway.h"

namespace agenttest {
namespace {

using Phase = agent::LinkState::Phase;
using cmd::StatusLine;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using testsupport::TestGateway;

// The states reported, in order, as "phase attempt pause" texts, each also passed to the hook.
class Recorder : public StateHook {
 public:
  void OnLinkState(const agent::LinkState& s) override {
    {
      std::lock_guard lock(mu_);
      states_.push_back(Text(s));
    }
    StateHook::OnLinkState(s);
  }
  std::vector<std::string> States() const {
    std::lock_guard lock(mu_);
    return states_;
  }
  bool WaitFor(const std::string& state, std::size_t count = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const auto states = States();
      if (static_cast<std::size_t>(std::count(states.begin(), states.end(), state)) >= count) {
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  static std::string Text(const agent::LinkState& s) {
    static const char* const kNames[] = {"connecting",   "connected",  "lost",
                                         "reconnecting", "asking-api", "waiting"};
    std::string text = kNames[static_cast<int>(s.phase)];
    if (s.attempt != 0) text += " " + std::to_string(s.attempt);
    if (s.pause.count() != 0) text += " " + std::to_string(s.pause.count()) + "ms";
    return text;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> states_;
};

class LinkStates : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1); }

  void Begin(const std::string& gateway, const std::string& api,
             std::chrono::milliseconds retry = 60s) {
    cfg_.APIURL = api;
    cfg_.GatewayURL = gateway;
    cfg_.AgentToken = "secret-token";
    ASSERT_FALSE(config::Save(cfg_));
    agent::Timings t;
    t.dial = 5s;
    t.keepalive = 60s;
    t.reconnectStep = 40ms;
    t.retryPause = retry;
    h_.emplace(cfg_, t, recorder_);
    h_->StartRun();
  }

  testsupport::TempDir home_;
  config::Config cfg_;
  Recorder recorder_;
  std::optional<Harness> h_;
};

TEST_F(LinkStates, LossAndRecoveryAtTheThirdAttempt) {
  // The gateway listens again as the third attempt's pause begins: the first two attempts
  // find it closed, the third open, however slowly the machine runs. The hook shares the
  // gateway, so it stays valid for as long as the agent may report.
  auto gw = std::make_shared<TestGateway>();
  recorder_.Set([gw](const agent::LinkState& s) {
    if (s.phase == Phase::kLost && s.attempt == 3) gw->Listen(true);
  });
  Begin(gw->url(), "http://127.0.0.1:1");
  ASSERT_TRUE(recorder_.WaitFor("connected"));
  gw->Listen(false);
  gw->Drop();
  ASSERT_TRUE(recorder_.WaitFor("connected", 2));
  EXPECT_EQ(recorder_.States(),
            (std::vector<std::string>{"connecting", "connected", "lost 1 40ms", "reconnecting 1",
                                      "lost 2 80ms", "reconnecting 2", "lost 3 120ms",
                                      "reconnecting 3", "connected"}));
  h_->Stop();
  ASSERT_TRUE(h_->WaitRun());
}

TEST_F(LinkStates, AllAttemptsAndTheAPIFailThenAPauseAndANewCycle) {
  const testsupport::RefusingPort gone;
  const std::string down = gone.url();
  HttpServer api([](const HttpRequest&) { return HttpResponse::Json(500, "{}"); });
  Begin(down, api.url(), 100ms);
  ASSERT_TRUE(recorder_.WaitFor("connecting", 2));
  std::vector<std::string> want = {"connecting"};
  for (int n = 1; n <= 5; ++n) {
    want.push_back("lost " + std::to_string(n) + " " + std::to_string(40 * n) + "ms");
    want.push_back("reconnecting " + std::to_string(n));
  }
  want.insert(want.end(), {"asking-api", "waiting 100ms", "connecting"});
  auto states = recorder_.States();
  ASSERT_GE(states.size(), want.size());
  states.resize(want.size());
  EXPECT_EQ(states, want);
  h_->Stop();
  ASSERT_TRUE(h_->WaitRun());
}

TEST_F(LinkStates, TheAPINamesANewGateway) {
  const testsupport::RefusingPort gone;
  const std::string down = gone.url();
  TestGateway fresh;
  const std::string url = fresh.url();
  HttpServer api([url](const HttpRequest&) {
    return HttpResponse::Json(200, R"({"gateway_url":")" + url + R"("})");
  });
  Begin(down, api.url());
  ASSERT_TRUE(recorder_.WaitFor("connected"));
  const auto states = recorder_.States();
  ASSERT_EQ(states.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(states.end() - 3, states.end()),
            (std::vector<std::string>{"asking-api", "connecting", "connected"}));
  h_->Stop();
  ASSERT_TRUE(h_->WaitRun());
}

TEST(StatusLine, SaysWhatTheLinkIsDoingInPlainWords) {
  const std::string gw = "wss://gw.example.com/ws?region=eu";
  const std::string api = "https://api.example.com/";
  struct Case {
    agent::LinkState state;
    std::size_t sessions;
    std::string line;
  } cases[] = {
      {{Phase::kConnecting}, 0, "connecting to gw.example.com; 0 sessions"},
      {{Phase::kConnected}, 1, "connected to gw.example.com; 1 session"},
      {{Phase::kConnected}, 12, "connected to gw.example.com; 12 sessions"},
      {{Phase::kLost, 1, 5s},
       3,
       "connection to gw.example.com lost; reconnecting in 5s (attempt 1 of 5); 3 sessions"},
      {{Phase::kLost, 4, 20s},
       3,
       "connection to gw.example.com lost; reconnecting in 20s (attempt 4 of 5); 3 sessions"},
      {{Phase::kReconnecting, 2}, 3, "reconnecting to gw.example.com (attempt 2 of 5); 3 sessions"},
      {{Phase::kAskingAPI},
       3,
       "gw.example.com unreachable; asking the API at api.example.com for a new gateway; "
       "3 sessions"},
      {{Phase::kWaiting, 0, 30s},
       3,
       "no gateway reachable; trying gw.example.com again in 30s; 3 sessions"},
  };
  for (const auto& c : cases) {
    const std::string line = StatusLine(c.state, gw, api, c.sessions);
    EXPECT_EQ(line, c.line);
    // "connected" at a glance means connected: no other line holds the word.
    EXPECT_EQ(line.find("connected") != std::string::npos, c.state.phase == Phase::kConnected)
        << line;
  }
  EXPECT_EQ(cmd::StoppingLine(1), "stopping; ending 1 session");
  EXPECT_EQ(cmd::StoppingLine(0), "stopping; ending 0 sessions");
}

TEST(StatusLine, ShowsTheHostAloneNeverTheQueryOrUserInformation) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://gw.example.com:8443/ws/agent?token=secret", "gw.example.com:8443"},
      {"ws://user:secret@10.0.0.7:8080/", "10.0.0.7:8080"},
      {"wss://[2001:db8::1]:443#frag", "[2001:db8::1]:443"},
      {"gw.example.com", "gw.example.com"},
      {"wss://gw\nSTATUS=evil/", "gw?STATUS=evil"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(cmd::HostOf(url), host) << url;
  EXPECT_EQ(StatusLine({Phase::kConnecting}, "", "", 0),
            "connecting to the gateway (no address); 0 sessions");
  EXPECT_EQ(
      StatusLine({Phase::kConnected}, "wss://gw.example.com/?token=secret", "", 2).find("secret"),
      std::string::npos);
}

}  // namespace
}  // namespace agenttest
