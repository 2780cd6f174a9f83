// The gateway link and message dispatch, in process against the test gateway: the connection
// URL, the dial and its failures, one connection's life from announcement to teardown, the
// keepalive, serialised sends, and the dispatcher's answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <regex>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "internal/agent/async_mutex.h"
#include "internal/base/base64.h"
#include "tests/agent_harness.h"
#include "tests/support/test_gateway.h"

namespace agenttest {
namespace {

using testsupport::GatewayState;
using testsupport::TestGateway;

// ---- The write lock ----

// A wait for the lock that is cancelled ends without it: the holder keeps it, and the next
// caller gets it once the holder lets go.
TEST(WriteLock, CancelledWaitEndsWithoutTheLock) {
  net::io_context io;
  agent::AsyncMutex mu(io.get_executor());
  std::optional<agent::AsyncMutex::Guard> holder;
  int outcome = -1;  // 0: the wait ended without the lock, 1: with it
  net::cancellation_signal cancel;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto first = co_await mu.lock();
        holder.emplace(std::move(*first));
        auto waited = co_await mu.lock();
        outcome = waited ? 1 : 0;
      },
      net::bind_cancellation_slot(cancel.slot(), net::detached));
  io.run_for(50ms);
  ASSERT_TRUE(holder);
  EXPECT_EQ(outcome, -1);
  cancel.emit(net::cancellation_type::terminal);
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(mu.locked());

  bool third = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto held = co_await mu.lock();
        third = held.has_value();
      },
      net::detached);
  io.restart();
  io.run_for(50ms);
  EXPECT_FALSE(third);
  holder.reset();
  io.restart();
  io.run_for(50ms);
  EXPECT_TRUE(third);
  EXPECT_FALSE(mu.locked());
}

// ---- The connection URL ----

struct URLCase {
  std::string configured;
  std::string url;  // expected connection URL for the token "tok"
  std::string host;
  std::string port;
};

TEST(ConnectionURL, Table) {
  const std::vector<URLCase> cases = {
      {"https://gw.example.com:8443/some/path?x=1#frag",
       "wss://gw.example.com:8443/ws/agent?token=tok", "gw.example.com", "8443"},
      {"HTTPS://gw.example.com", "wss://gw.example.com/ws/agent?token=tok", "gw.example.com",
       "443"},
      {"wss://gw.example.com", "wss://gw.example.com/ws/agent?token=tok", "gw.example.com", "443"},
      {"WsS://h:1", "wss://h:1/ws/agent?token=tok", "h", "1"},
      {"http://gw.example.com", "ws://gw.example.com/ws/agent?token=tok", "gw.example.com", "80"},
      {"ws://gw.example.com:8080/", "ws://gw.example.com:8080/ws/agent?token=tok", "gw.example.com",
       "8080"},
      {"ftp://h", "ws://h/ws/agent?token=tok", "h", "80"},
      {"//h:5/p", "ws://h:5/ws/agent?token=tok", "h", "5"},
      {"http://user:secret@h:7", "ws://h:7/ws/agent?token=tok", "h", "7"},
      {"http://[::1]:8080/x", "ws://[::1]:8080/ws/agent?token=tok", "::1", "8080"},
      {"https://[::1]", "wss://[::1]/ws/agent?token=tok", "::1", "443"},
      {"http://h:", "ws://h:/ws/agent?token=tok", "h", "80"},
  };
  for (const auto& c : cases) {
    auto u = agent::connectionURL(c.configured, "tok");
    ASSERT_TRUE(u) << c.configured << ": " << u.error().message();
    EXPECT_EQ(u->url, c.url) << c.configured;
    EXPECT_EQ(u->host, c.host) << c.configured;
    EXPECT_EQ(u->port, c.port) << c.configured;
    EXPECT_EQ(u->url.substr(0, u->url.find(u->target)),
              (u->tls ? "wss://" : "ws://") + u->authority)
        << c.configured;
  }
}

TEST(ConnectionURL, NoHost) {
  // Parsable, but nothing to dial: left to the dial to refuse.
  for (const std::string s : {"", "gw.example.com", "localhost:8080", "http:///ws", "/path"}) {
    auto u = agent::connectionURL(s, "tok");
    ASSERT_TRUE(u) << s << ": " << u.error().message();
    EXPECT_EQ(u->host, "") << s;
  }
}

TEST(ConnectionURL, Unparsable) {
  for (const std::string s :
       {"http://[::1", "http://h:80x", "http://[::1]x", "127.0.0.1:8080", ":foo", "http://h\x01",
        "http://h/%zz", "http://a b", "http://h:%31"}) {
    auto u = agent::connectionURL(s, "tok");
    ASSERT_FALSE(u) << s;
    EXPECT_EQ(u.error().message().rfind("invalid gateway URL: ", 0), 0u) << u.error().message();
  }
}

TEST(ConnectionURL, TokenIsFormEncoded) {
  EXPECT_EQ(agent::formEncode("a b&c=d/\xC3\xA9~._-Z9+%"), "a+b%26c%3Dd%2F%C3%A9~._-Z9%2B%25");
  auto u = agent::connectionURL("ws://h", "sp ace&amp");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->target, "/ws/agent?token=sp+ace%26amp");
}

// ---- The dial ----

class Dial : public ::testing::Test {
 protected:
  base::Result<std::shared_ptr<agent::Conn>> DialNow(Harness& h, const std::string& url) {
    return h.Spawn(h.agent().dial(h.stop(), url)).get();
  }
};

TEST_F(Dial, HandshakeRequestAndSuccess) {
  TestGateway gw;
  Harness h(ConfigFor(gw.url(), "a b&c"), Short());
  auto conn = DialNow(h, gw.url());
  ASSERT_TRUE(conn) << conn.error().message();
  auto s = gw.state();
  ASSERT_EQ(s.requests.size(), 1u);
  const std::regex want = testsupport::UpgradeRequest("a\\+b%26c", gw.port());
  EXPECT_TRUE(std::regex_match(s.requests[0], want)) << s.requests[0];
  // The connection belongs to the loop's thread; it goes there.
  h.OnLoop([&] {
    (*conn)->closeTransport();
    conn = base::Error("closed");
  });
}

// The TCP_NODELAY setting of this process's sockets whose peer is 127.0.0.1:port.
std::vector<int> NoDelayOfSocketsTo(unsigned short port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
    int on = -1;
    socklen_t size = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0) found.push_back(on);
  }
  return found;
}

TEST_F(Dial, SmallMessagesAreNotHeldBack) {
  TestGateway gw;
  Harness h(ConfigFor(gw.url()), Short());
  auto conn = DialNow(h, gw.url());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(NoDelayOfSocketsTo(static_cast<unsigned short>(gw.port())), std::vector<int>{1});
  h.OnLoop([&] {
    (*conn)->closeTransport();
    conn = base::Error("closed");
  });
}

TEST_F(Dial, PlainOKIsABadHandshake) {
  TestGateway gw;
  gw.SetAnswer(TestGateway::Answer::kReply200);
  Harness h(ConfigFor(gw.url()), Short());
  auto conn = DialNow(h, gw.url());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "dial 127.0.0.1:" + std::to_string(gw.port()) + ": websocket: bad handshake");
}

TEST_F(Dial, SilentGatewayRunsOutTheBudget) {
  TestGateway gw;
  gw.SetAnswer(TestGateway::Answer::kNever);
  auto t = Short();
  t.dial = 300ms;
  Harness h(ConfigFor(gw.url()), t);
  const auto start = std::chrono::steady_clock::now();
  auto conn = DialNow(h, gw.url());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial 127.0.0.1:" + std::to_string(gw.port()) + ": timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The half-open connection is closed, not left behind.
  EXPECT_TRUE(gw.WaitFor([](const GatewayState& s) { return s.ended.count(0) != 0; }, kWait));
}

TEST_F(Dial, StopEndsADialAtOnce) {
  TestGateway gw;
  gw.SetAnswer(TestGateway::Answer::kNever);
  auto t = Short();
  t.dial = 600s;  // only the stop can end it
  Harness h(ConfigFor(gw.url()), t);
  auto pending = h.Spawn(h.agent().dial(h.stop(), gw.url()));
  ASSERT_TRUE(gw.WaitFor([](const GatewayState& s) { return s.requests.size() == 1; }, kWait));
  h.Stop();
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  auto conn = pending.get();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial 127.0.0.1:" + std::to_string(gw.port()) + ": stopped");
}

TEST_F(Dial, Refused) {
  // Bound and never listening: nothing else can listen there while the dial runs.
  const testsupport::RefusingPort gone;
  const std::string url = gone.url();
  Harness h(ConfigFor(url), Short());
  auto conn = DialNow(h, url);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial " + url.substr(5) + ": connection refused");
}

TEST_F(Dial, NoHostAndUnparsable) {
  Harness h(ConfigFor(""), Short());
  auto conn = DialNow(h, "");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial : no host in gateway URL");
  conn = DialNow(h, "localhost:8080");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial : no host in gateway URL");
  conn = DialNow(h, "http://[::1");
  ASSERT_FALSE(conn);
  // The parser's own error, without the dial's context.
  EXPECT_EQ(conn.error().message(), "invalid gateway URL: missing ']' in host");
}

TEST_F(Dial, TlsWithTheTrustedCertificateByName) {
  testsupport::TempDir dir;
  auto cert = testsupport::MakeCertificate(dir.path());
  TestGateway gw(cert.cert, cert.key);
  ::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
  const std::string url = "HTTPS://localhost:" + std::to_string(gw.port()) + "/ignored";
  Harness h(ConfigFor(url, "t"), Short());
  auto conn = DialNow(h, url);
  ASSERT_TRUE(conn) << conn.error().message();
  auto s = gw.state();
  ASSERT_EQ(s.requests.size(), 1u);
  EXPECT_EQ(s.requests[0].rfind("GET /ws/agent?token=t HTTP/1.1\r\nHost: localhost:" +
                                    std::to_string(gw.port()) + "\r\n",
                                0),
            0u)
      << s.requests[0];
  // The connection belongs to the loop's thread; it goes there.
  h.OnLoop([&] {
    (*conn)->closeTransport();
    conn = base::Error("closed");
  });
}

TEST_F(Dial, TlsRefusesAnUntrustedCertificate) {
  testsupport::TempDir dir;
  auto cert = testsupport::MakeCertificate(dir.path());
  TestGateway gw(cert.cert, cert.key);
  // Trust only an unrelated certificate.
  testsupport::TempDir other;
  auto unrelated = testsupport::MakeCertificate(other.path());
  ::setenv("SSL_CERT_FILE", unrelated.cert.c_str(), 1);
  ::setenv("SSL_CERT_DIR", other.path().c_str(), 1);
  const std::string url = "wss://127.0.0.1:" + std::to_string(gw.port());
  Harness h(ConfigFor(url), Short());
  auto conn = DialNow(h, url);
  ASSERT_FALSE(conn);
  EXPECT_EQ(
      conn.error().message().rfind("dial 127.0.0.1:" + std::to_string(gw.port()) + ": tls: ", 0),
      0u)
      << conn.error().message();
  EXPECT_NE(conn.error().message().find("certificate verify failed"), std::string::npos)
      << conn.error().message();
  EXPECT_TRUE(gw.state().requests.empty());
}

// ---- One connection ----

// An agent serving one connection to the test gateway through connectAndServe.
class Serve : public ::testing::Test {
 protected:
  void Begin(agent::Timings t = Short()) {
    h_.emplace(ConfigFor(gw_.url()), t);
    served_ = h_->Spawn(h_->agent().connectAndServe(h_->stop()));
    ASSERT_TRUE(gw_.WaitFor([](const GatewayState& s) { return !s.messages.empty(); }, kWait));
  }
  // The reason connectAndServe gave, once it has returned.
  std::string Ended() {
    EXPECT_EQ(served_.wait_for(kWait), std::future_status::ready);
    return served_.get().message();
  }
  // Sends a gateway ping and waits until pongs answers have come, this one's included: the
  // messages sent before it have all been handled then.
  void Sync(std::size_t pongs) {
    gw_.Send(R"({"type":"ping"})");
    ASSERT_TRUE(gw_.WaitForType("pong", pongs - 1, kWait));
  }

  TestGateway gw_;
  std::optional<Harness> h_;
  std::future<base::Error> served_;
};

TEST_F(Serve, AnnouncesAndLogsTheConfiguredURL) {
  Begin();
  auto s = gw_.state();
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].data, R"({"type":"agent.hello","data":{}})");
  EXPECT_FALSE(s.messages[0].binary);
  ASSERT_TRUE(h_->WaitForLog("connected to gateway"));
  auto records = Records(h_->LogLines(), "connected to gateway");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Attrs(records[0]), " url=" + gw_.url());
  EXPECT_TRUE(h_->OnLoop([&] { return h_->agent().connected(); }));
}

TEST_F(Serve, PingIsAnsweredWithOnePong) {
  Begin();
  gw_.Send(R"({"type":"ping"})");
  gw_.Send(R"({"type":"ping","data":null})");
  gw_.Send(R"({"type":"ping","data":[1,{"a":2}]})");
  gw_.Send(R"({"type":"ping","data":"x"})");
  // Nothing for these: not for the agent, or not exactly "ping".
  for (const char* m : {R"({"type":"pong","data":null})", R"({"type":"Ping"})",
                        R"({"type":"PING","data":null})", R"({"type":"session.started","data":{}})",
                        R"({"type":"session.closed","data":{"session_id":"x"}})",
                        R"({"type":"agent.hello","data":{}})", R"({"type":"nonsense"})"}) {
    gw_.Send(m);
  }
  Sync(5);
  auto s = gw_.state();
  auto pongs = s.OfType("pong");
  ASSERT_EQ(pongs.size(), 5u);
  for (const auto& p : pongs) EXPECT_EQ(p.data, R"({"type":"pong","data":null})");
  EXPECT_EQ(s.messages.size(), 1u + 5u);  // the hello and the pongs, nothing else
}

TEST_F(Serve, UndecodableMessagesAreDroppedAndBinaryIsRead) {
  Begin();
  for (const char* m : {"not json", "[1,2]", "42", "{\"type\":\"ping\"", "", "{} {}"}) gw_.Send(m);
  gw_.SendBinary(R"({"type":"ping"})");
  ASSERT_TRUE(gw_.WaitForType("pong", 0, kWait));
  Sync(2);
  EXPECT_EQ(gw_.state().OfType("pong").size(), 2u);
  EXPECT_EQ(Records(h_->LogLines(), "invalid session.create").size(), 0u);
  EXPECT_EQ(h_->LogLines().size(), 1u);  // "connected to gateway" only
}

TEST_F(Serve, KeepaliveAfterThePeriodAndThenEveryPeriod) {
  auto t = Short();
  t.keepalive = 400ms;
  const auto start = std::chrono::steady_clock::now();
  Begin(t);
  auto first = gw_.WaitForType("ping", 0, kWait);
  ASSERT_TRUE(first);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(first->data, R"({"type":"ping","data":null})");
  ASSERT_TRUE(gw_.WaitForType("ping", 1, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  // The hello came before any ping, and the keepalive is a message, never a ping frame.
  EXPECT_EQ(gw_.state().messages[0].data, R"({"type":"agent.hello","data":{}})");
  EXPECT_EQ(gw_.state().pingFrames, 0);
}

TEST_F(Serve, PingFramesAreAnsweredWithTheirPayload) {
  Begin();
  gw_.SendRaw(TestGateway::Frame(0x89, "heartbeat-1"));
  gw_.SendRaw(TestGateway::Frame(0x89, ""));
  ASSERT_TRUE(gw_.WaitFor([](const GatewayState& s) { return s.pongFrames.size() == 2; }, kWait));
  EXPECT_EQ(gw_.state().pongFrames, (std::vector<std::string>{"heartbeat-1", ""}));
  // Pong frames from the gateway are ignored, and reading goes on.
  gw_.SendRaw(TestGateway::Frame(0x8A, "unasked"));
  Sync(1);
  EXPECT_EQ(gw_.state().messages.size(), 2u);
}

TEST_F(Serve, NoLimitOnTheSizeOfAMessage) {
  Begin();
  // Beyond the 16 MiB that the WebSocket library allows unless told otherwise.
  gw_.Send(R"({"type":"ping","data":")" + std::string(20 << 20, 'x') + R"("})");
  Sync(2);
  EXPECT_EQ(served_.wait_for(0s), std::future_status::timeout);
}

TEST_F(Serve, NoReadDeadlineOnceConnected) {
  auto t = Short();
  t.dial = 200ms;
  Begin(t);
  std::this_thread::sleep_for(1s);  // five times the dial budget without a message
  Sync(1);
  EXPECT_EQ(served_.wait_for(0s), std::future_status::timeout);
}

struct CloseCase {
  std::uint16_t code;
  std::string reason;
  std::string error;
};

TEST_F(Serve, CloseFrameIsEchoedAndEndsTheRead) {
  Begin();
  gw_.SendClose(4001, "bye");
  EXPECT_EQ(Ended(), "read: websocket: closed by peer with status 4001: bye");
  EXPECT_TRUE(gw_.WaitFor([](const GatewayState& s) { return s.closes.count(0) != 0; }, kWait));
  EXPECT_EQ(gw_.state().closes.at(0), 4001);
  EXPECT_FALSE(h_->OnLoop([&] { return h_->agent().connected(); }));
}

TEST(ServeClose, StandardCodesNameTheirMeaning) {
  const std::vector<CloseCase> cases = {
      {1000, "", "read: websocket: closed by peer with status 1000 (normal closure)"},
      {1001, "restarting",
       "read: websocket: closed by peer with status 1001 (going away): restarting"},
      {1008, "no", "read: websocket: closed by peer with status 1008 (policy violation): no"},
  };
  for (const auto& c : cases) {
    TestGateway gw;
    Harness h(ConfigFor(gw.url()), Short());
    auto served = h.Spawn(h.agent().connectAndServe(h.stop()));
    ASSERT_TRUE(gw.WaitFor([](const GatewayState& s) { return !s.messages.empty(); }, kWait));
    gw.SendClose(c.code, c.reason);
    ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(served.get().message(), c.error);
    EXPECT_TRUE(gw.WaitFor([](const GatewayState& s) { return s.closes.count(0) != 0; }, kWait));
    EXPECT_EQ(gw.state().closes.at(0), c.code);
  }
}

TEST(ServeProtocol, ViolationsAreClosedWith1002) {
  const std::vector<std::pair<std::string, std::string>> frames = {
      {"reserved bit", TestGateway::Frame(0xC1, "{}")},
      {"unknown opcode", TestGateway::Frame(0x83, "{}")},
      {"fragmented ping", TestGateway::Frame(0x09, "x")},
      {"continuation without start", TestGateway::Frame(0x80, "x")},
      {"masked", std::string("\x81\x82\x01\x02\x03\x04", 6) + std::string("\x7a\x7f", 2)},
  };
  for (const auto& [name, frame] : frames) {
    TestGateway gw;
    Harness h(ConfigFor(gw.url()), Short());
    auto served = h.Spawn(h.agent().connectAndServe(h.stop()));
    ASSERT_TRUE(gw.WaitFor([](const GatewayState& s) { return !s.messages.empty(); }, kWait));
    gw.SendRaw(frame);
    ASSERT_EQ(served.wait_for(kWait), std::future_status::ready) << name;
    EXPECT_EQ(served.get().message().rfind("read: ", 0), 0u) << name;
    EXPECT_TRUE(gw.WaitFor([](const GatewayState& s) { return s.closes.count(0) != 0; }, kWait))
        << name;
    EXPECT_EQ(gw.state().closes[0], 1002) << name;
  }
}

TEST_F(Serve, DroppedConnectionEndsTheReadAndClearsConn) {
  Begin();
  gw_.Drop(true);
  const std::string why = Ended();
  EXPECT_EQ(why.rfind("read: ", 0), 0u) << why;
  EXPECT_FALSE(h_->OnLoop([&] { return h_->agent().connected(); }));
}

TEST_F(Serve, StopEndsTheConnection) {
  Begin();
  h_->Stop();
  Ended();
  EXPECT_TRUE(gw_.WaitFor([](const GatewayState& s) { return s.open.at(0) == false; }, kWait));
  EXPECT_FALSE(h_->OnLoop([&] { return h_->agent().connected(); }));
}

TEST_F(Serve, ConcurrentSendsGoOutWholeAndOneAtATime) {
  Begin();
  constexpr int kSenders = 40;
  const std::string chunk(60000, 'A');
  std::vector<std::future<base::Status>> sends;
  h_->OnLoop([&] {
    for (int i = 0; i < kSenders; ++i) {
      sends.push_back(h_->Spawn(h_->agent().sendEnvelope(
          proto::NewEnvelope("session.data", proto::SessionData{"s" + std::to_string(i), chunk}))));
    }
  });
  for (auto& f : sends) {
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  ASSERT_TRUE(gw_.WaitFor(
      [&](const GatewayState& s) { return s.OfType("session.data").size() == kSenders; }, kWait));
  std::set<std::string> seen;
  for (const auto& m : gw_.state().OfType("session.data")) {
    auto env = proto::DecodeEnvelope(m.data);
    ASSERT_TRUE(env);
    proto::SessionData d;
    ASSERT_FALSE(env->ParsePayload(d));
    EXPECT_EQ(d.Data, chunk);
    seen.insert(d.SessionID);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders));
}

TEST(Send, NotConnected) {
  Harness h(ConfigFor("ws://127.0.0.1:1"), Short());
  auto sent = h.Spawn(h.agent().sendEnvelope(proto::NewEnvelope("ping", {}))).get();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message(), "not connected");
}

// ---- Dispatch ----

TEST_F(Serve, InvalidSessionCreateIsLoggedAndUnanswered) {
  Begin();
  gw_.Send(R"({"type":"session.create"})");
  gw_.Send(
      R"({"type":"session.create","data":{"session_id":"abcdefghij","cols":70000,"rows":24}})");
  gw_.Send(R"({"type":"session.create","data":"text"})");
  Sync(1);
  auto records = Records(h_->LogLines(), "invalid session.create");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(Attrs(records[0]), " error=\"no data in message type session.create\"");
  EXPECT_NE(records[1].find("level=WARN"), std::string::npos);
  EXPECT_EQ(gw_.state().messages.size(), 2u);  // the hello and the pong
  EXPECT_TRUE(h_->OnLoop([&] { return h_->sessions().ActiveIDs().empty(); }));
}

TEST_F(Serve, UnknownShellIsAnsweredWithClosedOnly) {
  Begin();
  gw_.Send(
      R"({"type":"session.create","data":{"session_id":"0123456789abcdef","cols":80,"rows":24,"shell":"/nonexistent/shell"}})");
  auto closed = gw_.WaitForType("session.closed", 0, kWait);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->data,
            R"({"type":"session.closed","data":{"session_id":"0123456789abcdef","exit_code":-1}})");
  Sync(1);
  EXPECT_TRUE(gw_.state().OfType("session.started").empty());
  auto records = Records(h_->LogLines(), "failed to start session");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("level=WARN"), std::string::npos);
  EXPECT_EQ(Attrs(records[0]).rfind(" session_id=01234567 error=", 0), 0u) << records[0];
}

TEST_F(Serve, ResizeAndCloseForUnknownSessionsDoNothing) {
  Begin();
  gw_.Send(R"({"type":"session.resize","data":{"session_id":"nope","cols":10,"rows":10}})");
  gw_.Send(R"({"type":"session.close","data":{"session_id":"nope"}})");
  gw_.Send(R"({"type":"session.data","data":{"session_id":"nope","data":"aGk="}})");
  gw_.Send(R"({"type":"session.data"})");
  gw_.Send(R"({"type":"session.resize","data":{"session_id":"nope","cols":-1}})");
  Sync(1);
  EXPECT_EQ(gw_.state().messages.size(), 2u);
  EXPECT_EQ(h_->LogLines().size(), 1u);
}

// A terminal that reads nothing is given more input than its queue's bound: the read loop
// waits for that terminal, but the keepalive goes on, and when the gateway goes away its failed
// write ends the connection. The queued input stays with the session until the session ends.
TEST_F(Serve, OverTheInputBoundAFailedKeepaliveEndsTheConnection) {
  testsupport::TempDir dir;
  const std::string shell = dir.path() + "/stuck";
  testsupport::WriteFile(shell, "#!/bin/sh\nstty -icanon -echo\necho SLEEPING\nexec sleep 1000\n",
                         0755);
  agent::Timings t = Short();
  t.keepalive = 200ms;
  Begin(t);
  gw_.Send(
      R"({"type":"session.create","data":{"session_id":"stuck","cols":80,"rows":24,"shell":")" +
      shell + R"("}})");
  ASSERT_TRUE(gw_.WaitForType("session.data", 0, kWait));  // "SLEEPING": it reads no more
  const std::string paste(session::kInputBound + (1 << 20), 'x');
  gw_.Send(R"({"type":"session.data","data":{"session_id":"stuck","data":")" +
           base::EncodeBase64(
               std::span(reinterpret_cast<const std::uint8_t*>(paste.data()), paste.size())) +
           R"("}})");
  auto pending = [&] { return h_->OnLoop([&] { return h_->sessions().PendingInput("stuck"); }); };
  for (int i = 0; i < 400 && pending() <= session::kInputBound; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(pending(), session::kInputBound);
  // The read loop now waits for the terminal; the keepalive goes on.
  const std::size_t pings = gw_.state().OfType("ping").size();
  ASSERT_TRUE(gw_.WaitForType("ping", pings + 1, kWait)) << "the keepalive stopped";

  gw_.Drop();
  const std::string why = Ended();
  EXPECT_EQ(why.rfind("write: ", 0), 0u) << why;
  EXPECT_FALSE(h_->OnLoop([&] { return h_->agent().connected(); }));
  EXPECT_GT(pending(), session::kInputBound);
  h_->OnLoop([&] { h_->sessions().Close("stuck"); });
  for (int i = 0; i < 400 && !h_->OnLoop([&] { return h_->sessions().ActiveIDs().empty(); }); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pending(), 0u);
}

}  // namespace
}  // namespace agenttest
