// Connection supervision in process, with pauses short enough to run whole reconnect series:
// the records and their attributes in order, the API fallback and the configuration file, and
// a stop at every waiting point.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "internal/base/base64.h"
#include "tests/agent_harness.h"
#include "tests/support/http_server.h"
#include "tests/support/test_gateway.h"

namespace agenttest {
namespace {

using testsupport::GatewayState;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using testsupport::TestGateway;

// The messages of the records in the log, in order, without the time.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    auto level = l.find(" level=");
    out.push_back(level == std::string::npos ? l : l.substr(level + 1));
  }
  return out;
}

std::string Authority(const std::string& url) { return url.substr(url.find("//") + 2); }

std::string Refused(const std::string& url) {
  return "\"dial " + Authority(url) + ": connection refused\"";
}

class Supervise : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration file of these tests lives in a directory of their own.
    ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
  }

  // Saves a configuration naming gateway and api to the file.
  void Prepare(const std::string& gateway, const std::string& api) {
    cfg_.APIURL = api;
    cfg_.GatewayURL = gateway;
    cfg_.AgentToken = "secret-token";
    cfg_.HostID = "host-1";
    cfg_.DeviceName = "dev";
    ASSERT_FALSE(config::Save(cfg_));
  }
  // Starts Run with that configuration.
  void Start(agent::Timings t) {
    h_.emplace(cfg_, t, hook_);
    h_->StartRun();
  }
  void Begin(const std::string& gateway, const std::string& api, agent::Timings t) {
    Prepare(gateway, api);
    Start(t);
  }

  std::string ConfigText() { return testsupport::ReadFile(*config::Path()); }

  std::vector<std::string> Lines() { return Messages(h_->LogLines()); }

  void StopAndExpectReturn() {
    h_->Stop();
    ASSERT_TRUE(h_->WaitRun());
  }

  static agent::Timings Timings(std::chrono::milliseconds step,
                                std::chrono::milliseconds retry = 300ms) {
    agent::Timings t;
    t.dial = 5s;
    t.keepalive = 60s;
    t.reconnectStep = step;
    t.retryPause = retry;
    return t;
  }

  testsupport::TempDir home_;
  config::Config cfg_;
  StateHook hook_;  // outlives the agent that reports to it
  std::optional<Harness> h_;
};

TEST_F(Supervise, GatewayBackBeforeAttempt3IsReachedWithoutTheAPI) {
  // The gateway listens again as the third attempt's pause begins: the first two attempts
  // find it closed, the third open. The hook shares the gateway, so it stays valid for as long
  // as the agent may report.
  auto shared = std::make_shared<TestGateway>();
  TestGateway& gw = *shared;
  hook_.Set([shared](const agent::LinkState& s) {
    if (s.phase == agent::LinkState::Phase::kLost && s.attempt == 3) shared->Listen(true);
  });
  HttpServer api([](const HttpRequest&) { return HttpResponse::Json(500, "{}"); });
  Begin(gw.url(), api.url(), Timings(50ms));
  ASSERT_TRUE(gw.WaitForType("agent.hello", 0, kWait));
  // Sessions that outlive the connection are announced again, sorted.
  for (const char* id : {"b", "a9", "a10"}) {
    gw.Send(std::string(R"({"type":"session.create","data":{"session_id":")") + id +
            R"(","cols":80,"rows":24,"shell":"/bin/sh"}})");
  }
  ASSERT_TRUE(gw.WaitForType("session.started", 2, kWait));

  gw.Listen(false);
  gw.Drop();
  ASSERT_TRUE(h_->WaitForLog("msg=\"connected to gateway\"", 2));
  auto hello = gw.WaitForType("agent.hello", 1, kWait);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->data, R"({"type":"agent.hello","data":{"active_sessions":["a10","a9","b"]}})");
  EXPECT_EQ(hello->connection, 1);

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u + 3u) << h_->Log();  // the three "session started" records too
  std::vector<std::string> supervision;
  for (const auto& l : lines) {
    if (l.find("session started") == std::string::npos) supervision.push_back(l);
  }
  const std::string url = gw.url();
  EXPECT_EQ(supervision[0], "level=INFO msg=\"connected to gateway\" url=" + url);
  EXPECT_EQ(supervision[1].rfind("level=WARN msg=\"connection lost\" error=\"read: ", 0), 0u)
      << supervision[1];
  EXPECT_EQ(supervision[2], "level=WARN msg=\"reconnect failed\" attempt=1 error=" + Refused(url));
  EXPECT_EQ(supervision[3], "level=WARN msg=\"reconnect failed\" attempt=2 error=" + Refused(url));
  EXPECT_EQ(supervision[4], "level=INFO msg=\"connected to gateway\" url=" + url);
  EXPECT_TRUE(api.requests().empty());
  StopAndExpectReturn();
}

TEST_F(Supervise, AllFiveFailThenTheAPINamesANewGateway) {
  // A gateway address whose dial is refused, held so that nothing else can listen there.
  const testsupport::RefusingPort gone;
  const std::string down = gone.url();
  TestGateway gw2;
  const std::string fresh = gw2.url();
  HttpServer api([fresh](const HttpRequest&) {
    return HttpResponse::Json(200, R"({"gateway_url":")" + fresh + R"("})");
  });
  Begin(down, api.url(), Timings(50ms));
  ASSERT_TRUE(h_->WaitForLog("msg=\"connected to gateway\""));
  ASSERT_TRUE(gw2.WaitForType("agent.hello", 0, kWait));

  std::vector<std::string> want = {
      "level=WARN msg=\"connection lost\" error=" + Refused(down),
  };
  for (int n = 1; n <= 5; ++n) {
    want.push_back("level=WARN msg=\"reconnect failed\" attempt=" + std::to_string(n) +
                   " error=" + Refused(down));
  }
  want.push_back("level=INFO msg=\"gateway unreachable, requesting new gateway from API\"");
  want.push_back("level=INFO msg=\"connected to new gateway\" url=" + fresh);
  want.push_back("level=INFO msg=\"connected to gateway\" url=" + fresh);
  EXPECT_EQ(Lines(), want);

  // The new address is in the file, everything else as it was.
  auto saved = config::Load();
  ASSERT_TRUE(saved) << saved.error().message();
  config::Config expected = cfg_;
  expected.GatewayURL = fresh;
  EXPECT_EQ(*saved, expected);

  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/agent/reconnect");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer secret-token");
  StopAndExpectReturn();
  EXPECT_EQ(h_->cfg().GatewayURL, fresh);
}

TEST_F(Supervise, APIErrorPausesAndLeavesTheFileAlone) {
  // A gateway address whose dial is refused, held so that nothing else can listen there.
  const testsupport::RefusingPort gone;
  const std::string down = gone.url();
  HttpServer api([](const HttpRequest&) { return HttpResponse::Json(500, "{}"); });
  Begin(down, api.url(), Timings(20ms, 300ms));
  const std::string before = ConfigText();
  struct stat st0 {};
  ASSERT_EQ(::stat(config::Path()->c_str(), &st0), 0);

  // The whole cycle twice: the attempts count from 1 again in the second series.
  ASSERT_TRUE(h_->WaitForLog("attempt=1 ", 2));
  auto lines = Lines();
  const std::string error =
      "level=ERROR msg=\"reconnect failed, retrying in 30s\" error=\"api returned 500\"";
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[7], error);
  EXPECT_EQ(lines[8], "level=WARN msg=\"connection lost\" error=" + Refused(down));
  EXPECT_EQ(lines[9], "level=WARN msg=\"reconnect failed\" attempt=1 error=" + Refused(down));
  StopAndExpectReturn();

  EXPECT_EQ(ConfigText(), before);
  struct stat st1 {};
  ASSERT_EQ(::stat(config::Path()->c_str(), &st1), 0);
  EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
  EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
  EXPECT_EQ(st1.st_ino, st0.st_ino);
  EXPECT_EQ(h_->cfg().GatewayURL, down);
}

// Every way the API request can fail ends the same way: the 30-second pause, nothing saved.
TEST_F(Supervise, APIFailuresOfEveryKind) {
  struct Case {
    std::string name;
    std::function<HttpResponse(const HttpRequest&)> answer;  // none: nothing listens
    std::string error;                                       // the record's error, or its start
  };
  const std::vector<Case> cases = {
      {"refused", nullptr, "\"api request: "},
      {"not found", [](const HttpRequest&) { return HttpResponse::Json(404, "{}"); },
       "\"api returned 404\""},
      {"not JSON", [](const HttpRequest&) { return HttpResponse::Json(200, "<html>"); },
       "\"decode response: "},
  };
  const testsupport::RefusingPort gone;
  for (const auto& c : cases) {
    std::optional<HttpServer> api;
    std::string apiURL = "http://127.0.0.1:1";
    if (c.answer) {
      api.emplace(c.answer);
      apiURL = api->url();
    }
    Begin(gone.url(), apiURL, Timings(10ms, 600s));
    const std::string before = ConfigText();
    ASSERT_TRUE(h_->WaitForLog("msg=\"reconnect failed, retrying in 30s\"")) << c.name;
    const std::string prefix =
        "level=ERROR msg=\"reconnect failed, retrying in 30s\" error=" + c.error;
    EXPECT_EQ(Lines().back().rfind(prefix, 0), 0u) << c.name << ": " << Lines().back();
    StopAndExpectReturn();
    EXPECT_EQ(ConfigText(), before) << c.name;
    h_.reset();
  }
}

TEST_F(Supervise, UnsavableAddressIsUsedFromMemory) {
  // A gateway address whose dial is refused, held so that nothing else can listen there.
  const testsupport::RefusingPort gone;
  const std::string down = gone.url();
  TestGateway gw2;
  const std::string fresh = gw2.url();
  HttpServer api([fresh](const HttpRequest&) {
    return HttpResponse::Json(200, R"({"gateway_url":")" + fresh + R"("})");
  });
  Prepare(down, api.url());
  // From now on the configuration directory cannot be made: its parent is a file.
  const std::string blocker = home_.path() + "/file";
  testsupport::WriteFile(blocker, "x");
  ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  Start(Timings(20ms));
  ASSERT_TRUE(h_->WaitForLog("msg=\"connected to gateway\""));
  auto lines = Lines();
  auto at = std::find(lines.begin(), lines.end(),
                      "level=INFO msg=\"gateway unreachable, requesting new gateway from API\"");
  ASSERT_NE(at, lines.end());
  ASSERT_EQ(lines.end() - at, 4);
  EXPECT_EQ(at[1].rfind("level=WARN msg=\"failed to persist new gateway URL\" error=", 0), 0u)
      << at[1];
  EXPECT_EQ(at[2], "level=INFO msg=\"connected to new gateway\" url=" + fresh);
  EXPECT_EQ(at[3], "level=INFO msg=\"connected to gateway\" url=" + fresh);
  EXPECT_TRUE(gw2.WaitForType("agent.hello", 0, kWait));
  StopAndExpectReturn();
}

TEST_F(Supervise, RefusingNewGatewayIsKeptAndDialledNext) {
  // A gateway address whose dial is refused, held so that nothing else can listen there.
  const testsupport::RefusingPort gone;
  const std::string down = gone.url();
  TestGateway gw2;
  const std::string fresh = gw2.url();
  gw2.Listen(false);
  HttpServer api([fresh](const HttpRequest&) {
    return HttpResponse::Json(200, R"({"gateway_url":")" + fresh + R"("})");
  });
  Begin(down, api.url(), Timings(20ms, 500ms));
  ASSERT_TRUE(h_->WaitForLog("msg=\"reconnect failed, retrying in 30s\""));
  EXPECT_EQ(config::Load()->GatewayURL, fresh);
  // The next cycle dials the new address.
  ASSERT_TRUE(h_->WaitForLog("msg=\"connection lost\"", 2));
  auto lines = Lines();
  auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("reconnect failed, retrying") != std::string::npos;
  });
  ASSERT_NE(failed, lines.end());
  EXPECT_EQ(*failed,
            "level=ERROR msg=\"reconnect failed, retrying in 30s\" error=\"connect to new "
            "gateway: dial " +
                Authority(fresh) + ": connection refused\"");
  ASSERT_NE(failed + 1, lines.end());
  EXPECT_EQ(failed[1], "level=WARN msg=\"connection lost\" error=" + Refused(fresh));
  gw2.Listen(true);
  EXPECT_TRUE(gw2.WaitForType("agent.hello", 0, kWait));
  StopAndExpectReturn();
}

TEST_F(Supervise, EmptyAddressFromTheAPIEmptiesTheConfiguration) {
  // A gateway address whose dial is refused, held so that nothing else can listen there.
  const testsupport::RefusingPort gone;
  const std::string down = gone.url();
  HttpServer api([](const HttpRequest&) { return HttpResponse::Json(200, "{}"); });
  Begin(down, api.url(), Timings(20ms, 60s));
  ASSERT_TRUE(h_->WaitForLog("msg=\"reconnect failed, retrying in 30s\""));
  EXPECT_EQ(Lines().back(),
            "level=ERROR msg=\"reconnect failed, retrying in 30s\" error=\"connect to new gateway: "
            "dial : no host in gateway URL\"");
  EXPECT_EQ(config::Load()->GatewayURL, "");
  StopAndExpectReturn();
  EXPECT_EQ(h_->cfg().GatewayURL, "");
}

// ---- A stop at each waiting point ends Run at once, with no further record ----

TEST_F(Supervise, StopWhileServing) {
  TestGateway gw;
  Begin(gw.url(), "http://127.0.0.1:1", Timings(60s));
  ASSERT_TRUE(gw.WaitForType("agent.hello", 0, kWait));
  StopAndExpectReturn();
  EXPECT_EQ(Lines().size(), 1u);  // "connected to gateway" only, no "connection lost"
  EXPECT_TRUE(gw.WaitFor([](const GatewayState& s) { return !s.open.at(0); }, kWait));
}

TEST_F(Supervise, StopDuringTheFirstDial) {
  TestGateway gw;
  gw.SetAnswer(TestGateway::Answer::kNever);
  auto t = Timings(60s);
  t.dial = 600s;
  Begin(gw.url(), "http://127.0.0.1:1", t);
  ASSERT_TRUE(gw.WaitFor([](const GatewayState& s) { return s.requests.size() == 1; }, kWait));
  StopAndExpectReturn();
  EXPECT_TRUE(Lines().empty()) << h_->Log();
}

TEST_F(Supervise, StopDuringAReconnectPause) {
  TestGateway gw;
  Begin(gw.url(), "http://127.0.0.1:1", Timings(600s));
  ASSERT_TRUE(gw.WaitForType("agent.hello", 0, kWait));
  gw.Send(
      R"({"type":"session.create","data":{"session_id":"s1","cols":80,"rows":24,"shell":"/bin/sh"}})");
  ASSERT_TRUE(gw.WaitForType("session.started", 0, kWait));
  gw.Listen(false);
  gw.Drop();
  ASSERT_TRUE(h_->WaitForLog("msg=\"connection lost\""));
  StopAndExpectReturn();
  EXPECT_EQ(Records(h_->LogLines(), "reconnect failed").size(), 0u);
  // Run killed the session on its way out.
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = h_->OnLoop([&] { return h_->sessions().ActiveIDs().empty(); });
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(h_->WaitForLog("exit_code=-1"));
}

TEST_F(Supervise, StopDuringADialOfTheSeries) {
  TestGateway gw;
  auto t = Timings(20ms);
  t.dial = 600s;
  Begin(gw.url(), "http://127.0.0.1:1", t);
  ASSERT_TRUE(gw.WaitForType("agent.hello", 0, kWait));
  gw.SetAnswer(TestGateway::Answer::kNever);
  gw.Drop();
  ASSERT_TRUE(gw.WaitFor([](const GatewayState& s) { return s.requests.size() == 2; }, kWait));
  StopAndExpectReturn();
  // The stopped attempt is still reported; nothing follows it.
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u) << h_->Log();
  EXPECT_EQ(lines[2], "level=WARN msg=\"reconnect failed\" attempt=1 error=\"dial " +
                          Authority(gw.url()) + ": stopped\"");
}

TEST_F(Supervise, StopDuringTheAPIRequest) {
  // A gateway address whose dial is refused, held so that nothing else can listen there.
  const testsupport::RefusingPort gone;
  const std::string down = gone.url();
  HttpServer api([](const HttpRequest&) { return HttpResponse::NeverAnswer(); });
  Begin(down, api.url(), Timings(20ms));
  ASSERT_TRUE(api.WaitForRequests(1, kWait));
  StopAndExpectReturn();
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "level=INFO msg=\"gateway unreachable, requesting new gateway from API\"");
}

TEST_F(Supervise, StopDuringTheRetryPause) {
  // A gateway address whose dial is refused, held so that nothing else can listen there.
  const testsupport::RefusingPort gone;
  const std::string down = gone.url();
  HttpServer api([](const HttpRequest&) { return HttpResponse::Json(503, ""); });
  Begin(down, api.url(), Timings(20ms, 600s));
  ASSERT_TRUE(h_->WaitForLog("msg=\"reconnect failed, retrying in 30s\""));
  StopAndExpectReturn();
  EXPECT_EQ(Lines().back(),
            "level=ERROR msg=\"reconnect failed, retrying in 30s\" error=\"api returned 503\"");
}

TEST_F(Supervise, StopWhileAShellIsNotTakingItsInput) {
  // A shell that never reads: its terminal's input queue fills and the Write waits.
  const std::string script = home_.path() + "/deaf";
  testsupport::WriteFile(script, "#!/bin/sh\nexec sleep 1000\n", 0755);
  TestGateway gw;
  Begin(gw.url(), "http://127.0.0.1:1", Timings(60s));
  ASSERT_TRUE(gw.WaitForType("agent.hello", 0, kWait));
  gw.Send(R"({"type":"session.create","data":{"session_id":"deaf","cols":80,"rows":24,"shell":")" +
          script + R"("}})");
  ASSERT_TRUE(gw.WaitForType("session.started", 0, kWait));
  // Whole lines, beyond what the session's input queue takes, so that the read loop waits for
  // the terminal: a terminal in line mode drops the characters of an unfinished line that does
  // not fit rather than make the writer wait.
  std::string lines;
  for (int i = 0; i < 140000; ++i) lines += std::string(63, 'x') + "\n";
  const std::string input = base::EncodeBase64(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()));
  gw.Send(R"({"type":"session.data","data":{"session_id":"deaf","data":")" + input + R"("}})");
  gw.Send(R"({"type":"ping"})");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(gw.state().OfType("pong").empty()) << h_->Log();  // the Write waits
  StopAndExpectReturn();
  EXPECT_TRUE(gw.WaitFor([](const GatewayState& s) { return !s.open.at(0); }, kWait));
  EXPECT_EQ(Records(h_->LogLines(), "connection lost").size(), 0u);
}

}  // namespace
}  // namespace agenttest
