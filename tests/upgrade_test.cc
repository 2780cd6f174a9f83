// Upgrading in place: SIGUSR2 makes a running agent hand its sessions over to the program now
// installed at the path it was started from, in the same process. The sessions live on, their
// output arrives without a gap or a repeat, and a program that cannot take over is refused
// while every session goes on answering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "internal/base/base64.h"
#include "proto/proto.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using testing::HasSubstr;

const std::string kToken = "tok-upgrade-5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d";

// The agent installed in a directory of the test's own: a new program is put in its place
// the way a package manager does it, written beside it and renamed over it, so the running
// process keeps the old file.
class Upgrade : public testing::Test {
 protected:
  Upgrade() {
    home_.WriteConfig(TestConfig(gw_.url(), {}, kToken));
    Install(AGENT_BINARY);
  }

  void Install(const std::string& from, int mode = 0755) {
    const std::string next = installed_ + ".new";
    std::filesystem::copy_file(from, next, std::filesystem::copy_options::overwrite_existing);
    ::chmod(next.c_str(), static_cast<mode_t>(mode));
    std::filesystem::rename(next, installed_);
  }
  // Installs a copy of the agent whose bytes at offset are replaced.
  void InstallPatched(std::size_t offset, const std::string& bytes) {
    std::string program = ReadFile(AGENT_BINARY);
    program.replace(offset, bytes.size(), bytes);
    const std::string patched = dir_.path() + "/patched";
    WriteFile(patched, program, 0755);
    Install(patched);
  }

  // Installs a copy of the agent cut short, as a copy in progress or a full disk leaves it.
  void InstallTruncated(std::size_t bytes) {
    std::string program = ReadFile(AGENT_BINARY);
    program.resize(bytes);
    const std::string cut = dir_.path() + "/cut";
    WriteFile(cut, program, 0755);
    Install(cut);
  }

  void Start() {
    agent_ =
        std::make_unique<RunningAgent>(installed_, home_, kToken, std::vector<std::string>{"run"});
    ASSERT_TRUE(WaitForHello(gw_, 0, 60s)) << agent_->Stderr();
  }
  void Signal() { ASSERT_EQ(::kill(agent_->pid(), SIGUSR2), 0); }

  // Each session answers a line typed now, on the given connection.
  void ExpectAnswers(const std::string& id, const std::string& word, int connection) {
    Type(gw_, id, "echo " + word + "-''ok\r");
    EXPECT_TRUE(WaitForOutput(gw_, id, word + "-ok", 60s, connection)) << id << "\n"
                                                                       << agent_->Stderr();
  }

  TempDir dir_;
  AgentHome home_;
  RawGateway gw_;
  const std::string installed_ = dir_.path() + "/agent";
  std::unique_ptr<RunningAgent> agent_;
};

// The numbers of the lines "n-<number>" in text, in order.
std::vector<long> Numbers(const std::string& text) {
  static const std::regex line("n-([0-9]+)\r\n");
  std::vector<long> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stol((*it)[1]));
  }
  return out;
}

std::optional<std::int64_t> ExitCode(const RawState& s, const std::string& id) {
  for (const auto& m : s.OfType("session.closed")) {
    auto env = proto::DecodeEnvelope(m.data);
    proto::SessionClosed closed;
    if (env && !env->ParsePayload(closed) && closed.SessionID == id) return closed.ExitCode;
  }
  return std::nullopt;
}

TEST_F(Upgrade, SessionsLiveOnUnderTheNewProgram) {
  Start();
  for (const char* id : {"exits", "idle", "lines"}) CreateSession(gw_, id);
  ASSERT_TRUE(gw_.WaitForType("session.started", 2, 60s));
  const std::string go = dir_.path() + "/go";
  Type(gw_, "lines", "i=0; while [ $i -lt 1000000 ]; do i=$((i+1)); echo n-$i; sleep 0.01; done\r");
  // Exits once the new program has announced it.
  Type(gw_, "exits", "while [ ! -e " + go + " ]; do sleep 0.05; done; exit 7\r");
  ASSERT_TRUE(
      gw_.WaitFor([](const RawState& s) { return Numbers(Output(s, "lines")).size() >= 20; }, 60s));
  const std::vector<pid_t> shells = Children(agent_->pid());
  ASSERT_EQ(shells.size(), 3u);

  Install(AGENT_NEXT_BINARY);
  Signal();
  const auto hello = WaitForHello(gw_, 1, 60s);
  ASSERT_TRUE(hello) << agent_->Stderr();
  EXPECT_EQ(*hello, (std::vector<std::string>{"exits", "idle", "lines"}));

  // The same process runs the new program, and its shells are the same.
  const char state = ProcState(agent_->pid());
  EXPECT_TRUE(state != 0 && state != 'Z') << state;
  EXPECT_TRUE(
      std::filesystem::equivalent("/proc/" + std::to_string(agent_->pid()) + "/exe", installed_));
  std::vector<pid_t> after = Children(agent_->pid());
  std::sort(after.begin(), after.end());
  std::vector<pid_t> before = shells;
  std::sort(before.begin(), before.end());
  EXPECT_EQ(after, before);
  { std::ofstream(go.c_str()); }

  // The old connection ended with a close the gateway answered.
  const RawState first = gw_.state();
  ASSERT_EQ(first.closes.count(0), 1u);
  EXPECT_EQ(first.closes.at(0), 1001);

  // The idle session answers input and a resize.
  ExpectAnswers("idle", "idle", 1);
  gw_.Send(*proto::NewEnvelope("session.resize", proto::SessionResize{"idle", 100, 40}).Bytes());
  Type(gw_, "idle", "stty size\r");
  EXPECT_TRUE(WaitForOutput(gw_, "idle", "40 100", 60s, 1)) << agent_->Stderr();

  // The third session's end is reported with its status.
  ASSERT_TRUE(gw_.WaitFor([](const RawState& s) { return ExitCode(s, "exits").has_value(); }, 60s))
      << agent_->Stderr();
  EXPECT_EQ(ExitCode(gw_.state(), "exits"), 7);

  // The numbered lines, across both connections, without a gap or a repeat.
  const long lastBefore = Numbers(Output(first, "lines")).back();
  ASSERT_TRUE(gw_.WaitFor(
      [&](const RawState& s) {
        auto n = Numbers(Output(s, "lines", 1));
        return !n.empty() && n.back() > lastBefore + 50;
      },
      60s));
  const std::vector<long> numbers = Numbers(Output(gw_.state(), "lines"));
  ASSERT_FALSE(numbers.empty());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], static_cast<long>(i) + 1) << "line " << i << " around the upgrade";
  }

  // The log tells both versions and what was taken over.
  const auto upgrading = agent_->Records("upgrading");
  ASSERT_EQ(upgrading.size(), 1u);
  EXPECT_THAT(upgrading[0],
              HasSubstr(std::string("from=") + AGENT_VERSION + " to=" + AGENT_VERSION + "+next"));
  const auto upgraded = agent_->WaitForRecord("upgraded", 60s);
  ASSERT_TRUE(upgraded);
  EXPECT_THAT(*upgraded, HasSubstr(std::string("from=") + AGENT_VERSION + " to=" + AGENT_VERSION +
                                   "+next sessions=3 took_us="));
  EXPECT_TRUE(agent_->Records("upgrade refused").empty());
  EXPECT_EQ(agent_->Records("starting agent").size(), 1u);
}

// Offsets in the agent's file: the ELF machine and the format in the handover note.
std::size_t NoteFormatOffset(const std::string& program) {
  const std::string name("brackwell\0\0\0", 12);
  const std::size_t at = program.find(name + std::string("\x02\x00\x00\x00", 4));
  return at == std::string::npos ? at : at + name.size();
}

TEST_F(Upgrade, AProgramThatCannotTakeOverIsRefusedAndEverySessionAnswers) {
  Start();
  CreateSession(gw_, "s");
  ASSERT_TRUE(gw_.WaitForType("session.started", 0, 60s));
  const std::size_t format = NoteFormatOffset(ReadFile(AGENT_BINARY));
  ASSERT_NE(format, std::string::npos);

  struct Case {
    std::string name;
    std::function<void()> install;
    std::string reason;
  } cases[] = {
      {"removed", [&] { std::filesystem::remove(installed_); }, "no such file or directory"},
      {"not executable", [&] { Install(AGENT_BINARY, 0644); }, "permission denied"},
      {"older program", [&] { Install("/bin/true"); }, "carries no handover note"},
      {"another format", [&] { InstallPatched(format, std::string("\x03", 1)); },
       "reads handover format 3, this program writes format 2"},
      {"cut short", [&] { InstallTruncated(64 * 1024); }, "is cut short"},
      {"exits at start", [&] { Install(SUCCESSOR_EXITS); }, "did not start (exit status 1)"},
      {"crashes at start", [&] { Install(SUCCESSOR_CRASHES); }, "did not start (signal SEGV)"},
  };
  std::size_t refused = 0;
  for (const Case& c : cases) {
    c.install();
    Signal();
    const auto record = agent_->WaitForRecord("upgrade refused", 60s, ++refused);
    ASSERT_TRUE(record) << c.name << "\n" << agent_->Stderr();
    EXPECT_THAT(*record, HasSubstr(c.reason)) << c.name;
    EXPECT_THAT(*record, HasSubstr("level=ERROR")) << c.name;
    ExpectAnswers("s", "x" + std::to_string(refused), 0);
  }
  // Nothing was handed over: one connection all along, nothing logged as upgrading.
  EXPECT_EQ(gw_.state().connections, 1);
  EXPECT_TRUE(agent_->Records("upgrading").empty());
}

// The program checked is the program run: a file put in its place after the check (here one
// that crashes at start) is never executed. The gateway keeps TCP open after the close, so the
// handover waits out its closing bound with the new file in place.
TEST_F(Upgrade, AFileReplacedAfterTheCheckIsNotTheOneRun) {
  gw_.KeepOpenAfterClose(true);
  Start();
  CreateSession(gw_, "s");
  ASSERT_TRUE(gw_.WaitForType("session.started", 0, 60s));
  Install(AGENT_NEXT_BINARY);
  Signal();
  ASSERT_TRUE(agent_->WaitForRecord("upgrading", 60s)) << agent_->Stderr();
  Install(SUCCESSOR_CRASHES);
  const auto upgraded = agent_->WaitForRecord("upgraded", 60s);
  ASSERT_TRUE(upgraded) << agent_->Stderr();
  EXPECT_THAT(*upgraded, HasSubstr("to=" + std::string(AGENT_VERSION) + "+next"));
  ASSERT_TRUE(WaitForHello(gw_, 1, 60s)) << agent_->Stderr();
  ExpectAnswers("s", "after", 1);
}

// The new program is run once, as a child, before anything is handed over: one that the kernel
// will not run is refused while the connection and the session go on untouched.
TEST_F(Upgrade, AProgramTheKernelWillNotRunIsRefusedBeforeAnythingIsHandedOver) {
  Start();
  CreateSession(gw_, "s");
  ASSERT_TRUE(gw_.WaitForType("session.started", 0, 60s));
  // A program whose note is right but which the kernel will not run: another machine.
  InstallPatched(18, std::string("\xff\xff", 2));
  Signal();
  const auto record = agent_->WaitForRecord("upgrade refused", 60s);
  ASSERT_TRUE(record) << agent_->Stderr();
  EXPECT_THAT(*record, HasSubstr("exec " + installed_ + ": exec format error"));
  EXPECT_TRUE(agent_->Records("upgrading").empty()) << agent_->Stderr();
  ExpectAnswers("s", "back", 0);
  EXPECT_EQ(gw_.state().connections, 1);
}

}  // namespace

namespace {

TEST_F(Upgrade, TenHandoversInARowLeaveNoDescriptorBehind) {
  Start();
  for (const char* id : {"a", "b"}) CreateSession(gw_, id);
  ASSERT_TRUE(gw_.WaitForType("session.started", 1, 60s));
  ExpectAnswers("a", "first", 0);
  const std::size_t fds = FdTargets(agent_->pid()).size();
  for (int i = 1; i <= 10; ++i) {
    Install(i % 2 == 1 ? AGENT_NEXT_BINARY : AGENT_BINARY);
    Signal();
    const auto hello = WaitForHello(gw_, i, 60s);
    ASSERT_TRUE(hello) << "handover " << i << "\n" << agent_->Stderr();
    EXPECT_EQ(*hello, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(agent_->WaitForRecord("upgraded", 60s, static_cast<std::size_t>(i)));
  }
  ExpectAnswers("a", "last", 10);
  ExpectAnswers("b", "last", 10);
  // The gateway connection is the same kind of descriptor before and after; the record's
  // memfd is gone, and nothing else was left open.
  EXPECT_EQ(FdTargets(agent_->pid()).size(), fds);
  for (const std::string& target : FdTargets(agent_->pid())) {
    EXPECT_EQ(target.find("agent-handover"), std::string::npos) << target;
  }
  EXPECT_EQ(Children(agent_->pid()).size(), 2u);
  EXPECT_TRUE(agent_->Records("upgrade refused").empty());
}

// Between connections the handover ends the pause before the next attempt, and the new
// program dials at once.
TEST_F(Upgrade, DuringAnOutageTheNewProgramDialsAtOnce) {
  Start();
  CreateSession(gw_, "s");
  ASSERT_TRUE(gw_.WaitForType("session.started", 0, 60s));
  gw_.Kill();
  ASSERT_TRUE(agent_->WaitForRecord("connection lost", 60s)) << agent_->Stderr();
  // The agent now pauses 5 s before its first attempt; the gateway is back meanwhile.
  gw_.Restart();
  const auto asked = std::chrono::steady_clock::now();
  Signal();
  const auto hello = WaitForHello(gw_, 1, 60s);
  ASSERT_TRUE(hello) << agent_->Stderr();
  EXPECT_EQ(*hello, std::vector<std::string>{"s"});
  EXPECT_TRUE(agent_->Records("reconnect failed").empty());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << agent_->Stderr();
  ExpectAnswers("s", "after", 1);
}

}  // namespace

namespace {

// What the sessions printed while no connection was up, and the end of one that exited then,
// are handed over with the sessions and reach the gateway once the new program connects:
// every line once, in order, and the exit status.
TEST_F(Upgrade, OutputKeptDuringAnOutageIsHandedOver) {
  Start();
  for (const char* id : {"exits", "lines"}) CreateSession(gw_, id);
  ASSERT_TRUE(gw_.WaitForType("session.started", 1, 60s));
  const std::string go = dir_.path() + "/go";
  const std::string printed = dir_.path() + "/printed";
  Type(gw_, "lines",
       "while [ ! -e " + go + " ]; do sleep 0.05; done; seq 1 5000 | sed s/^/n-/; : > " + printed +
           "\r");
  // Ends once the other has printed everything into its terminal.
  Type(gw_, "exits", "while [ ! -e " + printed + " ]; do sleep 0.05; done; exit 7\r");
  ASSERT_TRUE(WaitForOutput(gw_, "lines", printed, 60s, 0)) << agent_->Stderr();
  ASSERT_TRUE(WaitForOutput(gw_, "exits", printed, 60s, 0)) << agent_->Stderr();
  gw_.Kill();
  ASSERT_TRUE(agent_->WaitForRecord("connection lost", 60s)) << agent_->Stderr();
  { std::ofstream(go.c_str()); }
  ASSERT_TRUE(agent_->WaitForRecord("session ended", 60s)) << agent_->Stderr();

  Install(AGENT_NEXT_BINARY);
  Signal();
  ASSERT_TRUE(agent_->WaitForRecord("upgraded", 60s)) << agent_->Stderr();
  gw_.Restart();
  const auto hello = WaitForHello(gw_, 1, 60s);
  ASSERT_TRUE(hello) << agent_->Stderr();
  EXPECT_EQ(*hello, std::vector<std::string>{"lines"});

  ASSERT_TRUE(gw_.WaitFor(
      [](const RawState& s) {
        auto n = Numbers(Output(s, "lines", 1));
        return !n.empty() && n.back() == 5000;
      },
      60s))
      << agent_->Stderr();
  const std::vector<long> numbers = Numbers(Output(gw_.state(), "lines", 1));
  ASSERT_EQ(numbers.size(), 5000u);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], static_cast<long>(i) + 1) << "line " << i;
  }
  ASSERT_TRUE(gw_.WaitFor([](const RawState& s) { return ExitCode(s, "exits").has_value(); }, 60s))
      << agent_->Stderr();
  EXPECT_EQ(ExitCode(gw_.state(), "exits"), 7);
  EXPECT_TRUE(agent_->Records("upgrade refused").empty());
  ExpectAnswers("lines", "after", 1);
}

}  // namespace
