// Faults of the gateway connection, end to end with the real program: the gateway dying
// mid-stream, a reset, frames that break the protocol, a close frame, and a 50 MB message. A
// lost connection is reported, dialled again after the first pause, and the sessions, which
// kept running, are listed in the next "agent.hello" and still answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/limits.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using testing::AnyOf;
using testing::HasSubstr;

const std::string kToken = "tok-link-5d1c8e2f9a7b4c3d6e0f1a2b3c4d5e6f";

class LinkFault : public testing::Test {
 protected:
  // The agent connected, with two sessions that answer.
  void SetUp() override {
    home_.WriteConfig(TestConfig(gw_.url(), {}, kToken));
    agent_ = std::make_unique<RunningAgent>(home_, kToken);
    ASSERT_TRUE(WaitForHello(gw_, 0, 30s)) << agent_->Stderr();
    CreateSession(gw_, "s1");
    CreateSession(gw_, "s2");
    ASSERT_TRUE(gw_.WaitForType("session.started", 1, 30s));
    Type(gw_, "s1", "echo one-$((40+2))\r");
    ASSERT_TRUE(WaitForOutput(gw_, "s1", "one-42", 30s));
  }

  void TearDown() override {
    if (!agent_) return;
    agent_->process().Signal(SIGTERM);
    EXPECT_EQ(agent_->process().Wait(30s), 0);
    agent_.reset();
  }

  // The connection is reported lost with an error that error matches, the agent dials again,
  // and the sessions are announced on the new connection and still answer there.
  void ExpectRecovered(const testing::Matcher<const std::string&>& error) {
    const auto lost = agent_->WaitForRecord("connection lost", 30s);
    ASSERT_TRUE(lost) << agent_->Stderr();
    EXPECT_THAT(*lost, HasSubstr("level=WARN"));
    EXPECT_THAT(*lost, error);
    const auto hello = WaitForHello(gw_, 1, 60s);
    ASSERT_TRUE(hello) << agent_->Stderr();
    EXPECT_EQ(*hello, (std::vector<std::string>{"s1", "s2"}));
    Type(gw_, "s1", "echo two-$((40+3))\r");
    EXPECT_TRUE(WaitForOutput(gw_, "s1", "two-43", 30s, 1));
    EXPECT_EQ(Children(agent_->pid()).size(), 2u);
    EXPECT_TRUE(agent_->Records("reconnect failed").empty()) << agent_->Stderr();
  }

  AgentHome home_;
  RawGateway gw_;
  std::unique_ptr<RunningAgent> agent_;
};

TEST_F(LinkFault, GatewayKilledMidStream) {
  Type(gw_, "s2", "while :; do echo tick; sleep 0.02; done\r");
  ASSERT_TRUE(WaitForOutput(gw_, "s2", "tick\r\ntick", 30s));
  gw_.Kill();
  gw_.Restart();
  // The kernel reports the end once, to the first call on the socket after it. That is the
  // read, unless the gateway died holding unread output, so that a reset came, and a write of
  // the next tick met it first (the agent was off the processor as it came, the tick waiting).
  ExpectRecovered(AnyOf(HasSubstr("error=\"read: "),
                        HasSubstr("error=\"write: connection reset by peer\""),
                        HasSubstr("error=\"write: broken pipe\"")));
}

TEST_F(LinkFault, ConnectionReset) {
  // The kernel reports a reset once, to the first call on the socket after it: a write of the
  // shell's prompt meeting it would take it and leave the read only the end of the stream. So
  // the reset comes once both shells sit at their prompts, which a shell slow to start may print
  // late, and the agent has sent nothing for half a second.
  for (const char* id : {"s1", "s2"}) {
    ASSERT_TRUE(gw_.WaitFor(
        [id](const RawState& s) {
          const std::string out = Output(s, id);
          return out.ends_with("$ ") || out.ends_with("# ");
        },
        30s))
        << id << ": " << testing::PrintToString(Output(gw_.state(), id));
  }
  std::size_t seen = gw_.state().messages.size();
  for (auto quietSince = std::chrono::steady_clock::now(), deadline = quietSince + 10s;
       std::chrono::steady_clock::now() - quietSince < 500ms;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent never fell quiet";
    std::this_thread::sleep_for(50ms);
    const std::size_t now = gw_.state().messages.size();
    if (now != seen) quietSince = std::chrono::steady_clock::now();
    seen = now;
  }
  gw_.Reset();
  ExpectRecovered(HasSubstr("reset"));
}

TEST_F(LinkFault, CloseFrameIsAnsweredWithItsCode) {
  gw_.SendClose(4001, "bye");
  ExpectRecovered(HasSubstr("read: websocket: closed by peer with status 4001: bye"));
  EXPECT_EQ(gw_.state().closes.at(0), 4001);
}

struct Garbage {
  std::string name;
  std::string bytes;
  std::uint16_t closeCode;  // the agent's answer
  std::string error;        // what the "connection lost" record says
};

// Shown by its name in test listings, which would otherwise dump the bytes of the record.
void PrintTo(const Garbage& g, std::ostream* os) { *os << g.name; }

class GarbageFrames : public LinkFault, public testing::WithParamInterface<Garbage> {};

TEST_P(GarbageFrames, AnsweredByACloseAndDialledAgain) {
  gw_.SendRaw(GetParam().bytes);
  ExpectRecovered(HasSubstr("error=\"read: the WebSocket " + GetParam().error));
  const auto closes = gw_.state().closes;
  ASSERT_EQ(closes.count(0), 1u) << "no close frame from the agent";
  EXPECT_EQ(closes.at(0), GetParam().closeCode);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, GarbageFrames,
    testing::Values(Garbage{"ReservedBits", RawGateway::Frame(0xC1, "x"), 1002,
                            "frame contained illegal reserved bits"},
                    Garbage{"UnknownOpcode", RawGateway::Frame(0x83, "x"), 1002,
                            "frame contained an illegal opcode"},
                    Garbage{"MaskedByTheServer", RawGateway::Frame(0x81, "x", true), 1002,
                            "frame was masked"},
                    Garbage{"FragmentedPing", RawGateway::Frame(0x09, "x"), 1002,
                            "control frame was fragmented"},
                    Garbage{"OversizedPing", RawGateway::Frame(0x89, std::string(126, 'x')), 1002,
                            "control frame size was invalid"},
                    Garbage{"ContinuationWithoutStart", RawGateway::Frame(0x80, "x"), 1002,
                            "continuation frame was unexpected"},
                    Garbage{"NewMessageInsideAnother",
                            RawGateway::Frame(0x01, "{\"type\":") + RawGateway::Frame(0x81, "{}"),
                            1002, "data frame was unexpected"},
                    // 'H' reads as a close frame without its final bit.
                    Garbage{"HttpTextInsteadOfFrames",
                            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1002, ""},
                    Garbage{"InvalidUtf8InText", RawGateway::Frame(0x81, "{\"type\":\"\xff\"}"),
                            1007, "frame payload was not valid utf8"}),
    [](const testing::TestParamInfo<Garbage>& info) { return info.param.name; });

// A gateway that keeps TCP open once a close frame has gone out, its own close echoed or the
// agent's after a frame that breaks the protocol: the agent waits about a second for the
// gateway to drop TCP, then drops it itself, reports the connection lost and dials again.
struct OpenAfterClose {
  std::string name;
  std::function<void(RawGateway&)> send;
  std::uint16_t closeCode;  // the close frame the agent sent
  std::string error;        // what the "connection lost" record says
};

void PrintTo(const OpenAfterClose& c, std::ostream* os) { *os << c.name; }

class TcpLeftOpen : public LinkFault, public testing::WithParamInterface<OpenAfterClose> {};

TEST_P(TcpLeftOpen, AgentDropsTheConnectionAndDialsAgain) {
  gw_.KeepOpenAfterClose(true);
  GetParam().send(gw_);
  // Without a bound of its own on the closing phase the agent would wait for ever here.
  const auto lost = agent_->WaitForRecord("connection lost", 10s);
  ASSERT_TRUE(lost) << agent_->Stderr();
  EXPECT_THAT(*lost, HasSubstr(GetParam().error));
  EXPECT_TRUE(gw_.WaitFor([](const RawState& s) { return !s.open.at(0); }, 10s))
      << "the agent left TCP open";
  EXPECT_EQ(gw_.state().closes.at(0), GetParam().closeCode);
  gw_.KeepOpenAfterClose(false);
  ExpectRecovered(HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Closes, TcpLeftOpen,
    testing::Values(
        OpenAfterClose{"GatewayRestarting", [](RawGateway& gw) { gw.SendClose(1001, "restart"); },
                       1001,
                       "read: websocket: closed by peer with status 1001 (going away): restart"},
        OpenAfterClose{"NormalClosure", [](RawGateway& gw) { gw.SendClose(1000, ""); }, 1000,
                       "read: websocket: closed by peer with status 1000 (normal closure)"},
        OpenAfterClose{"ApplicationCode", [](RawGateway& gw) { gw.SendClose(4001, "bye"); }, 4001,
                       "read: websocket: closed by peer with status 4001: bye"},
        OpenAfterClose{"ReservedBits",
                       [](RawGateway& gw) { gw.SendRaw(RawGateway::Frame(0xC1, "x")); }, 1002,
                       "read: the WebSocket frame contained illegal reserved bits"},
        OpenAfterClose{
            "InvalidUtf8",
            [](RawGateway& gw) { gw.SendRaw(RawGateway::Frame(0x81, "{\"type\":\"\xff\"}")); },
            1007, "read: the WebSocket frame payload was not valid utf8"}),
    [](const testing::TestParamInfo<OpenAfterClose>& info) { return info.param.name; });

// The agent's own socket to the gateway's port, as the kernel lists it: the bytes queued for
// sending, or nullopt if there is no such connection.
std::optional<unsigned long> SendQueue(std::uint16_t gatewayPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X", gatewayPort);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues;
    fields >> slot >> local >> rem >> state >> queues;
    if (!rem.ends_with(remote) || state != "01") continue;
    return std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return std::nullopt;
}

// A close frame that comes while the agent's write waits for a gateway that stopped reading
// ends the connection within the closing bound, reported as the close, not minutes later as a
// time-out of the kernel.
TEST_F(LinkFault, CloseWhileAWriteWaitsIsBounded) {
  gw_.IgnoreData("s2");
  gw_.KeepOpenAfterClose(true);
  Type(gw_, "s2", "exec yes 0123456789abcdefghijklmnopqrstuvwxyz\r");
  ASSERT_TRUE(gw_.WaitFor([](const RawState& s) { return s.ignoredBytes > (1u << 20); }, 60s));
  gw_.PauseReading(true);
  // The agent's write waits once its socket takes nothing more: the queue is full and stays so.
  // Full is at least the unsent bytes' low-water mark, lowered while two sessions share the
  // connection.
  std::optional<unsigned long> last;
  bool stalled = false;
  for (int i = 0; i < 600 && !stalled; ++i) {
    const auto now = SendQueue(gw_.port());
    stalled = now && *now >= base::limits::kSharedNotSentLowWater && last == now;
    last = now;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(stalled) << "the agent's send queue never filled: " << last.value_or(0);
  gw_.SendClose(1001, "going away");
  const auto lost = agent_->WaitForRecord("connection lost", 15s);
  ASSERT_TRUE(lost) << agent_->Stderr();
  EXPECT_THAT(
      *lost,
      HasSubstr("read: websocket: closed by peer with status 1001 (going away): going away"));
  gw_.PauseReading(false);
  gw_.KeepOpenAfterClose(false);
  // The ^C that ends the flood goes on the new connection: the old one is closed by now, and
  // a write to it fails.
  const auto hello = WaitForHello(gw_, 1, 60s);
  ASSERT_TRUE(hello) << agent_->Stderr();
  Type(gw_, "s2", "\x03");
}

// No limit on an incoming message: 50 MB of input for a session, in 1 MB frames, is read whole
// and written to the terminal, and the connection carries on.
TEST_F(LinkFault, FiftyMegabyteMessageIsReadWhole) {
  // The count is written as a product, so that the echo of the command line does not hold the
  // number that the terminal prints once it has taken every byte.
  Type(gw_, "s1", "stty raw -echo; echo count-$((1+1)); head -c $((375*100000)) | wc -c\r");
  ASSERT_TRUE(WaitForOutput(gw_, "s1", "count-2", 30s));

  // 37.5 MB of terminal bytes are 50 MB of base64.
  std::string message = R"({"type":"session.data","data":{"session_id":"s1","data":")";
  message.reserve(50'100'000);
  for (int i = 0; i < 12'500'000; ++i) message += "eHh4";
  message += "\"}}";
  const std::size_t frame = 1 << 20;
  for (std::size_t at = 0; at < message.size(); at += frame) {
    const bool first = at == 0, last = at + frame >= message.size();
    const std::uint8_t opcode = first ? 0x01 : 0x00;
    gw_.SendRaw(RawGateway::Frame(static_cast<std::uint8_t>(opcode | (last ? 0x80 : 0)),
                                  message.substr(at, frame)));
  }
  message.clear();
  message.shrink_to_fit();

  // Every byte reached the terminal, and the read loop went on: a ping behind it is answered.
  EXPECT_TRUE(WaitForOutput(gw_, "s1", "37500000", 180s)) << agent_->Stderr();
  gw_.Send(R"({"type":"ping","data":null})");
  ASSERT_TRUE(gw_.WaitForType("pong", 0, 60s)) << agent_->Stderr();
  Type(gw_, "s2", "echo after-$((5*5))\r");
  EXPECT_TRUE(WaitForOutput(gw_, "s2", "after-25", 30s));
  EXPECT_EQ(gw_.state().connections, 1);
  EXPECT_TRUE(agent_->Records("connection lost").empty()) << agent_->Stderr();
}

}  // namespace
