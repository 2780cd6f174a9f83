// Where the gateway link finds its trusted certificates: the environment when it names a place,
// else the first bundle file that exists, else the hashed directories; and a clear error that
// names every place looked at when none serves.
#include "internal/agent/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "tests/support/process.h"
#include "tests/support/running_agent.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::TempDir;
using testsupport::WriteFile;

// A made-up distribution under a temporary directory: three bundle places and two directory
// places, each present only where a case puts something.
class Distro {
 public:
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
  agent::TrustPlaces places() const {
    return {{at("a.crt"), at("b.crt"), at("c.crt")}, {at("hashed"), at("plain")}};
  }
  void file(const std::string& name) const { WriteFile(at(name), "certificates\n"); }
  // A directory holding one entry: a hashed link's name, or a bare certificate's.
  void dir(const std::string& name, const std::string& entry) const {
    ::mkdir(at(name).c_str(), 0755);
    WriteFile(at(name) + "/" + entry, "a certificate\n");
  }

 private:
  TempDir dir_;
};

struct Case {
  const char* what;
  std::vector<std::string> files;     // bundle files to make
  std::vector<std::string> hashed;    // directories to make, with a hashed link
  std::vector<std::string> plain;     // directories to make, with a bare certificate only
  std::optional<std::string> env;     // SSL_CERT_FILE, a name in the distribution or ""
  std::vector<std::string> envDirs;   // SSL_CERT_DIR, names joined by ':' ("" an empty entry)
  std::string wantFile;               // the file found, or empty
  std::vector<std::string> wantDirs;  // the directories found
};

TEST(TrustSearch, FindsTheFirstPlaceThatServes) {
  const std::vector<Case> cases = {
      {"the first bundle of the list",
       {"a.crt", "b.crt", "c.crt"},
       {"hashed"},
       {},
       {},
       {},
       "a.crt",
       {}},
      {"a later bundle when the first is missing", {"c.crt", "b.crt"}, {}, {}, {}, {}, "b.crt", {}},
      {"the last bundle before the directories", {"c.crt"}, {"hashed"}, {}, {}, {}, "c.crt", {}},
      {"no bundle: the directories with hashed links",
       {},
       {"hashed"},
       {"plain"},
       {},
       {},
       "",
       {"hashed"}},
      {"SSL_CERT_FILE over every bundle",
       {"a.crt", "mine.pem"},
       {},
       {},
       "mine.pem",
       {},
       "mine.pem",
       {}},
      {"SSL_CERT_DIR over every bundle",
       {"a.crt"},
       {"mine", "hashed"},
       {},
       {},
       {"mine", "hashed"},
       "",
       {"mine", "hashed"}},
      {"SSL_CERT_DIR skips empty entries and directories without hashed links",
       {},
       {"mine"},
       {"plain"},
       {},
       {"plain", "", "mine"},
       "",
       {"mine"}},
      {"both set: the file", {"mine.pem"}, {"mine"}, {}, "mine.pem", {"mine"}, "mine.pem", {}},
      {"both set, the file missing: the directory",
       {},
       {"mine"},
       {},
       "gone.pem",
       {"mine"},
       "",
       {"mine"}},
      {"empty variables count as unset", {"b.crt"}, {}, {}, "", {""}, "b.crt", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Distro d;
    for (const auto& f : c.files) d.file(f);
    for (const auto& h : c.hashed) d.dir(h, "5ad8a5d6.0");
    for (const auto& p : c.plain) d.dir(p, "ISRG_Root_X1.pem");
    const std::string certFile = c.env && !c.env->empty() ? d.at(*c.env) : "";
    std::string certDir;
    for (std::size_t i = 0; i < c.envDirs.size(); ++i) {
      if (i > 0) certDir += ':';
      if (!c.envDirs[i].empty()) certDir += d.at(c.envDirs[i]);
    }

    auto found = agent::FindTrustStore(c.env ? certFile.c_str() : nullptr,
                                       c.envDirs.empty() ? nullptr : certDir.c_str(), d.places());
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->file, c.wantFile.empty() ? "" : d.at(c.wantFile));
    std::vector<std::string> wantDirs;
    for (const auto& w : c.wantDirs) wantDirs.push_back(d.at(w));
    EXPECT_EQ(found->dirs, wantDirs);
  }
}

TEST(TrustSearch, NothingFoundNamesEveryPlaceLookedAt) {
  Distro d;
  d.dir("plain", "ISRG_Root_X1.pem");  // a directory that cannot serve does not count
  auto found = agent::FindTrustStore(nullptr, nullptr, d.places());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "no trusted certificates found (SSL_CERT_FILE and SSL_CERT_DIR unset; none of " +
                d.at("a.crt") + ", " + d.at("b.crt") + ", " + d.at("c.crt") + ", " +
                d.at("hashed") + ", " + d.at("plain") + ")");
}

TEST(TrustSearch, AMissingPlaceTheEnvironmentNamesIsNotGuessedAround) {
  Distro d;
  d.file("a.crt");
  auto found = agent::FindTrustStore(d.at("gone.pem").c_str(), nullptr, d.places());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "no trusted certificates found (SSL_CERT_FILE=" + d.at("gone.pem") + ")");
  found = agent::FindTrustStore("", d.at("plain").c_str(), d.places());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "no trusted certificates found (SSL_CERT_DIR=" + d.at("plain") + ")");
}

TEST(TrustSearch, TheWellKnownPlacesInTheirOrder) {
  const agent::TrustPlaces& p = agent::WellKnownTrustPlaces();
  EXPECT_EQ(p.files, (std::vector<std::string>{
                         "/etc/ssl/certs/ca-certificates.crt",
                         "/etc/pki/tls/certs/ca-bundle.crt",
                         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                         "/etc/ssl/ca-bundle.pem",
                         "/etc/ssl/cert.pem",
                     }));
  EXPECT_EQ(p.dirs, (std::vector<std::string>{"/etc/ssl/certs", "/etc/pki/tls/certs"}));
}

// Loading what was found: a bundle without a certificate in it is an error of its own.
class TrustLoad : public testing::Test {
 protected:
  void SetUp() override {
    ctx_.reset(::SSL_CTX_new(::TLS_client_method()));
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  std::size_t trusted() const {
    return static_cast<std::size_t>(
        sk_X509_OBJECT_num(::X509_STORE_get0_objects(::SSL_CTX_get_cert_store(ctx_.get()))));
  }

  TempDir dir_;
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> ctx_{nullptr, &::SSL_CTX_free};
};

TEST_F(TrustLoad, TheNamedBundleIsLoaded) {
  const auto cert = testsupport::MakeTestCertificate(dir_.path());
  ::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
  ASSERT_EQ(agent::LoadTrustStore(ctx_.get()), std::nullopt);
  EXPECT_EQ(trusted(), 1u);
}

TEST_F(TrustLoad, ABundleWithoutCertificatesIsAnError) {
  const std::string empty = dir_.path() + "/empty.pem";
  WriteFile(empty, "not a certificate\n");
  ::setenv("SSL_CERT_FILE", empty.c_str(), 1);
  const auto err = agent::LoadTrustStore(ctx_.get());
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message(), HasSubstr("load " + empty + ": "));
  EXPECT_EQ(trusted(), 0u);
}

// The real program: the error reaches the log at the dial, and nothing reaches the gateway.
TEST(TrustAtTheDial, NoCertificatesIsAClearErrorBeforeAnyHandshake) {
  testsupport::AgentHome home;
  const auto cert = testsupport::MakeTestCertificate(home.path());
  testsupport::RawGateway gw(cert.cert, cert.key);
  const std::string token = "tok-trust-0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  home.WriteConfig(
      testsupport::TestConfig("wss://localhost:" + std::to_string(gw.port()), {}, token));
  const std::string gone = home.path() + "/gone.pem";
  testsupport::RunningAgent agent(home, token, {"run"},
                                  {{"SSL_CERT_FILE", gone}, {"SSL_CERT_DIR", std::nullopt}});
  const auto lost = agent.WaitForRecord("connection lost", 30s);
  ASSERT_TRUE(lost) << agent.Stderr();
  EXPECT_THAT(*lost,
              HasSubstr("dial localhost:" + std::to_string(gw.port()) +
                        ": tls: no trusted certificates found (SSL_CERT_FILE=" + gone + ")"));
  EXPECT_TRUE(gw.state().requests.empty());
  EXPECT_EQ(gw.state().connections, 0) << "the dial went ahead without trusted certificates";
  agent.process().Signal(SIGTERM);
  EXPECT_EQ(agent.process().Wait(30s), 0);
}

}  // namespace
