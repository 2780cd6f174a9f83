// The handover record: what it carries through a serialise and parse, every way a record can be
// unusable, the memfd that carries it, and the note by which a program file says which record
// it reads.
#include "internal/handover/handover.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "internal/base/crc32c.h"
#include "tests/support/process.h"

namespace {

using testing::HasSubstr;

handover::Record Sample() {
  handover::Record r;
  r.sequence = 41;
  r.fromVersion = "0.2.0";
  r.upgrade = true;
  r.askedAtNs = 123456789012345;
  r.attempts = 1;
  r.configPath = "/home/u/.config/brackwell/agent.yaml";
  r.config = {"https://api", "wss://gw:8443", "tok", "host-1", "dev ice"};
  r.shellFileLimit = 1024;
  r.nextSerial = 9;
  r.sessions.push_back({"session-a", 3, 4242, true, 80, 24, std::string("ls\r\0\xff", 5)});
  r.sessions.push_back({"session-b", 8, 4243, false, 0, 0, ""});  // output ended, reap pending
  r.agentState = std::string("\x00\x01kept output\xff", 14);
  return r;
}

TEST(HandoverRecord, CarriesEverythingThroughSerialiseAndParse) {
  const handover::Record r = Sample();
  auto back = handover::Parse(handover::Serialise(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);

  handover::Record empty;
  auto none = handover::Parse(handover::Serialise(empty));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, empty);
  EXPECT_FALSE(none->shellFileLimit);
}

TEST(HandoverRecord, EveryRecordCutShortIsRefused) {
  const std::string bytes = handover::Serialise(Sample());
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = handover::Parse(std::string_view(bytes).substr(0, n));
    ASSERT_FALSE(r) << "accepted the first " << n << " of " << bytes.size() << " bytes";
  }
}

// A record half overwritten by the next one, as a process that dies in the middle of a write
// leaves it: every mix of the two is refused.
TEST(HandoverRecord, EveryTornWriteIsRefused) {
  const std::string before = handover::Serialise(Sample());
  handover::Record next = Sample();
  ++next.sequence;
  next.sessions[0].cols = 132;
  const std::string after = handover::Serialise(next);
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t n = 1; n < after.size(); ++n) {
    if (before.compare(n, std::string::npos, after, n) == 0) break;  // nothing of before left
    const std::string torn = after.substr(0, n) + before.substr(n);
    if (torn == before || torn == after) continue;
    ASSERT_FALSE(handover::Parse(torn)) << "accepted a write torn after " << n << " bytes";
  }
}

struct BadCase {
  std::string name;
  std::function<std::string()> bytes;
  std::string error;
};

// The record with its sessions replaced.
std::string WithSessions(std::vector<handover::Session> sessions) {
  handover::Record r = Sample();
  r.sessions = std::move(sessions);
  return handover::Serialise(r);
}

handover::Session At(std::string id, std::uint64_t serial, std::int32_t pid) {
  return {std::move(id), serial, pid, true, 1, 1, ""};
}

class HandoverBadRecord : public testing::TestWithParam<BadCase> {};

TEST_P(HandoverBadRecord, IsRefusedWithTheReason) {
  auto r = handover::Parse(GetParam().bytes());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandoverBadRecord,
    testing::Values(
        BadCase{"Empty", [] { return std::string(); }, "not a handover record"},
        BadCase{"OtherMagic",
                [] {
                  std::string b = handover::Serialise(Sample());
                  b[0] = 'X';
                  return b;
                },
                "not a handover record"},
        BadCase{"OtherFormat",
                [] {
                  std::string b = handover::Serialise(Sample());
                  b[8] = 1;  // the format follows the eight bytes of the magic
                  return b;
                },
                "handover record of format 1, this program reads format 2"},
        BadCase{"FlippedByte",
                [] {
                  std::string b = handover::Serialise(Sample());
                  b[b.size() / 2] ^= 0x20;
                  return b;
                },
                "torn"},
        BadCase{"BytesAfterTheEnd", [] { return handover::Serialise(Sample()) + "x"; },
                "bytes after its end"},
        BadCase{"NoProcess", [] { return WithSessions({At("a", 1, 0)}); }, "bad serial"},
        BadCase{"SerialNotGivenYet", [] { return WithSessions({At("a", 9, 10)}); }, "bad serial"},
        BadCase{"SerialTwice",
                [] {
                  return WithSessions({At("a", 1, 10), At("b", 1, 11)});
                },
                "bad serial"},
        BadCase{"SessionTwice",
                [] {
                  return WithSessions({At("a", 1, 10), At("a", 2, 11)});
                },
                "a session given twice"},
        BadCase{"CountBeyondTheBytes",
                [] {
                  // A count of 2^40 sessions in a record of a few hundred bytes, with a
                  // checksum that holds: a hostile record, not a torn one.
                  handover::Record r = Sample();
                  r.sessions.clear();
                  std::string b = handover::Serialise(r);
                  const std::size_t at = b.size() - 8 - r.agentState.size() - 8;
                  b[at + 5] = 1;
                  std::string body = b.substr(24);
                  const std::uint32_t crc = base::Crc32c(body);
                  for (int i = 0; i < 4; ++i)
                    b[12 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
                  return b;
                },
                "truncated"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// A depot that remembers what it holds, as the service manager's store does.
class MemoryDepot final : public handover::Depot {
 public:
  base::Status Put(std::string_view name, int fd) override {
    held.emplace(std::string(name), ::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    return std::nullopt;
  }
  base::Status Remove(std::string_view name) override {
    auto [from, to] = held.equal_range(std::string(name));
    for (auto it = from; it != to; ++it) ::close(it->second);
    held.erase(from, to);
    return std::nullopt;
  }
  ~MemoryDepot() override {
    for (auto& [name, fd] : held) ::close(fd);
  }
  // What a new process would be handed: a copy of every descriptor, by name.
  std::vector<handover::Named> Handed() const {
    std::vector<handover::Named> out;
    for (const auto& [name, fd] : held) {
      out.push_back({name, base::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 3))});
    }
    return out;
  }
  std::multimap<std::string, int> held;
};

// A process to stand for a shell (a child of the test, sleeping), with its pidfd.
struct Shell {
  Shell() {
    pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    pidfd = base::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
    terminal = base::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  }
  ~Shell() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Whether it has been killed (it is reaped here, so its status says).
  bool Killed() {
    if (pid <= 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    pid = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  pid_t pid;
  base::Fd pidfd;
  base::Fd terminal;
};

handover::Record Fixed() {
  handover::Record r;
  r.fromVersion = "0.2.0";
  r.config = {"https://api", "wss://gw", "tok", "host", "dev"};
  return r;
}

TEST(HandoverKeeper, KeepsTheRecordCurrentAndTheDescriptorsByName) {
  MemoryDepot depot;
  auto keeper = handover::Keeper::Create(depot, Fixed());
  ASSERT_TRUE(keeper) << keeper.error().message();
  Shell a, b;
  keeper->Add("a", a.pid, a.terminal.get(), a.pidfd.get(), 80, 24);
  keeper->Add("b", b.pid, b.terminal.get(), b.pidfd.get(), 100, 30);
  keeper->Resize("a", 132, 43);
  EXPECT_EQ(depot.held.count("pty-1"), 1u);
  EXPECT_EQ(depot.held.count("pid-2"), 1u);
  EXPECT_EQ(depot.held.count("record-0") + depot.held.count("record-1"), 2u);

  handover::Taken t = handover::Take(depot.Handed(), depot);
  ASSERT_TRUE(t.record) << (t.unreadable ? t.unreadable->message() : "");
  EXPECT_TRUE(t.problems.empty()) << t.problems.front();
  ASSERT_EQ(t.sessions.size(), 2u);
  EXPECT_EQ(t.sessions[0].session.id, "a");
  EXPECT_EQ(t.sessions[0].session.pid, a.pid);
  EXPECT_EQ(t.sessions[0].session.cols, 132);
  EXPECT_EQ(t.sessions[0].session.rows, 43);
  EXPECT_GE(t.sessions[0].terminal.get(), 0);
  EXPECT_EQ(handover::PidOf(t.sessions[1].process.get()), b.pid);

  // An ended session leaves the record first, then the depot.
  keeper->Remove("a");
  EXPECT_EQ(depot.held.count("pty-1") + depot.held.count("pid-1"), 0u);
  handover::Taken after = handover::Take(depot.Handed(), depot);
  ASSERT_TRUE(after.record);
  ASSERT_EQ(after.sessions.size(), 1u);
  EXPECT_EQ(after.sessions[0].session.id, "b");
}

// Whatever a process dies in the middle of, the other copy holds the state before the change.
TEST(HandoverKeeper, AWriteCutShortLeavesThePreviousStateReadable) {
  MemoryDepot depot;
  auto keeper = handover::Keeper::Create(depot, Fixed());
  ASSERT_TRUE(keeper);
  Shell a;
  keeper->Add("a", a.pid, a.terminal.get(), a.pidfd.get(), 80, 24);
  const handover::Record before = keeper->record();
  keeper->Resize("a", 90, 25);
  // The copy just written, cut short as a dying write leaves it.
  const int newest = keeper->memfds()[keeper->record().sequence % 2];
  for (off_t cut : {off_t{0}, off_t{5}, off_t{30}, off_t{60}}) {
    ASSERT_EQ(::ftruncate(newest, cut), 0);
    handover::Taken t = handover::Take(depot.Handed(), depot);
    ASSERT_TRUE(t.record) << "cut at " << cut;
    EXPECT_EQ(t.record->sequence, before.sequence);
    ASSERT_EQ(t.sessions.size(), 1u);
    EXPECT_EQ(t.sessions[0].session.cols, 80);
  }
}

TEST(HandoverTake, WhatIsNotWhatTheRecordSaysIsNeverTrusted) {
  MemoryDepot depot;
  auto keeper = handover::Keeper::Create(depot, Fixed());
  ASSERT_TRUE(keeper);
  Shell good, impostor, noTerminal, stray;
  keeper->Add("good", good.pid, good.terminal.get(), good.pidfd.get(), 80, 24);
  // The record names another process than the one whose pidfd is kept under its name.
  keeper->Add("impostor", impostor.pid + 100000, impostor.terminal.get(), impostor.pidfd.get(), 80,
              24);
  // A terminal that is a plain file.
  base::Fd file(::open("/dev/null", O_RDWR | O_CLOEXEC));
  keeper->Add("no-terminal", noTerminal.pid, file.get(), noTerminal.pidfd.get(), 80, 24);
  // A shell's pidfd that no session names (the process died between storing and recording).
  depot.Put("pid-99", stray.pidfd.get());

  handover::Taken t = handover::Take(depot.Handed(), depot);
  ASSERT_TRUE(t.record);
  ASSERT_EQ(t.sessions.size(), 1u);
  EXPECT_EQ(t.sessions[0].session.id, "good");
  EXPECT_THAT(t.lost, testing::UnorderedElementsAre("impostor", "no-terminal"));
  EXPECT_EQ(t.problems.size(), 3u);
  // The shell whose pidfd could be trusted, and the stray one, are ended; the impostor's
  // process is not signalled through a handle that is not what the record says.
  EXPECT_TRUE(noTerminal.Killed());
  EXPECT_TRUE(stray.Killed());
  pollfd p{impostor.pidfd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the impostor's process was signalled";
  // What was not used has left the depot.
  EXPECT_EQ(depot.held.count("pid-99"), 0u);
  EXPECT_EQ(depot.held.count("pid-2") + depot.held.count("pid-3"), 0u);
  EXPECT_EQ(depot.held.count("pid-1"), 1u);
}

TEST(HandoverTake, AnUnreadableRecordEndsEveryShellHandedOn) {
  MemoryDepot depot;
  Shell a, b;
  base::Fd junk(::memfd_create("record-0", MFD_CLOEXEC));
  ASSERT_EQ(::write(junk.get(), "AGENTHO\n\x02\0\0\0garbage", 19), 19);
  depot.Put("record-0", junk.get());
  depot.Put("pid-1", a.pidfd.get());
  depot.Put("pty-1", a.terminal.get());
  depot.Put("pid-2", b.pidfd.get());

  handover::Taken t = handover::Take(depot.Handed(), depot);
  EXPECT_FALSE(t.record);
  ASSERT_TRUE(t.unreadable);
  EXPECT_THAT(t.unreadable->message(), HasSubstr("handover record"));
  EXPECT_TRUE(t.sessions.empty());
  EXPECT_TRUE(a.Killed());
  EXPECT_TRUE(b.Killed());
  EXPECT_EQ(depot.held.count("pid-1") + depot.held.count("pty-1") + depot.held.count("pid-2"), 0u);
}

// Program files and what their note says.
class HandoverProgram : public testing::Test {
 protected:
  std::string Copy(const std::string& from, const std::string& name, int mode) {
    const std::string to = dir_.path() + "/" + name;
    std::filesystem::copy_file(from, to);
    ::chmod(to.c_str(), static_cast<mode_t>(mode));
    return to;
  }
  // The agent cut short, as a copy in progress or a full disk leaves it.
  std::string Truncated(std::size_t bytes) {
    const std::string to = Copy(AGENT_BINARY, "truncated", 0755);
    std::filesystem::resize_file(to, bytes);
    return to;
  }
  testsupport::TempDir dir_;
};

TEST_F(HandoverProgram, TheAgentsNoteNamesThisFormatAndItsVersion) {
  auto p = handover::ReadProgram(AGENT_BINARY);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->format, handover::kFormat);
  EXPECT_EQ(p->version, AGENT_VERSION);
  auto next = handover::ReadProgram(AGENT_NEXT_BINARY);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->format, handover::kFormat);
  EXPECT_EQ(next->version, std::string(AGENT_VERSION) + "+next");
}

TEST_F(HandoverProgram, FilesThatCannotTakeOverAreRefusedWithTheReason) {
  const std::string text = dir_.path() + "/script";
  testsupport::WriteFile(text, "#!/bin/sh\nexit 0\n", 0755);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_.path() + "/missing", "no such file or directory"},
      {Copy(AGENT_BINARY, "not-executable", 0644), "permission denied"},
      {dir_.path(), "is not a regular file"},
      {text, "is not a 64-bit ELF program"},
      {Copy("/bin/true", "older", 0755), "carries no handover note"},
      {Truncated(64 * 1024), "is cut short"},
  };
  for (const Case& c : cases) {
    auto p = handover::ReadProgram(c.path);
    ASSERT_FALSE(p) << c.path;
    EXPECT_THAT(p.error().message(), HasSubstr(c.error)) << c.path;
  }
}

}  // namespace
