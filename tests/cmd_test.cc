// The dispatcher and the two local commands, run as the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
