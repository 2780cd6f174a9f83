// A path to the gateway that dies without a reset (a NAT entry expired, a cable pulled, the
// gateway's host frozen): every packet of the connection is dropped, nothing is refused. The
// agent notices within a minute while it is sending output and within a minute and a half while
// the connection is idle, reconnects once the path is back, and its sessions answer again. The
// test runs in a network namespace of its own, with its own loopback and nftables rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using testing::AnyOf;
using testing::HasSubstr;

const std::string kToken = "tok-deadpath-3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f";

// Runs nft with the given arguments; its exit status.
int Nft(const std::vector<std::string>& args) {
  Process p("/usr/sbin/nft", args, Env({}));
  return p.Wait(30s).value_or(-1);
}

// Brings the namespace's loopback interface up.
class DeadPath : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    // This thread, and the gateways' threads and the agents started from it, move into a
    // network namespace of their own.
    if (::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    }
    ASSERT_TRUE(LoopbackUp()) << std::strerror(errno);
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    ASSERT_EQ(Nft({"add", "table", "inet", "deadpath"}), 0);
    ASSERT_EQ(Nft({"add", "chain", "inet", "deadpath", "out",
                   "{ type filter hook output priority 0; policy accept; }"}),
              0);
  }

  // Drops every packet to and from the port, in both directions.
  void Drop(std::uint16_t port) {
    const std::string p = std::to_string(port);
    ASSERT_EQ(Nft({"add", "rule", "inet", "deadpath", "out", "tcp", "dport", p, "drop"}), 0);
    ASSERT_EQ(Nft({"add", "rule", "inet", "deadpath", "out", "tcp", "sport", p, "drop"}), 0);
  }
  void Heal() { ASSERT_EQ(Nft({"flush", "chain", "inet", "deadpath", "out"}), 0); }
};

// One agent on a gateway of its own, with one session.
struct Served {
  Served() {
    home.WriteConfig(TestConfig(gw.url(), {}, kToken));
    agent = std::make_unique<RunningAgent>(home, kToken);
  }
  ~Served() {
    agent->process().Signal(SIGTERM);
    agent->process().Wait(30s);
  }
  AgentHome home;
  RawGateway gw;
  std::unique_ptr<RunningAgent> agent;
};

TEST_F(DeadPath, BusyAndIdleConnectionsEndAndComeBack) {
  Served busy, idle;
  for (Served* s : {&busy, &idle}) {
    ASSERT_TRUE(WaitForHello(s->gw, 0, 30s)) << s->agent->Stderr();
    CreateSession(s->gw, "s1");
    ASSERT_TRUE(s->gw.WaitForType("session.started", 0, 30s));
  }
  // Output that never stops: the busy agent always has data in flight.
  Type(busy.gw, "s1", "while :; do echo tick; sleep 0.05; done\r");
  ASSERT_TRUE(WaitForOutput(busy.gw, "s1", "tick\r\ntick\r\ntick", 30s));

  const auto cut = std::chrono::steady_clock::now();
  Drop(busy.gw.port());
  Drop(idle.gw.port());
  auto seconds = [&cut] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
  };

  // The busy connection first: data unacknowledged for long enough.
  const auto busyLost = busy.agent->WaitForRecord("connection lost", 65s);
  ASSERT_TRUE(busyLost) << busy.agent->Stderr();
  const double busyAfter = seconds();
  EXPECT_LE(busyAfter, 62.0);
  const auto idleLost = idle.agent->WaitForRecord("connection lost", 95s);
  ASSERT_TRUE(idleLost) << idle.agent->Stderr();
  const double idleAfter = seconds();
  EXPECT_LE(idleAfter, 92.0);
  std::printf("dead path noticed after %.1f s busy, %.1f s idle\n", busyAfter, idleAfter);
  // The kernel reports the time-out once, to whichever call on the socket comes first: a read
  // that sees it says so, one that comes after a write took it sees the end of the stream.
  EXPECT_THAT(*busyLost, AnyOf(HasSubstr("timed out"), HasSubstr("end of file")));
  EXPECT_THAT(*idleLost, AnyOf(HasSubstr("timed out"), HasSubstr("end of file")));

  // The path comes back: the next attempt connects, the session is announced and answers.
  Heal();
  for (Served* s : {&busy, &idle}) {
    const auto hello = WaitForHello(s->gw, 1, 60s);
    ASSERT_TRUE(hello) << s->agent->Stderr();
    EXPECT_EQ(*hello, std::vector<std::string>{"s1"});
  }
  // The busy session's loop is ended by a ^C. A ^C that comes while the loop's `sleep` has just
  // ended can find the terminal's foreground group already gone and reach nobody; a ^C also
  // flushes input still pending behind it. So the ^C and the line go again until answered.
  for (Served* s : {&busy, &idle}) {
    bool answered = false;
    for (int i = 0; i < 6 && !answered; ++i) {
      if (s == &busy) Type(s->gw, "s1", "\x03");
      Type(s->gw, "s1", "echo back-$((6*7))\r");
      answered = WaitForOutput(s->gw, "s1", "back-42", 5s, 1);
    }
    EXPECT_TRUE(answered) << s->agent->Stderr();
  }
}

}  // namespace
