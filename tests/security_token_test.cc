// Where the agent token may go and where it never goes. It is written to a file of mode 0600
// in directories of mode 0700, whatever the umask; it leaves the host only in the WebSocket URL's
// query; and no line of register, status or run holds it (each run's lines are checked by
// RunningAgent as well), nor the shells' environment or command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "tests/support/http_server.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using testing::HasSubstr;

// Long, with bytes that URLs and YAML treat specially, so that every encoding of it shows.
const std::string kToken = "Tk+/=&%20 q?#\"'\\:-\xc3\xbc-0123456789abcdefghijklmnopqrstuv";

int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string Octal(int mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

TEST(AgentToken, StoredPrivatelyShownMaskedAndSentOnlyInTheUrlQuery) {
  AgentHome home;
  RawGateway gw;
  HttpServer api([&](const HttpRequest& req) {
    if (req.target != "/api/v1/agent/register") return HttpResponse::Json(404, "{}");
    std::string token;
    for (const char c : kToken) {
      if (c == '"' || c == '\\') token += '\\';
      token += c;
    }
    return HttpResponse::Json(201, R"({"agent_token":")" + token + R"(","gateway_url":")" +
                                       gw.url() + R"(","host_id":"host-5"})");
  });

  // Directories that do not exist yet, made with the most permissive umask.
  const std::string fresh = home.path() + "/fresh";
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CONFIG_HOME", fresh + "/conf"}};
  const mode_t old = ::umask(0);
  RunResult reg =
      RunAgent({"register", "--setup-key", "setup-1", "--api", api.url()}, home.Env(env));
  ::umask(old);
  ASSERT_EQ(reg.status, 0) << reg.err;
  ExpectNoToken(reg.out, kToken, "register's output");
  ExpectNoToken(reg.err, kToken, "register's error output");
  EXPECT_EQ(Octal(Mode(fresh)), "0700");
  EXPECT_EQ(Octal(Mode(fresh + "/conf")), "0700");
  EXPECT_EQ(Octal(Mode(fresh + "/conf/brackwell")), "0700");
  EXPECT_EQ(Octal(Mode(fresh + "/conf/brackwell/agent.yaml")), "0600");

  // status masks it: the first ten bytes and the last four only.
  RunResult status = RunAgent({"status"}, home.Env(env));
  ASSERT_EQ(status.status, 0) << status.err;
  ExpectNoToken(status.out, kToken, "status");
  EXPECT_THAT(status.out, HasSubstr("Token:       " + kToken.substr(0, 10) + "..." +
                                    kToken.substr(kToken.size() - 4) + "\n"));

  // run sends it in the query of the connection URL, form-encoded, and nowhere else.
  RunningAgent agent(home, kToken, {"run"}, env);
  ASSERT_TRUE(WaitForHello(gw, 0, 30s)) << agent.Stderr();
  const std::string request = gw.state().requests.at(0);
  EXPECT_THAT(request, HasSubstr("GET /ws/agent?token=Tk%2B%2F%3D%26%2520+q%3F%23%22%27%5C%3A-"
                                 "%C3%BC-0123456789abcdefghijklmnopqrstuv HTTP/1.1\r\n"));
  const std::string headers = request.substr(request.find("\r\n"));
  EXPECT_EQ(headers.find("0123456789abcdefghij"), std::string::npos)
      << "the token is in a header:\n"
      << request;
  EXPECT_EQ(headers.find("uthorization"), std::string::npos) << request;

  // Shells get neither the token nor anything holding it.
  CreateSession(gw, "t1");
  Type(gw, "t1", "echo ready-$((3+4))\r");
  ASSERT_TRUE(WaitForOutput(gw, "t1", "ready-7", 30s));
  const auto shells = Children(agent.pid());
  ASSERT_EQ(shells.size(), 1u);
  ExpectNoToken(ProcFile(shells[0], "environ"), kToken, "the shell's environment");
  ExpectNoToken(ProcFile(shells[0], "cmdline"), kToken, "the shell's command line");
  ExpectNoToken(ProcFile(agent.pid(), "environ"), kToken, "the agent's environment");

  // Failures name the gateway, never the URL that holds the token.
  gw.SendClose(4003, "token refused");
  ASSERT_TRUE(agent.WaitForRecord("connection lost", 30s)) << agent.Stderr();
  gw.Kill();
  ASSERT_TRUE(agent.WaitForRecord("reconnect failed", 60s)) << agent.Stderr();
  agent.process().Signal(SIGTERM);
  EXPECT_EQ(agent.process().Wait(30s), 0);
}

}  // namespace
