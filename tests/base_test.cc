// The shared toolbox: UTF-8 decoding, the lower-casing of reasons, short identifiers, the
// descriptor owner and the whole write. Base64 has its own file (base64_test.cc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include "internal/base/crc32c.h"
#include "internal/base/fd.h"
#include "internal/base/text.h"

namespace {

struct Utf8Case {
  std::string_view bytes;
  char32_t cp;
  std::size_t len;  // 0: not a well-formed start
  const char* why;
};

TEST(DecodeUtf8, TakesWellFormedSequencesOnly) {
  const Utf8Case cases[] = {
      {"a", U'a', 1, "ASCII"},
      {std::string_view("\0", 1), 0, 1, "NUL is a character"},
      {"\xc3\xa9", 0xE9, 2, "two bytes"},
      {"\xe6\x97\xa5", 0x65E5, 3, "three bytes"},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, "four bytes"},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, "the last code point"},
      {"\xc3\xa9z", 0xE9, 2, "only the first character"},
      {"\x80", 0, 0, "lone continuation byte"},
      {"\xc0\xaf", 0, 0, "overlong two bytes"},
      {"\xe0\x80\xaf", 0, 0, "overlong three bytes"},
      {"\xed\xa0\x80", 0, 0, "surrogate"},
      {"\xf4\x90\x80\x80", 0, 0, "above U+10FFFF"},
      {"\xf5\x80\x80\x80", 0, 0, "lead byte never used"},
      {"\xe2\x82", 0, 0, "cut off"},
      {"\xe2z\xac", 0, 0, "interrupted"},
  };
  for (const auto& c : cases) {
    const base::Utf8Char got = base::DecodeUtf8(c.bytes);
    EXPECT_EQ(got.len, c.len) << c.why;
    if (c.len != 0) {
      EXPECT_EQ(got.cp, c.cp) << c.why;
    }
  }
}

TEST(ValidUtf8, WholeTextOrNothing) {
  EXPECT_TRUE(base::ValidUtf8(""));
  EXPECT_TRUE(base::ValidUtf8("caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(base::ValidUtf8("caf\xc3"));
  EXPECT_FALSE(base::ValidUtf8("a\xffz"));
}

TEST(ToLower, AsciiCapitalsOnly) {
  EXPECT_EQ(base::ToLower("Permission Denied"), "permission denied");
  EXPECT_EQ(base::ToLower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
}

TEST(LowerFirst, KeepsWordsWrittenInCapitals) {
  EXPECT_EQ(base::LowerFirst("Name or service not known"), "name or service not known");
  EXPECT_EQ(base::LowerFirst("EOF reached"), "EOF reached");
  EXPECT_EQ(base::LowerFirst("TLS handshake failed"), "TLS handshake failed");
  EXPECT_EQ(base::LowerFirst("connection refused"), "connection refused");
  EXPECT_EQ(base::LowerFirst(""), "");
}

TEST(ShortID, FirstEightBytes) {
  EXPECT_EQ(base::ShortID("0123456789abcdef"), "01234567");
  EXPECT_EQ(base::ShortID("abc"), "abc");
}

class Pipe : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = base::Fd(fds[0]);
    write_ = base::Fd(fds[1]);
  }
  // Everything in the pipe once the write side is closed.
  std::string drain() {
    write_.reset();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_.get(), buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
  base::Fd read_;
  base::Fd write_;
};

TEST_F(Pipe, WriteAllWritesTheWholeText) {
  // Under the pipe's 64 KiB, so that the write completes before anyone reads.
  const std::string text(60000, 'x');
  EXPECT_EQ(base::WriteAll(write_.get(), text), 0);
  EXPECT_EQ(drain(), text);
}

TEST_F(Pipe, WriteAllReportsTheErrno) {
  read_.reset();  // no reader left: the write fails with EPIPE once SIGPIPE is ignored
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  EXPECT_EQ(base::WriteAll(write_.get(), "x"), EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(base::WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(base::WriteAll(-1, ""), 0) << "nothing to write is success";
}

TEST_F(Pipe, FdClosesOnceAndHandsOver) {
  const int raw = write_.get();
  base::Fd moved(std::move(write_));
  EXPECT_EQ(write_.get(), -1);
  EXPECT_EQ(moved.get(), raw);
  EXPECT_EQ(moved.close(), 0);
  EXPECT_EQ(moved.get(), -1);
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the descriptor is closed";
  const int kept = read_.release();
  EXPECT_EQ(read_.get(), -1);
  EXPECT_NE(::fcntl(kept, F_GETFD), -1) << "release does not close";
  ::close(kept);
}

}  // namespace

// CRC-32C against its well-known check values, at lengths that go through whole 8-byte words
// and a remainder; a checksum continued from the first bytes equals the whole one.
TEST(Crc32c, GivesThePublishedValues) {
  struct Case {
    std::string bytes;
    std::uint32_t crc;
  } cases[] = {
      {"", 0},
      {"a", 0xC1D04330u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
  };
  for (const Case& c : cases) EXPECT_EQ(base::Crc32c(c.bytes), c.crc) << c.bytes.size() << " bytes";
  EXPECT_EQ(base::Crc32c("6789", base::Crc32c("12345")), 0xE3069283u);
}
