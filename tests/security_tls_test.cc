// TLS verification on both of the agent's connections: a self-signed API or gateway is refused
// until its certificate is trusted through SSL_CERT_FILE, and a trusted certificate for another
// name is refused all the same. The gateway connection never goes through a proxy named in the
// environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/http_server.h"
#include "tests/support/running_agent.h"
#include "tests/support/tls_front.h"

namespace {

using namespace testsupport;
using testing::HasSubstr;

const std::string kToken = "tok-tls-8e7d6c5b4a3928170f6e5d4c3b2a1908";

// No trust beyond the system's own, and no proxy, unless a test says otherwise.
std::map<std::string, std::optional<std::string>> Clean(
    std::map<std::string, std::optional<std::string>> changes = {}) {
  std::map<std::string, std::optional<std::string>> env = {
      {"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},   {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},    {"http_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},     {"all_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},      {"no_proxy", std::nullopt}};
  for (auto& [k, v] : changes) env[k] = v;
  return env;
}

class GatewayTls : public testing::Test {
 protected:
  // One run against a TLS gateway with the given certificate and trust.
  std::unique_ptr<RunningAgent> Run(RawGateway& gw,
                                    const std::map<std::string, std::optional<std::string>>& env) {
    home_.WriteConfig(TestConfig("wss://localhost:" + std::to_string(gw.port()), {}, kToken));
    return std::make_unique<RunningAgent>(home_, kToken, std::vector<std::string>{"run"}, env);
  }

  void ExpectRefused(RawGateway& gw, RunningAgent& agent) {
    const auto lost = agent.WaitForRecord("connection lost", 30s);
    ASSERT_TRUE(lost) << agent.Stderr();
    EXPECT_THAT(*lost, HasSubstr("tls: "));
    EXPECT_THAT(*lost, HasSubstr("certificate verify failed"));
    EXPECT_TRUE(gw.state().requests.empty()) << "the upgrade went out over an untrusted channel";
    agent.process().Signal(SIGTERM);
    EXPECT_EQ(agent.process().Wait(30s), 0);
  }

  AgentHome home_;
  CertFiles cert_ = MakeTestCertificate(home_.path(), "localhost");
};

TEST_F(GatewayTls, SelfSignedIsRefused) {
  RawGateway gw(cert_.cert, cert_.key);
  auto agent = Run(gw, Clean());
  ExpectRefused(gw, *agent);
}

TEST_F(GatewayTls, TrustedThroughSslCertFileIsAccepted) {
  RawGateway gw(cert_.cert, cert_.key);
  auto agent = Run(gw, Clean({{"SSL_CERT_FILE", cert_.cert}}));
  ASSERT_TRUE(WaitForHello(gw, 0, 30s)) << agent->Stderr();
  EXPECT_THAT(gw.state().requests.at(0), HasSubstr("GET /ws/agent?token=" + kToken + " "));
  agent->process().Signal(SIGTERM);
  EXPECT_EQ(agent->process().Wait(30s), 0);
}

TEST_F(GatewayTls, TrustedCertificateForAnotherNameIsRefused) {
  const CertFiles other = MakeTestCertificate(home_.path(), "gateway.invalid");
  RawGateway gw(other.cert, other.key);
  auto agent = Run(gw, Clean({{"SSL_CERT_FILE", other.cert}}));
  ExpectRefused(gw, *agent);
}

class ApiTls : public testing::Test {
 protected:
  RunResult Register(const std::map<std::string, std::optional<std::string>>& env) {
    return RunAgent({"register", "--setup-key", "setup-2", "--api",
                     "https://localhost:" + std::to_string(front_.port())},
                    home_.Env(env));
  }

  AgentHome home_;
  CertFiles cert_ = MakeTestCertificate(home_.path(), "localhost");
  HttpServer api_{[](const HttpRequest&) {
    return HttpResponse::Json(
        201, R"({"agent_token":")" + kToken + R"(","gateway_url":"wss://gw","host_id":"h"})");
  }};
  TlsFront front_{cert_.cert, cert_.key, api_.port()};
};

TEST_F(ApiTls, SelfSignedIsRefused) {
  const RunResult r = Register(Clean());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("error: register request: "));
  EXPECT_THAT(r.err, HasSubstr("certificate"));
  EXPECT_TRUE(api_.requests().empty()) << "the request went out over an untrusted channel";
  EXPECT_GE(front_.failedHandshakes(), 1);
  EXPECT_EQ(ReadFile(home_.configFile()), "");
}

TEST_F(ApiTls, TrustedThroughSslCertFileIsAccepted) {
  const RunResult r = Register(Clean({{"SSL_CERT_FILE", cert_.cert}}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].target, "/api/v1/agent/register");
  EXPECT_THAT(ReadFile(home_.configFile()), HasSubstr("agent_token: " + kToken + "\n"));
  ExpectNoToken(r.out + r.err, kToken, "register");
}

// Every proxy variable points at a recording server; the dial goes straight to the gateway.
TEST(GatewayProxy, EnvironmentProxiesAreNeverUsed) {
  AgentHome home;
  RawGateway gw;
  HttpServer proxy([](const HttpRequest&) { return HttpResponse::Json(502, "{}"); });
  home.WriteConfig(TestConfig("ws://localhost:" + std::to_string(gw.port()), {}, kToken));
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                           "all_proxy", "WS_PROXY", "WSS_PROXY"}) {
    env[name] = proxy.url();
  }
  env["NO_PROXY"] = std::nullopt;
  env["no_proxy"] = std::nullopt;
  RunningAgent agent(home, kToken, {"run"}, env);
  ASSERT_TRUE(WaitForHello(gw, 0, 30s)) << agent.Stderr();
  EXPECT_TRUE(proxy.requests().empty());
  agent.process().Signal(SIGTERM);
  EXPECT_EQ(agent.process().Wait(30s), 0);
}

}  // namespace
