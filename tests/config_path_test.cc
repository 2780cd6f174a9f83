// Where the configuration file is looked for, under every combination of the two variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/config/config.h"

namespace {

// Sets HOME and XDG_CONFIG_HOME (nullopt: unset) for one test and puts the old values back.
class PathEnv {
 public:
  PathEnv() : home_(get("HOME")), xdg_(get("XDG_CONFIG_HOME")) {}
  ~PathEnv() {
    put("HOME", home_);
    put("XDG_CONFIG_HOME", xdg_);
  }
  void Set(const std::optional<std::string>& xdg, const std::optional<std::string>& home) {
    put("XDG_CONFIG_HOME", xdg);
    put("HOME", home);
  }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void put(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::optional<std::string> home_, xdg_;
};

const std::string kRelative = "path in $XDG_CONFIG_HOME is relative";
const std::string kNeither = "neither $XDG_CONFIG_HOME nor $HOME are defined";
const std::string kNoHome = "$HOME is not defined";

struct PathCase {
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::string path;   // expected path, or
  std::string error;  // the two reasons after "cannot determine config directory: "
};

TEST(Path, EnvironmentCases) {
  const PathCase cases[] = {
      {std::nullopt, "/home/ops", "/home/ops/.config/brackwell/agent.yaml", ""},
      {"/srv/conf/", "/home/ops", "/srv/conf/brackwell/agent.yaml", ""},
      {"/srv/conf", std::nullopt, "/srv/conf/brackwell/agent.yaml", ""},
      {"conf", "/root", "/root/.config/brackwell/agent.yaml", ""},
      {"./conf", "/home/ops", "/home/ops/.config/brackwell/agent.yaml", ""},
      // An empty variable counts as unset.
      {"", "/home/ops", "/home/ops/.config/brackwell/agent.yaml", ""},
      {"/x", "", "/x/brackwell/agent.yaml", ""},
      // HOME need not be absolute.
      {std::nullopt, "ops", "ops/.config/brackwell/agent.yaml", ""},
      {"conf", "ops", "ops/.config/brackwell/agent.yaml", ""},
      {std::nullopt, "/", "/.config/brackwell/agent.yaml", ""},
      // Lexical normalisation.
      {"//srv//./conf/../etc/", std::nullopt, "/srv/etc/brackwell/agent.yaml", ""},
      {"/../..", std::nullopt, "/brackwell/agent.yaml", ""},
      {std::nullopt, "/home/ops/", "/home/ops/.config/brackwell/agent.yaml", ""},
      {std::nullopt, "./a/./b/../c//", "a/c/.config/brackwell/agent.yaml", ""},
      {std::nullopt, "../up", "../up/.config/brackwell/agent.yaml", ""},
      {std::nullopt, "a/../..", "../.config/brackwell/agent.yaml", ""},
      {"/a/b/../../../c", std::nullopt, "/c/brackwell/agent.yaml", ""},
      // Failures: both reasons, one line feed between them.
      {"conf", "", "", kRelative + "\n" + kNoHome},
      {"conf", std::nullopt, "", kRelative + "\n" + kNoHome},
      {std::nullopt, std::nullopt, "", kNeither + "\n" + kNoHome},
      {"", "", "", kNeither + "\n" + kNoHome},
      {"", std::nullopt, "", kNeither + "\n" + kNoHome},
  };
  PathEnv env;
  for (const auto& c : cases) {
    env.Set(c.xdg, c.home);
    const std::string label =
        "XDG_CONFIG_HOME=" + c.xdg.value_or("(unset)") + " HOME=" + c.home.value_or("(unset)");
    auto path = config::Path();
    if (c.error.empty()) {
      ASSERT_TRUE(path.ok()) << label << ": " << path.error().message();
      EXPECT_EQ(*path, c.path) << label;
    } else {
      ASSERT_FALSE(path.ok()) << label << ": " << *path;
      EXPECT_EQ(path.error().message(), "cannot determine config directory: " + c.error) << label;
      ASSERT_NE(path.error().cause(), nullptr) << label;
      EXPECT_EQ(path.error().cause()->message(), c.error) << label;
    }
  }
}

TEST(Path, FollowsTheEnvironmentOnEveryCall) {
  PathEnv env;
  env.Set(std::nullopt, "/home/one");
  auto first = config::Path();
  env.Set(std::nullopt, "/home/two");
  auto second = config::Path();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, "/home/one/.config/brackwell/agent.yaml");
  EXPECT_EQ(*second, "/home/two/.config/brackwell/agent.yaml");
}

TEST(Clean, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {".", "."},
      {"./", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../a/..", "../.."},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"a//b///c/", "a/b/c"},
      {"/a/./b/./", "/a/b"},
      {"a/../b/./c/..", "b"},
      {"/a/b/../../../../c", "/c"},
      {"...", "..."},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(config::Clean(in), want) << "Clean(" << in << ")";
}

}  // namespace
