// The dispatcher and the two local commands, run as the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

const std::string kRemoved =
    "Config removed. Host still registered in API \xE2\x80\x94 delete via web dashboard.\n";

TEST_F(LocalCommands, StatusWithoutFile) {
  auto r = RunAgent({"status"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: config not found at " + file() + " \xE2\x80\x94 run 'agent register' first\n");
}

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

// A request for help used to delete the credentials it asked about.
TEST_F(LocalCommands, UnregisterAskedForHelpDeletesNothing) {
  const std::string text = "api_url: https://api.example.com\nagent_token: tok-keep-me\n";
  writeConfig(text);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"unregister", "-h"},
                                             {"unregister", "-help"},
                                             {"unregister", "--help"},
                                             {"unregister", "--force", "--help"}}) {
    auto r = RunAgent(args, env());
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_EQ(r.err.rfind("Usage of unregister:\n", 0), 0u) << r.err;
    EXPECT_EQ(testsupport::ReadFile(file()), text) << args.back();
  }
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
