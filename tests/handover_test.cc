// The handover record: what it carries through a serialise and parse, every way a record can be
// unusable, the memfd that carries it, and the note by which a program file says which record
// it reads.
#include "internal/handover/handover.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/process.h"

namespace {

using testing::HasSubstr;

handover::Record Sample() {
  handover::Record r;
  r.fromVersion = "0.2.0";
  r.askedAtNs = 123456789012345;
  r.configPath = "/home/u/.config/brackwell/agent.yaml";
  r.config = {"https://api", "wss://gw:8443", "tok", "host-1", "dev ice"};
  r.shellFileLimit = 1024;
  r.sessions.push_back({"session-a", 7, 8, 80, 24, std::string("ls\r\0\xff", 5)});
  r.sessions.push_back({"session-b", -1, 9, 0, 0, ""});  // output ended, reap pending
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

class HandoverBadRecord : public testing::TestWithParam<BadCase> {};

TEST_P(HandoverBadRecord, IsRefusedWithTheReason) {
  auto r = handover::Parse(GetParam().bytes());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandoverBadRecord,
    testing::Values(BadCase{"Empty", [] { return std::string(); }, "not a handover record"},
                    BadCase{"OtherMagic",
                            [] {
                              std::string b = handover::Serialise(Sample());
                              b[0] = 'X';
                              return b;
                            },
                            "not a handover record"},
                    BadCase{"NewerFormat",
                            [] {
                              std::string b = handover::Serialise(Sample());
                              b[8] = 2;  // the format follows the eight bytes of the magic
                              return b;
                            },
                            "handover record of format 2, this program reads format 1"},
                    BadCase{"BytesAfterTheEnd", [] { return handover::Serialise(Sample()) + "x"; },
                            "bytes after its end"},
                    BadCase{"StandardDescriptorAsTerminal",
                            [] {
                              return WithSessions({{"a", 2, 8, 1, 1, ""}});
                            },
                            "bad descriptors"},
                    BadCase{"NegativeProcess",
                            [] {
                              return WithSessions({{"a", 7, -1, 1, 1, ""}});
                            },
                            "bad descriptors"},
                    BadCase{"TerminalIsTheProcess",
                            [] {
                              return WithSessions({{"a", 7, 7, 1, 1, ""}});
                            },
                            "bad descriptors"},
                    BadCase{"DescriptorOfTwoSessions",
                            [] {
                              return WithSessions({{"a", 7, 8, 1, 1, ""}, {"b", 9, 7, 1, 1, ""}});
                            },
                            "bad descriptors"},
                    BadCase{"SessionTwice",
                            [] {
                              return WithSessions({{"a", 7, 8, 1, 1, ""}, {"a", 9, 10, 1, 1, ""}});
                            },
                            "a session given twice"},
                    BadCase{"CountBeyondTheBytes",
                            [] {
                              // A count of 2^40 sessions in a record of a few hundred bytes.
                              handover::Record r = Sample();
                              r.sessions.clear();
                              std::string b = handover::Serialise(r);
                              const std::size_t at = b.size() - 8 - r.agentState.size() - 8;
                              b[at + 5] = 1;
                              return b;
                            },
                            "truncated"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(HandoverMemfd, HoldsTheBytesSealedAndCloseOnExec) {
  const std::string bytes = handover::Serialise(Sample());
  auto fd = handover::WriteMemfd(bytes);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Sealed: neither a write nor a change of size goes through.
  EXPECT_LT(::pwrite(fd->get(), "x", 1, 0), 0);
  EXPECT_NE(::ftruncate(fd->get(), 1), 0);
  auto back = handover::ReadAll(fd->get());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, bytes);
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
  };
  for (const Case& c : cases) {
    auto p = handover::ReadProgram(c.path);
    ASSERT_FALSE(p) << c.path;
    EXPECT_THAT(p.error().message(), HasSubstr(c.error)) << c.path;
  }
}

}  // namespace
