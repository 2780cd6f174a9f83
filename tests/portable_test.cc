// The portable programs: build-portable/agent, and build-portable-aarch64/agent for 64-bit ARM,
// run here under qemu-aarch64-static (both built by scripts/package-portable). Each needs only
// the C library and no glibc symbol newer than 2.28; serves a session through a gateway on
// loopback; and works in a root that holds nothing but the program and its C library (with
// qemu for ARM). There it finds the gateway's CA where Fedora keeps its bundle, says clearly
// when there is no bundle at all, and says which package to install when registration needs
// libcurl and the host has none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/running_agent.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using testing::HasSubstr;

const std::string kToken = "tok-portable-5e4d3c2b1a09f8e7d6c5b4a392817060";
// Debian's qemu-user-static: a static program, so it runs in a root of the test's too.
const std::string kQemu = "/usr/bin/qemu-aarch64-static";

// A portable program: where scripts/package-portable puts it, and how this x86_64 host runs it.
struct Target {
  std::string arch;
  std::string program;
  std::string skipVariable;  // names why scripts/test does not check it in this run
  std::string loader;        // the dynamic loader the program names
  std::string objdump;
  // An ARM program runs under qemu, which finds its loader and C library under this prefix
  // (-L); empty for the host's own architecture.
  std::string libPrefix;
};

const Target kX86_64{"x86_64",
                     AGENT_PORTABLE_PROGRAM,
                     "AGENT_PORTABLE_SKIP",
                     "/lib64/ld-linux-x86-64.so.2",
                     "objdump",
                     ""};
const Target kAarch64{"aarch64",
                      AGENT_PORTABLE_AARCH64_PROGRAM,
                      "AGENT_PORTABLE_AARCH64_SKIP",
                      "/lib/ld-linux-aarch64.so.1",
                      "aarch64-linux-gnu-objdump",
                      "/usr/aarch64-linux-gnu"};

std::string targetName(const testing::TestParamInfo<Target>& info) { return info.param.arch; }

std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class PortableProgram : public testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    const Target& t = GetParam();
    if (const char* why = std::getenv(t.skipVariable.c_str())) {
      GTEST_SKIP() << t.program << " is not checked here: " << why;
    }
    if (!fs::exists(t.program)) {
      GTEST_SKIP() << t.program << " was not built: scripts/package-portable"
                   << (t.libPrefix.empty() ? "" : " --arch " + t.arch)
                   << " builds it (scripts/test --full does, and CI)";
    }
    if (!t.libPrefix.empty() && !fs::exists(kQemu)) {
      GTEST_SKIP() << "no " << kQemu << " to run " << t.arch
                   << " programs with (Debian's qemu-user-static)";
    }
    if (!t.libPrefix.empty() && !fs::exists(t.libPrefix + "/lib/libc.so.6")) {
      GTEST_SKIP() << "no " << t.arch << " C library in " << t.libPrefix
                   << " (Debian's crossbuild-essential-arm64)";
    }
  }

  const std::string& program() const { return GetParam().program; }

  // The program and its arguments as this host starts them: under qemu for another
  // architecture, with the program at path.
  std::vector<std::string> command(const std::string& path,
                                   const std::vector<std::string>& args) const {
    std::vector<std::string> all;
    if (!GetParam().libPrefix.empty()) all = {kQemu, "-L", GetParam().libPrefix};
    all.push_back(path);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

TEST_P(PortableProgram, NeedsOnlyTheCLibrary) {
  const std::string dynamic = output("readelf -d '" + program() + "'");
  std::set<std::string> needed;
  const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (std::sregex_iterator i(dynamic.begin(), dynamic.end(), entry), end; i != end; ++i) {
    needed.insert((*i)[1]);
  }
  ASSERT_TRUE(needed.count("libc.so.6")) << dynamic;
  for (const auto& lib : needed) {
    // The C library's own: glibc before 2.34 keeps the pthread and dl functions apart.
    EXPECT_TRUE(lib == "libc.so.6" || lib == "libm.so.6" || lib == "libpthread.so.0" ||
                lib == "libdl.so.2" || lib == fs::path(GetParam().loader).filename())
        << "the program needs " << lib;
  }
}

TEST_P(PortableProgram, NoGlibcSymbolNewerThan2_28) {
  const std::string symbols = output(GetParam().objdump + " -T '" + program() + "'");
  const std::regex version(R"(GLIBC_(\d+)\.(\d+)(\.\d+)?)");
  std::pair<int, int> highest{0, 0};
  std::string newer;
  for (std::sregex_iterator i(symbols.begin(), symbols.end(), version), end; i != end; ++i) {
    const std::pair<int, int> v{std::stoi((*i)[1]), std::stoi((*i)[2])};
    highest = std::max(highest, v);
    if (v > std::pair{2, 28}) {
      const auto line = symbols.rfind('\n', i->position()) + 1;
      newer += symbols.substr(line, symbols.find('\n', i->position()) - line) + "\n";
    }
  }
  ASSERT_GT(highest.first, 0) << "no GLIBC_ version in objdump -T:\n" << symbols;
  EXPECT_EQ(newer, "") << "symbols newer than glibc 2.28";
  std::cout << GetParam().arch << ": highest glibc symbol version: " << highest.first << "."
            << highest.second << "\n";
}

// Through a gateway on loopback: the program starts a session's shell (the host's own, which an
// ARM program under qemu starts as any program would), its output comes back and its exit
// status is reported.
TEST_P(PortableProgram, ServesASessionThatEchoesAndReportsItsExit) {
  RawGateway gw;
  AgentHome home;
  home.WriteConfig(TestConfig(gw.url(), "http://127.0.0.1:9", kToken));
  const auto cmd = command(program(), {"run"});
  Process agent(cmd[0], {cmd.begin() + 1, cmd.end()}, home.Env());
  ASSERT_TRUE(WaitForHello(gw, 0, 60s)) << agent.Stderr();
  CreateSession(gw, "s-1");
  Type(gw, "s-1", "echo portable-$((6 * 7))\n");
  EXPECT_TRUE(WaitForOutput(gw, "s-1", "portable-42", 60s)) << Output(gw.state(), "s-1");
  Type(gw, "s-1", "exit 3\n");
  const auto closed = gw.WaitForType("session.closed", 0, 60s);
  ASSERT_TRUE(closed) << agent.Stderr();
  EXPECT_THAT(closed->data, HasSubstr(R"("session_id":"s-1","exit_code":3)"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Arch, PortableProgram, testing::Values(kX86_64, kAarch64), targetName);

// On this host, with its libcurl opened at run time beside the program's own OpenSSL: only the
// host's own architecture, since the host has no ARM libcurl.
using PortableOnThisHost = PortableProgram;

TEST_P(PortableOnThisHost, RegistersThroughTheHostsLibcurl) {
  AgentHome home;
  HttpServer api([](const HttpRequest&) {
    return HttpResponse::Json(201, R"({"agent_token":")" + kToken +
                                       R"(","gateway_url":"wss://gw.example","host_id":"h-1"})");
  });
  Process agent(program(), {"register", "-setup-key", "K", "-api", api.url(), "-name", "box"},
                home.Env());
  ASSERT_EQ(agent.Wait(30s), 0) << agent.Stderr();
  EXPECT_THAT(agent.Stdout(), HasSubstr("  Host ID:  h-1\n"));
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_THAT(ReadFile(home.configFile()), HasSubstr("agent_token: " + kToken + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Arch, PortableOnThisHost, testing::Values(kX86_64), targetName);

// A root holding the program as /agent, its C library (as ldd finds it on this host, or, for
// ARM, the cross toolchain's under the same prefix as here) and qemu for ARM, and the agent's
// configuration under /config; its own CA and a TLS gateway on loopback beside it.
class PortableRoot : public PortableProgram {
 protected:
  void SetUp() override {
    PortableProgram::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    fs::copy_file(program(), root() + "/agent");
    const Target& t = GetParam();
    std::vector<std::string> files;
    if (t.libPrefix.empty()) {
      const std::string libs = output("ldd '" + program() + "'");
      const std::regex path(R"((?:=> )?(/\S+) \(0x)");
      for (std::sregex_iterator i(libs.begin(), libs.end(), path), end; i != end; ++i) {
        files.push_back((*i)[1]);
      }
    } else {
      files = {kQemu};
      for (const char* lib :
           {"ld-linux-aarch64.so.1", "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2"}) {
        files.push_back(t.libPrefix + "/lib/" + lib);
      }
    }
    for (const auto& file : files) {
      fs::create_directories(root() + fs::path(file).parent_path().string());
      fs::copy_file(file, root() + file);  // the file a link leads to, under the link's name
    }
    const std::string loader = t.libPrefix.empty()
                                   ? t.loader
                                   : t.libPrefix + "/lib/" + fs::path(t.loader).filename().string();
    ASSERT_TRUE(fs::exists(root() + loader)) << "no " << loader << " in the root";
    const std::string gateway = "wss://127.0.0.1:" + std::to_string(gw_.port());
    home_.WriteConfig(TestConfig(gateway, "http://127.0.0.1:9", kToken));
  }

  const std::string& root() const { return home_.path(); }

  // The program in the root, with an environment that names nothing but its configuration.
  std::unique_ptr<Process> start(const std::vector<std::string>& args) {
    std::vector<std::string> all = command("/agent", args);
    all.insert(all.begin(), root());
    return std::make_unique<Process>(
        "/usr/sbin/chroot", all,
        std::vector<std::string>{"HOME=/home", "XDG_CONFIG_HOME=/config", "PATH=/usr/bin:/bin"});
  }

  void placeCA(const std::string& path) {
    fs::create_directories(root() + fs::path(path).parent_path().string());
    fs::copy_file(cert_.cert, root() + path);
  }

  AgentHome home_;  // the root
  TempDir outside_;
  CertFiles cert_ = MakeTestCertificate(outside_.path(), "localhost");
  RawGateway gw_{cert_.cert, cert_.key};
};

TEST_P(PortableRoot, StatusShowsTheStoredConfiguration) {
  auto agent = start({"status"});
  ASSERT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  EXPECT_THAT(agent->Stdout(), HasSubstr("wss://127.0.0.1:" + std::to_string(gw_.port())));
  EXPECT_THAT(agent->Stdout(), HasSubstr("/config/brackwell/agent.yaml"));
  EXPECT_EQ(agent->Stderr(), "");
}

TEST_P(PortableRoot, RunTrustsTheCAWhereFedoraKeepsItsBundle) {
  placeCA("/etc/pki/tls/certs/ca-bundle.crt");
  auto agent = start({"run"});
  ASSERT_TRUE(WaitForHello(gw_, 0, 30s)) << agent->Stderr();
  EXPECT_THAT(gw_.state().requests.at(0), HasSubstr("GET /ws/agent?token=" + kToken + " "));
  EXPECT_TRUE(agent->WaitForStderr("msg=\"connected to gateway\"", 10s)) << agent->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
}

TEST_P(PortableRoot, RunWithoutAnyBundleSaysSoAtTheDial) {
  auto agent = start({"run"});
  ASSERT_TRUE(agent->WaitForStderr("msg=\"connection lost\"", 30s)) << agent->Stderr();
  EXPECT_THAT(agent->Stderr(),
              HasSubstr("dial 127.0.0.1:" + std::to_string(gw_.port()) +
                        ": tls: no trusted certificates found (SSL_CERT_FILE and SSL_CERT_DIR "
                        "unset; none of /etc/ssl/certs/ca-certificates.crt, "
                        "/etc/pki/tls/certs/ca-bundle.crt, "
                        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, "
                        "/etc/ssl/ca-bundle.pem, /etc/ssl/cert.pem, /etc/ssl/certs, "
                        "/etc/pki/tls/certs)"));
  EXPECT_EQ(gw_.state().connections, 0) << "the dial went ahead without trusted certificates";
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
}

TEST_P(PortableRoot, RegisterWithoutLibcurlNamesThePackageAndWritesNothing) {
  fs::remove_all(home_.configDir());
  HttpServer api([](const HttpRequest&) { return HttpResponse::Json(201, "{}"); });
  auto agent = start({"register", "-setup-key", "K", "-api", api.url()});
  ASSERT_EQ(agent->Wait(30s), 1) << agent->Stderr();
  EXPECT_EQ(agent->Stdout(), "");
  EXPECT_EQ(agent->Stderr(),
            "error: register request: cannot load libcurl.so.4 (install the package libcurl4 on "
            "Debian, Ubuntu or SUSE, libcurl on Fedora, RHEL or Alpine, curl on Arch): "
            "libcurl.so.4: cannot open shared object file: No such file or directory\n");
  EXPECT_TRUE(api.requests().empty());
  EXPECT_FALSE(fs::exists(home_.configDir()));
}

INSTANTIATE_TEST_SUITE_P(Arch, PortableRoot, testing::Values(kX86_64, kAarch64), targetName);

}  // namespace
