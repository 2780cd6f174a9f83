// Host registration: Register in process, and the real program's register command against a
// scripted API on loopback, with its option parsing, its report and its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/controlplane/controlplane.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::Env;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using testsupport::ReadFile;
using testsupport::RunAgent;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kHelp =
    "Usage of register:\n"
    "  -api string\n"
    "    \tAPI URL (required)\n"
    "  -name string\n"
    "    \tDevice name (default: hostname)\n"
    "  -setup-key string\n"
    "    \tSetup key for registration (required)\n"
    "  -setup-key-file string\n"
    "    \tFile whose first line is the setup key, instead of -setup-key\n";

const std::string kAnswer =
    R"({"agent_token":"tok-0123456789abcdefghijklmnopqrstuv","gateway_url":"https://gw.example:8443","host_id":"host-42"})";

// The host's name read independently of the code under test.
std::string kernelHostname() {
  std::string name = ReadFile("/proc/sys/kernel/hostname");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::string expectedArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return std::string(controlplane::Arch());
#endif
}

std::string requestBody(const std::string& key, const std::string& device) {
  return R"({"setup_key":")" + key + R"(","device_name":")" + device +
         R"(","os":"linux","hostname":")" + kernelHostname() + R"(","arch":")" + expectedArch() +
         R"("})";
}

HttpServer::Handler answer(int status, std::string body) {
  return [=](const HttpRequest&) { return HttpResponse::Json(status, body); };
}

// A home for one test: XDG_CONFIG_HOME inside a fresh directory, and the file's path there.
struct Home {
  TempDir dir;
  std::string xdg = dir.path() + "/xdg";
  std::string file = xdg + "/brackwell/agent.yaml";
  std::vector<std::string> env() const {
    return Env({{"HOME", dir.path()},
                {"XDG_CONFIG_HOME", xdg},
                {"HTTP_PROXY", std::nullopt},
                {"http_proxy", std::nullopt},
                {"ALL_PROXY", std::nullopt},
                {"all_proxy", std::nullopt}});
  }
};

// ---- Register and hostname, in process ----

class RegisterFn : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
    ::setenv("XDG_CONFIG_HOME", home_.xdg.c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  Home home_;

 private:
  std::optional<std::string> saved_;
};

TEST(Hostname, IsTheKernelsNodeName) { EXPECT_EQ(controlplane::Hostname(), kernelHostname()); }

TEST(Arch, NamesTheBuildArchitecture) {
#if defined(__x86_64__)
  EXPECT_EQ(controlplane::Arch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(controlplane::Arch(), "arm64");
#else
  EXPECT_FALSE(controlplane::Arch().empty());
#endif
}

TEST_F(RegisterFn, SendsHostFactsAndStoresTheAnswer) {
  HttpServer server(answer(201, kAnswer));
  // A device name other than the host's, and an API URL with a trailing slash: both are kept.
  auto cfg = controlplane::Register(server.url() + "/", "sk-1", "dev-9");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->APIURL, server.url() + "/");
  EXPECT_EQ(cfg->GatewayURL, "https://gw.example:8443");
  EXPECT_EQ(cfg->AgentToken, "tok-0123456789abcdefghijklmnopqrstuv");
  EXPECT_EQ(cfg->HostID, "host-42");
  EXPECT_EQ(cfg->DeviceName, "dev-9");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "POST //api/v1/agent/register HTTP/1.1");
  EXPECT_EQ(reqs[0].body, requestBody("sk-1", "dev-9"));

  EXPECT_EQ(ReadFile(home_.file), config::Encode(*cfg));
  auto loaded = config::Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, *cfg);
}

TEST_F(RegisterFn, EmptyAnswerIsStoredAsItIs) {
  HttpServer server(answer(201, "{}"));
  auto cfg = controlplane::Register(server.url(), "sk-1", "");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const config::Config want{server.url(), "", "", "", ""};
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(ReadFile(home_.file), config::Encode(want));
}

TEST_F(RegisterFn, FailedExchangeLeavesTheFileAlone) {
  std::filesystem::create_directories(home_.xdg + "/brackwell");
  const std::string before = "api_url: http://old\n";
  WriteFile(home_.file, before, 0600);
  for (int status : {200, 500}) {
    HttpServer server(answer(status, kAnswer));
    auto cfg = controlplane::Register(server.url(), "sk-1", "dev");
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "registration failed: HTTP " + std::to_string(status));
  }
  HttpServer server(answer(201, R"({"host_id":1})"));
  auto cfg = controlplane::Register(server.url(), "sk-1", "dev");
  ASSERT_FALSE(cfg.ok());
  EXPECT_THAT(cfg.error().message(), StartsWith("decode response: "));
  EXPECT_EQ(ReadFile(home_.file), before);
}

TEST_F(RegisterFn, SaveFailureIsWrapped) {
  // The configuration directory would have to live under a regular file.
  WriteFile(home_.dir.path() + "/file", "x");
  ::setenv("XDG_CONFIG_HOME", (home_.dir.path() + "/file").c_str(), 1);
  HttpServer server(answer(201, kAnswer));
  auto cfg = controlplane::Register(server.url(), "sk-1", "dev");
  ASSERT_FALSE(cfg.ok());
  EXPECT_THAT(cfg.error().message(), StartsWith("save config: "));
  ASSERT_NE(cfg.error().cause(), nullptr);
  EXPECT_EQ("save config: " + cfg.error().cause()->message(), cfg.error().message());
  // The API has registered the host by then.
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- the register command ----

TEST(RegisterCommand, WritesTheFileAndPrintsFourLines) {
  Home home;
  HttpServer server(answer(201, kAnswer));
  auto r =
      RunAgent({"register", "--setup-key", "sk-secret", "--api", server.url(), "--name", "web-01"},
               home.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Registered successfully!\n"
            "  Host ID:  host-42\n"
            "  Gateway:  https://gw.example:8443\n"
            "  Config:   " +
                home.file + "\n");
  EXPECT_THAT(r.out, Not(HasSubstr("tok-0123")));
  EXPECT_THAT(r.out, Not(HasSubstr("sk-secret")));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "POST /api/v1/agent/register HTTP/1.1");
  EXPECT_EQ(reqs[0].body, requestBody("sk-secret", "web-01"));

  const config::Config want{server.url(), "https://gw.example:8443",
                            "tok-0123456789abcdefghijklmnopqrstuv", "host-42", "web-01"};
  EXPECT_EQ(ReadFile(home.file), config::Encode(want));
  struct stat st {};
  ASSERT_EQ(::stat(home.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // status reads back what register wrote, from the same path.
  auto s = RunAgent({"status"}, home.env());
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_THAT(s.out, HasSubstr("Config:      " + home.file + "\n"));
  EXPECT_THAT(s.out, HasSubstr("Host ID:     host-42\n"));
  EXPECT_THAT(s.out, HasSubstr("Device:      web-01\n"));
  EXPECT_THAT(s.out, HasSubstr("API URL:     " + server.url() + "\n"));
  EXPECT_THAT(s.out, HasSubstr("Gateway URL: https://gw.example:8443\n"));
}

TEST(RegisterCommand, DeviceNameDefaultsToTheHostName) {
  Home home;
  HttpServer server(answer(201, kAnswer));
  auto r = RunAgent({"register", "-setup-key=K", "-api=" + server.url()}, home.env());
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, requestBody("K", kernelHostname()));
  auto cfg = config::Decode(ReadFile(home.file));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->DeviceName, kernelHostname());
}

// The key from a file keeps it off the command line, where ps and /proc show it to every local
// user. Whatever is wrong with the file fails with an error that names it, before any request
// and before the configuration is touched.
TEST(RegisterCommand, SetupKeyFromAFile) {
  struct Case {
    const char* name;
    enum class Kind { kFile, kMissing, kDirectory } kind = Kind::kFile;
    std::string text;
    int mode = 0600;
    std::vector<std::string> extra;  // after --setup-key-file FILE --api URL
    std::string key;                 // sent to the API; empty when the command fails
    std::string err;                 // the error line, FILE standing for the file's path
  };
  using Kind = Case::Kind;
  const std::string required = kHelp + "error: --setup-key and --api are required\n";
  const std::vector<Case> cases = {
      {"the first line without its line end",
       Kind::kFile,
       "sk-file-1\nsecond line\n",
       0600,
       {},
       "sk-file-1",
       ""},
      {"a CRLF line end", Kind::kFile, "sk-file-2\r\n", 0400, {}, "sk-file-2", ""},
      {"no line end at all", Kind::kFile, "sk-file-3", 0600, {}, "sk-file-3", ""},
      {"writable by the group", Kind::kFile, "sk-file-4\n", 0620, {}, "sk-file-4", ""},
      {"missing",
       Kind::kMissing,
       "",
       0600,
       {},
       "",
       "error: read setup key: open FILE: no such file or directory\n"},
      {"not readable by its owner",
       Kind::kFile,
       "sk-secret\n",
       0200,
       {},
       "",
       "error: read setup key: open FILE: permission denied\n"},
      {"a directory",
       Kind::kDirectory,
       "",
       0700,
       {},
       "",
       "error: read setup key: read FILE: is a directory\n"},
      {"readable by others",
       Kind::kFile,
       "sk-secret\n",
       0604,
       {},
       "",
       "error: read setup key: FILE may be read by users other than its owner (mode 0604); "
       "make it the owner's alone: chmod 600 FILE\n"},
      {"readable by the group",
       Kind::kFile,
       "sk-secret\n",
       0640,
       {},
       "",
       "error: read setup key: FILE may be read by users other than its owner (mode 0640); "
       "make it the owner's alone: chmod 600 FILE\n"},
      {"empty",
       Kind::kFile,
       "",
       0600,
       {},
       "",
       "error: read setup key: the first line of FILE is empty\n"},
      {"an empty first line",
       Kind::kFile,
       "\nsk-secret\n",
       0600,
       {},
       "",
       "error: read setup key: the first line of FILE is empty\n"},
      {"both options",
       Kind::kFile,
       "sk-secret\n",
       0600,
       {"--setup-key", "sk-other"},
       "",
       kHelp + "error: --setup-key and --setup-key-file cannot both be given\n"},
      {"both options, the file missing",
       Kind::kMissing,
       "",
       0600,
       {"-setup-key=sk-other"},
       "",
       kHelp + "error: --setup-key and --setup-key-file cannot both be given\n"},
      {"no API URL", Kind::kMissing, "", 0600, {"--api="}, "", required},
  };
  // Root reads any file whatever its mode: the program runs without the capabilities that
  // let it, so that its own check of the mode is what is tested.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    HttpServer server(answer(201, kAnswer));
    const std::string file = home.dir.path() + "/setup-key";
    if (c.kind == Kind::kFile) WriteFile(file, c.text, 0600);
    if (c.kind == Kind::kDirectory) std::filesystem::create_directory(file);
    if (c.kind != Kind::kMissing) {
      ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    std::vector<std::string> args = {"register", "--setup-key-file", file, "--api", server.url()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    if (root)
      args.insert(args.begin(), {"--bounding-set=-dac_override,-dac_read_search", AGENT_BINARY});
    testsupport::Process agent(root ? "/usr/bin/setpriv" : AGENT_BINARY, args, home.env());
    const int status = agent.Wait(std::chrono::seconds(60)).value_or(-1);
    const std::string out = agent.Stdout(), err = agent.Stderr();
    if (c.key.empty()) {
      std::string want = c.err;
      for (auto at = want.find("FILE"); at != std::string::npos; at = want.find("FILE", at)) {
        want.replace(at, 4, file);
        at += file.size();
      }
      EXPECT_EQ(status, 1) << err;
      EXPECT_EQ(err, want);
      EXPECT_EQ(out, "");
      EXPECT_TRUE(server.requests().empty());
      EXPECT_FALSE(std::filesystem::exists(home.xdg));
    } else {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(err, "");
      EXPECT_THAT(out, StartsWith("Registered successfully!\n"));
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0].body, requestBody(c.key, kernelHostname()));
    }
    // The key never shows, neither in what the command prints nor in its error.
    EXPECT_THAT(out + err, Not(HasSubstr("sk-secret")));
  }
}

// An API URL without a scheme is named as one: libcurl would read "host:port" as a scheme.
TEST(RegisterCommand, ApiUrlWithoutASchemeSaysWhatItNeeds) {
  HttpServer server(answer(201, kAnswer));
  const std::string port = std::to_string(server.port());
  for (const std::string& api : {std::string("notaurl"), "127.0.0.1:" + port, "localhost:" + port,
                                 "//127.0.0.1:" + port, "http:/127.0.0.1:" + port}) {
    Home home;
    auto r = RunAgent({"register", "--setup-key", "K", "--api", api}, home.env());
    EXPECT_EQ(r.status, 1) << api;
    EXPECT_EQ(r.out, "") << api;
    EXPECT_EQ(r.err, "error: register request: parse \"" + api +
                         "/api/v1/agent/register\": the URL must start with https:// or http://\n");
    EXPECT_FALSE(std::filesystem::exists(home.xdg)) << api;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(RegisterCommand, OptionSpellingsAreEquivalent) {
  HttpServer server(answer(201, kAnswer));
  const std::string u = server.url();
  const std::vector<std::vector<std::string>> spellings = {
      {"--setup-key", "K", "--api", u},
      {"-setup-key=K", "-api=" + u},
      {"-api", u, "--setup-key=K", "extra", "-name", "ignored"},
      {"-setup-key", "old", "-api=" + u, "-setup-key", "K", "--"},
  };
  std::optional<std::string> first;
  for (const auto& args : spellings) {
    Home home;
    std::vector<std::string> argv = {"register"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunAgent(argv, home.env());
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
    const std::string file = ReadFile(home.file);
    if (!first) first = file;
    EXPECT_EQ(file, *first) << testing::PrintToString(args);
  }
  for (const auto& req : server.requests()) EXPECT_EQ(req.body, requestBody("K", kernelHostname()));
  EXPECT_EQ(server.requests().size(), spellings.size());
}

TEST(RegisterCommand, FailuresLeaveAnExistingFileUnchanged) {
  struct Case {
    HttpServer::Handler handler;
    std::string errorPrefix;
  };
  const std::vector<Case> cases = {
      {answer(200, kAnswer), "error: registration failed: HTTP 200\n"},
      {answer(500, "oops"), "error: registration failed: HTTP 500\n"},
      {answer(201, ""), "error: decode response: "},
      {answer(201, R"({"host_id":7})"), "error: decode response: "},
      {[](const HttpRequest&) {
         HttpResponse r;
         r.then = HttpResponse::Then::kDrop;
         return r;
       },
       "error: register request: Post \"http://127.0.0.1:"},
  };
  for (bool existing : {true, false}) {
    for (const Case& c : cases) {
      Home home;
      const std::string before = "api_url: http://old\nagent_token: keep-me\n";
      if (existing) {
        std::filesystem::create_directories(home.xdg + "/brackwell");
        WriteFile(home.file, before, 0600);
      }
      HttpServer server(c.handler);
      auto r = RunAgent({"register", "-setup-key", "K", "-api", server.url()}, home.env());
      EXPECT_EQ(r.status, 1) << c.errorPrefix;
      EXPECT_EQ(r.out, "") << c.errorPrefix;
      EXPECT_THAT(r.err, StartsWith(c.errorPrefix));
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(server.requests().size(), 1u) << c.errorPrefix;
      if (existing) {
        EXPECT_EQ(ReadFile(home.file), before) << c.errorPrefix;
      } else {
        EXPECT_FALSE(std::filesystem::exists(home.xdg)) << c.errorPrefix;
      }
    }
  }
}

// The HTTP client library is opened when registration needs it; one that cannot be loaded is
// an error of the request, and nothing is sent or written.
TEST(RegisterCommand, UnloadableHttpClientLibraryIsAnError) {
  Home home;
  TempDir libs;
  WriteFile(libs.path() + "/libcurl.so.4", "not a library", 0644);
  HttpServer server(answer(201, kAnswer));
  std::vector<std::string> env = home.env();
  env.push_back("LD_LIBRARY_PATH=" + libs.path());
  auto r = RunAgent({"register", "-setup-key", "K", "-api", server.url()}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: register request: cannot load libcurl.so.4 (install the "
                                "package libcurl4 on Debian, Ubuntu or SUSE, libcurl on Fedora, "
                                "RHEL or Alpine, curl on Arch): " +
                                libs.path() + "/libcurl.so.4: "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home.xdg));
}

TEST(RegisterCommand, OptionParsingNeverTouchesNetworkOrFile) {
  HttpServer server(answer(201, kAnswer));
  const std::string u = server.url();
  const std::string required = kHelp + "error: --setup-key and --api are required\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 1, required},
      {{"-setup-key", "K", "-api="}, 1, required},
      {{"-setup-key=", "-api", u}, 1, required},
      {{"-api", u}, 1, required},
      {{"-api", "-setup-key", "K"}, 1, required},
      {{"-api", u, "extra", "-setup-key", "K"}, 1, required},
      {{"-api", u, "--", "-setup-key", "K"}, 1, required},
      {{"-api", u, "-", "-setup-key", "K"}, 1, required},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kHelp},
      {{"-setup-key", "K", "-api", u, "--bogus=1"},
       2,
       "flag provided but not defined: -bogus\n" + kHelp},
      {{"-API", u}, 2, "flag provided but not defined: -API\n" + kHelp},
      {{"-setup-key", "K", "-api"}, 2, "flag needs an argument: -api\n" + kHelp},
      {{"---api", u}, 2, "bad flag syntax: ---api\n" + kHelp},
      {{"-=K"}, 2, "bad flag syntax: -=K\n" + kHelp},
      {{"-h"}, 0, kHelp},
      {{"--help"}, 0, kHelp},
      {{"-help"}, 0, kHelp},
      {{"--h"}, 0, kHelp},
      {{"-setup-key", "K", "-api", u, "-h"}, 0, kHelp},
  };
  for (const Case& c : cases) {
    Home home;
    std::vector<std::string> argv = {"register"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunAgent(argv, home.env());
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_FALSE(std::filesystem::exists(home.xdg)) << what;
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
