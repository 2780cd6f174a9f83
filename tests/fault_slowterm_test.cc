// A terminal that is slow to take its input: a multi-megabyte paste into bash, whose line
// editor takes it slowly, and input for a program that reads nothing for a while. Neither
// holds up the other sessions or the link: they keep answering, pings are answered, a dropped
// connection is noticed and dialled again, and the slow program gets all its input in order
// once it reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/base/base64.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;

const std::string kToken = "tok-slowterm-7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b";

// Sends bytes to a session in pieces of at most 64 KiB, one "session.data" each.
void Paste(RawGateway& gw, const std::string& id, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    gw.Send(R"({"type":"session.data","data":{"session_id":")" + id + R"(","data":")" +
            base::EncodeBase64(bytes.substr(at, 65536)) + R"("}})");
  }
}

TEST(SlowTerminal, OtherSessionsAndTheLinkCarryOn) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "/bin/bash is not installed";
  AgentHome home;
  RawGateway gw;
  TempDir dir;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  RunningAgent agent(home, kToken);
  ASSERT_TRUE(WaitForHello(gw, 0, 30s)) << agent.Stderr();
  gw.IgnoreData("paste");
  CreateSession(gw, "paste", "/bin/bash");
  CreateSession(gw, "stuck");
  CreateSession(gw, "other");
  ASSERT_TRUE(gw.WaitForType("session.started", 2, 30s));

  // A program that reads nothing until a file appears, then reads all its input to a file.
  const std::string go = dir.path() + "/go", got = dir.path() + "/got";
  const std::size_t stuckBytes = 300'000;
  Type(gw, "stuck",
       "stty raw -echo; echo WAIT''ING; while [ ! -e " + go + " ]; do sleep 0.1; done; head -c " +
           std::to_string(stuckBytes) + " > " + got + "; echo GO''T\r");
  ASSERT_TRUE(WaitForOutput(gw, "stuck", "WAITING", 30s));
  std::string input;
  for (int i = 0; input.size() < stuckBytes; ++i) input += "<" + std::to_string(i) + ">";
  input.resize(stuckBytes);
  Paste(gw, "stuck", input);

  // Three megabytes of comment lines into bash's line editor.
  std::string paste;
  while (paste.size() < (3u << 20)) paste += "# " + std::string(97, 'p') + "\r";
  Paste(gw, "paste", paste);

  // The other session answers, and so does the link.
  for (int i = 0; i < 5; ++i) {
    Type(gw, "other", "echo other-$((" + std::to_string(i) + "+100))\r");
    ASSERT_TRUE(WaitForOutput(gw, "other", "other-" + std::to_string(i + 100), 15s))
        << agent.Stderr();
  }
  gw.Send(R"({"type":"ping","data":null})");
  ASSERT_TRUE(gw.WaitForType("pong", 0, 15s)) << agent.Stderr();

  // A dropped connection is noticed at once, and the sessions are announced on the next.
  gw.Kill();
  gw.Restart();
  ASSERT_TRUE(agent.WaitForRecord("connection lost", 15s)) << agent.Stderr();
  const auto hello = WaitForHello(gw, 1, 60s);
  ASSERT_TRUE(hello) << agent.Stderr();
  EXPECT_EQ(*hello, (std::vector<std::string>{"other", "paste", "stuck"}));

  // Once the slow program reads, it gets every byte, in order.
  WriteFile(go, "");
  ASSERT_TRUE(WaitForOutput(gw, "stuck", "GOT", 60s, 1)) << agent.Stderr();
  EXPECT_TRUE(ReadFile(got) == input) << "the slow program read other bytes";
  Type(gw, "other", "echo after-$((7*7))\r");
  EXPECT_TRUE(WaitForOutput(gw, "other", "after-49", 30s, 1));
}

}  // namespace
