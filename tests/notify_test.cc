// The service-manager notifier: which NOTIFY_SOCKET addresses it takes, which watchdog it
// serves, the bytes of a datagram as they arrive, and a service manager that stops reading.
#include "internal/notify/notify.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <random>
#include <string>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

// Sets and unsets the notifier's variables for one test; restores them afterwards.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
  }
  ~Environment() {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// A datagram socket where a service manager would listen: a path, or a name in the abstract
// namespace; address() is what NOTIFY_SOCKET holds for it.
class Listener {
 public:
  explicit Listener(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t length;
    if (abstract) {
      address_ = "@agent-notify-test-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::random_device()());
      address_.copy(addr.sun_path, address_.size());
      addr.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    } else {
      address_ = dir_.path() + "/notify";
      address_.copy(addr.sun_path, address_.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length), 0);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { ::close(fd_); }

  const std::string& address() const { return address_; }
  // The next datagram, or nullopt after two seconds.
  std::optional<std::string> Receive() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  testsupport::TempDir dir_;
  std::string address_;
  int fd_ = -1;
};

TEST(Notifier, SendsEachMessageAsOneDatagramToAPathOrAnAbstractName) {
  for (bool abstract : {false, true}) {
    Listener sd(abstract);
    Environment env({{"NOTIFY_SOCKET", sd.address()}});
    const auto n = notify::Notifier::FromEnvironment();
    ASSERT_TRUE(n.active()) << sd.address();
    EXPECT_FALSE(n.Send("READY=1"));
    EXPECT_FALSE(n.Send("STOPPING=1\nSTATUS=stopping; ending 2 sessions"));
    EXPECT_EQ(sd.Receive(), "READY=1") << sd.address();
    EXPECT_EQ(sd.Receive(), "STOPPING=1\nSTATUS=stopping; ending 2 sessions") << sd.address();
  }
}

TEST(Notifier, InactiveWithoutAUsableAddress) {
  const std::map<std::string, std::optional<std::string>> cases[] = {
      {},
      {{"NOTIFY_SOCKET", ""}},
      {{"NOTIFY_SOCKET", "@"}},
      {{"NOTIFY_SOCKET", "relative/notify"}},
      {{"NOTIFY_SOCKET", "vsock:2:1234"}},
      {{"NOTIFY_SOCKET", "/" + std::string(200, 'x')}},
  };
  for (const auto& vars : cases) {
    Environment env(vars);
    const auto n = notify::Notifier::FromEnvironment();
    const std::string what = vars.empty() ? "(unset)" : *vars.begin()->second;
    EXPECT_FALSE(n.active()) << what;
    EXPECT_FALSE(n.Send("READY=1")) << what;  // nothing to do, nothing failed
    EXPECT_EQ(n.WatchdogInterval().count(), 0) << what;
  }
}

TEST(Notifier, WatchdogIsHalfTheTimeAskedOfThisProcess) {
  Listener sd(false);
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> usec, pid;
    long long interval;  // microseconds
  } cases[] = {
      {"30000000", std::nullopt, 15000000},
      {"30000000", self, 15000000},
      {"500000", self, 250000},
      {"30000000", "1", 0},  // another process's watchdog
      {"30000000", "", 0},
      {"30000000", self + "x", 0},
      {std::nullopt, self, 0},
      {"0", std::nullopt, 0},
      {"-5", std::nullopt, 0},
      {"15s", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Environment env(
        {{"NOTIFY_SOCKET", sd.address()}, {"WATCHDOG_USEC", c.usec}, {"WATCHDOG_PID", c.pid}});
    EXPECT_EQ(notify::Notifier::FromEnvironment().WatchdogInterval().count(), c.interval)
        << c.usec.value_or("(unset)") << " " << c.pid.value_or("(unset)");
  }
}

// The notifier runs on the agent's event loop: a service manager that does not read its
// socket must cost dropped messages, never a wait.
TEST(Notifier, AFullQueueDropsMessagesInsteadOfWaiting) {
  Listener sd(false);
  Environment env({{"NOTIFY_SOCKET", sd.address()}});
  const auto n = notify::Notifier::FromEnvironment();
  std::optional<base::Error> refused;
  for (int i = 0; i < 100000 && !refused; ++i) refused = n.Send("WATCHDOG=1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "send " + sd.address() + ": resource temporarily unavailable");
  // What was queued is intact.
  EXPECT_EQ(sd.Receive(), "WATCHDOG=1");
}

TEST(Notifier, AnAddressNobodyListensOnFailsTheSend) {
  testsupport::TempDir dir;
  Environment env({{"NOTIFY_SOCKET", dir.path() + "/nobody"}});
  const auto n = notify::Notifier::FromEnvironment();
  ASSERT_TRUE(n.active());
  auto err = n.Send("READY=1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "send " + dir.path() + "/nobody: no such file or directory");
}

}  // namespace
