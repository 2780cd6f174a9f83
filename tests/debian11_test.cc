// The portable program on glibc 2.31: in a Debian 11 root made with debootstrap
// (tests/support/debian11-root, kept in the build tree between runs), with its own /proc and
// pseudo-terminals, the program shows its configuration and serves a session through a gateway
// on loopback; and the probe of the glibc 2.28 bindings runs there as on this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/support/process.h"
#include "tests/support/raw_gateway.h"
#include "tests/support/running_agent.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using testing::HasSubstr;

const std::string kToken = "tok-debian11-0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string kCache = DEBIAN11_CACHE;

// Mounts the root's /proc and a pseudo-terminal instance of its own in a mount namespace that
// ends with the command, and runs the command in the root.
const std::string kEnter = R"(root=$1; shift
mount -t proc proc "$root/proc" &&
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts" &&
{ [ -e "$root/dev/ptmx" ] || touch "$root/dev/ptmx"; } &&
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx" &&
exec chroot "$root" "$@")";

class Debian11 : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("AGENT_PORTABLE_SKIP")) {
      GTEST_SKIP() << AGENT_PORTABLE_PROGRAM << " is not checked here: " << why;
    }
    if (!fs::exists(AGENT_PORTABLE_PROGRAM)) {
      GTEST_SKIP() << AGENT_PORTABLE_PROGRAM << " was not built: scripts/package-portable "
                   << "builds it (scripts/test --full does, and CI)";
    }
    Process make(TESTS_DIR "/support/debian11-root", {kCache}, Env({}));
    const auto rc = make.Wait(std::chrono::minutes(4));
    if (rc == 77) GTEST_SKIP() << "no Debian 11 root: " << make.Stderr();
    ASSERT_EQ(rc, 0) << make.Stderr();
    // A root of the test's own, linked to the kept one file by file: the test adds files only.
    fs::create_directories(kCache + "/runs");
    std::string dir = kCache + "/runs/XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    run_ = dir;
    Process copy("/bin/cp", {"-al", kCache + "/root", root()}, Env({}));
    ASSERT_EQ(copy.Wait(std::chrono::minutes(1)), 0) << copy.Stderr();
  }
  void TearDown() override {
    if (!run_.empty()) fs::remove_all(run_);
  }

  std::string root() const { return run_ + "/root"; }

  // Places a program in the root as /agent and the configuration under /config.
  void place(const std::string& program, const config::Config& cfg) {
    fs::copy_file(program, root() + "/agent");
    AgentHome home;
    home.WriteConfig(cfg);
    Process copy("/bin/cp", {"-a", home.configHome(), root() + "/config"}, Env({}));
    ASSERT_EQ(copy.Wait(std::chrono::seconds(30)), 0) << copy.Stderr();
  }

  std::unique_ptr<Process> start(const std::vector<std::string>& command) {
    std::vector<std::string> args{"-m", "--propagation", "private", "/bin/sh",
                                  "-c", kEnter,          "sh",      root()};
    args.insert(args.end(), command.begin(), command.end());
    return std::make_unique<Process>(
        "/usr/bin/unshare", args,
        std::vector<std::string>{"HOME=/root", "XDG_CONFIG_HOME=/config", "SHELL=/bin/bash",
                                 "PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
  }

  std::string run_;
};

TEST_F(Debian11, TheRootHasGlibc231) {
  auto ldd = start({"/usr/bin/ldd", "--version"});
  ASSERT_EQ(ldd->Wait(std::chrono::seconds(30)), 0) << ldd->Stderr();
  EXPECT_THAT(ldd->Stdout(), HasSubstr("2.31"));
}

TEST_F(Debian11, Glibc228BindingsProbeRuns) {
  fs::copy_file(GLIBC228_PROBE, root() + "/probe");
  auto probe = start({"/probe"});
  ASSERT_EQ(probe->Wait(std::chrono::seconds(30)), 0) << probe->Stdout() << probe->Stderr();
  EXPECT_EQ(probe->Stdout(),
            "constructed 2; thread ran, dl found cos, stat answers, signal names known\n"
            "destroyed\n");
}

TEST_F(Debian11, PortableStatusShowsTheStoredConfiguration) {
  place(AGENT_PORTABLE_PROGRAM, TestConfig("ws://127.0.0.1:9", "http://127.0.0.1:9", kToken));
  auto agent = start({"/agent", "status"});
  ASSERT_EQ(agent->Wait(std::chrono::seconds(30)), 0) << agent->Stderr();
  EXPECT_THAT(agent->Stdout(), HasSubstr("ws://127.0.0.1:9"));
  EXPECT_THAT(agent->Stdout(), HasSubstr("/config/brackwell/agent.yaml"));
  EXPECT_EQ(agent->Stderr(), "");
}

// glibc 2.31 has no closefrom for posix_spawn: a descriptor that the agent inherited without
// close-on-exec (7, from the shell that starts it) still does not reach the session's shell.
TEST_F(Debian11, PortableServesASessionThatEchoesAndReportsItsExit) {
  RawGateway gw;
  place(AGENT_PORTABLE_PROGRAM, TestConfig(gw.url(), "http://127.0.0.1:9", kToken));
  auto agent = start({"/bin/sh", "-c", "exec 7</dev/null; exec /agent run"});
  ASSERT_TRUE(WaitForHello(gw, 0, 60s)) << agent->Stderr();
  CreateSession(gw, "s-1");
  Type(gw, "s-1", "echo bullseye-$((6 * 7)) $(cat /etc/debian_version)\n");
  EXPECT_TRUE(WaitForOutput(gw, "s-1", "bullseye-42 11.", 60s)) << Output(gw.state(), "s-1");
  // The shell's descriptors: its terminal, 255, bash's own copy of it, and 3, the pipe it reads
  // this command substitution from.
  Type(gw, "s-1", "echo fds: $(ls /proc/$$/fd | tr '\\n' ' ')end\n");
  EXPECT_TRUE(WaitForOutput(gw, "s-1", "fds: 0 1 2 255 3 end", 60s)) << Output(gw.state(), "s-1");
  Type(gw, "s-1", "exit 3\n");
  const auto closed = gw.WaitForType("session.closed", 0, 60s);
  ASSERT_TRUE(closed) << agent->Stderr();
  EXPECT_THAT(closed->data, HasSubstr(R"("session_id":"s-1","exit_code":3)"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
}

// The rpm packages that scripts/package-rpm writes to build/.
std::string RpmOf(const std::string& arch) {
  return std::string(BUILD_DIR) + "/brackwell-agent-" + AGENT_VERSION + "-1." + arch + ".rpm";
}

std::string Query(const std::vector<std::string>& args) {
  Process rpm("/usr/bin/rpm", args, Env({}));
  EXPECT_EQ(rpm.Wait(std::chrono::seconds(60)), 0) << rpm.Stderr();
  return rpm.Stdout();
}

class Rpm : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("AGENT_RPM_SKIP")) {
      GTEST_SKIP() << "the rpm packages are not checked here: " << why;
    }
    if (!fs::exists(rpm())) {
      GTEST_SKIP() << rpm() << " was not built: scripts/package-rpm builds it "
                   << "(scripts/test --full does, and CI)";
    }
  }
  std::string rpm() const { return RpmOf(GetParam()); }
};

TEST_P(Rpm, HoldsTheProgramTheUnitTheManualAndTheLicence) {
  EXPECT_EQ(Query({"-qp", "--qf",
                   "[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} "
                   "%{FILENAMES}\n]",
                   rpm()}),
            "-rwxr-xr-x root:root /usr/bin/agent\n"
            "-rw-r--r-- root:root /usr/lib/systemd/system/agent@.service\n"
            "-rw-r--r-- root:root /usr/share/licenses/brackwell-agent/LICENSE\n"
            "-rw-r--r-- root:root /usr/share/man/man1/agent.1.gz\n");
  EXPECT_EQ(Query({"-qp", "--qf", "%{NAME} %{VERSION} %{ARCH}\n", rpm()}),
            "brackwell-agent " AGENT_VERSION " " + GetParam() + "\n");
}

TEST_P(Rpm, RequiresOnlyTheCLibraryAndSystemd) {
  const std::string needs = Query({"-qp", "--requires", rpm()});
  std::istringstream lines(needs);
  int libc = 0;
  for (std::string line; std::getline(lines, line);) {
    const bool cLibrary = std::regex_search(
        line,
        std::regex(
            R"(^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-(x86-64|aarch64)\.so\.[12])\b)"));
    libc += line.starts_with("libc.so.6");
    EXPECT_TRUE(cLibrary || line.starts_with("rpmlib(") || line == "rtld(GNU_HASH)" ||
                line == "systemd" || line == "/bin/sh")
        << "requires " << line;
  }
  EXPECT_GT(libc, 0) << needs;
  EXPECT_EQ(Query({"-qp", "--recommends", rpm()}), "libcurl.so.4()(64bit)\n");
}

TEST_P(Rpm, ScriptletsReloadOnUpgradeAndStopOnRemoval) {
  const std::string scripts = Query({"-qp", "--scripts", rpm()});
  const auto post = scripts.find("postinstall scriptlet");
  const auto preun = scripts.find("preuninstall scriptlet");
  const auto postun = scripts.find("postuninstall scriptlet");
  ASSERT_NE(post, std::string::npos) << scripts;
  ASSERT_NE(preun, std::string::npos) << scripts;
  ASSERT_NE(postun, std::string::npos) << scripts;
  const std::string postText = scripts.substr(post, preun - post);
  EXPECT_THAT(postText, HasSubstr("systemctl --system daemon-reload"));
  EXPECT_THAT(postText, HasSubstr(R"(systemctl reload "$unit" || old="$old $unit")"));
  EXPECT_THAT(postText, HasSubstr("these instances still run the previous program"));
  EXPECT_THAT(scripts.substr(preun, postun - preun),
              HasSubstr(R"([ "$1" -eq 0 ] && [ -d /run/systemd/system ])"));
  EXPECT_THAT(scripts.substr(preun, postun - preun), HasSubstr("systemctl stop 'agent@*.service'"));
  EXPECT_THAT(scripts.substr(postun), HasSubstr("rm -f \"$link\""));
  // Every scriptlet is valid shell.
  for (const auto& [from, to] :
       {std::pair{post, preun}, {preun, postun}, {postun, scripts.size()}}) {
    const std::string body =
        scripts.substr(scripts.find('\n', from) + 1,
                       to == scripts.size() ? std::string::npos
                                            : scripts.rfind('\n', to) - scripts.find('\n', from));
    Process sh("/bin/sh", {"-n", "-c", body}, Env({}));
    EXPECT_EQ(sh.Wait(std::chrono::seconds(10)), 0) << body << sh.Stderr();
  }
}

TEST_P(Rpm, InstallsIntoAnEmptyRoot) {
  TempDir root;
  // An empty root has no C library for the requirements, nor systemd for the scriptlets.
  Query({"--root", root.path(), "-i", "--nodeps", "--noscripts", "--ignorearch", rpm()});
  for (const char* file :
       {"/usr/bin/agent", "/usr/lib/systemd/system/agent@.service",
        "/usr/share/man/man1/agent.1.gz", "/usr/share/licenses/brackwell-agent/LICENSE"}) {
    EXPECT_TRUE(fs::is_regular_file(root.path() + file)) << file;
  }
  EXPECT_THAT(ReadFile(root.path() + "/usr/lib/systemd/system/agent@.service"),
              HasSubstr("ExecStart=/usr/bin/agent run"));
  EXPECT_EQ(Query({"--root", root.path(), "-qa", "--qf", "%{NAME}\n"}), "brackwell-agent\n");
  Query({"--root", root.path(), "-e", "--noscripts", "brackwell-agent"});
  EXPECT_FALSE(fs::exists(root.path() + "/usr/bin/agent"));
}

INSTANTIATE_TEST_SUITE_P(Arch, Rpm, testing::Values("x86_64", "aarch64"),
                         [](const auto& info) { return info.param; });

// The program as the x86_64 rpm installs it, in the Debian 11 root.
TEST_F(Debian11, RpmInstalledProgramShowsTheStoredConfiguration) {
  if (const char* why = std::getenv("AGENT_RPM_SKIP")) GTEST_SKIP() << why;
  if (!fs::exists(RpmOf("x86_64"))) GTEST_SKIP() << RpmOf("x86_64") << " was not built";
  TempDir installed;
  Query({"--root", installed.path(), "-i", "--nodeps", "--noscripts", RpmOf("x86_64")});
  place(installed.path() + "/usr/bin/agent",
        TestConfig("wss://gw.example:443", "http://127.0.0.1:9", kToken));
  auto agent = start({"/agent", "status"});
  ASSERT_EQ(agent->Wait(std::chrono::seconds(30)), 0) << agent->Stderr();
  EXPECT_THAT(agent->Stdout(), HasSubstr("wss://gw.example:443"));
  EXPECT_EQ(agent->Stderr(), "");
}

}  // namespace
