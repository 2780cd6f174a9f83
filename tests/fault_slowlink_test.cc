// The gateway behind a slow link (1 Mbit/s, in a network namespace of the test's own, shaped by
// a token bucket on its loopback), three sessions printing numbered lines faster than the link
// carries them: the connection is reset, and later its path dies without a reset. Every line
// reaches the gateway, in order; a line arrives twice only where the gateway received bytes
// whose acknowledgement never reached the agent. The exit status of a session that
// ended during the outage goes out with the first turn after the hello, not behind the others'
// megabytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "internal/base/base64.h"
#include "proto/proto.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using testing::HasSubstr;

const std::string kToken = "tok-slowlink-5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b";
const char* const kPrinters[] = {"a", "b", "c"};

int Command(const std::string& program, const std::vector<std::string>& args) {
  Process p(program, args, Env({}));
  return p.Wait(30s).value_or(-1);
}

// One session's output on each connection, decoded, as it arrived.
std::map<int, std::string> OutputByConnection(const RawState& s, const std::string& id) {
  std::map<int, std::string> out;
  for (const auto& m : s.messages) {
    auto env = proto::DecodeEnvelope(m.data);
    if (!env || env->Type != "session.data") continue;
    proto::SessionData data;
    if (env->ParsePayload(data) || data.SessionID != id) continue;
    std::string chunk;
    if (base::DecodeBase64(data.Data, chunk)) out[m.connection] += chunk;
  }
  return out;
}

// The number of the last line "<id>-<n>" in the session's latest message on the connection or a
// later one, 0 if none: cheap enough to ask on every message that arrives.
long LastNumber(const RawState& s, const std::string& id, int connection) {
  static const std::regex line("-(\\d+)\r\n");
  for (auto it = s.messages.rbegin(); it != s.messages.rend(); ++it) {
    if (it->connection < connection) break;
    if (it->data.find("\"" + id + "\"") == std::string::npos) continue;
    auto env = proto::DecodeEnvelope(it->data);
    proto::SessionData data;
    if (!env || env->Type != "session.data" || env->ParsePayload(data)) continue;
    std::string chunk;
    if (!base::DecodeBase64(data.Data, chunk)) continue;
    long last = 0;
    for (auto m = std::sregex_iterator(chunk.begin(), chunk.end(), line);
         m != std::sregex_iterator(); ++m) {
      last = std::stol((*m)[1]);
    }
    if (last > 0) return last;
  }
  return 0;
}

// Whether one of the session's last messages holds needle.
bool RecentlyPrinted(const RawState& s, const std::string& id, const std::string& needle,
                     int connection) {
  int looked = 0;
  for (auto it = s.messages.rbegin(); it != s.messages.rend() && looked < 40; ++it) {
    if (it->connection < connection) break;
    if (it->data.find("\"" + id + "\"") == std::string::npos) continue;
    ++looked;
    auto env = proto::DecodeEnvelope(it->data);
    proto::SessionData data;
    if (!env || env->Type != "session.data" || env->ParsePayload(data)) continue;
    std::string chunk;
    if (base::DecodeBase64(data.Data, chunk) && chunk.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The numbers of the lines "<id>-<n>" in text, in order.
std::vector<long> Numbers(const std::string& text, const std::string& id) {
  std::vector<long> out;
  const std::regex line(id + "-(\\d+)\r\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stol((*it)[1]));
  }
  return out;
}

class SlowLink : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    if (::access("/usr/sbin/nft", X_OK) != 0 || ::access("/usr/sbin/tc", X_OK) != 0) {
      GTEST_SKIP() << "nft or tc is not installed";
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    }
    ASSERT_TRUE(LoopbackUp()) << std::strerror(errno);
    ASSERT_EQ(Command("/usr/sbin/ip", {"link", "set", "lo", "mtu", "1500"}), 0);
    ASSERT_EQ(Command("/usr/sbin/tc", {"qdisc", "add", "dev", "lo", "root", "tbf", "rate", "1mbit",
                                       "burst", "64kb", "latency", "2000ms"}),
              0);
    ASSERT_EQ(Command("/usr/sbin/nft", {"add", "table", "inet", "slowlink"}), 0);
    ASSERT_EQ(Command("/usr/sbin/nft", {"add", "chain", "inet", "slowlink", "out",
                                        "{ type filter hook output priority 0; policy accept; }"}),
              0);
  }
  void Drop(std::uint16_t port) {
    const std::string p = std::to_string(port);
    for (const char* dir : {"dport", "sport"}) {
      ASSERT_EQ(Command("/usr/sbin/nft",
                        {"add", "rule", "inet", "slowlink", "out", "tcp", dir, p, "drop"}),
                0);
    }
  }
  void Heal() {
    ASSERT_EQ(Command("/usr/sbin/nft", {"flush", "chain", "inet", "slowlink", "out"}), 0);
  }
};

TEST_F(SlowLink, EveryLineArrivesAcrossAResetAndADeadPath) {
  AgentHome home;
  RawGateway gw;
  TempDir dir;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  RunningAgent agent(home, kToken);
  ASSERT_TRUE(WaitForHello(gw, 0, 30s)) << agent.Stderr();
  for (const char* id : kPrinters) CreateSession(gw, id);
  CreateSession(gw, "exits");
  ASSERT_TRUE(gw.WaitForType("session.started", 3, 30s)) << agent.Stderr();

  // Each printer: numbered lines at about 50 kB/s until told to stop (three of them are more
  // than the link carries once in base64), then a last line. Well within the bounds of what
  // an outage keeps, even on a loaded machine: the seconds before a reconnect, with what the
  // dead path held unacknowledged, stay far under a mebibyte per session. The exiting session waits
  // for its signal to exit with status 7.
  const std::string stop = dir.path() + "/stop", go = dir.path() + "/go";
  for (const char* id : kPrinters) {
    Type(gw, id,
         "stty -echo; perl -e '$|=1; for ($i=1; ; $i++) { print \"" + std::string(id) +
             "-$i\\n\"; if ($i % 100 == 0) { last if -e \"" + stop +
             "\"; select(undef,undef,undef,0.018) } } print \"END-\", \"" + id + "\\n\"'\r");
  }
  Type(gw, "exits", "while [ ! -e " + go + " ]; do sleep 0.05; done; exit 7\r");
  for (const char* id : kPrinters) {
    ASSERT_TRUE(gw.WaitFor([&](const RawState& s) { return LastNumber(s, id, 0) >= 10000; }, 60s))
        << id << agent.Stderr();
  }

  // A reset while they print; the exiting session ends during the outage.
  gw.Reset();
  ASSERT_TRUE(agent.WaitForRecord("connection lost", 30s)) << agent.Stderr();
  WriteFile(go, "");
  ASSERT_TRUE(agent.WaitForRecord("session ended", 30s)) << agent.Stderr();
  ASSERT_TRUE(WaitForHello(gw, 1, 60s)) << agent.Stderr();
  const auto closed = gw.WaitForType("session.closed", 0, 30s, 1);
  ASSERT_TRUE(closed) << agent.Stderr();
  EXPECT_EQ(closed->data,
            R"({"type":"session.closed","data":{"session_id":"exits","exit_code":7}})");
  {
    // It went with the first turn: behind at most one message of each printer.
    const RawState s = gw.state();
    std::size_t before = 0;
    bool hello = false;
    for (const auto& m : s.messages) {
      if (m.connection != 1) continue;
      if (m.data.find("session.closed") != std::string::npos) break;
      if (hello && m.data.find("session.data") != std::string::npos) ++before;
      hello = hello || m.data.find("agent.hello") != std::string::npos;
    }
    EXPECT_LE(before, 3u);
  }

  // Output flows again; then the path dies without a reset while they print, and comes back.
  for (const char* id : kPrinters) {
    const long atReset = LastNumber(gw.state(), id, 0);
    ASSERT_TRUE(
        gw.WaitFor([&](const RawState& s) { return LastNumber(s, id, 1) >= atReset + 10000; }, 60s))
        << id << agent.Stderr();
  }
  Drop(gw.port());
  ASSERT_TRUE(agent.WaitForRecord("connection lost", 90s, 2)) << agent.Stderr();
  Heal();
  ASSERT_TRUE(WaitForHello(gw, 2, 60s)) << agent.Stderr();
  WriteFile(stop, "");
  for (const char* id : kPrinters) {
    ASSERT_TRUE(gw.WaitFor(
        [&](const RawState& s) { return RecentlyPrinted(s, id, "END-" + std::string(id), 2); },
        120s))
        << id << agent.Stderr();
  }

  // Every line, in order and without a hole. A connection may begin by repeating the end of
  // the one before, byte for byte: what the gateway received but whose acknowledgement never
  // reached the agent (a delayed acknowledgement that a reset overtook, or a dead path).
  const RawState s = gw.state();
  for (const char* id : kPrinters) {
    auto byConn = OutputByConnection(s, id);
    std::string all = byConn[0];
    for (int conn = 1; conn <= 2; ++conn) {
      const std::string& next = byConn[conn];
      ASSERT_GE(next.size(), 64u) << id << " on connection " << conn;
      std::size_t overlap = 0;
      if (const auto at = all.rfind(next.substr(0, 64)); at != std::string::npos) {
        overlap = all.size() - at;
        ASSERT_EQ(next.compare(0, overlap, all, at, overlap), 0)
            << id << ": a repeat that differs on connection " << conn;
      }
      std::printf("%s: %zu bytes sent again on connection %d\n", id, overlap, conn);
      all += next.substr(overlap);
    }
    const auto numbers = Numbers(all, id);
    ASSERT_FALSE(numbers.empty()) << id;
    EXPECT_EQ(numbers.front(), 1) << id;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << id;
    }
    EXPECT_THAT(byConn[2], HasSubstr("END-" + std::string(id)));
  }
  EXPECT_TRUE(agent.Records("session output dropped").empty()) << agent.Stderr();
}

}  // namespace
