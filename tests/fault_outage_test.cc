// Sessions outlive the connection, and so does what they print: while the gateway is away one
// session prints numbered lines, one exits with status 7 and one prints tens of megabytes.
// After the reconnect the lines arrive once each and in order, the exit status arrives, the big
// session's output is its tail within the bound, and the agent's memory is back near idle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "internal/base/limits.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using testing::HasSubstr;

const std::string kToken = "tok-outage-1f2e3d4c5b6a79808f9e0d1c2b3a4f5e";

// The sanitizers' allocators hold freed memory back (AddressSanitizer's quarantine), so the
// resident memory of a sanitized agent says nothing about what it gave back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

// The largest run of output kept for one session.
constexpr std::size_t kKeptPerSession = base::limits::kKeepPerSession;

bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Outage, OutputAndExitsReachTheGatewayOnceItIsBack) {
  AgentHome home;
  RawGateway gw;
  TempDir dir;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  RunningAgent agent(home, kToken);
  ASSERT_TRUE(WaitForHello(gw, 0, 30s)) << agent.Stderr();
  for (const char* id : {"big", "exits", "lines"}) CreateSession(gw, id);
  ASSERT_TRUE(gw.WaitForType("session.started", 2, 30s));
  Type(gw, "lines", "echo rea''dy\r");
  ASSERT_TRUE(WaitForOutput(gw, "lines", "ready", 30s));
  const std::size_t idleKb = RssKb(agent.pid());

  // Each session waits for a file, so that all of it happens while the gateway is away.
  const std::string start = dir.path() + "/start", done = dir.path() + "/done";
  Type(gw, "lines",
       "while [ ! -e " + start +
           " ]; do sleep 0.05; done; for i in 1 2 3 4 5 6 7 8; do echo "
           "line-$i-of-8; done; touch " +
           done + "-lines\r");
  Type(gw, "exits", "while [ ! -e " + start + " ]; do sleep 0.05; done; exit 7\r");
  // About 30 MB of numbered lines, then a marker.
  Type(gw, "big",
       "while [ ! -e " + start +
           " ]; do sleep 0.05; done; seq -f 'big-%09.0f' 1 2000000; echo "
           "BIG''END; touch " +
           done + "-big\r");
  ASSERT_TRUE(gw.WaitFor(
      [](const RawState& s) { return Output(s, "big").find("big-%09.0f") != std::string::npos; },
      30s));

  gw.Kill();
  ASSERT_TRUE(agent.WaitForRecord("connection lost", 30s)) << agent.Stderr();
  WriteFile(start, "");
  ASSERT_TRUE(WaitForFile(done + "-lines", 30s));
  ASSERT_TRUE(WaitForFile(done + "-big", 120s));
  ASSERT_TRUE(agent.WaitForRecord("session ended", 30s)) << agent.Stderr();

  // However long the sessions took, the attempt after the gateway is back reaches it: at most
  // one attempt, dialling as it restarts, fails from here on.
  const std::size_t failedBefore = agent.Records("reconnect failed").size();
  gw.Restart();
  const auto hello = WaitForHello(gw, 1, 60s);
  ASSERT_TRUE(hello) << agent.Stderr();
  const auto back = std::chrono::steady_clock::now();
  EXPECT_EQ(*hello, (std::vector<std::string>{"big", "lines"}));

  // The session that ended meanwhile is reported with its status.
  const auto closed = gw.WaitForType("session.closed", 0, 30s, 1);
  ASSERT_TRUE(closed) << agent.Stderr();
  EXPECT_EQ(closed->data,
            R"({"type":"session.closed","data":{"session_id":"exits","exit_code":7}})");

  // The lines, each once, in order.
  ASSERT_TRUE(WaitForOutput(gw, "lines", "line-8-of-8", 30s, 1)) << agent.Stderr();
  const std::string lines = Output(gw.state(), "lines");
  std::string want;
  for (int i = 1; i <= 8; ++i) want += "line-" + std::to_string(i) + "-of-8\r\n";
  EXPECT_THAT(lines, HasSubstr(want));
  EXPECT_EQ(Count(lines, "-of-8"), 8u + 1u);  // the command line's echo holds one too

  // The big session: the tail of its output, at most the bound, in pieces of at most one piece's
  // bytes, the numbered lines unbroken up to the end.
  ASSERT_TRUE(WaitForOutput(gw, "big", "BIGEND", 60s, 1)) << agent.Stderr();
  const double replaySeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  const RawState s = gw.state();
  const std::string tail = Output(s, "big", 1);
  EXPECT_LE(tail.size(), kKeptPerSession + 4096);  // and the prompt after it
  EXPECT_GE(tail.size(), kKeptPerSession - base::limits::kCutSearch);
  std::smatch first;
  ASSERT_TRUE(std::regex_search(tail, first, std::regex("big-(\\d{9})\r\n")));
  long n = std::stol(first[1]);
  std::size_t at = static_cast<std::size_t>(first.position(0));
  for (; n <= 2000000; ++n) {
    char line[32];
    std::snprintf(line, sizeof line, "big-%09ld\r\n", n);
    ASSERT_EQ(tail.compare(at, std::strlen(line), line), 0) << "a hole before line " << n;
    at += std::strlen(line);
  }
  EXPECT_EQ(tail.compare(at, 8, "BIGEND\r\n"), 0);
  for (const RawMessage& m : s.OfType("session.data")) {
    if (m.connection == 1) {
      EXPECT_LE(m.data.size(), 200u + base::limits::kPiece * 4 / 3);
    }
  }
  const auto dropped = agent.Records("session output dropped");
  ASSERT_EQ(dropped.size(), 1u) << agent.Stderr();
  EXPECT_THAT(dropped[0], HasSubstr("level=WARN"));
  EXPECT_THAT(dropped[0], HasSubstr("session_id=big"));
  std::printf("replay: %zu bytes of the big session kept, sent in %.2f s after the hello\n",
              tail.size(), replaySeconds);

  // Memory returns to near its idle level once the replay has gone out.
  std::size_t rss = RssKb(agent.pid());
  for (int i = 0; i < 50 && rss > idleKb + 4096; ++i) {
    std::this_thread::sleep_for(100ms);
    rss = RssKb(agent.pid());
  }
  std::printf("resident memory: %zu kB idle, %zu kB after the replay\n", idleKb, rss);
  if (kMemoryMeasurable) {
    EXPECT_LE(rss, idleKb + 4096);
  }
  EXPECT_LE(agent.Records("reconnect failed").size(), failedBefore + 1) << agent.Stderr();
}

}  // namespace
