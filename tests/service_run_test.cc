// The real program under a service manager: the notifications it sends to NOTIFY_SOCKET (a
// path or an abstract name) over a start, a served connection, its loss and a stop; the
// watchdog's pings during an outage; what the shells inherit; and more sessions than the
// usual soft limit on descriptors would allow.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>

#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

const std::string kToken = "tok-notify-0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e";
constexpr auto kWait = 30s;

// Where a service manager listens: a datagram socket bound to a path or to a name in the
// abstract namespace, and a thread that keeps every datagram with the time it was sent.
class ServiceManager {
 public:
  struct Datagram {
    Clock::time_point at;  // when the sender sent it, whenever the receiving thread ran
    std::string text;
  };

  explicit ServiceManager(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t length = offsetof(sockaddr_un, sun_path);
    if (abstract) {
      address_ = "@agent-service-test-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::random_device()());
      length += address_.size();
    } else {
      address_ = dir_.path() + "/notify";
      length += address_.size() + 1;
    }
    address_.copy(addr.sun_path, address_.size());
    if (abstract) addr.sun_path[0] = '\0';
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(length)) != 0) {
      throw std::runtime_error("bind " + address_);
    }
    // The kernel stamps each datagram as it is sent.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    thread_ = std::thread([this] { receive(); });
  }
  ~ServiceManager() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wake_);
  }

  // The value of NOTIFY_SOCKET.
  const std::string& address() const { return address_; }

  std::vector<Datagram> Received() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Waits for a datagram that is exactly text; its index, or nullopt on timeout.
  std::optional<std::size_t> WaitFor(const std::string& text,
                                     std::chrono::milliseconds timeout = kWait) const {
    std::unique_lock lock(mu_);
    std::optional<std::size_t> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = 0; i < got_.size(); ++i) {
        if (got_[i].text == text) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void receive() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      char buf[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) continue;
      Clock::time_point at = Clock::now();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec sent{};
        std::memcpy(&sent, CMSG_DATA(c), sizeof sent);
        // The stamp is of the system clock: how long ago that was, on the steady clock.
        const auto stamp = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(sent.tv_sec) + std::chrono::nanoseconds(sent.tv_nsec)));
        at -= std::chrono::duration_cast<Clock::duration>(std::chrono::system_clock::now() - stamp);
      }
      std::lock_guard lock(mu_);
      got_.push_back({at, std::string(buf, static_cast<std::size_t>(n))});
      cv_.notify_all();
    }
  }

  TempDir dir_;
  std::string address_;
  int fd_ = -1;
  int wake_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Datagram> got_;
  std::thread thread_;
};

// The STATUS= values among the datagrams, in order.
std::vector<std::string> Statuses(const std::vector<ServiceManager::Datagram>& got) {
  std::vector<std::string> out;
  for (const auto& d : got) {
    std::istringstream lines(d.text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("STATUS=", 0) == 0) out.push_back(line.substr(7));
    }
  }
  return out;
}

std::size_t Count(const std::vector<ServiceManager::Datagram>& got, const std::string& text,
                  Clock::time_point from, Clock::time_point to) {
  return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [&](const auto& d) {
    return d.text == text && d.at >= from && d.at < to;
  }));
}

class Notifications : public ::testing::TestWithParam<bool> {};

TEST_P(Notifications, ReadyStatusOverALossAndStoppingBeforeTheSessionsEnd) {
  ServiceManager sd(GetParam());
  AgentHome home;
  RawGateway gw;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  RunningAgent agent(home, kToken, {"run"}, {{"NOTIFY_SOCKET", sd.address()}});
  const std::string host = "127.0.0.1:" + std::to_string(gw.port());

  ASSERT_TRUE(sd.WaitFor("READY=1")) << agent.Stderr();
  ASSERT_TRUE(sd.WaitFor("STATUS=connected to " + host + "; 0 sessions")) << agent.Stderr();
  ASSERT_TRUE(WaitForHello(gw, 0, kWait));
  CreateSession(gw, "s-status-1");
  ASSERT_TRUE(gw.WaitForType("session.started", 0, kWait));
  // The number of sessions is brought up to date while nothing else changes.
  ASSERT_TRUE(sd.WaitFor("STATUS=connected to " + host + "; 1 session"));

  gw.Kill();
  ASSERT_TRUE(sd.WaitFor("STATUS=connection to " + host +
                         " lost; reconnecting in 5s (attempt 1 of 5); 1 session"));
  agent.process().Signal(SIGTERM);
  // Sent before the sessions are ended: the session is still counted.
  ASSERT_TRUE(sd.WaitFor("STOPPING=1\nSTATUS=stopping; ending 1 session"));
  EXPECT_EQ(agent.process().Wait(kWait), 0) << agent.Stderr();

  auto got = sd.Received();
  ASSERT_FALSE(got.empty());
  // The record of the sessions goes to the descriptor store before anything else, and the
  // session's terminal and shell handle when it starts; they are checked on their own
  // (agent_death_test.cc).
  EXPECT_EQ(got[0].text, "FDSTORE=1\nFDNAME=record-0\nFDPOLL=0");
  std::erase_if(got, [](const auto& d) { return d.text.starts_with("FDSTORE"); });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].text, "READY=1");
  EXPECT_EQ(Statuses(got),
            (std::vector<std::string>{
                "connecting to " + host + "; 0 sessions",
                "connected to " + host + "; 0 sessions",
                "connected to " + host + "; 1 session",
                "connection to " + host + " lost; reconnecting in 5s (attempt 1 of 5); 1 session",
                "stopping; ending 1 session",
            }));
  for (const auto& d : got) EXPECT_EQ(d.text.find(kToken), std::string::npos) << d.text;
  // No watchdog was asked for.
  EXPECT_EQ(Count(got, "WATCHDOG=1", got.front().at, Clock::now() + 1s), 0u);
}

INSTANTIATE_TEST_SUITE_P(Socket, Notifications, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Abstract" : "Path"; });

TEST(NotificationsWithoutConfiguration, NeverSayReady) {
  ServiceManager sd(false);
  AgentHome home;
  auto r = RunAgent({"run"}, home.Env({{"NOTIFY_SOCKET", sd.address()}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: config not found at "), std::string::npos) << r.err;
  // Anything sent was queued before the program ended; the receiver has a moment to read it.
  EXPECT_FALSE(sd.WaitFor("READY=1", 500ms));
  EXPECT_TRUE(sd.Received().empty());
}

// The pings come from a timer on the event loop, at half the watchdog's time, whether a
// connection is up or not; a watchdog meant for another process is left alone.
TEST(Watchdog, PingsAtTheRateAskedDuringAnOutage) {
  struct Case {
    std::optional<std::string> pid;
    bool pings;
  } cases[] = {{std::nullopt, true}, {"1", false}};
  for (const auto& c : cases) {
    ServiceManager sd(false);
    AgentHome home;
    RefusingPort down;
    home.WriteConfig(TestConfig(down.url(), {}, kToken));
    const auto usec = 400ms;  // a ping every 200 ms
    RunningAgent agent(home, kToken, {"run"},
                       {{"NOTIFY_SOCKET", sd.address()},
                        {"WATCHDOG_USEC", std::to_string(usec.count() * 1000)},
                        {"WATCHDOG_PID", c.pid}});
    ASSERT_TRUE(sd.WaitFor("READY=1")) << agent.Stderr();
    ASSERT_TRUE(sd.WaitFor("STATUS=connection to 127.0.0.1:" + std::to_string(down.port()) +
                           " lost; reconnecting in 5s (attempt 1 of 5); 0 sessions"));
    const auto from = Clock::now();
    std::this_thread::sleep_for(2s);
    const auto to = Clock::now();
    const std::size_t pings = Count(sd.Received(), "WATCHDOG=1", from, to);
    if (c.pings) {
      // Ten at the rate asked; a loaded machine may delay some, never add any. The sends are
      // counted by when they were made, over the time this thread actually slept, which a
      // loaded machine may stretch.
      const auto most = static_cast<std::size_t>((to - from) / (usec / 2)) + 1;
      EXPECT_GE(pings, 5u);
      EXPECT_LE(pings, most);
    } else {
      EXPECT_EQ(pings, 0u) << "WATCHDOG_PID=" << *c.pid;
    }
    agent.process().Signal(SIGTERM);
    EXPECT_EQ(agent.process().Wait(kWait), 0);
  }
}

TEST(ShellEnvironment, LacksTheServiceManagersVariables) {
  ServiceManager sd(false);
  AgentHome home;
  RawGateway gw;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  RunningAgent agent(home, kToken, {"run"},
                     {{"NOTIFY_SOCKET", sd.address()},
                      {"WATCHDOG_USEC", "60000000"},
                      {"WATCHDOG_PID", "1"},
                      {"AGENT_TEST_KEPT", "kept"}});
  ASSERT_TRUE(WaitForHello(gw, 0, kWait)) << agent.Stderr();
  CreateSession(gw, "env-1");
  Type(gw, "env-1",
       "echo \"vars=${NOTIFY_SOCKET-unset}:${WATCHDOG_USEC-unset}:${WATCHDOG_PID-unset}:"
       "${AGENT_TEST_KEPT-unset}.\"\r");
  EXPECT_TRUE(WaitForOutput(gw, "env-1", "vars=unset:unset:unset:kept.", kWait))
      << Output(gw.state(), "env-1");
  agent.process().Signal(SIGTERM);
  EXPECT_EQ(agent.process().Wait(kWait), 0);
}

// The soft limit of the test process, lowered for the agent it starts to inherit.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
};

// "Max open files" of /proc/<pid>/limits: the soft and the hard limit.
std::pair<std::string, std::string> FileLimits(pid_t pid) {
  std::istringstream in(ProcFile(pid, "limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Under the usual soft limit of 1024 the agent used to stop at about 500 sessions, each
// holding two descriptors.
TEST(FileLimit, MoreThanAThousandSessionsUnderASoftLimitOf1024) {
  AgentHome home;
  RawGateway gw;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  // A "shell" that takes no time to start and then only waits.
  const std::string idle = home.path() + "/idle";
  WriteFile(idle, "#!/bin/sh\nexec sleep 600\n", 0755);
  std::optional<RunningAgent> agent;
  rlim_t hard = 0;
  {
    SoftFileLimit limit(1024);
    if (limit.hard() < 4096) GTEST_SKIP() << "the hard limit " << limit.hard() << " is too low";
    hard = limit.hard();
    agent.emplace(home, kToken);
  }
  ASSERT_TRUE(WaitForHello(gw, 0, kWait)) << agent->Stderr();
  EXPECT_EQ(FileLimits(agent->pid()), std::make_pair(std::to_string(hard), std::to_string(hard)));

  constexpr int kSessions = 1010;
  for (int i = 0; i < kSessions; ++i) CreateSession(gw, "idle-" + std::to_string(i), idle);
  ASSERT_TRUE(gw.WaitFor(
      [](const RawState& s) {
        return s.OfType("session.started").size() + s.OfType("session.closed").size() >= kSessions;
      },
      120s));
  const auto state = gw.state();
  EXPECT_EQ(state.OfType("session.started").size(), static_cast<std::size_t>(kSessions));
  EXPECT_TRUE(state.OfType("session.closed").empty()) << state.OfType("session.closed")[0].data;

  // One more, a real shell: it runs with the soft limit the agent was given.
  CreateSession(gw, "probe", "/bin/sh");
  Type(gw, "probe", "echo \"limits=$(ulimit -Sn):$(ulimit -Hn).\"\r");
  EXPECT_TRUE(WaitForOutput(gw, "probe", "limits=1024:" + std::to_string(hard) + ".", kWait))
      << Output(gw.state(), "probe");

  agent->process().Signal(SIGTERM);
  EXPECT_EQ(agent->process().Wait(60s), 0);
}

// An upgrade in place, as the service manager sees it: RELOADING=1 with the monotonic clock's
// time before the exec, READY=1 with a status line after it; the shells of the new program
// still get the soft limit the agent was started with, which it raised for itself.
TEST(Upgrade, ReloadingThenReadyAndTheShellsLimitKept) {
  ServiceManager sd(false);
  AgentHome home;
  RawGateway gw;
  home.WriteConfig(TestConfig(gw.url(), {}, kToken));
  std::optional<RunningAgent> agent;
  {
    SoftFileLimit limit(1024);
    agent.emplace(
        home, kToken, std::vector<std::string>{"run"},
        std::map<std::string, std::optional<std::string>>{{"NOTIFY_SOCKET", sd.address()}});
  }
  ASSERT_TRUE(WaitForHello(gw, 0, kWait)) << agent->Stderr();
  CreateSession(gw, "s");
  ASSERT_TRUE(gw.WaitForType("session.started", 0, kWait));

  timespec before{};
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  ASSERT_EQ(::kill(agent->pid(), SIGUSR2), 0);
  const std::string version = AGENT_VERSION;
  const auto ready = sd.WaitFor("READY=1\nSTATUS=upgraded from " + version + " to " + version +
                                "; 1 session taken over");
  ASSERT_TRUE(ready) << agent->Stderr();
  const auto got = sd.Received();
  const auto reloading = std::find_if(got.begin(), got.end(), [](const auto& d) {
    return d.text.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0;
  });
  ASSERT_NE(reloading, got.end());
  EXPECT_LT(reloading - got.begin(), static_cast<std::ptrdiff_t>(*ready));
  const long long usec = std::stoll(reloading->text.substr(reloading->text.find('=', 12) + 1));
  EXPECT_GE(usec, before.tv_sec * 1'000'000LL + before.tv_nsec / 1000);
  ASSERT_TRUE(WaitForHello(gw, 1, kWait)) << agent->Stderr();

  CreateSession(gw, "probe", "/bin/sh");
  ASSERT_TRUE(gw.WaitForType("session.started", 1, kWait));
  Type(gw, "probe", "echo \"limit=$(ulimit -Sn).\"\r");
  EXPECT_TRUE(WaitForOutput(gw, "probe", "limit=1024.", kWait)) << Output(gw.state(), "probe");
  agent->process().Signal(SIGTERM);
  EXPECT_EQ(agent->process().Wait(60s), 0);
}

}  // namespace
