// The agent's own death ends no terminal: each session's terminal and shell handle, and the
// record of the sessions, go to the service manager's descriptor store by name as they change,
// and an agent started again with them takes every session up. Here a stand-in service manager
// keeps the store as the real one does (FDSTORE adds, FDSTOREREMOVE takes out) and passes it to
// the next agent as LISTEN_FDS; service_crash_test runs the same under the real one.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/handover/handover.h"
#include "proto/proto.h"
#include "tests/support/flood.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string kToken = "tok-death-0a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr auto kWait = 60s;

// The service manager's side of the notification socket, with its descriptor store.
class StandInManager {
 public:
  StandInManager() {
    fd_ = base::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    address_ = dir_.path() + "/notify";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    address_.copy(addr.sun_path, address_.size());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1)) !=
        0) {
      throw std::runtime_error("bind " + address_);
    }
  }
  const std::string& address() const { return address_; }

  // Reads datagrams until pred holds for what has come; false on timeout.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = kWait) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) == 1) receive();
    }
    return true;
  }
  bool Got(const std::string& text) {
    for (const auto& m : messages) {
      if (m.text == text) return true;
    }
    return false;
  }
  // The descriptors of the store as a service manager passes them, and their names.
  std::vector<int> Fds() const {
    std::vector<int> out;
    for (const auto& [name, fd] : store) out.push_back(fd.get());
    return out;
  }
  std::string Names() const {
    std::string out;
    for (const auto& [name, fd] : store) out += (out.empty() ? "" : ":") + name;
    return out;
  }
  int Held(const std::string& name) const {
    auto it = store.find(name);
    return it == store.end() ? -1 : it->second.get();
  }

  struct Message {
    std::string text;
    std::size_t fds = 0;
  };
  std::vector<Message> messages;
  std::multimap<std::string, base::Fd> store;

 private:
  void receive() {
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) return;
    std::vector<base::Fd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    Message m{std::string(buf, static_cast<std::size_t>(n)), fds.size()};
    // The store's rules, as far as the agent uses them.
    std::map<std::string, std::string> fields;
    for (std::size_t at = 0; at < m.text.size();) {
      const std::size_t end = std::min(m.text.find('\n', at), m.text.size());
      const std::string line = m.text.substr(at, end - at);
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
      at = end + 1;
    }
    if (fields["FDSTORE"] == "1") {
      for (base::Fd& fd : fds) store.emplace(fields["FDNAME"], std::move(fd));
    } else if (fields["FDSTOREREMOVE"] == "1") {
      store.erase(fields["FDNAME"]);
    }
    messages.push_back(std::move(m));
  }

  TempDir dir_;
  std::string address_;
  base::Fd fd_;
};

std::optional<std::int64_t> ExitCode(const RawState& s, const std::string& id) {
  for (const auto& m : s.OfType("session.closed")) {
    auto env = proto::DecodeEnvelope(m.data);
    proto::SessionClosed closed;
    if (env && !env->ParsePayload(closed) && closed.SessionID == id) return closed.ExitCode;
  }
  return std::nullopt;
}

class AgentDeath : public testing::Test {
 protected:
  AgentDeath() { home_.WriteConfig(TestConfig(gw_.url(), {}, kToken)); }

  void Start() {
    first_ = std::make_unique<RunningAgent>(
        home_, kToken, std::vector<std::string>{"run"},
        std::map<std::string, std::optional<std::string>>{{"NOTIFY_SOCKET", sd_.address()}});
    ASSERT_TRUE(WaitForHello(gw_, 0, kWait)) << first_->Stderr();
  }
  // The agent started again as the service manager starts it after a failure: the store's
  // descriptors from 3 on, named, for the process that LISTEN_PID names.
  void Restart() {
    std::vector<std::string> env = home_.Env({{"NOTIFY_SOCKET", sd_.address()},
                                              {"LISTEN_FDS", std::to_string(sd_.store.size())},
                                              {"LISTEN_FDNAMES", sd_.Names()}});
    second_ = std::make_unique<Process>(
        "/bin/sh", std::vector<std::string>{"-c", "LISTEN_PID=$$ exec \"$0\" run", AGENT_BINARY},
        env, sd_.Fds());
  }
  bool StoreHolds(const std::vector<std::string>& names) {
    return sd_.WaitFor([&] {
      for (const std::string& n : names) {
        if (sd_.Held(n) < 0) return false;
      }
      return true;
    });
  }

  AgentHome home_;
  RawGateway gw_;
  StandInManager sd_;
  std::unique_ptr<RunningAgent> first_;
  std::unique_ptr<Process> second_;
};

TEST_F(AgentDeath, EachSessionGoesToTheStoreByNameAndLeavesItWhenItEnds) {
  Start();
  // The two copies of the record, kept even when a terminal hangs up.
  ASSERT_TRUE(StoreHolds({"record-0", "record-1"}));
  EXPECT_TRUE(sd_.Got("FDSTORE=1\nFDNAME=record-0\nFDPOLL=0"));
  EXPECT_TRUE(sd_.Got("FDSTORE=1\nFDNAME=record-1\nFDPOLL=0"));
  CreateSession(gw_, "s1");
  ASSERT_TRUE(gw_.WaitForType("session.started", 0, kWait));
  ASSERT_TRUE(StoreHolds({"pty-1", "pid-1"}));
  for (const auto& m : sd_.messages) {
    if (m.text.starts_with("FDSTORE=1")) {
      EXPECT_EQ(m.fds, 1u) << m.text;
    }
  }
  EXPECT_TRUE(sd_.Got("FDSTORE=1\nFDNAME=pty-1\nFDPOLL=0"));
  EXPECT_TRUE(sd_.Got("FDSTORE=1\nFDNAME=pid-1\nFDPOLL=0"));
  EXPECT_EQ(handover::PidOf(sd_.Held("pid-1")), Children(first_->pid()).at(0));

  Type(gw_, "s1", "exit 3\r");
  ASSERT_TRUE(gw_.WaitFor([](const RawState& s) { return ExitCode(s, "s1") == 3; }, kWait));
  ASSERT_TRUE(sd_.WaitFor([&] {
    return sd_.Got("FDSTOREREMOVE=1\nFDNAME=pty-1") && sd_.Got("FDSTOREREMOVE=1\nFDNAME=pid-1");
  })) << first_->Stderr();
  // What is left: the record's two copies and the memfd that keeps the outboxes.
  EXPECT_EQ(sd_.store.size(), 3u);
  EXPECT_EQ(sd_.store.count("kept"), 1u);
}

TEST_F(AgentDeath, AfterSigkillTheNextAgentTakesEverySessionUp) {
  Start();
  for (const char* id : {"idle", "ends"}) CreateSession(gw_, id);
  ASSERT_TRUE(gw_.WaitForType("session.started", 1, kWait));
  ASSERT_TRUE(StoreHolds({"pty-1", "pid-1", "pty-2", "pid-2"}));
  Type(gw_, "idle", "echo before-''ok\r");
  ASSERT_TRUE(WaitForOutput(gw_, "idle", "before-ok", kWait));
  const auto idleShell = handover::PidOf(sd_.Held("pid-1"));

  ASSERT_EQ(::kill(first_->pid(), SIGKILL), 0);
  ASSERT_TRUE(first_->process().Wait(kWait));
  // While no agent runs, the second shell is told to end: its terminal is held by the store.
  const std::string exit7 = "exit 7\r";
  ASSERT_EQ(::write(sd_.Held("pty-2"), exit7.data(), exit7.size()),
            static_cast<ssize_t>(exit7.size()));
  pollfd ended{sd_.Held("pid-2"), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 60'000), 1);

  Restart();
  const auto hello = WaitForHello(gw_, 1, kWait);
  ASSERT_TRUE(hello) << second_->Stderr();
  EXPECT_EQ(*hello, (std::vector<std::string>{"ends", "idle"}));
  ASSERT_TRUE(second_->WaitForStderr("msg=\"sessions recovered\" sessions=2 ended=1", kWait))
      << second_->Stderr();
  // The shell that ended meanwhile is reported with its status, after the announcement.
  ASSERT_TRUE(gw_.WaitFor([](const RawState& s) { return ExitCode(s, "ends").has_value(); }, kWait))
      << second_->Stderr();
  EXPECT_EQ(ExitCode(gw_.state(), "ends"), 7);
  // The idle shell is the same process, and answers input and a resize.
  EXPECT_EQ(handover::PidOf(sd_.Held("pid-1")), idleShell);
  Type(gw_, "idle", "echo after-''ok\r");
  EXPECT_TRUE(WaitForOutput(gw_, "idle", "after-ok", kWait, 1)) << second_->Stderr();
  gw_.Send(*proto::NewEnvelope("session.resize", proto::SessionResize{"idle", 100, 40}).Bytes());
  Type(gw_, "idle", "stty size\r");
  EXPECT_TRUE(WaitForOutput(gw_, "idle", "40 100", kWait, 1)) << second_->Stderr();
  // The ended session has left the store.
  ASSERT_TRUE(sd_.WaitFor([&] { return sd_.Held("pid-2") < 0 && sd_.Held("pty-2") < 0; }));

  // A stop ends the adopted shell too.
  second_->Signal(SIGTERM);
  EXPECT_EQ(second_->Wait(kWait), 0) << second_->Stderr();
  pollfd idleEnded{sd_.Held("pid-1"), POLLIN, 0};
  EXPECT_EQ(::poll(&idleEnded, 1, 60'000), 1);
}

// The agent dies while a session's shell is about to flood its terminal with several times what
// an outage keeps of a session, and the next agent's first dial takes a while (the gateway holds
// its answer): the flood waits on the terminal as for a slow reader, and once the connection is
// up every line arrives and nothing is reported dropped.
TEST_F(AgentDeath, AFloodWhileTheRestartedAgentDialsLosesNothing) {
  Start();
  CreateSession(gw_, "flood");
  ASSERT_TRUE(gw_.WaitForType("session.started", 0, kWait));
  ASSERT_TRUE(StoreHolds({"pty-1", "pid-1"}));
  TempDir dir;
  const std::string go = dir.path() + "/go";
  const std::string marker = dir.path() + "/flood-over";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  constexpr long kLines = 400000;  // about 4.3 MB through the terminal, four times the bound
  Type(gw_, "flood", FloodCommand(go, kLines, marker));
  // The command's echo: the shell has it.
  ASSERT_TRUE(WaitForOutput(gw_, "flood", "flood-over", kWait)) << first_->Stderr();
  const std::optional<pid_t> shell = handover::PidOf(sd_.Held("pid-1"));
  ASSERT_TRUE(shell);

  ASSERT_EQ(::kill(first_->pid(), SIGKILL), 0);
  ASSERT_TRUE(first_->process().Wait(kWait));
  gw_.HoldUpgrades(true);
  Restart();
  ASSERT_TRUE(gw_.WaitFor([](const RawState& s) { return s.requests.size() >= 2; }, kWait))
      << second_->Stderr();
  ASSERT_TRUE(StartFlood(go, kWait)) << second_->Stderr();
  const FloodState during = WaitForFloodHeldOrOver(*shell, marker);
  gw_.HoldUpgrades(false);
  EXPECT_EQ(during, FloodState::kWriterHeld);
  ASSERT_TRUE(WaitForHello(gw_, 1, kWait)) << second_->Stderr();
  const std::string last = "n-" + std::to_string(kLines) + "\r\n";
  ASSERT_TRUE(gw_.WaitFor(
      [&](const RawState& s) { return TailOn(s, "flood", 1).find(last) != std::string::npos; },
      kWait))
      << second_->Stderr();
  std::vector<long> lines = FloodLines(gw_.state(), "flood", 2);
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kLines)) << second_->Stderr();
  EXPECT_FALSE(lines.empty() || lines.front() != 1 || lines.back() != kLines);
  EXPECT_THAT(second_->Stderr(), testing::Not(HasSubstr("session output dropped")));
  second_->Signal(SIGTERM);
  EXPECT_EQ(second_->Wait(kWait), 0) << second_->Stderr();
}

// What the store passes and the record does not name, or names wrongly, is not trusted: it is
// closed and taken out of the store, and a shell among it is killed.
TEST_F(AgentDeath, WhatTheRecordDoesNotNameIsClosedAndTakenOutOfTheStore) {
  Start();
  CreateSession(gw_, "kept");
  ASSERT_TRUE(gw_.WaitForType("session.started", 0, kWait));
  ASSERT_TRUE(StoreHolds({"pty-1", "pid-1"}));
  ASSERT_EQ(::kill(first_->pid(), SIGKILL), 0);
  ASSERT_TRUE(first_->process().Wait(kWait));
  // A stray descriptor in the store, and a pidfd under a name the record does not know.
  base::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  sd_.store.emplace("stray", std::move(null));
  const pid_t stray = ::fork();
  if (stray == 0) {
    ::pause();
    ::_exit(0);
  }
  sd_.store.emplace("pid-77", base::Fd(static_cast<int>(::syscall(SYS_pidfd_open, stray, 0u))));

  Restart();
  ASSERT_TRUE(WaitForHello(gw_, 1, kWait)) << second_->Stderr();
  ASSERT_TRUE(second_->WaitForStderr("msg=\"handed-over descriptor not used\"", kWait, 2))
      << second_->Stderr();
  EXPECT_THAT(second_->Stderr(), HasSubstr("descriptor stray not in the record"));
  ASSERT_TRUE(sd_.WaitFor([&] { return sd_.Got("FDSTOREREMOVE=1\nFDNAME=stray"); }));
  EXPECT_TRUE(sd_.Got("FDSTOREREMOVE=1\nFDNAME=pid-77"));
  // The process no session holds has been killed; the session the record names lives on.
  int status = 0;
  ASSERT_EQ(::waitpid(stray, &status, 0), stray);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  Type(gw_, "kept", "echo kept-''ok\r");
  EXPECT_TRUE(WaitForOutput(gw_, "kept", "kept-ok", kWait, 1)) << second_->Stderr();
}

// A new program handed a record it cannot read (here by a stand-in for the previous program)
// takes up nothing it was given: every descriptor is closed, the shell among them killed, and
// it serves on with no session.
TEST_F(AgentDeath, AnUnreadableRecordEndsEveryShellItWasHanded) {
  base::Fd junk(::memfd_create("record-0", MFD_CLOEXEC));
  const std::string garbage("AGENTHO\n\x02\0\0\0garbage", 19);
  ASSERT_EQ(::write(junk.get(), garbage.data(), garbage.size()), 19);
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::pause();
    ::_exit(0);
  }
  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, shell, 0u)));
  Process next(AGENT_BINARY, {"run"}, home_.Env({{"AGENT_HANDOVER_FDS", "record-0=3:pid-1=4"}}),
               {junk.get(), pidfd.get()});
  const auto hello = WaitForHello(gw_, 0, kWait);
  ASSERT_TRUE(hello) << next.Stderr();
  EXPECT_TRUE(hello->empty());
  EXPECT_THAT(next.Stderr(), HasSubstr("level=ERROR msg=\"handover unreadable\""));
  int status = 0;
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
