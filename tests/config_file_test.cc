// The file on disk: Load, Save and Remove in a temporary home, their errors with the system's
// reasons, the permission bits, and the replace that never leaves a half-written file.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "tests/support/process.h"

std::vector<std::string> TrickyValues();  // config_write_test.cc

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const config::Config kRecord{"https://api.example.com", "wss://gw.example.com/ws/agent",
                             "agt_0123456789abcdefghij", "12345", "web-01"};
const std::string kRecordText =
    "api_url: https://api.example.com\n"
    "gateway_url: wss://gw.example.com/ws/agent\n"
    "agent_token: agt_0123456789abcdefghij\n"
    "host_id: \"12345\"\n"
    "device_name: web-01\n";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool isSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh home with HOME pointing at it and XDG_CONFIG_HOME unset; the old environment and
// umask are put back afterwards.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    saveEnv("HOME", home_);
    saveEnv("XDG_CONFIG_HOME", xdg_);
    ::setenv("HOME", root_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(umask_);
    restoreEnv("HOME", home_);
    restoreEnv("XDG_CONFIG_HOME", xdg_);
  }

  std::string home() const { return root_.path(); }
  std::string configDir() const { return home() + "/.config"; }
  std::string dir() const { return configDir() + "/brackwell"; }
  std::string file() const { return dir() + "/agent.yaml"; }
  void writeConfig(const std::string& text, mode_t mode = 0600) {
    fs::create_directories(dir());
    WriteFile(file(), text, static_cast<int>(mode));
  }

 private:
  static void saveEnv(const char* name, std::optional<std::string>& slot) {
    const char* v = std::getenv(name);
    if (v) slot = v;
  }
  static void restoreEnv(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  TempDir root_;
  std::optional<std::string> home_, xdg_;
  mode_t umask_ = 022;
};

// ---- Save ----

TEST_F(ConfigFile, SaveCreatesDirectoriesAndFileWithTheirBits) {
  for (const mode_t mask : {022, 077, 027}) {
    const std::string sub = home() + "/u" + std::to_string(mask);
    ::setenv("HOME", sub.c_str(), 1);
    ::mkdir(sub.c_str(), 0755);
    ::umask(mask);
    ASSERT_EQ(config::Save(kRecord), std::nullopt) << "umask " << mask;
    EXPECT_EQ(modeOf(sub + "/.config"), 0700u) << "umask " << mask;
    EXPECT_EQ(modeOf(sub + "/.config/brackwell"), 0700u) << "umask " << mask;
    EXPECT_EQ(modeOf(sub + "/.config/brackwell/agent.yaml"), 0600u) << "umask " << mask;
    EXPECT_EQ(ReadFile(sub + "/.config/brackwell/agent.yaml"), kRecordText);
    EXPECT_EQ(entries(sub + "/.config/brackwell"), std::vector<std::string>{"agent.yaml"});
  }
}

TEST_F(ConfigFile, SaveCreatesMissingHomeChainUnderXdg) {
  const std::string xdg = home() + "/a/b/c";
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  ASSERT_EQ(config::Save(kRecord), std::nullopt);
  for (const std::string d : {"/a", "/a/b", "/a/b/c", "/a/b/c/brackwell"}) {
    EXPECT_EQ(modeOf(home() + d), 0700u) << d;
  }
  EXPECT_EQ(ReadFile(xdg + "/brackwell/agent.yaml"), kRecordText);
}

TEST_F(ConfigFile, SaveLeavesExistingDirectoriesAlone) {
  ASSERT_EQ(::mkdir(configDir().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir().c_str(), 0750), 0);
  ::chmod(configDir().c_str(), 0755);
  ::chmod(dir().c_str(), 0750);
  ASSERT_EQ(config::Save(kRecord), std::nullopt);
  EXPECT_EQ(modeOf(configDir()), 0755u);
  EXPECT_EQ(modeOf(dir()), 0750u);
}

TEST_F(ConfigFile, SaveThroughASymlinkedDirectory) {
  const std::string real = home() + "/elsewhere";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), configDir().c_str()), 0);
  ASSERT_EQ(config::Save(kRecord), std::nullopt);
  EXPECT_TRUE(isSymlink(configDir()));
  EXPECT_EQ(ReadFile(real + "/brackwell/agent.yaml"), kRecordText);
}

TEST_F(ConfigFile, SaveKeepsTheBitsOfAnExistingFileAndReplacesAllOfIt) {
  for (const mode_t mode : {0644, 0640, 0600, 0400}) {
    writeConfig(std::string(4096, '#') + "\nold: content\n", mode);
    ::umask(077);
    ASSERT_EQ(config::Save(kRecord), std::nullopt) << std::oct << mode;
    EXPECT_EQ(modeOf(file()), mode);
    EXPECT_EQ(ReadFile(file()), kRecordText);
    EXPECT_EQ(entries(dir()), std::vector<std::string>{"agent.yaml"});
  }
}

TEST_F(ConfigFile, SaveKeepsTheOwnerWherePermitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a privileged process can hand a file to another user";
  writeConfig("old\n", 0640);
  ASSERT_EQ(::chown(file().c_str(), 4321, 4322), 0);
  ASSERT_EQ(config::Save(kRecord), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(file()), kRecordText);
}

TEST_F(ConfigFile, SaveWritesThroughASymlink) {
  fs::create_directories(dir());
  const std::string target = home() + "/real.yaml";
  WriteFile(target,
            "old: text that is longer than the new one will be, by a good margin\n" +
                std::string(500, 'x') + "\n",
            0640);
  ASSERT_EQ(::symlink("../../real.yaml", file().c_str()), 0);
  ASSERT_EQ(config::Save(kRecord), std::nullopt);
  EXPECT_TRUE(isSymlink(file()));
  EXPECT_EQ(ReadFile(target), kRecordText);
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"agent.yaml"});
  EXPECT_EQ(entries(home()), (std::vector<std::string>{".config", "real.yaml"}));
}

TEST_F(ConfigFile, SaveFollowsAChainOfSymlinksToAFileYetToBe) {
  fs::create_directories(dir());
  const std::string target = home() + "/store/agent.yaml";
  ASSERT_EQ(::mkdir((home() + "/store").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), (home() + "/hop").c_str()), 0);
  ASSERT_EQ(::symlink("../../hop", file().c_str()), 0);
  ::umask(022);
  ASSERT_EQ(config::Save(kRecord), std::nullopt);
  EXPECT_TRUE(isSymlink(file()));
  EXPECT_TRUE(isSymlink(home() + "/hop"));
  EXPECT_EQ(ReadFile(target), kRecordText);
  EXPECT_EQ(modeOf(target), 0600u);
  auto back = config::Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, kRecord);
}

TEST_F(ConfigFile, SaveErrors) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<std::string()> message;
  };
  const std::vector<Case> cases = {
      {"config directory is a file", [&] { WriteFile(configDir(), "x"); },
       [&] { return "create config dir: mkdir " + configDir() + ": not a directory"; }},
      {"program directory is a file",
       [&] {
         ::mkdir(configDir().c_str(), 0700);
         WriteFile(dir(), "x");
       },
       [&] { return "create config dir: mkdir " + dir() + ": not a directory"; }},
      {"path is a directory", [&] { fs::create_directories(file()); },
       [&] { return "write config: open " + file() + ": is a directory"; }},
      {"symlink loop",
       [&] {
         fs::create_directories(dir());
         ::symlink("agent.yaml", file().c_str());
       },
       [&] { return "write config: open " + file() + ": too many levels of symbolic links"; }},
      {"symlink into a missing directory",
       [&] {
         fs::create_directories(dir());
         ::symlink("../nowhere/agent.yaml", file().c_str());
       },
       [&] { return "write config: open " + file() + ": no such file or directory"; }},
  };
  for (const auto& c : cases) {
    fs::remove_all(configDir());
    c.arrange();
    auto err = config::Save(kRecord);
    ASSERT_NE(err, std::nullopt) << c.name;
    EXPECT_EQ(err->message(), c.message()) << c.name;
    ASSERT_NE(err->cause(), nullptr) << c.name;
  }
}

TEST_F(ConfigFile, SaveReturnsThePathErrorUnchanged) {
  ::unsetenv("HOME");
  auto err = config::Save(kRecord);
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->message(),
            "cannot determine config directory: neither $XDG_CONFIG_HOME nor $HOME are defined\n"
            "$HOME is not defined");
}

// A write that fails half-way (here: the file size limit, which binds root too, standing in
// for a full disk) leaves the old file whole and no temporary file behind.
TEST_F(ConfigFile, FailedWriteLeavesTheOldFileIntact) {
  const std::string old = "api_url: old\nagent_token: keep-me\n";
  writeConfig(old, 0640);
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    config::Config big = kRecord;
    big.DeviceName = std::string(10000, 'd');
    auto err = config::Save(big);
    const std::string msg = err ? err->message() : "no error";
    (void)!::write(pipefd[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(msg, "write config: write " + file() + ": file too large");
  EXPECT_EQ(ReadFile(file()), old);
  EXPECT_EQ(modeOf(file()), 0640u);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"agent.yaml"});
}

TEST_F(ConfigFile, UnwritableDirectoryLeavesTheOldFileIntact) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  writeConfig("api_url: old\n", 0600);
  ASSERT_EQ(::chmod(dir().c_str(), 0500), 0);
  auto err = config::Save(kRecord);
  ::chmod(dir().c_str(), 0700);
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->message(), "write config: open " + file() + ": permission denied");
  EXPECT_EQ(ReadFile(file()), "api_url: old\n");
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"agent.yaml"});
}

// ---- Load ----

TEST_F(ConfigFile, SaveThenLoadGivesEveryValueBack) {
  const auto values = TrickyValues();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const config::Config cfg{values[i], values[(i + 1) % values.size()], values[i], values[i],
                             values[(i + 2) % values.size()]};
    ASSERT_EQ(config::Save(cfg), std::nullopt);
    auto back = config::Load();
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, cfg) << ReadFile(file());
  }
}

TEST_F(ConfigFile, LoadOfAFileInAnotherFormThenSaveWritesTheCanonicalLines) {
  writeConfig(
      "# written by hand\n"
      "device_name: web-01\n"
      "extra: {nested: [1, 2]}\n"
      "host_id: 12345   # a bare number\n"
      "\n"
      "agent_token: 'agt_0123456789abcdefghij'\n"
      "gateway_url: \"wss://gw.example.com/ws/agent\"\n"
      "api_url: https://api.example.com\n"
      "other: thing\n");
  auto cfg = config::Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(*cfg, kRecord);
  ASSERT_EQ(config::Save(*cfg), std::nullopt);
  EXPECT_EQ(ReadFile(file()), kRecordText);
}

TEST_F(ConfigFile, LoadOfEmptyAndCommentOnlyFiles) {
  for (const std::string text : {"", "# only a comment\n\n# and another\n", "\n\n"}) {
    writeConfig(text);
    auto cfg = config::Load();
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(*cfg, config::Config{});
  }
}

TEST_F(ConfigFile, LoadOfAMissingFile) {
  // Neither the file nor its directories exist; then only the file is missing.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) fs::create_directories(dir());
    auto cfg = config::Load();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(),
              "config not found at " + file() + " \xE2\x80\x94 run 'agent register' first");
    EXPECT_EQ(cfg.error().cause(), nullptr);
  }
}

TEST_F(ConfigFile, LoadOfADanglingSymlinkIsNotFound) {
  fs::create_directories(dir());
  ASSERT_EQ(::symlink("gone.yaml", file().c_str()), 0);
  auto cfg = config::Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "config not found at " + file() + " \xE2\x80\x94 run 'agent register' first");
}

TEST_F(ConfigFile, LoadErrors) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<std::string()> message;
  };
  const std::vector<Case> cases = {
      {"path is a directory", [&] { fs::create_directories(file()); },
       [&] { return "read config: read " + file() + ": is a directory"; }},
      {"parent is a file",
       [&] {
         fs::create_directories(configDir());
         WriteFile(dir(), "x");
       },
       [&] { return "read config: open " + file() + ": not a directory"; }},
      {"not YAML", [&] { writeConfig("api_url: a\nhost_id: x: y\n"); },
       [&] {
         return std::string(
             "parse config: yaml: line 2, column 11: mapping values are not allowed in this "
             "context");
       }},
      {"duplicate key", [&] { writeConfig("host_id: 1\nhost_id: 2\n"); },
       [&] {
         return std::string(
             "parse config: yaml: line 2: mapping key \"host_id\" already defined at line 1");
       }},
      {"list value", [&] { writeConfig("host_id: [1]\n"); },
       [&] {
         return std::string("parse config: yaml: line 1: the value of host_id is a list, not text");
       }},
      {"top level not a mapping", [&] { writeConfig("- a\n"); },
       [&] {
         return std::string("parse config: yaml: line 1: the top level is a list, not a mapping");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(configDir());
    c.arrange();
    auto cfg = config::Load();
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg.error().message(), c.message()) << c.name;
    ASSERT_NE(cfg.error().cause(), nullptr) << c.name;
  }
}

TEST_F(ConfigFile, LoadOfAnUnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  writeConfig("api_url: a\n", 0000);
  auto cfg = config::Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "read config: open " + file() + ": permission denied");
}

TEST_F(ConfigFile, LoadReturnsThePathErrorUnchanged) {
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "", 1);
  auto cfg = config::Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "cannot determine config directory: path in $XDG_CONFIG_HOME is relative\n"
            "$HOME is not defined");
}

// ---- Remove ----

TEST_F(ConfigFile, RemoveDeletesTheFileAndKeepsTheDirectory) {
  ASSERT_EQ(config::Save(kRecord), std::nullopt);
  ASSERT_EQ(config::Remove(), std::nullopt);
  EXPECT_FALSE(exists(file()));
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_TRUE(entries(dir()).empty());
  // Again, now that nothing is there.
  EXPECT_EQ(config::Remove(), std::nullopt);
}

TEST_F(ConfigFile, RemoveWithNothingThere) {
  EXPECT_EQ(config::Remove(), std::nullopt);  // no .config at all
  fs::create_directories(dir());
  EXPECT_EQ(config::Remove(), std::nullopt);  // the directory but no file
  EXPECT_TRUE(fs::is_directory(dir()));
}

TEST_F(ConfigFile, RemoveDeletesASymlinkNotItsTarget) {
  fs::create_directories(dir());
  const std::string target = home() + "/real.yaml";
  WriteFile(target, kRecordText, 0600);
  ASSERT_EQ(::symlink(target.c_str(), file().c_str()), 0);
  ASSERT_EQ(config::Remove(), std::nullopt);
  EXPECT_FALSE(exists(file()));
  EXPECT_EQ(ReadFile(target), kRecordText);
}

TEST_F(ConfigFile, RemoveDeletesAnEmptyDirectoryOfThatName) {
  fs::create_directories(file());
  ASSERT_EQ(config::Remove(), std::nullopt);
  EXPECT_FALSE(exists(file()));
  EXPECT_TRUE(fs::is_directory(dir()));
}

TEST_F(ConfigFile, RemoveErrors) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"non-empty directory",
       [&] {
         fs::create_directories(file());
         WriteFile(file() + "/inside", "x");
       },
       "directory not empty"},
      {"parent is a file",
       [&] {
         fs::create_directories(configDir());
         WriteFile(dir(), "x");
       },
       "not a directory"},
  };
  for (const auto& c : cases) {
    fs::remove_all(configDir());
    c.arrange();
    auto err = config::Remove();
    ASSERT_NE(err, std::nullopt) << c.name;
    EXPECT_EQ(err->message(), "remove config: remove " + file() + ": " + c.reason) << c.name;
    ASSERT_NE(err->cause(), nullptr) << c.name;
  }
}

TEST_F(ConfigFile, RemoveInAReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes in any directory";
  writeConfig(kRecordText);
  ASSERT_EQ(::chmod(dir().c_str(), 0500), 0);
  auto err = config::Remove();
  ::chmod(dir().c_str(), 0700);
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->message(), "remove config: remove " + file() + ": permission denied");
  EXPECT_EQ(ReadFile(file()), kRecordText);
}

TEST_F(ConfigFile, RemoveReturnsThePathErrorUnchanged) {
  ::unsetenv("HOME");
  auto err = config::Remove();
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->message(),
            "cannot determine config directory: neither $XDG_CONFIG_HOME nor $HOME are defined\n"
            "$HOME is not defined");
}

}  // namespace
