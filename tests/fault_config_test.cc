// The API names a new gateway while the configuration cannot be written: a read-only
// configuration directory, or a full disk (a small tmpfs) during the save. The agent warns,
// goes on with the address in memory and connects there, and the old file stays whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/http_server.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using testing::HasSubstr;

const std::string kToken = "tok-disk-3f2e1d0c9b8a7f6e5d4c3b2a1f0e9d8c";

// A small tmpfs over a directory for the life of the object; lazily unmounted, so that a
// process still inside it cannot keep it.
class Tmpfs {
 public:
  explicit Tmpfs(std::string dir) : dir_(std::move(dir)) {
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  // Empty when mounted, else why not.
  const std::string& error() const { return error_; }
  bool ReadOnly() {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string dir_;
  std::string error_;
};

// Fills the file system that holds path until not one more byte fits.
void Fill(const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  const std::string page(4096, 'x');
  while (f.write(page.data(), static_cast<std::streamsize>(page.size())) && f.flush()) {
  }
  f.clear();
  while (f.put('x') && f.flush()) {
  }
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class UnwritableConfig : public testing::Test {
 protected:
  void SetUp() override {
    if (!SlowTestsWanted()) {
      GTEST_SKIP()
          << "sits through the fixed 75-second reconnect series; AGENT_SLOW_TESTS=1 runs it";
    }
    ::mkdir(home_.configDir().c_str(), 0700);
    api_ = std::make_unique<HttpServer>([this](const HttpRequest& req) {
      if (req.target != "/api/v1/agent/reconnect") return HttpResponse::Json(404, "{}");
      return HttpResponse::Json(200, R"({"gateway_url":")" + newGateway_.url() + "\"}");
    });
  }

  void WriteConfig() {
    home_.WriteConfig(TestConfig(deadGateway_.url(), api_->url(), kToken));
    original_ = ReadFile(home_.configFile());
    ASSERT_FALSE(original_.empty());
  }

  // The fallback runs after five failed attempts; its save fails with reason; the agent
  // connects to the new gateway all the same, and the file is as it was.
  void ExpectRunsOnTheAddressInMemory(const std::string& reason,
                                      const std::vector<std::string>& entries) {
    RunningAgent agent(home_, kToken);
    const auto failed = agent.WaitForRecord("failed to persist new gateway URL", 180s);
    ASSERT_TRUE(failed) << agent.Stderr();
    EXPECT_THAT(*failed, HasSubstr("level=WARN"));
    EXPECT_THAT(*failed, HasSubstr("write config: "));
    EXPECT_THAT(*failed, HasSubstr(reason));

    const auto moved = agent.WaitForRecord("connected to new gateway", 60s);
    ASSERT_TRUE(moved) << agent.Stderr();
    EXPECT_THAT(*moved, HasSubstr("url=" + newGateway_.url()));
    const auto connected = agent.WaitForRecord("connected to gateway", 60s);
    ASSERT_TRUE(connected) << agent.Stderr();
    EXPECT_THAT(*connected, HasSubstr("url=" + newGateway_.url()));
    EXPECT_TRUE(WaitForHello(newGateway_, 0, 30s));

    EXPECT_EQ(ReadFile(home_.configFile()), original_);
    EXPECT_EQ(Entries(home_.configDir()), entries) << "a temporary file was left behind";

    agent.process().Signal(SIGTERM);
    EXPECT_EQ(agent.process().Wait(30s), 0);
  }

  AgentHome home_;
  RefusingPort deadGateway_;
  RawGateway newGateway_;
  std::unique_ptr<HttpServer> api_;
  std::string original_;
};

TEST_F(UnwritableConfig, ReadOnlyDirectory) {
  if (::geteuid() != 0) {
    // Permission bits bind every user but root.
    WriteConfig();
    ::chmod(home_.configDir().c_str(), 0500);
    ExpectRunsOnTheAddressInMemory("permission denied", {"agent.yaml"});
    return;
  }
  // Root writes through permission bits; only a read-only mount stops it.
  Tmpfs fs(home_.configDir());
  if (!fs.error().empty()) {
    GTEST_SKIP() << "a read-only configuration directory needs a tmpfs mount, which failed: "
                 << fs.error();
  }
  WriteConfig();
  ASSERT_TRUE(fs.ReadOnly()) << std::strerror(errno);
  ExpectRunsOnTheAddressInMemory("read-only file system", {"agent.yaml"});
}

TEST_F(UnwritableConfig, DiskFullDuringTheSave) {
  Tmpfs fs(home_.configDir());
  if (!fs.error().empty()) {
    GTEST_SKIP() << "a full disk is a small tmpfs, whose mount needs root with CAP_SYS_ADMIN: "
                 << fs.error();
  }
  WriteConfig();
  Fill(home_.configDir() + "/filler");
  ExpectRunsOnTheAddressInMemory("no space left on device", {"agent.yaml", "filler"});
}

}  // namespace
