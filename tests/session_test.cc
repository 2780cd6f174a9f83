// The session manager against real shells on real pseudo-terminals, driven by an event loop
// that each test runs until the condition it waits for holds.
#include "internal/session/session.h"
#include "internal/base/base64.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/log/log.h"
#include "proto/proto.h"
#include "tests/support/lines.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testsupport::LineNumbers;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with padding, written here so the tests do not trust the code under test.
std::string Encode(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct Proc {
  pid_t pid;
  char state;
  pid_t ppid, pgrp, session;
  int ttyNr;
};

std::optional<Proc> ReadStat(pid_t pid) {
  const std::string text = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  Proc p{pid, 0, 0, 0, 0, 0};
  if (std::sscanf(text.c_str() + close + 1, " %c %d %d %d %d", &p.state, &p.ppid, &p.pgrp,
                  &p.session, &p.ttyNr) != 5) {
    return std::nullopt;
  }
  return p;
}

// Every process whose parent is this test program, zombies included.
std::vector<Proc> Children() {
  std::vector<Proc> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    if (auto p = ReadStat(pid); p && p->ppid == ::getpid()) out.push_back(*p);
  }
  ::closedir(d);
  return out;
}

std::set<std::string> FdNames(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

std::size_t OwnFdCount() { return FdNames("/proc/self/fd").size(); }

// Sets or removes an environment variable for the length of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What the callbacks of one session saw.
struct Record {
  std::string out;                  // every chunk decoded, in order
  std::vector<std::size_t> chunks;  // decoded size of each chunk
  int calls = 0;
  int exits = 0;
  std::int64_t code = 0;
  bool dataAfterExit = false;
  std::vector<std::string> activeAtExit;
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    logRead_ = fds[0];
    logWrite_ = fds[1];
    ::fcntl(logRead_, F_SETFL, O_NONBLOCK);
    ::fcntl(logWrite_, F_SETPIPE_SZ, 1 << 20);
    logger_ = std::make_unique<logging::Logger>(logWrite_);
    mgr_ = session::NewManager(io_.get_executor(), *logger_);
  }

  ~SessionTest() override {
    if (mgr_) {
      mgr_->CloseAll();
      RunUntil([&] { return mgr_->Pumps() == 0; }, 30s);
      mgr_.reset();
    }
    io_.stop();
    ::close(logRead_);
    ::close(logWrite_);
  }

  // Holds the manager's pumps, as a handover does; false when the hold does not complete.
  bool Hold() {
    auto held = std::make_shared<bool>(false);
    net::co_spawn(
        io_,
        [this, held]() -> net::awaitable<void> {
          co_await mgr_->Hold();
          *held = true;
        },
        net::detached);
    return RunUntil([&] { return *held; });
  }

  // Runs the loop until cond holds; false when timeout passes first.
  bool RunUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_one_for(20ms);
      DrainLog();
    }
    DrainLog();
    return true;
  }

  void DrainLog() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(logRead_, buf, sizeof buf);
      if (n <= 0) return;
      log_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The log records so far, each without its time field.
  std::vector<std::string> LogLines() {
    DrainLog();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < log_.size()) {
      const auto end = log_.find('\n', start);
      std::string line = log_.substr(start, end - start);
      EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
      lines.push_back(line.substr(line.find(' ') + 1));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  session::OnData OnData(const std::string& tag) {
    return [this, tag](const std::string&,
                       std::span<const std::uint8_t> data) -> net::awaitable<void> {
      Record& r = recs_[tag];
      ++r.calls;
      if (r.exits > 0) r.dataAfterExit = true;
      r.chunks.push_back(data.size());
      r.out.append(reinterpret_cast<const char*>(data.data()), data.size());
      return Gate();
    };
  }

  session::OnExit OnExit(const std::string& tag) {
    return [this, tag](const std::string&, std::int64_t code) -> net::awaitable<void> {
      Record& r = recs_[tag];
      ++r.exits;
      r.code = code;
      r.activeAtExit = mgr_->ActiveIDs();
      co_return;
    };
  }

  // A file of /proc/<pid> of a freshly started child. The kernel releases the spawning parent
  // before the new program's arguments and environment are in place, so those read empty at
  // first.
  std::string ProcText(pid_t pid, const std::string& name) {
    std::string text;
    EXPECT_TRUE(RunUntil([&] {
      text = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/" + name);
      return !text.empty();
    }));
    return text;
  }

  net::awaitable<void> Gate() {
    while (gated_) co_await gate_.async_wait(net::as_tuple(net::use_awaitable));
  }

  void OpenGate() {
    gated_ = false;
    gate_.cancel();
  }

  base::Status Start(const std::string& id, const std::string& shell, std::uint16_t cols = 80,
                     std::uint16_t rows = 24) {
    return mgr_->Start(id, shell, cols, rows, OnData(id), OnExit(id));
  }

  // Writes base64 text to a session as the dispatcher does (text that is not base64 writes
  // nothing) and runs the loop until the write has completed.
  void WriteText(const std::string& id, const std::string& base64) {
    std::string bytes;
    if (!base::DecodeBase64(base64, bytes)) return;
    bool done = false;
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          co_await mgr_->Write(id, bytes);
          done = true;
        },
        net::detached);
    ASSERT_TRUE(RunUntil([&] { return done; }));
  }
  void Type(const std::string& id, std::string_view keys) { WriteText(id, Encode(keys)); }

  bool WaitOutput(const std::string& id, std::string_view needle) {
    return RunUntil([&] { return recs_[id].out.find(needle) != std::string::npos; });
  }
  bool WaitExit(const std::string& id) {
    return RunUntil([&] { return recs_[id].exits > 0; });
  }
  // A /bin/sh session with the terminal's echo off, ready for a command whose output alone is
  // read back.
  void StartQuietShell(const std::string& id) {
    ASSERT_FALSE(Start(id, "/bin/sh"));
    Type(id, "stty -echo; echo rea''dy\r");
    ASSERT_TRUE(WaitOutput(id, "ready"));
  }

  bool Listed(const std::string& id) {
    const auto ids = mgr_->ActiveIDs();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  // The one shell running in this test.
  pid_t OnlyChild() {
    auto kids = Children();
    EXPECT_EQ(kids.size(), 1u);
    return kids.empty() ? -1 : kids.front().pid;
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  int logRead_ = -1, logWrite_ = -1;
  std::string log_;
  std::unique_ptr<logging::Logger> logger_;
  std::unique_ptr<session::Manager> mgr_;
  std::map<std::string, Record> recs_;
  bool gated_ = false;
  net::steady_timer gate_{io_, std::chrono::steady_clock::time_point::max()};
};

// Texts whose echo differs from their output: the shell joins ''-split words, so a marker
// shows up in the output only once the command has run.

TEST_F(SessionTest, OutputArrivesInOrderInChunksAndByteForByte) {
  testsupport::TempDir dir;
  std::mt19937 rng(42);
  std::string payload(3'000'000, '\0');
  for (char& c : payload) c = static_cast<char>(rng() & 0xff);
  const std::string file = dir.path() + "/payload";
  testsupport::WriteFile(file, payload);

  ASSERT_FALSE(Start("out", "/bin/sh"));
  // Raw mode passes every byte through unchanged, line feeds included.
  Type("out", "stty raw -echo; echo BE''GIN; cat " + file + "; echo EN''D; exit 0\n");
  ASSERT_TRUE(WaitExit("out"));

  const Record& r = recs_["out"];
  EXPECT_FALSE(r.dataAfterExit);
  EXPECT_EQ(r.code, 0);
  ASSERT_GT(r.chunks.size(), 1u);
  for (std::size_t n : r.chunks) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 32768u);
  }
  const auto begin = r.out.find("BEGIN\n");
  ASSERT_NE(begin, std::string::npos);
  const std::size_t at = begin + 6;
  ASSERT_GE(r.out.size(), at + payload.size() + 4);
  EXPECT_TRUE(r.out.compare(at, payload.size(), payload) == 0) << "payload differs";
  EXPECT_EQ(r.out.substr(at + payload.size(), 4), "END\n");
}

TEST_F(SessionTest, InputReachesTheShellAlsoWithLineBreaksInBase64) {
  ASSERT_FALSE(Start("in", "/bin/sh"));
  std::string text = Encode("echo IN''PUT-OK\n");
  // Line breaks of either kind anywhere in the text are skipped.
  std::string broken;
  for (std::size_t i = 0; i < text.size(); ++i) {
    broken += text[i];
    if (i % 5 == 4) broken += (i % 2 == 0) ? "\r\n" : "\n";
  }
  WriteText("in", broken);
  EXPECT_TRUE(WaitOutput("in", "INPUT-OK"));
}

TEST_F(SessionTest, InvalidBase64WritesNothingAndLogsNothing) {
  ASSERT_FALSE(Start("bad", "/bin/sh"));
  // Any byte of these that reached the terminal would be echoed back.
  const std::string q15 = Encode("QQQQQQQQQQQQQQ\n");  // 15 bytes: no padding
  const std::string q14 = Encode("QQQQQQQQQQQQQ\n");   // 14 bytes: one "="
  ASSERT_EQ(q14.back(), '=');
  const std::vector<std::string> invalid = {
      q15 + "!",
      q15.substr(0, 8) + " " + q15.substr(8),
      q15.substr(0, 8) + "\t" + q15.substr(8),
      q15.substr(0, q15.size() - 1),
      q14.substr(0, q14.size() - 1),  // padding missing
      q15.substr(0, 4) + "=" + q15.substr(4),
      q14 + q15,  // data after padding
      q15.substr(0, 6) + "-_" + q15.substr(8),
      "====",
  };
  for (const auto& text : invalid) WriteText("bad", text);
  WriteText("bad", "");
  WriteText("no-such-session", Encode("QQQ\n"));
  Type("bad", "echo MAR''KER\n");
  ASSERT_TRUE(WaitOutput("bad", "MARKER"));
  EXPECT_EQ(recs_["bad"].out.find('Q'), std::string::npos) << recs_["bad"].out;
  EXPECT_EQ(LogLines().size(), 1u);  // "session started" only
}

struct SizeCase {
  std::uint16_t cols, rows;
  std::string shown;
};

class SessionSizeTest : public SessionTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SessionSizeTest, StartsWithTheRequestedSize) {
  const SizeCase& c = GetParam();
  ASSERT_FALSE(Start("size", "/bin/sh", c.cols, c.rows));
  Type("size", "stty size; echo DO''NE\n");
  ASSERT_TRUE(WaitOutput("size", "DONE"));
  EXPECT_NE(recs_["size"].out.find(c.shown + "\r\n"), std::string::npos) << recs_["size"].out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, SessionSizeTest,
                         ::testing::Values(SizeCase{80, 24, "24 80"}, SizeCase{0, 0, "0 0"},
                                           SizeCase{300, 7, "7 300"}),
                         [](const auto& info) {
                           return std::to_string(info.param.cols) + "x" +
                                  std::to_string(info.param.rows);
                         });

TEST_F(SessionTest, ResizeIsSeenByTheShellWithSigwinch) {
  ASSERT_FALSE(Start("rs", "/bin/sh", 80, 24));
  Type("rs", "trap 'echo GOT-WI''NCH' WINCH; stty size; echo RE''ADY1\n");
  ASSERT_TRUE(WaitOutput("rs", "READY1"));
  EXPECT_NE(recs_["rs"].out.find("24 80\r\n"), std::string::npos);
  EXPECT_EQ(recs_["rs"].out.find("GOT-WINCH"), std::string::npos);

  mgr_->Resize("rs", 100, 40);
  mgr_->Resize("no-such-session", 1, 1);
  Type("rs", "stty size; echo RE''ADY2\n");
  ASSERT_TRUE(WaitOutput("rs", "READY2"));
  EXPECT_TRUE(WaitOutput("rs", "GOT-WINCH"));
  EXPECT_NE(recs_["rs"].out.find("40 100\r\n"), std::string::npos) << recs_["rs"].out;
}

struct ExitCase {
  std::string name;
  std::string id;
  std::string input;  // empty: Close
  std::int64_t code;
};

class SessionExitTest : public SessionTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(SessionExitTest, ReportsTheExitCodeAndLogsTheEnd) {
  const ExitCase& c = GetParam();
  ASSERT_FALSE(Start(c.id, "/bin/sh"));
  Type(c.id, "echo UP''NOW\n");
  ASSERT_TRUE(WaitOutput(c.id, "UPNOW"));
  if (c.input.empty()) {
    mgr_->Close(c.id);
    // Still listed until its output has ended.
    EXPECT_TRUE(Listed(c.id));
  } else {
    Type(c.id, c.input);
  }
  ASSERT_TRUE(WaitExit(c.id));
  const Record& r = recs_[c.id];
  EXPECT_EQ(r.exits, 1);
  EXPECT_EQ(r.code, c.code);
  EXPECT_TRUE(r.activeAtExit.empty());
  EXPECT_FALSE(r.dataAfterExit);
  EXPECT_TRUE(RunUntil([&] { return mgr_->Pumps() == 0; }));
  EXPECT_EQ(recs_[c.id].exits, 1);

  const std::string shown = c.id.substr(0, 8);
  const std::vector<std::string> want = {
      "level=INFO msg=\"session started\" session_id=" + shown + " shell=/bin/sh",
      "level=WARN msg=\"pty read error\" session_id=" + shown +
          " error=\"read /dev/ptmx: input/output error\"",
      "level=INFO msg=\"session ended\" session_id=" + shown +
          " exit_code=" + std::to_string(c.code),
  };
  EXPECT_EQ(LogLines(), want);
}

INSTANTIATE_TEST_SUITE_P(Codes, SessionExitTest,
                         ::testing::Values(ExitCase{"Zero", "0123456789abcdef", "exit 0\n", 0},
                                           ExitCase{"Three", "three-and-more", "exit 3\n", 3},
                                           ExitCase{"Max", "x", "exit 255\n", 255},
                                           ExitCase{"Closed", "closed-session", "", -1},
                                           ExitCase{"ShortIdClosed", "s1", "", -1}),
                         [](const auto& info) { return info.param.name; });

// Running and Count answer from the table itself, as ActiveIDs lists it: a killed session
// counts until its output ends, and only a whole identifier matches.
TEST_F(SessionTest, RunningAndCountFollowTheTable) {
  EXPECT_EQ(mgr_->Count(), 0u);
  EXPECT_FALSE(mgr_->Running("a9"));
  for (const char* id : {"b", "a9", "a10"}) ASSERT_FALSE(Start(id, "/bin/sh"));
  EXPECT_EQ(mgr_->Count(), 3u);
  for (const char* id : {"b", "a9", "a10"}) EXPECT_TRUE(mgr_->Running(id)) << id;
  for (const char* id : {"a", "a1", "a90", "", "c"}) EXPECT_FALSE(mgr_->Running(id)) << id;
  mgr_->Close("a9");
  EXPECT_TRUE(mgr_->Running("a9"));
  ASSERT_TRUE(RunUntil([&] { return !mgr_->Running("a9"); }));
  EXPECT_EQ(recs_["a9"].exits, 1);
  EXPECT_EQ(mgr_->Count(), 2u);
  EXPECT_EQ(mgr_->ActiveIDs(), (std::vector<std::string>{"a10", "b"}));
  mgr_->CloseAll();
  ASSERT_TRUE(RunUntil([&] { return mgr_->Count() == 0; }));
  EXPECT_TRUE(mgr_->ActiveIDs().empty());
  EXPECT_FALSE(mgr_->Running("b"));
}

TEST_F(SessionTest, ActiveIDsAreSortedByteWiseAndCloseAllDoesNotWait) {
  EXPECT_TRUE(mgr_->ActiveIDs().empty());
  mgr_->CloseAll();
  for (const char* id : {"b", "a9", "a10"}) ASSERT_FALSE(Start(id, "/bin/sh"));
  const std::vector<std::string> want = {"a10", "a9", "b"};
  EXPECT_EQ(mgr_->ActiveIDs(), want);
  mgr_->CloseAll();
  EXPECT_EQ(mgr_->ActiveIDs(), want);
  ASSERT_TRUE(RunUntil([&] { return mgr_->ActiveIDs().empty(); }));
  for (const char* id : {"b", "a9", "a10"}) {
    EXPECT_EQ(recs_[id].exits, 1) << id;
    EXPECT_EQ(recs_[id].code, -1) << id;
  }
}

TEST_F(SessionTest, BackgroundJobHoldingTheTerminalKeepsTheSessionAlive) {
  testsupport::TempDir dir;
  const std::string go = dir.path() + "/go";
  ASSERT_FALSE(Start("bg", "/bin/sh"));
  const pid_t shell = OnlyChild();
  Type("bg", "(trap '' HUP; while [ ! -e " + go +
                 " ]; do sleep 0.1; done; echo LA''TE-OUTPUT) & exit 5\n");
  // The shell has ended (not yet reaped) while the job still holds the terminal.
  ASSERT_TRUE(RunUntil([&] {
    auto p = ReadStat(shell);
    return p && p->state == 'Z';
  }));
  EXPECT_TRUE(Listed("bg"));
  mgr_->Close("bg");
  mgr_->CloseAll();
  EXPECT_FALSE(RunUntil([&] { return recs_["bg"].exits > 0; }, 1s));
  EXPECT_TRUE(Listed("bg"));

  testsupport::WriteFile(go, "");
  ASSERT_TRUE(WaitExit("bg"));
  EXPECT_NE(recs_["bg"].out.find("LATE-OUTPUT"), std::string::npos);
  EXPECT_EQ(recs_["bg"].code, 5);
  EXPECT_FALSE(recs_["bg"].dataAfterExit);
}

struct BadShellCase {
  std::string name;
  std::string shell;  // "@" stands for the test's directory
  std::string error;
};

class SessionBadShellTest : public SessionTest,
                            public ::testing::WithParamInterface<BadShellCase> {};

TEST_P(SessionBadShellTest, FailsStartWithNothingLeftBehind) {
  const BadShellCase& c = GetParam();
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() + "/plain", "#!/bin/sh\necho hi\n", 0644);
  auto expand = [&](std::string s) {
    if (auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, dir.path());
    return s;
  };
  const std::size_t fdsBefore = OwnFdCount();
  auto err = Start("bad-shell", expand(c.shell));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), expand(c.error));
  EXPECT_TRUE(mgr_->ActiveIDs().empty());
  EXPECT_EQ(mgr_->Pumps(), 0u);
  EXPECT_FALSE(RunUntil([&] { return recs_.count("bad-shell") > 0; }, 500ms));
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(Children().empty());
  EXPECT_EQ(OwnFdCount(), fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Shells, SessionBadShellTest,
    ::testing::Values(BadShellCase{"Missing", "/nonexistent/shell",
                                   "exec /nonexistent/shell: no such file or directory"},
                      BadShellCase{"NotInPath", "no-such-shell-here",
                                   "exec no-such-shell-here: no such file or directory"},
                      BadShellCase{"NotExecutable", "@/plain", "exec @/plain: permission denied"},
                      BadShellCase{"Directory", "@", "exec @: permission denied"}),
    [](const auto& info) { return info.param.name; });

struct ShellChoiceCase {
  std::string name;
  std::string shell;               // the argument
  std::optional<std::string> env;  // SHELL
  std::string chosen;
};

class SessionShellChoiceTest : public SessionTest,
                               public ::testing::WithParamInterface<ShellChoiceCase> {};

TEST_P(SessionShellChoiceTest, RunsTheChosenShellAsALoginShell) {
  const ShellChoiceCase& c = GetParam();
  ScopedEnv shellVar("SHELL", c.env);
  ASSERT_FALSE(Start("choice", c.shell));
  const pid_t pid = OnlyChild();
  using namespace std::string_literals;
  EXPECT_EQ(ProcText(pid, "cmdline"), c.chosen + "\0-l\0"s);
  const auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "level=INFO msg=\"session started\" session_id=choice shell=" + c.chosen);
  mgr_->Close("choice");
  ASSERT_TRUE(WaitExit("choice"));
  EXPECT_EQ(recs_["choice"].code, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Shells, SessionShellChoiceTest,
    ::testing::Values(ShellChoiceCase{"EmptyShellUnset", "", std::nullopt, "/bin/bash"},
                      ShellChoiceCase{"EmptyShellEmptyVar", "", "", "/bin/bash"},
                      ShellChoiceCase{"EmptyShellFromVar", "", "/bin/sh", "/bin/sh"},
                      ShellChoiceCase{"ArgumentWins", "/bin/sh", "/bin/bash", "/bin/sh"},
                      ShellChoiceCase{"NameSearchedInPath", "sh", std::nullopt, "sh"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionTest, BashChosenByDefaultReallyRuns) {
  ScopedEnv shellVar("SHELL", std::nullopt);
  ASSERT_FALSE(Start("bash", ""));
  Type("bash", "echo BV=${BASH_VERSION:+set}\n");
  EXPECT_TRUE(WaitOutput("bash", "BV=set"));
}

TEST_F(SessionTest, ShellGetsExactlyTheAgentsEnvironment) {
  ScopedEnv mark("SESSION_TEST_MARK", "a value = with spaces");
  ScopedEnv term("TERM", std::nullopt);
  ASSERT_FALSE(Start("env", "/bin/sh"));
  const pid_t pid = OnlyChild();
  const std::string block = ProcText(pid, "environ");
  std::multiset<std::string> shellEnv;
  for (std::size_t start = 0; start < block.size();) {
    const auto end = block.find('\0', start);
    shellEnv.insert(block.substr(start, end - start));
    start = end + 1;
  }
  std::multiset<std::string> ours;
  for (char** e = environ; *e != nullptr; ++e) ours.insert(*e);
  EXPECT_EQ(shellEnv, ours);
  EXPECT_EQ(shellEnv.count("SESSION_TEST_MARK=a value = with spaces"), 1u);
}

TEST_F(SessionTest, ShellInheritsOnlyItsTerminalAndDefaultSignals) {
  // Descriptors without close-on-exec must not reach the shell either, nor a signal that the
  // agent blocks or ignores.
  const int extra1 = ::open("/dev/null", O_RDONLY);
  int extra[2];
  ASSERT_EQ(::pipe(extra), 0);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &oldPipe), 0);
  const auto ownBefore = ReadStat(::getpid());

  // A second session first, so that its leader side is open while the probe starts.
  ASSERT_FALSE(Start("other", "/bin/sh"));
  ASSERT_FALSE(Start("probe", SESSION_PROBE));
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::close(extra1);
  ::close(extra[0]);
  ::close(extra[1]);

  ASSERT_TRUE(WaitOutput("probe", "\r\n"));
  EXPECT_EQ(recs_["probe"].out, "fds=0,1,2 blocked=[] ignored=[] leader=yes ctty=yes\r\n");
  const auto ownAfter = ReadStat(::getpid());
  ASSERT_TRUE(ownBefore && ownAfter);
  EXPECT_EQ(ownAfter->ttyNr, ownBefore->ttyNr);
  EXPECT_EQ(ownAfter->session, ownBefore->session);

  Type("probe", "\n");
  ASSERT_TRUE(WaitExit("probe"));
  EXPECT_EQ(recs_["probe"].code, 0);
}

TEST_F(SessionTest, NoZombieAndNoDescriptorLeftAfterManySessions) {
  const std::size_t fdsBefore = OwnFdCount();
  constexpr int kSessions = 200;
  constexpr int kBatch = 20;
  for (int first = 0; first < kSessions; first += kBatch) {
    for (int i = first; i < first + kBatch; ++i) {
      const std::string id = "many-" + std::to_string(i);
      // Half end on their own at once, half are killed.
      ASSERT_FALSE(Start(id, i % 2 == 0 ? "/bin/true" : "/bin/sh"));
      if (i % 2 == 1) mgr_->Close(id);
    }
    ASSERT_TRUE(RunUntil([&] { return mgr_->Pumps() == 0; }));
  }
  for (int i = 0; i < kSessions; ++i) {
    const Record& r = recs_["many-" + std::to_string(i)];
    EXPECT_EQ(r.exits, 1) << i;
    EXPECT_EQ(r.code, i % 2 == 0 ? 0 : -1) << i;
  }
  EXPECT_TRUE(mgr_->ActiveIDs().empty());
  EXPECT_TRUE(Children().empty()) << Children().size() << " children left";
  EXPECT_EQ(OwnFdCount(), fdsBefore);
}

TEST_F(SessionTest, DuplicateIdentifierIsRefusedAndTheRunningSessionKept) {
  ASSERT_FALSE(Start("dup", "/bin/sh"));
  auto err = mgr_->Start("dup", "/bin/sh", 80, 24, OnData("second"), OnExit("second"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "session dup already exists");
  EXPECT_EQ(Children().size(), 1u);
  EXPECT_EQ(LogLines().size(), 1u);
  EXPECT_EQ(mgr_->ActiveIDs(), std::vector<std::string>{"dup"});

  Type("dup", "echo STILL-''HERE\n");
  ASSERT_TRUE(WaitOutput("dup", "STILL-HERE"));
  mgr_->Close("dup");
  ASSERT_TRUE(WaitExit("dup"));
  EXPECT_EQ(recs_["dup"].code, -1);
  EXPECT_EQ(recs_.count("second"), 0u);
  EXPECT_TRUE(Children().empty());
}

TEST_F(SessionTest, SlowOnDataHoldsTheShellBack) {
  testsupport::TempDir dir;
  const std::string big = dir.path() + "/big", done = dir.path() + "/done";
  testsupport::WriteFile(big, std::string(1 << 20, 'z'));
  ASSERT_FALSE(Start("slow", "/bin/sh"));
  Type("slow", "echo RE''ADY\n");
  ASSERT_TRUE(WaitOutput("slow", "READY"));

  gated_ = true;
  const int callsBefore = recs_["slow"].calls;
  Type("slow", "cat " + big + "; touch " + done + "\n");
  ASSERT_TRUE(RunUntil([&] { return recs_["slow"].calls > callsBefore; }));
  // While onData has not completed nothing more is read, so cat cannot finish.
  EXPECT_FALSE(RunUntil([&] { return std::filesystem::exists(done); }, 2s));
  EXPECT_EQ(recs_["slow"].calls, callsBefore + 1);

  OpenGate();
  ASSERT_TRUE(RunUntil([&] { return std::filesystem::exists(done); }));
  Type("slow", "echo FI''NISHED\n");
  ASSERT_TRUE(WaitOutput("slow", "FINISHED"));
  EXPECT_NE(recs_["slow"].out.find(std::string(1 << 20, 'z')), std::string::npos);
}

TEST_F(SessionTest, ExitHandlingRunsWhenOnDataThrows) {
  auto throwing = [](const std::string&, std::span<const std::uint8_t>) -> net::awaitable<void> {
    throw std::runtime_error("gateway gone");
    co_return;
  };
  // A shell that prints, then never reads its terminal: the hang-up alone can end it. An
  // interactive /bin/sh at its prompt may instead read the end of its input first and exit 0.
  testsupport::TempDir dir;
  const std::string shell = dir.path() + "/prints-then-sleeps";
  testsupport::WriteFile(shell, "#!/bin/sh\necho hello\nexec sleep 600\n", 0755);
  ASSERT_FALSE(mgr_->Start("throw", shell, 80, 24, throwing, OnExit("throw")));
  ASSERT_TRUE(WaitExit("throw"));
  // Closing the leader side hangs up the terminal, and the hang-up kills the shell.
  EXPECT_EQ(recs_["throw"].code, -1);
  EXPECT_TRUE(recs_["throw"].activeAtExit.empty());
  EXPECT_TRUE(RunUntil([&] { return mgr_->Pumps() == 0; }));
  const std::vector<std::string> want = {
      "level=INFO msg=\"session started\" session_id=throw shell=" + shell,
      "level=INFO msg=\"session ended\" session_id=throw exit_code=-1",
  };
  EXPECT_EQ(LogLines(), want);
  EXPECT_TRUE(Children().empty());
}

TEST_F(SessionTest, ManagerGoingAwayKillsItsShellsWithoutCallbacks) {
  ASSERT_FALSE(Start("gone", "/bin/sh"));
  Type("gone", "echo UP''NOW\n");
  ASSERT_TRUE(WaitOutput("gone", "UPNOW"));
  mgr_.reset();
  EXPECT_TRUE(RunUntil([] { return Children().empty(); }));
  EXPECT_EQ(recs_["gone"].exits, 0);
  EXPECT_EQ(LogLines().size(), 1u);
}

// A terminal that takes no input holds up nobody: a paste far beyond what the terminal buffers
// is queued for it at once, another session's input goes on reaching its shell, and the queued
// input goes when the session is closed.
TEST_F(SessionTest, TerminalThatReadsNothingHoldsUpNobody) {
  ASSERT_FALSE(Start("stuck", "/bin/sh"));
  ASSERT_FALSE(Start("other", "/bin/sh"));
  Type("stuck", "stty -icanon; echo SLE''EPING; sleep 1000\n");
  ASSERT_TRUE(WaitOutput("stuck", "SLEEPING"));

  const std::size_t paste = 3 << 20;
  WriteText("stuck", Encode(std::string(paste, 'p')));
  // Most of it waits in the queue: the terminal holds a few KiB at most.
  EXPECT_GT(mgr_->PendingInput("stuck"), paste - (64 << 10));
  for (int i = 0; i < 3; ++i) {
    const std::string marker = "ANS" + std::to_string(i);
    Type("other", "echo " + marker.substr(0, 2) + "''" + marker.substr(2) + "\n");
    ASSERT_TRUE(WaitOutput("other", marker));
  }
  EXPECT_GT(mgr_->PendingInput("stuck"), paste - (64 << 10));

  mgr_->Close("stuck");
  ASSERT_TRUE(WaitExit("stuck"));
  EXPECT_EQ(mgr_->PendingInput("stuck"), 0u);
}

// Input queued faster than a terminal takes it reaches the program whole and in order.
TEST_F(SessionTest, QueuedInputArrivesWholeAndInOrder) {
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/in";
  const std::size_t total = 2'000'000;
  ASSERT_FALSE(Start("order", "/bin/sh"));
  Type("order", "stty raw -echo; echo RE''ADY; head -c " + std::to_string(total) + " > " + file +
                    "; echo GO''T\n");
  ASSERT_TRUE(WaitOutput("order", "READY"));
  std::string want;
  for (int piece = 0; want.size() < total; ++piece) {
    std::string text = "<" + std::to_string(piece) + ">" + std::string(20'000, 'a' + piece % 26);
    text.resize(std::min(text.size(), total - want.size()));
    want += text;
    WriteText("order", Encode(text));
  }
  ASSERT_TRUE(WaitOutput("order", "GOT"));
  EXPECT_TRUE(testsupport::ReadFile(file) == want) << "the program read other bytes";
}

// How a pending Write is made to end.
enum class Ending { kCancelSlot, kRace, kSessionEnds };

class SessionBlockedWriteTest : public SessionTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(SessionBlockedWriteTest, PendingWriteEnds) {
  using namespace net::experimental::awaitable_operators;
  ASSERT_FALSE(Start("w", "/bin/sh"));
  // In canonical mode the terminal drops what does not fit in a line; without it, a full
  // input queue holds the writer back.
  Type("w", "stty -icanon; echo SLE''EPING; sleep 1000\n");
  ASSERT_TRUE(WaitOutput("w", "SLEEPING"));

  // More than the session's input queue may hold, to a program that never reads: the caller
  // waits for room.
  const std::string flood(session::kInputBound + (1 << 20), 'x');
  bool done = false;
  std::size_t winner = 99;
  net::cancellation_signal cancel;
  if (GetParam() == Ending::kRace) {
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          net::steady_timer t(io_, 2s);
          auto r = co_await (mgr_->Write("w", flood) || t.async_wait(net::use_awaitable));
          winner = r.index();
          done = true;
        },
        net::detached);
    ASSERT_TRUE(RunUntil([&] { return done; }));
    EXPECT_EQ(winner, 1u) << "the write was not blocked";
  } else {
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          co_await mgr_->Write("w", flood);
          done = true;
        },
        net::bind_cancellation_slot(cancel.slot(), net::detached));
    ASSERT_FALSE(RunUntil([&] { return done; }, 2s)) << "the write was not blocked";
    if (GetParam() == Ending::kCancelSlot) {
      cancel.emit(net::cancellation_type::terminal);
    } else {
      mgr_->Close("w");
    }
    ASSERT_TRUE(RunUntil([&] { return done; }));
  }

  // The session is still whole afterwards: it ends as any other.
  mgr_->Close("w");
  ASSERT_TRUE(WaitExit("w"));
  EXPECT_EQ(recs_["w"].code, -1);
}

INSTANTIATE_TEST_SUITE_P(Endings, SessionBlockedWriteTest,
                         ::testing::Values(Ending::kCancelSlot, Ending::kRace,
                                           Ending::kSessionEnds),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::kCancelSlot:
                               return std::string("CancelSlot");
                             case Ending::kRace:
                               return std::string("RaceLost");
                             default:
                               return std::string("SessionEnds");
                           }
                         });

}  // namespace

// Handing sessions over: the table's sessions given up with their descriptors, size and the
// input their terminals have not taken, and taken up by another manager (as the next program
// of the process does) with the same pump.
TEST_F(SessionTest, HandedSessionGoesOnUnderAnotherManagerWithItsPendingInput) {
  testsupport::TempDir dir;
  const std::string go = dir.path() + "/go", out = dir.path() + "/out";
  ASSERT_FALSE(Start("a", "/bin/sh", 90, 30));
  // The shell stops reading its terminal until told to go on, then takes 512 KiB of input: more
  // than the terminal holds, so the rest waits in the manager's queue.
  Type("a", "stty -echo -icanon; echo rea''dy; while [ ! -e " + go +
                " ]; do sleep 0.05; done; head -c 524288 > " + out + "; echo do''ne\r");
  ASSERT_TRUE(WaitOutput("a", "ready"));
  const std::string paste(524288, 'x');
  Type("a", paste);
  ASSERT_TRUE(RunUntil([&] { return mgr_->PendingInput("a") < paste.size(); }));
  const pid_t shell = OnlyChild();

  ASSERT_TRUE(Hold());
  std::vector<session::Handed> handed = mgr_->Release();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(mgr_->ActiveIDs().empty());
  EXPECT_EQ(handed[0].id, "a");
  EXPECT_EQ(handed[0].cols, 90);
  EXPECT_EQ(handed[0].rows, 30);
  EXPECT_GE(handed[0].terminal.get(), 0);
  EXPECT_GT(handed[0].pendingInput.size(), 0u);
  EXPECT_LT(handed[0].pendingInput.size(), paste.size());

  auto next = session::NewManager(io_.get_executor(), *logger_);
  ASSERT_FALSE(next->Adopt(std::move(handed[0]), OnData("next"), OnExit("next")));
  EXPECT_EQ(next->ActiveIDs(), std::vector<std::string>{"a"});
  testsupport::WriteFile(go, "");
  // Every byte of the paste arrives once: what the terminal held and what was queued.
  ASSERT_TRUE(WaitOutput("next", "done"));
  EXPECT_EQ(testsupport::ReadFile(out), paste);
  EXPECT_EQ(OnlyChild(), shell);
  // Input, resize and close reach it through the new manager.
  next->Resize("a", 100, 40);
  bool written = false;
  net::co_spawn(
      io_,
      [&]() -> net::awaitable<void> {
        co_await next->Write("a", "stty size; exit 3\r");
        written = true;
      },
      net::detached);
  ASSERT_TRUE(WaitOutput("next", "40 100"));
  ASSERT_TRUE(WaitExit("next"));
  EXPECT_EQ(recs_["next"].code, 3);
  EXPECT_EQ(recs_["a"].exits, 0);  // the first manager reports nothing of it
  EXPECT_TRUE(written);
  ASSERT_TRUE(RunUntil([&] { return next->Pumps() == 0; }));
  EXPECT_TRUE(Children().empty());
}

TEST_F(SessionTest, ShellEndingWhileHeldIsReportedByTheManagerThatAdoptsIt) {
  ASSERT_FALSE(Start("a", "/bin/sh"));
  ASSERT_TRUE(Hold());
  const pid_t shell = OnlyChild();
  Type("a", "exit 5\r");
  // The shell ends, and nobody reaps it meanwhile.
  ASSERT_TRUE(RunUntil([&] {
    auto p = ReadStat(shell);
    return p && p->state == 'Z';
  }));
  std::vector<session::Handed> handed = mgr_->Release();
  ASSERT_EQ(handed.size(), 1u);
  auto next = session::NewManager(io_.get_executor(), *logger_);
  ASSERT_FALSE(next->Adopt(std::move(handed[0]), OnData("next"), OnExit("next")));
  ASSERT_TRUE(WaitExit("next"));
  EXPECT_EQ(recs_["next"].code, 5);
  EXPECT_EQ(recs_["a"].exits, 0);
  EXPECT_TRUE(Children().empty());
  ASSERT_TRUE(RunUntil([&] { return next->Pumps() == 0; }));
}

// Where the kernel has pidfds the shell's handle is one; without them (the old-kernel run of
// these tests) it is the shell's /proc directory, which another manager takes over and through
// which "session.close" still ends the shell.
TEST_F(SessionTest, ProcessHandleIsAPidfdOrWithoutThemTheShellsProcDirectory) {
  ASSERT_FALSE(Start("a", "/bin/sh"));
  const pid_t shell = OnlyChild();
  ASSERT_TRUE(Hold());
  std::vector<session::Handed> handed = mgr_->Release();
  ASSERT_EQ(handed.size(), 1u);
  const std::string link = "/proc/self/fd/" + std::to_string(handed[0].process.get());
  std::array<char, 256> target{};
  ASSERT_GT(::readlink(link.c_str(), target.data(), target.size() - 1), 0);
  // Usable where this process can open one and wait through it (P_PIDFD: Linux 5.4); here,
  // as no child of its own, the wait answers ECHILD.
  base::Fd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0u)));
  const bool opens = self.get() >= 0 || errno != ENOSYS;
  siginfo_t info{};
  const bool waits =
      self.get() >= 0 && (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(self.get()),
                                   &info, WEXITED | WNOHANG) == 0 ||
                          errno != EINVAL);
  if (opens && waits) {
    EXPECT_EQ(std::string(target.data()), "anon_inode:[pidfd]");
    EXPECT_FALSE(session::WhyNoPidfds());
  } else {
    EXPECT_EQ(std::string(target.data()), "/proc/" + std::to_string(shell));
    ASSERT_TRUE(session::WhyNoPidfds());
    EXPECT_EQ(session::WhyNoPidfds()->message(),
              opens ? "waitid P_PIDFD: invalid argument" : "pidfd_open: function not implemented");
  }
  auto next = session::NewManager(io_.get_executor(), *logger_);
  ASSERT_FALSE(next->Adopt(std::move(handed[0]), OnData("next"), OnExit("next")));
  // The identifier outlives the write, which holds it by reference.
  const std::string id = "a";
  net::co_spawn(io_, next->Write(id, "echo ado''pted\r"), net::detached);
  ASSERT_TRUE(WaitOutput("next", "adopted"));
  next->Close(id);
  ASSERT_TRUE(WaitExit("next"));
  EXPECT_EQ(recs_["next"].code, -1);
  ASSERT_TRUE(RunUntil([&] { return next->Pumps() == 0; }));
  EXPECT_TRUE(Children().empty());
}

TEST_F(SessionTest, HeldSessionsReadNothingUntilUnheld) {
  ASSERT_FALSE(Start("a", "/bin/sh"));
  Type("a", "echo fir''st\r");
  ASSERT_TRUE(WaitOutput("a", "first"));
  ASSERT_TRUE(Hold());
  const int calls = recs_["a"].calls;
  Type("a", "echo sec''ond\r");
  // The shell has run the command (its file appears) while nothing was read.
  testsupport::TempDir dir;
  Type("a", "touch " + dir.path() + "/ran\r");
  ASSERT_TRUE(RunUntil([&] { return std::filesystem::exists(dir.path() + "/ran"); }));
  EXPECT_EQ(recs_["a"].calls, calls);
  mgr_->Unhold();
  EXPECT_TRUE(WaitOutput("a", "second"));
}

// Every line from 1 to last, once each and in order.
void ExpectEveryLineOnce(const std::string& text, long last) {
  const std::vector<long> got = LineNumbers(text);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(last)) << "lines " << got.size() << " of " << last;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], static_cast<long>(i) + 1) << "line " << i;
  }
}

// The pump reads the terminal two ways, itself while output flows and through the reactor once
// it has found nothing, and turns from one to the other as output comes: floods of a line a
// write, a line at a time with pauses between (more of them than the pump's reads through the
// reactor between two tries of its own), and floods again. Every line arrives once, in order.
TEST_F(SessionTest, FloodsOfSmallWritesAndLinesAtATimeArriveWholeAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartQuietShell("mix"));
  Type("mix",
       "i=0; r=0; while [ $r -lt 3 ]; do r=$((r+1)); j=0; while [ $j -lt 5000 ]; do "
       "i=$((i+1)); j=$((j+1)); echo n-$i; done; j=0; while [ $j -lt 40 ]; do i=$((i+1)); "
       "j=$((j+1)); echo n-$i; sleep 0.005; done; done; echo do''ne\r");
  ASSERT_TRUE(WaitOutput("mix", "done"));
  ExpectEveryLineOnce(recs_["mix"].out, 3 * 5040);
}

// Hold cancels a read through the reactor that has taken nothing yet; one that has taken bytes
// completes with them, and they reach onData before the hold completes. Held and let go again
// and again while a shell floods lines, the session loses and repeats none.
TEST_F(SessionTest, HoldingAgainAndAgainWhileLinesFlowLosesAndRepeatsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartQuietShell("held"));
  Type("held",
       "i=0; while [ $i -lt 30000 ]; do i=$((i+1)); echo n-$i; if [ $((i % 1000)) -eq 0 ]; then "
       "sleep 0.01; fi; done; echo do''ne\r");
  for (int round = 0; round < 40 && recs_["held"].out.find("done") == std::string::npos; ++round) {
    const int calls = recs_["held"].calls;
    ASSERT_TRUE(RunUntil([&] { return recs_["held"].calls > calls; }));
    ASSERT_TRUE(Hold());
    const std::size_t atHold = recs_["held"].out.size();
    // Nothing is read while held: a look through the event loop's ready work changes nothing.
    io_.poll();
    EXPECT_EQ(recs_["held"].out.size(), atHold);
    mgr_->Unhold();
  }
  ASSERT_TRUE(WaitOutput("held", "done"));
  ExpectEveryLineOnce(recs_["held"].out, 30000);
}

// A process handle as the agent makes one: a pidfd, or where the kernel has none (as under
// the old-kernel filter) the process's /proc directory.
base::Fd ProcessHandle(pid_t pid) {
  base::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
  if (fd.get() < 0 && errno == ENOSYS) {
    fd = base::Fd(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return fd;
}

// The process record of a child of this test, for handing to Adopt.
struct Child {
  pid_t pid;
  base::Fd pidfd;
};
Child SpawnSleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "600", nullptr);
    ::_exit(127);
  }
  return {pid, ProcessHandle(pid)};
}

TEST_F(SessionTest, AdoptRefusesWhatIsNotAShellOfThisProcess) {
  ASSERT_FALSE(Start("taken", "/bin/sh"));
  // A terminal that is no pseudo-terminal: the child is ended and reaped.
  {
    Child c = SpawnSleeper();
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[1]);
    session::Handed h{"pipe", base::Fd(p[0]), std::move(c.pidfd), 80, 24, ""};
    auto err = mgr_->Adopt(std::move(h), OnData("pipe"), OnExit("pipe"));
    ASSERT_TRUE(err);
    EXPECT_EQ(::waitpid(c.pid, nullptr, WNOHANG), -1);  // already reaped
    EXPECT_EQ(errno, ECHILD);
  }
  // An identifier already running: the handed shell is ended, the running one kept.
  {
    Child c = SpawnSleeper();
    session::Handed h{"taken", base::Fd(), std::move(c.pidfd), 80, 24, ""};
    auto err = mgr_->Adopt(std::move(h), OnData("dup"), OnExit("dup"));
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message(), testing::HasSubstr("already exists"));
    EXPECT_EQ(::waitpid(c.pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(Children().size(), 1u);
  }
  // A process that is not a child of this one (here this process itself) is left alone.
  {
    base::Fd self = ProcessHandle(::getpid());
    ASSERT_GE(self.get(), 0);
    session::Handed h{"self", base::Fd(), std::move(self), 80, 24, ""};
    auto err = mgr_->Adopt(std::move(h), OnData("self"), OnExit("self"));
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message(), testing::HasSubstr("no child processes"));
  }
  EXPECT_EQ(mgr_->ActiveIDs(), std::vector<std::string>{"taken"});
  EXPECT_EQ(recs_["pipe"].exits + recs_["dup"].exits + recs_["self"].exits, 0);
}
