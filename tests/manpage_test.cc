// The manual page agent(1) kept honest: every option that `agent register -h` prints, every
// key of the configuration file, every variable the agent reads, and no warning when rendered;
// and the figures it shares with the README and SECURITY.md are the code's.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "internal/base/limits.h"
#include "internal/config/config.h"
#include "tests/support/process.h"

namespace {

const std::string kPage = std::string(TESTS_DIR) + "/../packaging/agent.1";

// The bounds of the output kept while no connection is up, where the code holds them.
constexpr std::size_t kSessionBound = base::limits::kKeepPerSession;
constexpr std::size_t kTotalBound = base::limits::kKeepTotal;

bool Has(const std::string& page, const std::string& line) {
  return ("\n" + page).find("\n" + line + "\n") != std::string::npos ||
         ("\n" + page).find("\n" + line + " ") != std::string::npos;
}

TEST(ManualPage, ListsEveryOptionOfRegister) {
  auto r = testsupport::RunAgent({"register", "-h"}, testsupport::Env({}));
  ASSERT_EQ(r.status, 0);
  const std::string page = testsupport::ReadFile(kPage);
  const std::regex option(R"(^  -([a-z-]+) )");
  std::size_t options = 0;
  std::istringstream help(r.err);
  for (std::string line; std::getline(help, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, option)) continue;
    ++options;
    EXPECT_TRUE(Has(page, ".It Fl " + m[1].str())) << "no entry for -" << m[1] << " in " << kPage;
  }
  EXPECT_GT(options, 0u) << r.err;
}

TEST(ManualPage, ListsEveryKeyOfTheConfigurationFile) {
  config::Config cfg{"a", "b", "c", "d", "e"};
  const std::string page = testsupport::ReadFile(kPage);
  std::istringstream text(config::Encode(cfg));
  std::size_t keys = 0;
  for (std::string line; std::getline(text, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line[0] == ' ' || line[0] == '#') continue;
    ++keys;
    EXPECT_TRUE(Has(page, ".It Cm " + line.substr(0, colon))) << line;
  }
  EXPECT_EQ(keys, 5u);
}

TEST(ManualPage, ListsEveryVariableTheAgentReads) {
  const std::string page = testsupport::ReadFile(kPage);
  for (const char* name :
       {"XDG_CONFIG_HOME", "HOME", "SHELL", "PATH", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
        "http_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "TZ",
        "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "AGENT_HANDOVER_FD"}) {
    EXPECT_NE(page.find("Ev " + std::string(name)), std::string::npos) << name;
  }
}

// Runs a formatter over the page; what it wrote to standard error.
std::string Render(const std::string& command) {
  const std::string cmd = command + " " + kPage + " 2>&1 >/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) out += "\nexit status " + std::to_string(status);
  return out;
}

// Each document that tells of the kept output gives both bounds, in MiB, and no other figure
// in MiB.
TEST(Documents, StateTheBoundsOfKeptOutputAsTheCodeHas) {
  constexpr std::size_t kMiB = 1 << 20;
  ASSERT_EQ(kSessionBound % kMiB, 0u);
  ASSERT_EQ(kTotalBound % kMiB, 0u);
  const std::string session = std::to_string(kSessionBound / kMiB);
  const std::string total = std::to_string(kTotalBound / kMiB);
  for (const std::string& path : {kPage, std::string(TESTS_DIR) + "/../README.md",
                                  std::string(TESTS_DIR) + "/../SECURITY.md"}) {
    // Line breaks fall anywhere in the sources: the text is read as one line.
    const std::string text =
        std::regex_replace(testsupport::ReadFile(path), std::regex(R"(\s+)"), " ");
    std::size_t perSession = 0, inAll = 0;
    const std::regex figure(R"((\d+) MiB( of each session| a session| in all)?)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), figure);
         it != std::sregex_iterator(); ++it) {
      const std::string number = (*it)[1].str(), what = (*it)[2].str();
      if (what == " in all") {
        ++inAll;
        EXPECT_EQ(number, total) << path << ": " << it->str();
      } else if (!what.empty()) {
        ++perSession;
        EXPECT_EQ(number, session) << path << ": " << it->str();
      } else {
        ADD_FAILURE() << path << ": " << it->str() << " is neither bound";
      }
    }
    EXPECT_GT(perSession, 0u) << path << " never gives the bound of one session";
    EXPECT_GT(inAll, 0u) << path << " never gives the bound of all sessions";
  }
}

TEST(ManualPage, RendersWithoutWarnings) {
  EXPECT_EQ(Render("groff -mandoc -ww -z"), "");
  if (std::system("command -v mandoc >/dev/null") != 0) {
    GTEST_SKIP() << "mandoc is not installed (scripts/package installs it)";
  }
  EXPECT_EQ(Render("mandoc -Tlint -W warning"), "");
}

}  // namespace
