// The log line format: field order, the quoting rule with its escapes, and the time form.
#include "internal/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

namespace {

std::string text(std::string_view v) {
  std::string out;
  logging::AppendText(out, v);
  return out;
}

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(LogText, QuotesAndEscapesAsTheRuleSays) {
  const std::vector<QuoteCase> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"a\"b\\c", "\"a\\\"b\\\\c\""},  // inside quotes it is escaped
      {"tab\there", "\"tab\\there\""},
      {"nl\n", "\"nl\\n\""},
      {"cr\r", "\"cr\\r\""},
      {std::string("bell\a\b\f\v", 8), "\"bell\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"esc\x1b[0m", "\"esc\\x1b[0m\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"cut\xe2\x82", "\"cut\\xe2\\x82\""},
      {"surrogate\xed\xa0\x80", "\"surrogate\\xed\\xa0\\x80\""},
      {"overlong\xc0\xaf", "\"overlong\\xc0\\xaf\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                            // printable non-ASCII stays bare
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},  // CJK
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                  // emoji, a symbol
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},                       // no-break space
      {"ideo\xe3\x80\x80sp", "\"ideo\\u3000sp\""},               // ideographic space
      {"nel\xc2\x85", "\"nel\\u0085\""},                         // C1 control
      {"zw\xe2\x80\x8bsp", "\"zw\\u200bsp\""},                   // zero-width space (format)
      {"bom\xef\xbb\xbf", "\"bom\\ufeff\""},
      {"ls\xe2\x80\xa8", "\"ls\\u2028\""},
      {"pua\xf3\xb0\x80\x80", "\"pua\\U000f0000\""},  // private use, plane 15
      {"tag\xf3\xa0\x80\x81", "\"tag\\U000e0001\""},  // language tag (format)
      {"unassigned\xf0\xaf\xbf\xbf", "\"unassigned\\U0002ffff\""},
      {"https://gw.example.com:8443/path?q=1", "\"https://gw.example.com:8443/path?q=1\""},
      {"read /dev/ptmx: input/output error", "\"read /dev/ptmx: input/output error\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.in), c.want) << "input: " << c.in;
  }
}

TEST(LogRecord, FieldsInOrderWithTypedAttributes) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  base::Error err = base::Error::Wrap("read", base::Error("input/output error"));
  const std::string line = logging::FormatRecord(t, logging::Level::kWarn, "connection lost",
                                                 {{"attempt", 3},
                                                  {"error", err},
                                                  {"device", ""},
                                                  {"host_id", "h-1"},
                                                  {"big", std::int64_t{-9}}});
  EXPECT_EQ(line,
            "time=2023-11-14T22:13:20.123Z level=WARN msg=\"connection lost\" attempt=3 "
            "error=\"read: input/output error\" device=\"\" host_id=h-1 big=-9\n");
}

TEST(LogRecord, LevelsAndBareMessage) {
  const auto t = std::chrono::system_clock::now();
  EXPECT_NE(logging::FormatRecord(t, logging::Level::kInfo, "x", {}).find(" level=INFO msg=x\n"),
            std::string::npos);
  EXPECT_NE(logging::FormatRecord(t, logging::Level::kError, "x", {}).find(" level=ERROR "),
            std::string::npos);
}

struct TimeCase {
  const char* tz;
  std::int64_t ms;
  const char* want;
};

TEST(LogTime, Rfc3339WithMillisecondsTruncatedAndZone) {
  const std::vector<TimeCase> cases = {
      {"UTC", 1'700'000'000'999, "2023-11-14T22:13:20.999Z"},
      {"UTC", 1'700'000'000'000, "2023-11-14T22:13:20.000Z"},
      {"UTC", 5, "1970-01-01T00:00:00.005Z"},
      {"Asia/Kolkata", 1'700'000'000'120, "2023-11-15T03:43:20.120+05:30"},
      {"America/St_Johns", 1'700'000'000'120, "2023-11-14T18:43:20.120-03:30"},
      {"Europe/Berlin", 1'690'000'000'000, "2023-07-22T06:26:40.000+02:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    std::string out;
    logging::AppendTime(out,
                        std::chrono::system_clock::time_point(std::chrono::milliseconds(c.ms)));
    EXPECT_EQ(out, c.want) << c.tz;
  }
  // Truncation, not rounding: 0.9999 s shows .999.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string out;
  logging::AppendTime(out,
                      std::chrono::system_clock::time_point(std::chrono::microseconds(999'900)));
  EXPECT_EQ(out, "1970-01-01T00:00:00.999Z");
}

TEST(Logger, WritesWholeLinesFromManyThreads) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  logging::Logger logger(fds[1]);
  std::string collected;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  {
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        const std::string payload(200, static_cast<char>('a' + w));
        for (int i = 0; i < 200; ++i) logger.Info("tick", {{"writer", w}, {"payload", payload}});
      });
    }
    for (auto& t : writers) t.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  const std::regex lineRe(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=tick writer=(\d) payload=([a-d])\3{199})");
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = collected.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = collected.substr(start, nl - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, lineRe)) << line;
    EXPECT_EQ(m[2].str()[0] - '0', m[3].str()[0] - 'a');
    ++lines;
  }
  EXPECT_EQ(start, collected.size());
  EXPECT_EQ(lines, 800u);
}

}  // namespace
