// The portable program (build-portable/agent, built by scripts/package-portable): it needs only
// the C library, no glibc symbol newer than 2.34, and works in a root that holds nothing but
// the program and the C library, copied from this host. There it finds the gateway's CA where
// Fedora keeps its bundle, says clearly when there is no bundle at all, and says which package
// to install when registration needs libcurl and the host has none.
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

const std::string kProgram = AGENT_PORTABLE_PROGRAM;
const std::string kToken = "tok-portable-5e4d3c2b1a09f8e7d6c5b4a392817060";

std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class PortableProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("AGENT_PORTABLE_SKIP")) {
      GTEST_SKIP() << kProgram << " is not checked here: " << why;
    }
    if (!fs::exists(kProgram)) {
      GTEST_SKIP() << kProgram
                   << " was not built: scripts/package-portable builds it (scripts/test --full "
                      "does, and CI)";
    }
  }
};

TEST_F(PortableProgram, NeedsOnlyTheCLibrary) {
  const std::string dynamic = output("readelf -d '" + kProgram + "'");
  std::set<std::string> needed;
  const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (std::sregex_iterator i(dynamic.begin(), dynamic.end(), entry), end; i != end; ++i) {
    needed.insert((*i)[1]);
  }
  ASSERT_TRUE(needed.count("libc.so.6")) << dynamic;
  for (const auto& lib : needed) {
    EXPECT_TRUE(lib == "libc.so.6" || lib == "libm.so.6" || lib == "ld-linux-x86-64.so.2")
        << "the program needs " << lib;
  }
}

TEST_F(PortableProgram, NoGlibcSymbolNewerThan2_34) {
  const std::string symbols = output("objdump -T '" + kProgram + "'");
  const std::regex version(R"(GLIBC_(\d+)\.(\d+)(\.\d+)?)");
  std::pair<int, int> highest{0, 0};
  std::string newer;
  for (std::sregex_iterator i(symbols.begin(), symbols.end(), version), end; i != end; ++i) {
    const std::pair<int, int> v{std::stoi((*i)[1]), std::stoi((*i)[2])};
    highest = std::max(highest, v);
    if (v > std::pair{2, 34}) {
      const auto line = symbols.rfind('\n', i->position()) + 1;
      newer += symbols.substr(line, symbols.find('\n', i->position()) - line) + "\n";
    }
  }
  ASSERT_GT(highest.first, 0) << "no GLIBC_ version in objdump -T:\n" << symbols;
  EXPECT_EQ(newer, "") << "symbols newer than glibc 2.34";
  std::cout << "highest glibc symbol version: " << highest.first << "." << highest.second << "\n";
}

// On this host, with its libcurl opened at run time beside the program's own OpenSSL.
TEST_F(PortableProgram, RegistersThroughTheHostsLibcurl) {
  AgentHome home;
  HttpServer api([](const HttpRequest&) {
    return HttpResponse::Json(201, R"({"agent_token":")" + kToken +
                                       R"(","gateway_url":"wss://gw.example","host_id":"h-1"})");
  });
  Process agent(kProgram, {"register", "-setup-key", "K", "-api", api.url(), "-name", "box"},
                home.Env());
  ASSERT_EQ(agent.Wait(30s), 0) << agent.Stderr();
  EXPECT_THAT(agent.Stdout(), HasSubstr("  Host ID:  h-1\n"));
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_THAT(ReadFile(home.configFile()), HasSubstr("agent_token: " + kToken + "\n"));
}

// A root holding the program as /agent, the C library as ldd finds it on this host, and the
// agent's configuration under /config; its own CA and a TLS gateway on loopback beside it.
class PortableRoot : public PortableProgram {
 protected:
  void SetUp() override {
    PortableProgram::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    fs::copy_file(kProgram, root() + "/agent");
    const std::string libs = output("ldd '" + kProgram + "'");
    const std::regex path(R"((?:=> )?(/\S+) \(0x)");
    for (std::sregex_iterator i(libs.begin(), libs.end(), path), end; i != end; ++i) {
      const std::string lib = (*i)[1];
      fs::create_directories(root() + fs::path(lib).parent_path().string());
      fs::copy_file(lib, root() + lib);  // the file a link leads to, under the link's name
    }
    ASSERT_TRUE(fs::exists(root() + "/lib64/ld-linux-x86-64.so.2")) << libs;
    const std::string gateway = "wss://127.0.0.1:" + std::to_string(gw_.port());
    home_.WriteConfig(TestConfig(gateway, "http://127.0.0.1:9", kToken));
  }

  const std::string& root() const { return home_.path(); }

  // The program in the root, with an environment that names nothing but its configuration.
  std::unique_ptr<Process> start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {root(), "/agent"};
    all.insert(all.end(), args.begin(), args.end());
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

TEST_F(PortableRoot, StatusShowsTheStoredConfiguration) {
  auto agent = start({"status"});
  ASSERT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  EXPECT_THAT(agent->Stdout(), HasSubstr("wss://127.0.0.1:" + std::to_string(gw_.port())));
  EXPECT_THAT(agent->Stdout(), HasSubstr("/config/brackwell/agent.yaml"));
  EXPECT_EQ(agent->Stderr(), "");
}

TEST_F(PortableRoot, RunTrustsTheCAWhereFedoraKeepsItsBundle) {
  placeCA("/etc/pki/tls/certs/ca-bundle.crt");
  auto agent = start({"run"});
  ASSERT_TRUE(WaitForHello(gw_, 0, 30s)) << agent->Stderr();
  EXPECT_THAT(gw_.state().requests.at(0), HasSubstr("GET /ws/agent?token=" + kToken + " "));
  EXPECT_TRUE(agent->WaitForStderr("msg=\"connected to gateway\"", 10s)) << agent->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
}

TEST_F(PortableRoot, RunWithoutAnyBundleSaysSoAtTheDial) {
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

TEST_F(PortableRoot, RegisterWithoutLibcurlNamesThePackageAndWritesNothing) {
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

}  // namespace
