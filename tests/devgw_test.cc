// The development gateway: the hub's routing between agents and pages (in process, with
// recording peers), the output it keeps for pages that attach later, and the real program over
// loopback: register and reconnect, the token and access checks on every door, loopback-only
// listening, a restart that keeps its hosts, and where the setup key comes from.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/log/log.h"
#include "proto/proto.h"
#include "tests/support/process.h"
#include "tools/devgateway/hub.h"
#include "tools/devgateway/scrollback.h"
#include "tools/devgateway/state.h"

namespace {

using namespace std::chrono_literals;

std::string jsonQuoted(std::string_view s) {
  std::string out;
  proto::AppendQuoted(out, s);
  return out;
}

// --- the hub, in process -------------------------------------------------------------------

class RecordingPeer : public devgw::Peer {
 public:
  void Send(std::string message) override { sent.push_back(std::move(message)); }
  void Close() override { closed = true; }

  // The last message of the given type, parsed; fails the test if there is none.
  simdjson::dom::element last(std::string_view type) {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      simdjson::dom::element doc;
      if (parser_.parse(*it).get(doc) != simdjson::SUCCESS) continue;
      std::string_view t;
      if (doc["type"].get_string().get(t) == simdjson::SUCCESS && t == type) return doc["data"];
    }
    ADD_FAILURE() << "no message of type " << type;
    return {};
  }
  std::size_t count(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& m : sent) n += m.find("\"type\":\"" + std::string(type) + "\"") == 1;
    return n;
  }
  std::vector<proto::Envelope> envelopes() const {
    std::vector<proto::Envelope> out;
    for (const auto& m : sent) {
      auto env = proto::DecodeEnvelope(m);
      EXPECT_TRUE(env.ok()) << m;
      if (env) out.push_back(*env);
    }
    return out;
  }

  std::vector<std::string> sent;
  bool closed = false;

 private:
  simdjson::dom::parser parser_;
};

std::string str(simdjson::dom::element e) { return std::string(e.get_string().value()); }

class DevgwHub : public ::testing::Test {
 protected:
  DevgwHub() : logger_(devnull()), hub_(logger_) {
    hub_.AddHost({"token-a", "host-a", "alpha"});
    hub_.AddHost({"token-b", "host-b", "beta"});
  }
  ~DevgwHub() override { ::close(logFd_); }

  int devnull() {
    logFd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return logFd_;
  }
  void agentSays(RecordingPeer& agent, const std::string& host, std::string_view type,
                 const proto::Payload& payload) {
    hub_.AgentMessage(host, &agent, proto::NewEnvelope(type, payload).Bytes().value());
  }
  // Connects agent A and a page, and opens a session on A; returns its identifier.
  std::string openSession() {
    hub_.AgentConnected("host-a", &agentA_);
    agentSays(agentA_, "host-a", "agent.hello", proto::AgentHello{});
    hub_.BrowserConnected(&page_);
    hub_.BrowserMessage(
        &page_,
        R"({"type":"session.create","data":{"ref":7,"host_id":"host-a","cols":100,"rows":30}})");
    auto opened = page_.last("session.opened");
    EXPECT_EQ(opened["ref"].get_uint64().value(), 7u);
    return str(opened["session_id"]);
  }
  // The hosts entry the page last saw for one host.
  simdjson::dom::element hostEntry(std::string_view id) {
    for (auto h : page_.last("hosts")["hosts"].get_array()) {
      if (str(h["host_id"]) == id) return h;
    }
    ADD_FAILURE() << "host " << id << " not listed";
    return {};
  }

  int logFd_ = -1;
  logging::Logger logger_;
  devgw::Hub hub_;
  RecordingPeer agentA_, agentB_, page_;
};

TEST_F(DevgwHub, PageOpensSessionAndBytesFlowBothWays) {
  const std::string id = openSession();
  ASSERT_FALSE(id.empty());

  auto toAgent = agentA_.envelopes();
  ASSERT_EQ(toAgent.size(), 1u);
  EXPECT_EQ(toAgent[0].Type, "session.create");
  proto::SessionCreate create;
  ASSERT_FALSE(toAgent[0].ParsePayload(create));
  EXPECT_EQ(create.SessionID, id);
  EXPECT_EQ(create.Cols, 100);
  EXPECT_EQ(create.Rows, 30);

  agentSays(agentA_, "host-a", "session.started", proto::SessionStarted{id});
  agentSays(agentA_, "host-a", "session.data", proto::SessionData{id, "aGkNCg=="});
  EXPECT_EQ(str(page_.last("session.started")["session_id"]), id);
  EXPECT_EQ(str(page_.last("session.data")["data"]), "aGkNCg==");

  const std::string sid = jsonQuoted(id);
  hub_.BrowserMessage(
      &page_, R"({"type":"session.data","data":{"session_id":)" + sid + R"(,"data":"bHMN"}})");
  hub_.BrowserMessage(&page_, R"({"type":"session.resize","data":{"session_id":)" + sid +
                                  R"(,"cols":80,"rows":24}})");
  hub_.BrowserMessage(&page_, R"({"type":"session.close","data":{"session_id":)" + sid + "}}");
  toAgent = agentA_.envelopes();
  ASSERT_EQ(toAgent.size(), 4u);
  proto::SessionData data;
  ASSERT_FALSE(toAgent[1].ParsePayload(data));
  EXPECT_EQ(toAgent[1].Type, "session.data");
  EXPECT_EQ(data.SessionID, id);
  EXPECT_EQ(data.Data, "bHMN");
  proto::SessionResize resize;
  ASSERT_FALSE(toAgent[2].ParsePayload(resize));
  EXPECT_EQ(toAgent[2].Type, "session.resize");
  EXPECT_EQ(resize.Cols, 80);
  EXPECT_EQ(resize.Rows, 24);
  EXPECT_EQ(toAgent[3].Type, "session.close");

  agentSays(agentA_, "host-a", "session.closed", proto::SessionClosed{id, -1});
  EXPECT_EQ(hostEntry("host-a")["sessions"].get_array().size(), 0u);
  // The page let go of the tab, so the end is not sent to it.
  EXPECT_EQ(page_.count("session.closed"), 0u);
}

TEST_F(DevgwHub, ShellExitReachesThePageWithItsStatus) {
  const std::string id = openSession();
  agentSays(agentA_, "host-a", "session.closed", proto::SessionClosed{id, 3});
  auto closed = page_.last("session.closed");
  EXPECT_EQ(str(closed["session_id"]), id);
  EXPECT_EQ(closed["exit_code"].get_int64().value(), 3);
}

TEST_F(DevgwHub, AgentPingIsAnsweredWithPong) {
  hub_.AgentConnected("host-a", &agentA_);
  hub_.AgentMessage("host-a", &agentA_, R"({"type":"ping","data":null})");
  ASSERT_EQ(agentA_.sent.size(), 1u);
  EXPECT_EQ(agentA_.sent[0], R"({"type":"pong","data":null})");
}

TEST_F(DevgwHub, HostIsOnlineOnlyAfterHelloAndOfflineWhenItsAgentLeaves) {
  hub_.BrowserConnected(&page_);
  EXPECT_FALSE(hostEntry("host-a")["online"].get_bool().value());
  hub_.AgentConnected("host-a", &agentA_);
  EXPECT_FALSE(hostEntry("host-a")["online"].get_bool().value());
  agentSays(agentA_, "host-a", "agent.hello", proto::AgentHello{});
  EXPECT_TRUE(hostEntry("host-a")["online"].get_bool().value());
  hub_.AgentDisconnected("host-a", &agentA_);
  EXPECT_FALSE(hostEntry("host-a")["online"].get_bool().value());

  // A create for an offline host is refused and reaches no agent.
  hub_.BrowserMessage(
      &page_,
      R"({"type":"session.create","data":{"ref":4,"host_id":"host-a","cols":80,"rows":24}})");
  EXPECT_EQ(str(page_.last("error")["message"]), "host is offline");
  EXPECT_EQ(page_.last("error")["ref"].get_uint64().value(), 4u);
  EXPECT_EQ(agentA_.count("session.create"), 0u);
}

TEST_F(DevgwHub, HelloAfterReconnectKeepsSurvivorsAndEndsTheRest) {
  const std::string kept = openSession();
  hub_.BrowserMessage(
      &page_,
      R"({"type":"session.create","data":{"ref":8,"host_id":"host-a","cols":80,"rows":24}})");
  const std::string gone = str(page_.last("session.opened")["session_id"]);
  ASSERT_NE(kept, gone);

  hub_.AgentDisconnected("host-a", &agentA_);
  RecordingPeer again;
  hub_.AgentConnected("host-a", &again);
  // Output of a survivor may come ahead of the hello.
  agentSays(again, "host-a", "session.data", proto::SessionData{kept, "eA=="});
  EXPECT_EQ(str(page_.last("session.data")["data"]), "eA==");
  agentSays(again, "host-a", "agent.hello", proto::AgentHello{{kept, "started-elsewhere"}});

  auto closed = page_.last("session.closed");
  EXPECT_EQ(str(closed["session_id"]), gone);
  EXPECT_TRUE(closed["lost"].get_bool().value());
  auto host = hostEntry("host-a");
  EXPECT_TRUE(host["online"].get_bool().value());
  std::vector<std::string> listed;
  for (auto s : host["sessions"].get_array()) listed.push_back(str(s));
  std::vector<std::string> want{kept, "started-elsewhere"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  // Input for the survivor goes to the new connection.
  hub_.BrowserMessage(&page_, R"({"type":"session.data","data":{"session_id":)" + jsonQuoted(kept) +
                                  R"(,"data":"eQ=="}})");
  EXPECT_EQ(again.count("session.data"), 1u);
}

TEST_F(DevgwHub, NewerAgentConnectionReplacesTheOlder) {
  hub_.AgentConnected("host-a", &agentA_);
  RecordingPeer newer;
  hub_.AgentConnected("host-a", &newer);
  EXPECT_TRUE(agentA_.closed);
  agentSays(newer, "host-a", "agent.hello", proto::AgentHello{});
  // The older connection's late end must not take the host offline.
  hub_.AgentDisconnected("host-a", &agentA_);
  hub_.BrowserConnected(&page_);
  EXPECT_TRUE(hostEntry("host-a")["online"].get_bool().value());
  // Nor do its late messages count.
  hub_.AgentMessage("host-a", &agentA_, R"({"type":"ping","data":null})");
  EXPECT_EQ(agentA_.sent.size(), 0u);
}

TEST_F(DevgwHub, AgentCannotSpeakForAnotherHostsSession) {
  const std::string id = openSession();
  hub_.AgentConnected("host-b", &agentB_);
  agentSays(agentB_, "host-b", "session.data", proto::SessionData{id, "ZXZpbA=="});
  agentSays(agentB_, "host-b", "session.closed", proto::SessionClosed{id, 0});
  EXPECT_EQ(page_.count("session.data"), 0u);
  EXPECT_EQ(page_.count("session.closed"), 0u);
  EXPECT_EQ(hostEntry("host-a")["sessions"].get_array().size(), 1u);
}

TEST_F(DevgwHub, MalformedPageMessagesAreAnsweredWithAnError) {
  hub_.AgentConnected("host-a", &agentA_);
  agentSays(agentA_, "host-a", "agent.hello", proto::AgentHello{});
  hub_.BrowserConnected(&page_);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "message is not JSON"},
      {R"({"data":{}})", "message has no type"},
      {R"({"type":"session.create","data":{"host_id":"host-a","cols":80.5,"rows":24}})",
       "cols is not a fitting number"},
      {R"({"type":"session.create","data":{"host_id":"host-a","cols":65536,"rows":24}})",
       "cols is not a fitting number"},
      {R"({"type":"session.create","data":{"host_id":"host-a","cols":0,"rows":24}})",
       "terminal size is zero"},
      {R"({"type":"session.create","data":{"host_id":7,"cols":80,"rows":24}})",
       "host_id is not a string"},
      {R"({"type":"session.create","data":{"host_id":"nope","cols":80,"rows":24}})",
       "unknown host"},
      {R"({"type":"session.data","data":{"session_id":"nope","data":""}})", "unknown session"},
      {R"({"type":"session.attach","data":{"session_id":"nope","offset":-1}})",
       "offset is not a fitting number"},
      {R"({"type":"session.attach","data":{"session_id":"nope","gateway":1,"offset":0}})",
       "gateway is not a string"},
  };
  for (const auto& [message, problem] : cases) {
    page_.sent.clear();
    hub_.BrowserMessage(&page_, message);
    EXPECT_EQ(str(page_.last("error")["message"]), problem) << message;
  }
  EXPECT_EQ(agentA_.count("session.create"), 0u);
}

// --- the output kept for pages that attach later --------------------------------------------

std::string bytesFrom(const devgw::Scrollback& kept, std::uint64_t offset) {
  return kept.From(offset).bytes;
}

TEST(DevgwScrollback, KeepsTheNewestBytesInOrderWithinItsCapacity) {
  struct Case {
    std::vector<std::string> appends;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"abc", "de"}, "abcde"},
      {{"abcdefgh"}, "abcdefgh"},                  // exactly full
      {{"abcdef", "ghij"}, "cdefghij"},            // overflow inside one append
      {{"abcdefgh", "ij", "klm"}, "fghijklm"},     // wraps twice
      {{"abc", "0123456789xyz"}, "56789xyz"},      // one append longer than the capacity
      {{"abcdefgh", "12345678"}, "12345678"},      // one append replaces everything
      {{"abcdefgh", "1234567", "Z"}, "1234567Z"},  // wraps to where it began
  };
  for (const auto& c : cases) {
    devgw::Scrollback kept(8);
    std::size_t total = 0;
    for (const auto& a : c.appends) {
      kept.Append(a);
      total += a.size();
    }
    const std::string& want = c.kept;
    EXPECT_EQ(bytesFrom(kept, 0), want) << testing::PrintToString(c.appends);
    EXPECT_EQ(kept.End(), total);
    EXPECT_EQ(kept.Start(), total - want.size());
    EXPECT_EQ(kept.Size(), want.size());
  }
}

TEST(DevgwScrollback, MatchesTheStreamsTailForRandomChunks) {
  std::mt19937 rng(7);
  devgw::Scrollback kept;  // the gateway's own capacity
  std::string stream;
  while (stream.size() < 3 * devgw::Scrollback::kCapacity) {
    std::string chunk(std::uniform_int_distribution<std::size_t>(1, 40000)(rng), '\0');
    for (char& ch : chunk) ch = static_cast<char>('a' + rng() % 26);
    kept.Append(chunk);
    stream += chunk;
    const std::size_t n = std::min(stream.size(), devgw::Scrollback::kCapacity);
    ASSERT_EQ(kept.Size(), n);
    ASSERT_EQ(bytesFrom(kept, 0), stream.substr(stream.size() - n));
    // A page that holds the stream up to some kept offset gets exactly the rest.
    const std::uint64_t at = kept.Start() + rng() % (n + 1);
    auto rest = kept.From(at);
    ASSERT_EQ(rest.offset, at);
    ASSERT_EQ(rest.bytes, stream.substr(at));
  }
}

TEST(DevgwScrollback, AnOffsetNoLongerKeptGivesEverythingKept) {
  devgw::Scrollback kept(8);
  kept.Append("0123456789");  // keeps 23456789, offsets 2 to 10
  struct Case {
    std::uint64_t offset;
    std::uint64_t from;
    std::string bytes;
  };
  for (const auto& c : std::vector<Case>{{0, 2, "23456789"},
                                         {1, 2, "23456789"},
                                         {2, 2, "23456789"},
                                         {7, 7, "789"},
                                         {10, 10, ""},
                                         {11, 2, "23456789"},
                                         {~0ull, 2, "23456789"}}) {
    auto slice = kept.From(c.offset);
    EXPECT_EQ(slice.offset, c.from) << c.offset;
    EXPECT_EQ(slice.bytes, c.bytes) << c.offset;
  }
}

TEST(DevgwScrollback, EverythingKeptBeginsOnACharacterBoundary) {
  // "€" is E2 82 AC, "é" C3 A9, "😀" F0 9F 98 80; 7 bytes are kept.
  struct Case {
    std::string stream;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"abc\xE2\x82\xAC"
       "cdef",
       "\xE2\x82\xAC"
       "cdef"},  // the cut falls between characters
      {"abc\xE2\x82\xAC"
       "cdefg",
       "cdefg"},  // two continuation bytes left over
      {"abc\xE2\x82\xAC"
       "cdefgh",
       "cdefgh"},  // one left over
      {"a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"ab\xF0\x9F\x98\x80"
       "wxyz",
       "wxyz"},  // three left over
      // Not UTF-8 at all: no more than a character's worth is skipped.
      {"abc\x80\x80\x80\x80\x80\x80\x80", "\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    devgw::Scrollback kept(7);
    kept.Append(c.stream.substr(0, 3));  // so that the cut also happens when wrapping
    kept.Append(c.stream.substr(3));
    EXPECT_EQ(bytesFrom(kept, 0), c.kept) << testing::PrintToString(c.stream);
    EXPECT_EQ(kept.From(0).offset, c.stream.size() - c.kept.size());
  }
  // Nothing dropped yet: the bytes are the stream's own, whatever they are.
  devgw::Scrollback whole(8);
  whole.Append(
      "\x82\xAC"
      "ab");
  EXPECT_EQ(bytesFrom(whole, 0),
            "\x82\xAC"
            "ab");
  // A page that resumes gets the exact bytes: its decoder holds the character's start.
  devgw::Scrollback resumed(7);
  resumed.Append(
      "abcd\xE2\x82\xAC"
      "cdef");
  EXPECT_EQ(bytesFrom(resumed, 6),
            "\xAC"
            "cdef");
}

// The "data" of a session.opened, decoded.
std::string openedBytes(simdjson::dom::element opened) {
  std::string bytes;
  EXPECT_TRUE(base::DecodeBase64(str(opened["data"]), bytes));
  return bytes;
}

std::string base64(std::string_view bytes) {
  return base::EncodeBase64(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST_F(DevgwHub, APageThatAttachesLaterSeesTheEarlierOutput) {
  const std::string id = openSession();
  auto created = page_.last("session.opened");
  EXPECT_EQ(created["offset"].get_uint64().value(), 0u);
  EXPECT_EQ(openedBytes(created), "");
  const std::string gateway = str(created["gateway"]);
  EXPECT_FALSE(gateway.empty());

  agentSays(agentA_, "host-a", "session.data", proto::SessionData{id, base64("$ ls\r\n")});
  agentSays(agentA_, "host-a", "session.data", proto::SessionData{id, base64("a b\r\n$ ")});

  // A second tab, or the same page after a reload: no offset, all that is kept.
  RecordingPeer reloaded;
  hub_.BrowserConnected(&reloaded);
  hub_.BrowserMessage(&reloaded, R"({"type":"session.attach","data":{"ref":2,"session_id":)" +
                                     jsonQuoted(id) + "}}");
  auto opened = reloaded.last("session.opened");
  EXPECT_EQ(opened["ref"].get_uint64().value(), 2u);
  EXPECT_EQ(opened["offset"].get_uint64().value(), 0u);
  EXPECT_EQ(str(opened["gateway"]), gateway);
  EXPECT_EQ(openedBytes(opened), "$ ls\r\na b\r\n$ ");

  // A tab that holds the first 6 bytes from this gateway gets only the rest.
  const auto attachFrom = [&](const std::string& from, std::uint64_t offset) {
    RecordingPeer tab;
    hub_.BrowserConnected(&tab);
    hub_.BrowserMessage(&tab, R"({"type":"session.attach","data":{"ref":3,"session_id":)" +
                                  jsonQuoted(id) + R"(,"gateway":)" + jsonQuoted(from) +
                                  R"(,"offset":)" + std::to_string(offset) + "}}");
    hub_.BrowserDisconnected(&tab);
    auto o = tab.last("session.opened");
    return std::make_pair(o["offset"].get_uint64().value(), openedBytes(o));
  };
  EXPECT_EQ(attachFrom(gateway, 6), std::make_pair(std::uint64_t{6}, std::string("a b\r\n$ ")));
  EXPECT_EQ(attachFrom(gateway, 13), std::make_pair(std::uint64_t{13}, std::string()));
  // Offsets of another run of the gateway (it was restarted) count for nothing here.
  EXPECT_EQ(attachFrom(gateway + "x", 6),
            std::make_pair(std::uint64_t{0}, std::string("$ ls\r\na b\r\n$ ")));

  // Later output reaches both pages once, after what the attach sent.
  agentSays(agentA_, "host-a", "session.data", proto::SessionData{id, base64("ok")});
  EXPECT_EQ(str(reloaded.last("session.data")["data"]), base64("ok"));
  EXPECT_EQ(reloaded.count("session.data"), 1u);
  EXPECT_EQ(page_.count("session.data"), 3u);
}

TEST_F(DevgwHub, KeptOutputIsTheLast256KiBAndGoesWithTheSession) {
  const std::string id = openSession();
  std::string stream;
  for (int i = 0; stream.size() < 600 * 1024; ++i) {
    std::string line = "line " + std::to_string(i) + " \xE2\x82\xAC\r\n";
    std::string chunk;
    while (chunk.size() < 30000) chunk += line;
    agentSays(agentA_, "host-a", "session.data", proto::SessionData{id, base64(chunk)});
    stream += chunk;
  }
  const std::string attach =
      R"({"type":"session.attach","data":{"ref":1,"session_id":)" + jsonQuoted(id) + "}}";
  RecordingPeer later;
  hub_.BrowserConnected(&later);
  hub_.BrowserMessage(&later, attach);
  auto opened = later.last("session.opened");
  const std::string bytes = openedBytes(opened);
  ASSERT_LE(bytes.size(), devgw::Scrollback::kCapacity);
  EXPECT_GE(bytes.size(), devgw::Scrollback::kCapacity - 3);
  EXPECT_EQ(bytes, stream.substr(stream.size() - bytes.size()));
  EXPECT_EQ(opened["offset"].get_uint64().value(), stream.size() - bytes.size());
  EXPECT_NE(static_cast<unsigned char>(bytes[0]) & 0xC0, 0x80) << "starts inside a character";

  agentSays(agentA_, "host-a", "session.closed", proto::SessionClosed{id, 0});
  later.sent.clear();
  hub_.BrowserMessage(&later, attach);
  EXPECT_EQ(str(later.last("error")["message"]), "unknown session");
}

TEST_F(DevgwHub, OutputNoPageWatchedIsKeptForTheFirstToAttach) {
  // A restarted gateway learns of a running session from the hello; the agent then replays
  // what the session printed while it had no connection, before any page is back.
  hub_.AgentConnected("host-a", &agentA_);
  agentSays(agentA_, "host-a", "agent.hello", proto::AgentHello{{"survivor"}});
  agentSays(agentA_, "host-a", "session.data",
            proto::SessionData{"survivor", base64("printed meanwhile\r\n")});
  hub_.BrowserConnected(&page_);
  hub_.BrowserMessage(&page_, R"({"type":"session.attach","data":{"ref":5,"session_id":"survivor",)"
                              R"("gateway":"an-earlier-run","offset":99}})");
  EXPECT_EQ(openedBytes(page_.last("session.opened")), "printed meanwhile\r\n");
}

// --- the program, over loopback ------------------------------------------------------------

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends one raw request to 127.0.0.1:port and reads until the server closes.
HttpReply roundTrip(int port, const std::string& request) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed";
    ::close(fd);
    return reply;
  }
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // An accepted WebSocket stays open: the head is all there is to read.
    if (text.starts_with("HTTP/1.1 101") && text.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  const std::size_t end = text.find("\r\n\r\n");
  reply.head = text.substr(0, end);
  reply.body = end == std::string::npos ? "" : text.substr(end + 4);
  if (text.starts_with("HTTP/1.1 ")) reply.status = std::stoi(text.substr(9, 3));
  return reply;
}

std::string post(const std::string& path, const std::string& body,
                 const std::string& extraHeaders = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extraHeaders + "\r\n" + body;
}

std::string get(const std::string& target, const std::string& extraHeaders = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders +
         "\r\n";
}

std::string upgrade(const std::string& target, const std::string& extraHeaders = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extraHeaders + "\r\n";
}

std::string member(const std::string& json, const std::string& name) {
  std::smatch m;
  std::regex re("\"" + name + "\":\"([^\"]*)\"");
  return std::regex_search(json, m, re) ? m[1].str() : std::string();
}

constexpr std::string_view kSetupKey = "s3cret-setup-key";

// The real program on a free loopback port, with its state in a temporary directory and,
// unless told otherwise, the setup key in its environment.
class Gateway {
 public:
  explicit Gateway(const std::string& stateDir, const std::vector<std::string>& args = {},
                   const std::map<std::string, std::optional<std::string>>& env = {
                       {"DEVGATEWAY_SETUP_KEY", std::string(kSetupKey)}}) {
    std::vector<std::string> all = {"--port", "0", "--state-dir", stateDir};
    all.insert(all.end(), args.begin(), args.end());
    proc_ = std::make_unique<testsupport::Process>(DEVGATEWAY_BINARY, all, testsupport::Env(env));
    EXPECT_TRUE(proc_->WaitForStderr("msg=listening", 60s)) << proc_->Stderr();
    std::smatch m;
    const std::string err = proc_->Stderr();
    if (std::regex_search(err, m, std::regex("url=http://127\\.0\\.0\\.1:(\\d+)"))) {
      port = std::stoi(m[1].str());
    }
    const std::string out = proc_->Stdout();
    if (std::regex_search(out, m, std::regex("access=([0-9a-f]+)"))) access = m[1].str();
    if (std::regex_search(out, m, std::regex("setup key: (.*)\n"))) printedKey = m[1].str();
  }
  ~Gateway() {
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(60s), 0) << proc_->Stderr();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  pid_t pid() const { return proc_->pid(); }

  int port = 0;
  std::string access;
  std::string printedKey;

 private:
  std::unique_ptr<testsupport::Process> proc_;
};

class DevgwServer : public ::testing::Test {
 protected:
  DevgwServer() : gw_(std::make_unique<Gateway>(state_.path() + "/state")) {}

  // Registers a host and returns its agent token.
  std::string registerHost(const std::string& name) {
    auto r = roundTrip(gw_->port,
                       post("/api/v1/agent/register", R"({"setup_key":")" + std::string(kSetupKey) +
                                                          R"(","device_name":")" + name + R"("})"));
    EXPECT_EQ(r.status, 201) << r.head << r.body;
    return member(r.body, "agent_token");
  }

  testsupport::TempDir state_;
  std::unique_ptr<Gateway> gw_;
};

TEST_F(DevgwServer, RegisterTradesTheSetupKeyForFreshCredentials) {
  ASSERT_NE(gw_->port, 0);
  const std::string body =
      R"({"setup_key":")" + std::string(kSetupKey) +
      R"(","device_name":"web-01","os":"linux","hostname":"web-01","arch":"amd64"})";
  auto a = roundTrip(gw_->port, post("/api/v1/agent/register", body));
  auto b = roundTrip(gw_->port, post("/api/v1/agent/register", body));
  ASSERT_EQ(a.status, 201) << a.head;
  ASSERT_EQ(b.status, 201) << b.head;
  EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_TRUE(std::regex_match(member(a.body, "agent_token"), std::regex("[0-9a-f]{64}")))
      << a.body;
  EXPECT_FALSE(member(a.body, "host_id").empty());
  EXPECT_EQ(member(a.body, "gateway_url"), gw_->url());
  EXPECT_NE(member(a.body, "agent_token"), member(b.body, "agent_token"));
  EXPECT_NE(member(a.body, "host_id"), member(b.body, "host_id"));

  // The body reads as the agent's own reader reads it.
  proto::AgentRegisterResponse resp;
  ASSERT_FALSE(proto::Unmarshal(a.body, resp));
  EXPECT_EQ(resp.AgentToken, member(a.body, "agent_token"));
}

TEST_F(DevgwServer, RegisterRefusesAnythingButTheSetupKey) {
  std::string almost(kSetupKey);
  almost.back() ^= 1;
  const std::vector<std::pair<std::string, int>> cases = {
      {R"({"setup_key":")" + almost + R"("})", 401},
      {R"({"setup_key":")" + std::string(kSetupKey.substr(1)) + R"("})", 401},
      {R"({"setup_key":")" + std::string(kSetupKey) + R"(x"})", 401},
      {R"({"setup_key":""})", 401},
      {R"({"device_name":"web-01"})", 401},
      {R"({"setup_key":12})", 401},
      {R"({"setup_key":")" + std::string(kSetupKey) + R"(",})", 400},
      {"", 400},
  };
  for (const auto& [body, status] : cases) {
    auto r = roundTrip(gw_->port, post("/api/v1/agent/register", body));
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(member(r.body, "agent_token"), "") << body;
  }
  EXPECT_EQ(roundTrip(gw_->port, get("/api/v1/agent/register")).status, 405);
}

// The status of a register request with the key.
int registerWith(int port, std::string_view key) {
  return roundTrip(port, post("/api/v1/agent/register",
                              R"({"setup_key":)" + jsonQuoted(key) + R"(,"device_name":"d"})"))
      .status;
}

// The setup key comes from a file or the environment, never from the command line, where every
// local user reads it (ps, /proc/PID/cmdline).
TEST(DevgwSetupKey, ComesFromAFileOrTheEnvironment) {
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/key";
  struct Case {
    std::string name;
    std::optional<std::string> fileText;  // with --setup-key-file when set
    std::optional<std::string> variable;  // DEVGATEWAY_SETUP_KEY
    std::string key;                      // the key that registers; empty: a random one
  };
  const std::vector<Case> cases = {
      {"file", "file-key\n", std::nullopt, "file-key"},
      {"file without line end", "file-key", std::nullopt, "file-key"},
      {"first line of a file with CR LF", "crlf-key\r\nsecond\n", std::nullopt, "crlf-key"},
      {"file before the environment", "file-key\n", "env-key", "file-key"},
      {"environment", std::nullopt, "env-key", "env-key"},
      {"empty environment", std::nullopt, "", ""},
      {"neither", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    if (c.fileText) {
      testsupport::WriteFile(file, *c.fileText, 0600);
      args = {"--setup-key-file", file};
    }
    Gateway gw(dir.path() + "/state-" + std::to_string(&c - cases.data()), args,
               {{"DEVGATEWAY_SETUP_KEY", c.variable}});
    ASSERT_NE(gw.port, 0);
    if (c.key.empty()) {
      EXPECT_TRUE(std::regex_match(gw.printedKey, std::regex("[0-9a-f]{32}"))) << gw.printedKey;
    } else {
      EXPECT_EQ(gw.printedKey, c.key);
    }
    EXPECT_EQ(registerWith(gw.port, gw.printedKey), 201);
    for (const std::string other : {"file-key", "env-key", "crlf-key\r", "second"}) {
      if (other != gw.printedKey) {
        EXPECT_EQ(registerWith(gw.port, other), 401) << other;
      }
    }
    const std::string cmdline =
        testsupport::ReadFile("/proc/" + std::to_string(gw.pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find(gw.printedKey), std::string::npos) << cmdline;
  }
}

TEST(DevgwSetupKey, RefusedOnTheCommandLineAndWhenItsFileFails) {
  testsupport::TempDir dir;
  const std::string empty = dir.path() + "/empty";
  testsupport::WriteFile(empty, "\nsecond line\n", 0600);
  const std::string missing = dir.path() + "/missing";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--setup-key", "visible-key"}, 2, "error: --setup-key is not taken: "},
      {{"--setup-key=visible-key"}, 2, "error: --setup-key is not taken: "},
      {{"--port", "0", "--setup-key", "visible-key"}, 2, "error: --setup-key is not taken: "},
      {{"--setup-key-file", empty}, 1, "error: the setup key in " + empty + " is empty\n"},
      {{"--setup-key-file", missing},
       1,
       "error: open " + missing + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--state-dir", dir.path() + "/state"});
    testsupport::Process p(DEVGATEWAY_BINARY, args, testsupport::Env({}));
    EXPECT_EQ(p.Wait(60s), c.status) << testing::PrintToString(c.args) << p.Stderr();
    EXPECT_EQ(p.Stderr().rfind(c.error, 0), 0u) << p.Stderr();
    EXPECT_EQ(p.Stderr().find("visible-key"), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST_F(DevgwServer, ReconnectNeedsAnIssuedToken) {
  const std::string token = registerHost("web-01");
  ASSERT_FALSE(token.empty());
  std::string other = token;
  other[0] = other[0] == 'a' ? 'b' : 'a';

  auto ok = roundTrip(
      gw_->port, post("/api/v1/agent/reconnect", "", "Authorization: Bearer " + token + "\r\n"));
  EXPECT_EQ(ok.status, 200) << ok.head;
  EXPECT_EQ(member(ok.body, "gateway_url"), gw_->url());

  for (const std::string& header : std::vector<std::string>{
           "Authorization: Bearer " + other + "\r\n", "Authorization: Bearer " + token + "0\r\n",
           "Authorization: Bearer\r\n", "Authorization: " + token + "\r\n", std::string()}) {
    auto r = roundTrip(gw_->port, post("/api/v1/agent/reconnect", "", header));
    EXPECT_EQ(r.status, 401) << header;
    EXPECT_EQ(member(r.body, "gateway_url"), "") << header;
  }
}

TEST_F(DevgwServer, AgentDoorUpgradesOnlyForAnIssuedToken) {
  const std::string token = registerHost("web-01");
  for (const std::string& target :
       std::vector<std::string>{"/ws/agent", "/ws/agent?token=", "/ws/agent?token=nope",
                                "/ws/agent?token=" + token.substr(1)}) {
    auto r = roundTrip(gw_->port, upgrade(target));
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.head.find("Sec-WebSocket-Accept"), std::string::npos) << target;
  }
  // The agent form-encodes its token; a percent-encoded letter is the same token.
  std::string encoded = "%" + std::to_string(static_cast<int>(token[0]) / 16) +
                        "0123456789ABCDEF"[static_cast<unsigned char>(token[0]) % 16] +
                        token.substr(1);
  for (const std::string& target :
       std::vector<std::string>{"/ws/agent?token=" + token, "/ws/agent?token=" + encoded}) {
    auto r = roundTrip(gw_->port, upgrade(target));
    EXPECT_EQ(r.status, 101) << target << "\n" << r.head;
    EXPECT_NE(r.head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  }
}

TEST_F(DevgwServer, PageAndItsSocketNeedTheAccessToken) {
  ASSERT_EQ(gw_->access.size(), 64u);
  std::string wrong = gw_->access;
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  EXPECT_EQ(roundTrip(gw_->port, get("/")).status, 401);
  EXPECT_EQ(roundTrip(gw_->port, get("/?access=" + wrong)).status, 401);
  auto page = roundTrip(gw_->port, get("/?access=" + gw_->access));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/static/app.js"), std::string::npos);

  EXPECT_EQ(roundTrip(gw_->port, upgrade("/ws/browser")).status, 401);
  EXPECT_EQ(roundTrip(gw_->port, upgrade("/ws/browser?access=" + wrong)).status, 401);
  EXPECT_EQ(roundTrip(gw_->port, upgrade("/ws/browser?access=" + gw_->access,
                                         "Origin: http://evil.example\r\n"))
                .status,
            403);
  EXPECT_EQ(roundTrip(gw_->port,
                      upgrade("/ws/browser?access=" + gw_->access, "Origin: http://127.0.0.1\r\n"))
                .status,
            101);
  EXPECT_EQ(roundTrip(gw_->port, get("/static/../../etc/passwd")).status, 404);
}

// Reads /proc/net/tcp*: the local addresses of the sockets listening on port.
std::vector<std::string> listeners(int port) {
  std::vector<std::string> found;
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, "%04X", port);
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(std::string(":") + hexPort)) {
        found.push_back(local.substr(0, local.find(':')));
      }
    }
  }
  return found;
}

TEST_F(DevgwServer, ListensOnLoopbackOnly) {
  EXPECT_EQ(listeners(gw_->port), std::vector<std::string>{"0100007F"});
}

TEST_F(DevgwServer, RestartKeepsHostsAndTheAccessToken) {
  const std::string token = registerHost("web-01");
  const std::string access = gw_->access;
  gw_.reset();
  gw_ = std::make_unique<Gateway>(state_.path() + "/state");
  EXPECT_EQ(gw_->access, access);
  auto r = roundTrip(
      gw_->port, post("/api/v1/agent/reconnect", "", "Authorization: Bearer " + token + "\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(roundTrip(gw_->port, upgrade("/ws/agent?token=" + token)).status, 101);
}

}  // namespace
