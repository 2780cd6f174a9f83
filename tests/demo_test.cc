// scripts/demo as a user runs it and stops it: Ctrl-C in its terminal sends SIGINT to its whole
// process group, the script, the gateway and the agent at once. That is a normal stop, with a
// terminal open or none, also when the script was started with SIGINT ignored (as a
// non-interactive shell starts a command with &), where the script cannot trap the signal.
// What the demo writes, its secrets among it, is its user's alone, and it refuses to run as
// root unless told that root is the only user.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kDemo = std::string(TESTS_DIR) + "/../scripts/demo";
// A first run may install packages and vendor xterm.js before the demo comes up.
constexpr auto kStartWait = 4min;
constexpr auto kWait = 60s;

// Waits until fd is readable; false on timeout.
bool readable(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
}

// The demo refuses root unless told it is on a throw-away machine; CI runs as root.
std::vector<std::string> demoArgs() {
  std::vector<std::string> args = {kDemo, "--port", "0"};
  if (::geteuid() == 0) args.push_back("--allow-root");
  return args;
}

// scripts/demo with args (the script's path first), the leader of a process group of its own,
// its output on pipes; env replaces the environment when it is not empty.
class Demo {
 public:
  explicit Demo(bool sigintIgnored, std::vector<std::string> args = demoArgs(),
                std::vector<std::string> env = {}) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    out_ = base::Fd(out[0]);
    err_ = base::Fd(err[0]);
    base::Fd outW(out[1]), errW(err[1]);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::setpgid(0, 0);
      ::signal(SIGINT, sigintIgnored ? SIG_IGN : SIG_DFL);
      const int in = ::open("/dev/null", O_RDONLY);
      if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outW.get(), 1) < 0 || ::dup2(errW.get(), 2) < 0) {
        ::_exit(127);
      }
      if (env.empty()) {
        ::execv(argv[0], argv.data());
      } else {
        ::execve(argv[0], argv.data(), envp.data());
      }
      ::_exit(127);
    }
    // The child may not have made its group yet; whichever of the two calls comes first makes
    // it, so that the signal below never misses it.
    ::setpgid(pid_, pid_);
  }
  ~Demo() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

  // Reads the two streams until standard output holds needle; false on timeout or at their end.
  bool WaitForOutput(const std::string& needle, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (out_text_.find(needle) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // Reads both streams to their end, then reaps the script: its exit status, or 128 plus the
  // signal that ended it; nullopt on timeout.
  std::optional<int> Wait(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (out_.get() >= 0 || err_.get() >= 0) {
      if (!readSome(deadline)) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  // One read from whichever stream is ready; false on timeout or when both have ended.
  bool readSome(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    if (out_.get() < 0 && err_.get() < 0) return false;
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) < 1) return false;
    for (auto [i, text] : {std::pair{0, &out_text_}, std::pair{1, &err_text_}}) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        text->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_ : err_).reset();
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  base::Fd out_, err_;
  std::string out_text_, err_text_;
  std::optional<int> status_;
};

// A connection to 127.0.0.1:port; an invalid descriptor when it is refused.
base::Fd dial(int port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// The page's side of the gateway: a WebSocket client just large enough to open a terminal.
class PageSocket {
 public:
  PageSocket(int port, const std::string& access) : fd_(dial(port)) {
    if (fd_.get() < 0) throw std::runtime_error("cannot connect to the gateway");
    send("GET /ws/browser?access=" + access +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    const auto deadline = Clock::now() + kWait;
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(deadline)) throw std::runtime_error("no answer to the upgrade: " + buf_);
    }
    if (!buf_.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused: " + buf_);
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }

  // Sends one text message, masked as a client must.
  void SendText(const std::string& text) {
    std::string frame = "\x81";
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    send(frame);
  }

  // Reads text messages until one matches pattern; its first group.
  std::string WaitFor(const std::string& pattern) {
    const std::regex re(pattern);
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      while (auto text = nextText()) {
        std::smatch m;
        if (std::regex_search(*text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      }
      if (!fill(deadline)) throw std::runtime_error("the gateway never sent " + pattern);
    }
  }

 private:
  void send(const std::string& bytes) {
    if (base::WriteAll(fd_.get(), bytes) != 0) throw std::runtime_error("write to the gateway");
  }
  bool fill(Clock::time_point deadline) {
    if (!readable(fd_.get(), deadline)) return false;
    char buf[65536];
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) return false;
    buf_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // The next whole text message in the buffer; other frames are skipped.
  std::optional<std::string> nextText() {
    for (;;) {
      if (buf_.size() < 2) return std::nullopt;
      const auto b = [&](std::size_t i) { return static_cast<unsigned char>(buf_[i]); };
      std::size_t len = b(1) & 0x7f, head = 2;
      if (len == 126) {
        if (buf_.size() < 4) return std::nullopt;
        len = (b(2) << 8) | b(3);
        head = 4;
      } else if (len == 127) {
        if (buf_.size() < 10) return std::nullopt;
        len = 0;
        for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
        head = 10;
      }
      if (buf_.size() < head + len) return std::nullopt;
      const bool text = (b(0) & 0x0f) == 1;
      std::string payload = buf_.substr(head, len);
      buf_.erase(0, head + len);
      if (text) return payload;
    }
  }

  base::Fd fd_;
  std::string buf_;
};

struct Case {
  const char* name;
  bool sigintIgnored;
  bool terminalOpen;
};

const std::string kDemoDir = std::string(TESTS_DIR) + "/../build/demo";

// build/demo holds the setup key and the page's access token, which gives this user's shells:
// it and everything in it are its owner's alone.
void ExpectOwnerOnly(const std::string& access) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths = {kDemoDir};
  for (const auto& entry : fs::recursive_directory_iterator(kDemoDir)) {
    paths.push_back(entry.path().string());
  }
  for (const std::string& path : paths) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    if (S_ISLNK(st.st_mode)) continue;
    EXPECT_EQ(st.st_mode & 077, 0u) << path << " has mode " << std::oct << (st.st_mode & 07777);
  }
  // The files that hold the secrets are among those checked.
  for (const char* name : {"setup-key", "gateway.out", "config/brackwell/agent.yaml"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), kDemoDir + "/" + name), paths.end()) << name;
  }
  std::ifstream out(kDemoDir + "/gateway.out");
  const std::string text{std::istreambuf_iterator<char>(out), {}};
  EXPECT_NE(text.find(access), std::string::npos) << text;
}

// One demo after the other: each takes build/demo for itself.
void StopWithSigint(const Case& c) {
  SCOPED_TRACE(c.name);
  Demo demo(c.sigintIgnored);
  ASSERT_TRUE(demo.WaitForOutput("Ctrl-C stops the demo.", kStartWait)) << demo.out() << demo.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(demo.out(), m,
                                std::regex(R"(http://127\.0\.0\.1:(\d+)/\?access=([0-9a-f]+))")))
      << demo.out();
  const int port = std::stoi(m[1].str());
  const std::string access = m[2].str();
  ExpectOwnerOnly(access);

  // A terminal open on the host, its shell started, and the page still connected.
  std::optional<PageSocket> page;
  if (c.terminalOpen) {
    page.emplace(port, access);
    const std::string host = page->WaitFor(R"re("host_id":"([^"]+)"[^}]*"online":true)re");
    page->SendText(R"({"type":"session.create","data":{"ref":1,"host_id":")" + host +
                   R"(","cols":80,"rows":24}})");
    const std::string id = page->WaitFor(R"re("type":"session.opened".*"session_id":"([^"]+)")re");
    page->WaitFor(R"("type":"session.started".*")" + id + "\"");
  }

  ASSERT_EQ(::kill(-demo.pid(), SIGINT), 0);
  // 130 when the script's trap ran, as shells report an interrupted command; 0 when its
  // gateway or agent stopping was seen first.
  const auto status = demo.Wait(kWait);
  EXPECT_TRUE(status == 0 || status == 130) << status.value_or(-1) << "\n"
                                            << demo.out() << demo.err();
  EXPECT_EQ(demo.err().find("ended by itself"), std::string::npos) << demo.err();
  EXPECT_TRUE(demo.out().ends_with("demo stopped\n")) << demo.out();
  // Nothing of the demo is left: its group is empty and its gateway's port refuses.
  EXPECT_EQ(::kill(-demo.pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_LT(dial(port).get(), 0);
  // The logs written up to the end are the owner's alone too.
  ExpectOwnerOnly(access);
}

TEST(Demo, SigintToTheProcessGroupIsANormalStop) {
  for (const Case& c : {Case{"a terminal open", false, true},
                        Case{"SIGINT ignored on entry, nothing open", true, false}}) {
    StopWithSigint(c);
  }
}

// As root the demo would serve root shells to whoever has the page's address: it refuses,
// saying why and what to do, before it installs, builds or starts anything. Every program it
// would run first stands in as a stub that records its call. A user that is not root runs the
// demo as root of a user namespace of its own.
TEST(Demo, RefusesRootUnlessAllowed) {
  testsupport::TempDir dir;
  const std::string calls = dir.path() + "/calls";
  for (const char* name :
       {"cmake", "ninja", "sudo", "apt-get", "dpkg-query", "dpkg", "npm", "node", "od", "curl"}) {
    testsupport::WriteFile(dir.path() + "/" + name,
                           "#!/bin/sh\necho " + std::string(name) + " >>" + calls + "\nexit 1\n",
                           0755);
  }
  std::vector<std::string> env = testsupport::Env(
      {{"PATH", dir.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")}});
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "--allow-root" : "no option");
    std::filesystem::remove(calls);
    std::vector<std::string> args;
    if (::geteuid() != 0) args = {"/usr/bin/unshare", "--user", "--map-root-user"};
    args.insert(args.end(), {kDemo, "--port", "0"});
    if (allowed) args.push_back("--allow-root");
    Demo demo(false, args, env);
    const auto status = demo.Wait(kWait);
    EXPECT_EQ(status, 1) << demo.out() << demo.err();
    EXPECT_EQ(demo.out(), "");
    if (!allowed) {
      EXPECT_THAT(demo.err(), testing::HasSubstr("refusing to run as root"));
      EXPECT_THAT(demo.err(), testing::HasSubstr("gets a root shell"));
      EXPECT_THAT(demo.err(), testing::HasSubstr("Run it as\nyour own user"));
      EXPECT_THAT(demo.err(), testing::HasSubstr("scripts/demo --allow-root\n"));
      EXPECT_FALSE(std::filesystem::exists(calls)) << testsupport::ReadFile(calls);
    } else {
      // Allowed, it goes on to install what is missing: the stubs say it got that far.
      EXPECT_EQ(demo.err().find("refusing"), std::string::npos) << demo.err();
      ASSERT_TRUE(std::filesystem::exists(calls)) << demo.err();
      EXPECT_NE(testsupport::ReadFile(calls), "");
    }
  }
}

}  // namespace
