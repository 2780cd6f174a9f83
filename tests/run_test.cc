// The real program's run command, its configuration in a temporary HOME, against the test
// gateway on loopback: the opening handshake byte for byte, sessions with real shells, the
// reconnect after a dropped connection, and the orderly stop on SIGINT and SIGTERM from every
// waiting point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <sstream>

#include "internal/base/base64.h"
#include "internal/config/config.h"
#include "proto/proto.h"
#include "tests/support/process.h"
#include "tests/support/test_gateway.h"

namespace {

using namespace std::chrono_literals;
using testsupport::GatewayState;
using testsupport::Process;
using testsupport::TempDir;
using testsupport::TestGateway;

constexpr auto kWait = 60s;
const std::string kToken = "tok en&secret=1";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Base64(std::string_view text) {
  return base::EncodeBase64(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string Create(const std::string& id, const std::string& shell = "/bin/sh", int cols = 80,
                   int rows = 24) {
  return R"({"type":"session.create","data":{"session_id":")" + id + R"(","cols":)" +
         std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) + R"(,"shell":")" + shell +
         R"("}})";
}

std::string Input(const std::string& id, std::string_view text) {
  return R"({"type":"session.data","data":{"session_id":")" + id + R"(","data":")" + Base64(text) +
         R"("}})";
}

// Everything a session's shell has written so far, decoded and joined in order.
std::string Output(const GatewayState& s, const std::string& id) {
  std::string out;
  for (const auto& m : s.OfType("session.data")) {
    auto env = proto::DecodeEnvelope(m.data);
    if (!env) continue;
    proto::SessionData d;
    if (env->ParsePayload(d) || d.SessionID != id) continue;
    std::string bytes;
    EXPECT_TRUE(base::DecodeBase64(d.Data, bytes)) << d.Data;
    out += bytes;
  }
  return out;
}

// Waits until the session's output matches pattern; the first group of the match.
std::string WaitForOutput(const TestGateway& gw, const std::string& id,
                          const std::string& pattern) {
  const std::regex re(pattern);
  std::string group;
  gw.WaitFor(
      [&](const GatewayState& s) {
        std::smatch m;
        const std::string out = Output(s, id);
        if (!std::regex_search(out, m, re)) return false;
        group = m.size() > 1 ? m[1].str() : m[0].str();
        return true;
      },
      kWait);
  EXPECT_FALSE(group.empty()) << "no " << pattern << " in "
                              << ::testing::PrintToString(Output(gw.state(), id));
  return group;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits until the process runs no more: gone, or a zombie. The stopping agent waits only a
// moment for the shells it killed to be reaped; one it leaves behind waits for the system's
// reaper, which may take its time or never come.
bool Ended(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    if (Gone(pid)) return true;
    const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class RunCommand : public ::testing::Test {
 protected:
  void Configure(const std::string& gateway, const std::string& device = "dev box") {
    cfg_.APIURL = "http://127.0.0.1:1";
    cfg_.GatewayURL = gateway;
    cfg_.AgentToken = kToken;
    cfg_.HostID = "host-1";
    cfg_.DeviceName = device;
    const std::string dir = home_.path() + "/.config/brackwell";
    std::filesystem::create_directories(dir);
    testsupport::WriteFile(dir + "/agent.yaml", config::Encode(cfg_), 0600);
  }

  Process& Start(std::vector<std::string> args = {"run"}) {
    agent_.emplace(AGENT_BINARY, args,
                   testsupport::Env({{"HOME", home_.path()},
                                     {"XDG_CONFIG_HOME", std::nullopt},
                                     {"SHELL", "/bin/sh"},
                                     {"SSL_CERT_FILE", std::nullopt}}));
    return *agent_;
  }

  // Signals the agent and expects the orderly end: status 0.
  void StopWith(int sig) {
    agent_->Signal(sig);
    EXPECT_EQ(agent_->Wait(kWait), 0) << agent_->Stderr();
  }

  // Every record in the logger's form, and none with the token.
  void CheckLog() {
    const std::regex record(
        "time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) "
        "level=(INFO|WARN|ERROR) msg=(\"[^\"]*\"|[^ \"]+)( [a-z_]+=(\"([^\"\\\\]|\\\\.)*\"|[^ "
        "\"]*))*");
    const std::string err = agent_->Stderr();
    for (const auto& line : Lines(err)) {
      EXPECT_TRUE(std::regex_match(line, record)) << line;
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
      EXPECT_EQ(line.find("tok"), std::string::npos) << line;
    }
    EXPECT_TRUE(err.empty() || err.back() == '\n');
  }

  TempDir home_;
  config::Config cfg_;
  TestGateway gw_;
  std::optional<Process> agent_;
};

TEST_F(RunCommand, HandshakeAndFirstRecords) {
  Configure(gw_.url() + "/ignored/path?q#f");
  Start();
  ASSERT_TRUE(gw_.WaitForType("agent.hello", 0, kWait));
  auto s = gw_.state();
  ASSERT_EQ(s.requests.size(), 1u);
  const std::regex want = testsupport::UpgradeRequest("tok\\+en%26secret%3D1", gw_.port());
  EXPECT_TRUE(std::regex_match(s.requests[0], want)) << s.requests[0];
  EXPECT_EQ(s.messages[0].data, R"({"type":"agent.hello","data":{}})");

  ASSERT_TRUE(agent_->WaitForStderr("connected to gateway", kWait));
  auto lines = Lines(agent_->Stderr());
  ASSERT_EQ(lines.size(), 2u);
  const std::string configured = gw_.url() + "/ignored/path?q#f";
  EXPECT_NE(lines[0].find(" level=INFO msg=\"starting agent\" host_id=host-1 device=\"dev box\" "
                          "gateway=" +
                          configured),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("gateway=" + configured)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" level=INFO msg=\"connected to gateway\" url=" + configured))
      << lines[1];
  StopWith(SIGTERM);
  CheckLog();
}

// The HTTP client and its libraries are loaded only when the control plane is reached.
TEST_F(RunCommand, ServingAgentHasNotLoadedTheHttpClient) {
  Configure(gw_.url());
  Start();
  ASSERT_TRUE(agent_->WaitForStderr("connected to gateway", kWait));
  const std::string maps =
      testsupport::ReadFile("/proc/" + std::to_string(agent_->pid()) + "/maps");
  EXPECT_NE(maps.find("libssl.so"), std::string::npos);
  EXPECT_EQ(maps.find("libcurl"), std::string::npos);
  StopWith(SIGTERM);
}

TEST_F(RunCommand, ExtraArgumentsAndAnEmptyDevice) {
  Configure(gw_.url(), "");
  Start({"run", "extra", "--flag", "-x"});
  ASSERT_TRUE(gw_.WaitForType("agent.hello", 0, kWait));
  ASSERT_TRUE(agent_->WaitForStderr("connected to gateway", kWait));
  EXPECT_NE(agent_->Stderr().find(" device=\"\" gateway="), std::string::npos) << agent_->Stderr();
  StopWith(SIGINT);
  CheckLog();
}

TEST_F(RunCommand, WholeSession) {
  Configure(gw_.url());
  Start();
  ASSERT_TRUE(gw_.WaitForType("agent.hello", 0, kWait));
  gw_.Send(Create("sess-0001-abcdef"));
  auto started = gw_.WaitForType("session.started", 0, kWait);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->data,
            R"({"type":"session.started","data":{"session_id":"sess-0001-abcdef"}})");

  // Input reaches the shell byte for byte, and its output comes back.
  gw_.Send(Input("sess-0001-abcdef", "echo \"m\xC3\xA9:$((6*7))\"\n"));
  EXPECT_EQ(WaitForOutput(gw_, "sess-0001-abcdef", "m\xC3\xA9:42\r\n"), "m\xC3\xA9:42\r\n");
  // The window size the gateway sets is the one the shell sees.
  gw_.Send(
      R"({"type":"session.resize","data":{"session_id":"sess-0001-abcdef","cols":101,"rows":33}})");
  gw_.Send(Input("sess-0001-abcdef", "stty size\n"));
  EXPECT_EQ(WaitForOutput(gw_, "sess-0001-abcdef", "33 101\r\n"), "33 101\r\n");
  gw_.Send(Input("sess-0001-abcdef", "echo pid=$$\n"));
  const pid_t shell = std::stoi(WaitForOutput(gw_, "sess-0001-abcdef", "pid=(\\d+)\r\n"));

  gw_.Send(R"({"type":"session.close","data":{"session_id":"sess-0001-abcdef","reason":"bye"}})");
  auto closed = gw_.WaitForType("session.closed", 0, kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->data,
            R"({"type":"session.closed","data":{"session_id":"sess-0001-abcdef","exit_code":-1}})");
  EXPECT_TRUE(Gone(shell));
  ASSERT_TRUE(agent_->WaitForStderr("session ended", kWait));
  const std::string err = agent_->Stderr();
  EXPECT_NE(err.find("msg=\"session started\" session_id=sess-000 shell=/bin/sh"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("msg=\"session ended\" session_id=sess-000 exit_code=-1"), std::string::npos)
      << err;
  StopWith(SIGTERM);
  CheckLog();
}

TEST_F(RunCommand, ShellExitStatusAndRefusedSessions) {
  Configure(gw_.url());
  Start();
  ASSERT_TRUE(gw_.WaitForType("agent.hello", 0, kWait));
  gw_.Send(Create("three"));
  ASSERT_TRUE(gw_.WaitForType("session.started", 0, kWait));
  gw_.Send(Input("three", "exit 3\n"));
  auto closed = gw_.WaitForType("session.closed", 0, kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->data,
            R"({"type":"session.closed","data":{"session_id":"three","exit_code":3}})");

  gw_.Send(Create("nosuchshell-1", "/nonexistent/shell"));
  gw_.Send(R"({"type":"session.create"})");
  gw_.Send(R"({"type":"session.create","data":{"session_id":"wide","cols":70000,"rows":24}})");
  auto refused = gw_.WaitForType("session.closed", 1, kWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data,
            R"({"type":"session.closed","data":{"session_id":"nosuchshell-1","exit_code":-1}})");
  ASSERT_TRUE(agent_->WaitForStderr("invalid session.create", kWait, 2));
  gw_.Send(R"({"type":"ping"})");
  ASSERT_TRUE(gw_.WaitForType("pong", 0, kWait));

  auto s = gw_.state();
  EXPECT_EQ(s.OfType("session.started").size(), 1u);
  EXPECT_EQ(s.OfType("session.closed").size(), 2u);
  const std::string err = agent_->Stderr();
  EXPECT_NE(err.find(" level=WARN msg=\"failed to start session\" session_id=nosuchsh error="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" level=WARN msg=\"invalid session.create\" error=\"no data in message type "
                     "session.create\"\n"),
            std::string::npos)
      << err;
  StopWith(SIGTERM);
  CheckLog();
}

TEST_F(RunCommand, ReconnectAnnouncesSurvivingSessions) {
  Configure(gw_.url());
  Start();
  ASSERT_TRUE(gw_.WaitForType("agent.hello", 0, kWait));
  for (const char* id : {"b", "a9", "a10"}) gw_.Send(Create(id));
  ASSERT_TRUE(gw_.WaitForType("session.started", 2, kWait));
  // Every shell sits at its prompt and the gateway has read all of it, so nothing is in flight
  // as the gateway drops the connection and the read is the call that learns of it. A prompt
  // still on its way would be unread data, which makes the drop a reset, and the write of
  // another prompt could meet that reset before the read.
  for (const char* id : {"b", "a9", "a10"}) WaitForOutput(gw_, id, "[$#] $");
  gw_.Drop();
  // The first reconnect attempt comes 5 seconds after the loss.
  auto hello = gw_.WaitForType("agent.hello", 1, kWait);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->data, R"({"type":"agent.hello","data":{"active_sessions":["a10","a9","b"]}})");
  ASSERT_TRUE(agent_->WaitForStderr("connected to gateway", kWait, 2));
  const std::string err = agent_->Stderr();
  EXPECT_NE(err.find(" level=WARN msg=\"connection lost\" error=\"read: "), std::string::npos)
      << err;
  EXPECT_EQ(err.find("reconnect failed"), std::string::npos) << err;
  // The sessions run on, over the new connection.
  gw_.Send(Input("a9", "echo again-$((2+3))\n"));
  EXPECT_EQ(WaitForOutput(gw_, "a9", "again-5"), "again-5");
  StopWith(SIGTERM);
  CheckLog();
}

class StopSignal : public RunCommand, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, WhileServingKillsTheShells) {
  Configure(gw_.url());
  Start();
  ASSERT_TRUE(gw_.WaitForType("agent.hello", 0, kWait));
  std::vector<pid_t> shells;
  for (const std::string id : {"one", "two"}) {
    gw_.Send(Create(id));
    gw_.Send(Input(id, "echo pid=$$\n"));
    shells.push_back(std::stoi(WaitForOutput(gw_, id, "pid=(\\d+)\r\n")));
  }
  StopWith(GetParam());
  for (pid_t pid : shells) EXPECT_TRUE(Ended(pid)) << pid;
  EXPECT_TRUE(gw_.WaitFor([](const GatewayState& s) { return !s.open.at(0); }, kWait));
  EXPECT_EQ(agent_->Stderr().find("connection lost"), std::string::npos) << agent_->Stderr();
  CheckLog();
}

TEST_P(StopSignal, DuringTheReconnectPause) {
  Configure(gw_.url());
  Start();
  ASSERT_TRUE(gw_.WaitForType("agent.hello", 0, kWait));
  gw_.Listen(false);
  gw_.Drop();
  ASSERT_TRUE(agent_->WaitForStderr("connection lost", kWait));
  StopWith(GetParam());
  EXPECT_EQ(agent_->Stderr().find("reconnect failed"), std::string::npos) << agent_->Stderr();
  CheckLog();
}

TEST_P(StopSignal, DuringTheDial) {
  gw_.SetAnswer(TestGateway::Answer::kNever);
  Configure(gw_.url());
  Start();
  ASSERT_TRUE(gw_.WaitFor([](const GatewayState& s) { return s.requests.size() == 1; }, kWait));
  StopWith(GetParam());
  auto lines = Lines(agent_->Stderr());
  ASSERT_EQ(lines.size(), 1u) << agent_->Stderr();
  EXPECT_NE(lines[0].find("msg=\"starting agent\""), std::string::npos);
  CheckLog();
}

TEST_P(StopSignal, WhileAWriteWaitsForAShellThatDoesNotRead) {
  const std::string script = home_.path() + "/deaf";
  testsupport::WriteFile(script, "#!/bin/sh\necho pid=$$\nexec sleep 1000\n", 0755);
  Configure(gw_.url());
  Start();
  ASSERT_TRUE(gw_.WaitForType("agent.hello", 0, kWait));
  gw_.Send(Create("deaf", script));
  const pid_t shell = std::stoi(WaitForOutput(gw_, "deaf", "pid=(\\d+)\r\n"));
  // More than the session's input queue takes: the read loop waits for that terminal.
  std::string lines;
  for (int i = 0; i < 140000; ++i) lines += std::string(63, 'x') + "\n";
  gw_.Send(Input("deaf", lines));
  gw_.Send(R"({"type":"ping"})");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(gw_.state().OfType("pong").empty());  // the read loop waits in the Write
  StopWith(GetParam());
  EXPECT_TRUE(Ended(shell));
  EXPECT_EQ(agent_->Stderr().find("connection lost"), std::string::npos) << agent_->Stderr();
  CheckLog();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM ? std::string("SIGTERM")
                                                        : std::string("SIGINT");
                         });

TEST_F(RunCommand, SecondSignalWhileStoppingIsAbsorbed) {
  Configure(gw_.url());
  Start();
  ASSERT_TRUE(gw_.WaitForType("agent.hello", 0, kWait));
  gw_.Send(Create("held"));
  // A background process keeps the terminal open after the shell is killed, so the stopping
  // agent waits a while for the session to end.
  gw_.Send(Input("held", "sleep 1000 & echo bg=$!\n"));
  const pid_t background = std::stoi(WaitForOutput(gw_, "held", "bg=(\\d+)\r\n"));
  agent_->Signal(SIGINT);
  std::this_thread::sleep_for(200ms);
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(kWait), 0) << agent_->Stderr();
  ::kill(background, SIGKILL);
  CheckLog();
}

TEST_F(RunCommand, PlainOKToTheUpgradeIsALostConnection) {
  gw_.SetAnswer(TestGateway::Answer::kReply200);
  Configure(gw_.url());
  Start();
  ASSERT_TRUE(agent_->WaitForStderr("connection lost", kWait));
  auto lines = Lines(agent_->Stderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(" level=WARN msg=\"connection lost\" error=\"dial 127.0.0.1:" +
                                 std::to_string(gw_.port()) + ": websocket: bad handshake\""))
      << lines[1];
  StopWith(SIGTERM);
  CheckLog();
}

TEST_F(RunCommand, MissingConfiguration) {
  Start();
  EXPECT_EQ(agent_->Wait(kWait), 1);
  const std::string err = agent_->Stderr();
  EXPECT_EQ(err.rfind("error: config not found at ", 0), 0u) << err;
  EXPECT_EQ(Lines(err).size(), 1u) << err;
}

TEST_F(RunCommand, TlsGatewayByName) {
  TempDir certs;
  auto cert = testsupport::MakeCertificate(certs.path());
  TestGateway tls(cert.cert, cert.key);
  Configure("https://localhost:" + std::to_string(tls.port()));
  agent_.emplace(AGENT_BINARY, std::vector<std::string>{"run"},
                 testsupport::Env({{"HOME", home_.path()},
                                   {"XDG_CONFIG_HOME", std::nullopt},
                                   {"SSL_CERT_FILE", cert.cert}}));
  ASSERT_TRUE(tls.WaitForType("agent.hello", 0, kWait));
  EXPECT_EQ(tls.state().requests[0].rfind(
                "GET /ws/agent?token=tok+en%26secret%3D1 HTTP/1.1\r\nHost: localhost:" +
                    std::to_string(tls.port()) + "\r\n",
                0),
            0u);
  StopWith(SIGTERM);
  CheckLog();
}

}  // namespace
