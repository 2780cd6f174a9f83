// The dispatcher and the two local commands, run as the real program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "internal/base/fd.h"
#include "tests/support/process.h"

namespace {

using testsupport::Env;
using testsupport::RunAgent;
using testsupport::TempDir;

const std::string kUsage =
    "Usage: agent <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  register    Register this host with the API\n"
    "  run         Connect to gateway and serve terminal sessions\n"
    "  status      Show current agent configuration\n"
    "  unregister  Remove local configuration\n";

TEST(Dispatcher, UsageTextIsExactly237Bytes) { EXPECT_EQ(kUsage.size(), 237u); }

TEST(Dispatcher, NoCommandWord) {
  TempDir home;
  auto r = RunAgent({}, Env({{"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage + "error: command required\n");
}

TEST(Dispatcher, UnknownCommandWords) {
  TempDir home;
  const auto env = Env({{"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}});
  for (const std::string word : {"STATUS", "Run", "stat", "-h", "--help", "", "runx", "status "}) {
    auto r = RunAgent({word}, env);
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, kUsage + "error: unknown command: " + word + "\n") << word;
  }
}

// A temporary home with its configuration directory, and the program run inside it.
class LocalCommands : public ::testing::Test {
 protected:
  std::string dir() const { return home_.path() + "/.config/brackwell"; }
  std::string file() const { return dir() + "/agent.yaml"; }
  std::vector<std::string> env() const {
    return Env({{"HOME", home_.path()}, {"XDG_CONFIG_HOME", std::nullopt}});
  }
  void writeConfig(std::string_view text) {
    std::filesystem::create_directories(dir());
    testsupport::WriteFile(file(), text, 0600);
  }

  TempDir home_;
};

const std::string kRunHelp =
    "Connects to the gateway and serves terminal sessions, login shells of this user, until\n"
    "SIGINT or SIGTERM.\n";
const std::string kUnregisterHelp =
    "Deletes the configuration file, agent token included. The host stays registered at the "
    "API:\ndelete it there from the web dashboard.\n";

const std::string kRemoved =
    "Config removed. Host still registered in API \xE2\x80\x94 delete via web dashboard.\n";

TEST_F(LocalCommands, StatusWithoutFile) {
  auto r = RunAgent({"status"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: config not found at " + file() + " \xE2\x80\x94 run 'agent register' first\n");
}

// Exactly six lines, which scripts read by position: the version is in the help of run and
// unregister instead.
TEST_F(LocalCommands, StatusShowsSixLinesWithTheTokenMasked) {
  writeConfig(
      "api_url: https://api.example.com\n"
      "gateway_url: wss://gw.example.com:8443\n"
      "agent_token: tok_0123456789abcdefghijklmnopqrstuvwxyz\n"
      "host_id: \"12345\"\n"
      "device_name: web-01\n");
  for (const auto& args :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"status", "extra", "-x"}}) {
    auto r = RunAgent(args, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Config:      " + file() +
                         "\n"
                         "Host ID:     12345\n"
                         "Device:      web-01\n"
                         "API URL:     https://api.example.com\n"
                         "Gateway URL: wss://gw.example.com:8443\n"
                         "Token:       tok_012345...wxyz\n");
  }
}

TEST_F(LocalCommands, StatusNeverShowsMostOfAShortToken) {
  // Tokens of 10 to 28 bytes would show half or more of their bytes in the long form.
  for (const std::string token :
       {"", "abc", "0123456789", "0123456789abcd", "0123456789abcdefghijklmnopqr"}) {
    writeConfig("agent_token: \"" + token + "\"\n");
    auto r = RunAgent({"status"}, env());
    EXPECT_EQ(r.status, 0) << token;
    const auto pos = r.out.find("Token:       ");
    ASSERT_NE(pos, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(pos), "Token:       ****...****\n") << token;
    // All six lines are there, empty values leaving only the label and its spaces.
    EXPECT_NE(r.out.find("\nHost ID:     \nDevice:      \nAPI URL:     \nGateway URL: \n"),
              std::string::npos)
        << r.out;
  }
  writeConfig("agent_token: 0123456789abcdefghijklmnopqrs\n");  // 29 bytes: long form
  EXPECT_NE(RunAgent({"status"}, env()).out.find("Token:       0123456789...pqrs\n"),
            std::string::npos);
}

TEST_F(LocalCommands, StatusReportsUnreadableAndInvalidFiles) {
  std::filesystem::create_directories(file());  // a directory where the file should be
  auto r = RunAgent({"status"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: read config: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;

  std::filesystem::remove(file());
  writeConfig("api_url: [unterminated\n");
  r = RunAgent({"status"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: parse config: ", 0), 0u) << r.err;
}

TEST_F(LocalCommands, NoConfigDirectoryCanBeDetermined) {
  const auto noHome = Env({{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  for (const std::string word : {"status", "unregister", "run"}) {
    auto r = RunAgent({word}, noHome);
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err,
              "error: cannot determine config directory: neither $XDG_CONFIG_HOME nor $HOME are "
              "defined\n$HOME is not defined\n")
        << word;
  }
}

TEST_F(LocalCommands, UnregisterRemovesTheFileAndSucceedsTwice) {
  writeConfig("api_url: https://api.example.com\n");
  for (int i = 0; i < 2; ++i) {
    auto r = RunAgent(i == 0 ? std::vector<std::string>{"unregister"}
                             : std::vector<std::string>{"unregister", "--force"},
                      env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kRemoved);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(std::filesystem::is_directory(dir()));
  }
}

// A loopback listener that never accepts: a connection made to it waits in its queue, so that
// once a program has ended, an empty queue shows it never connected.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_.get() < 0 || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }
  // Waits until the program ends or connects, whichever comes first; whether it connected.
  // A program that wrongly serves is thus caught at its dial, not after a timeout.
  bool ConnectsBeforeItEnds(const testsupport::Process& program) {
    // Through syscall(): some glibc 2.36 builds declare pidfd_open without C linkage.
    base::Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, program.pid(), 0u)));
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
    if (ended.get() < 0 || ::poll(fds, 2, 60'000) < 1) {
      throw std::runtime_error("the program neither ended nor connected within a minute");
    }
    return (fds[0].revents & POLLIN) != 0;
  }
  // Connections made so far, taken off the queue.
  int Taken() {
    int n = 0;
    for (;;) {
      base::Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) break;
      ++n;
    }
    return n;
  }

 private:
  base::Fd fd_;
  std::uint16_t port_ = 0;
};

// A request for help, in every spelling that register takes as one, never acts: run starts no
// service (it would dial the gateway, here a listener that also stands for the API) and
// unregister deletes nothing. Each prints its own help and exits 0.
TEST_F(LocalCommands, RunAndUnregisterAskedForHelpOnlyPrintIt) {
  Listener gateway;
  const std::string url = "127.0.0.1:" + std::to_string(gateway.port());
  const std::string text = "api_url: http://" + url + "\ngateway_url: ws://" + url +
                           "\nagent_token: tok-keep-me-0123456789abcdefghijklmnop\n";
  writeConfig(text);
  const std::vector<std::vector<std::string>> forms = {
      {"-h"},       {"--h"},      {"-help"},      {"--help"},  {"-h=true"},
      {"--h=0"},    {"-help=x"},  {"--help=1"},   {"--help="}, {"extra", "--help"},
      {"-x", "-h"}, {"--", "-h"}, {"-h", "-api"},
  };
  for (const std::string command : {"run", "unregister"}) {
    for (const auto& form : forms) {
      std::vector<std::string> args = {command};
      args.insert(args.end(), form.begin(), form.end());
      const std::string name = testing::PrintToString(args);
      testsupport::Process program(AGENT_BINARY, args, env());
      if (gateway.ConnectsBeforeItEnds(program)) {
        ADD_FAILURE() << name << " connected to the gateway:\n" << program.Stderr();
        gateway.Taken();
        continue;  // the program is killed as it goes out of scope
      }
      const testsupport::RunResult r{program.Wait(std::chrono::seconds(60)).value_or(-1),
                                     program.Stdout(), program.Stderr()};
      EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
      EXPECT_EQ(r.out, "") << name;
      EXPECT_EQ(r.err,
                "Usage of " + command + ":\n  agent " + command + "\n" +
                    (command == "run" ? kRunHelp : kUnregisterHelp) + "Configuration: " + file() +
                    " (written by 'agent register')\nVersion: " AGENT_VERSION "\nMore: man agent\n")
          << name;
      EXPECT_EQ(testsupport::ReadFile(file()), text) << name;
      EXPECT_EQ(gateway.Taken(), 0) << name;
    }
  }
  // Without the configuration file the help still names where the file would be.
  std::filesystem::remove(file());
  for (const std::string command : {"run", "unregister"}) {
    auto r = RunAgent({command, "--help"}, env());
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    EXPECT_NE(r.err.find("Configuration: " + file() + " "), std::string::npos) << r.err;
  }
  // The listener sees what a dial does: a serving agent's connection is counted.
  writeConfig(text);
  testsupport::Process agent(AGENT_BINARY, {"run"}, env());
  EXPECT_TRUE(gateway.ConnectsBeforeItEnds(agent)) << agent.Stderr();
  EXPECT_GE(gateway.Taken(), 1);
}

TEST_F(LocalCommands, UnregisterThatCannotRemove) {
  std::filesystem::create_directories(file() + "/inside");  // a non-empty directory
  auto r = RunAgent({"unregister"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: remove config: remove " + file() + ": directory not empty\n");
}

TEST_F(LocalCommands, RunWithoutFileWritesOnlyTheErrorLine) {
  auto r = RunAgent({"run", "extra"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: config not found at " + file() + " \xE2\x80\x94 run 'agent register' first\n");
}

}  // namespace
