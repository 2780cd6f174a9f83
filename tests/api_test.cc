// The two control-plane exchanges against a real HTTP server on loopback: what goes on the
// wire, how answers are judged, redirects, proxies, and cancellation.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/controlplane/controlplane.h"
#include "tests/support/http_server.h"

namespace {

using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing::UnorderedElementsAre;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;

const std::string kRegisterBody =
    R"({"setup_key":"sk-1","device_name":"web-01","os":"linux","hostname":"web-01","arch":"amd64"})";
const std::string kRegisterAnswer =
    R"({"agent_token":"tok-1","gateway_url":"https://gw.example","host_id":"h-1"})";
const std::string kReconnectAnswer = R"({"gateway_url":"wss://gw2.example"})";

proto::AgentRegisterRequest sampleRequest() {
  proto::AgentRegisterRequest req;
  req.SetupKey = "sk-1";
  req.DeviceName = "web-01";
  req.OS = "linux";
  req.Hostname = "web-01";
  req.Arch = "amd64";
  return req;
}

std::vector<std::string> headerNames(const HttpRequest& req) {
  std::vector<std::string> names;
  for (const auto& h : req.headers) names.push_back(h.first);
  return names;
}

base::Result<proto::AgentReconnectResponse> reconnect(const std::string& apiURL,
                                                      const std::string& token = "tok-1") {
  controlplane::Canceller cancel;
  return controlplane::ReconnectExchange(apiURL, token, cancel);
}

std::string messageOf(const base::Result<proto::AgentRegisterResponse>& r) {
  return r.ok() ? "(success)" : r.error().message();
}
std::string messageOf(const base::Result<proto::AgentReconnectResponse>& r) {
  return r.ok() ? "(success)" : r.error().message();
}

// A loopback port on which nothing listens: bound, so no one else takes it, but not listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Every test starts without proxy variables and gets the caller's back at the end, so a proxy
// set where the tests run cannot change what they see.
class ApiTest : public testing::Test {
 protected:
  static constexpr const char* kProxyVars[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                               "https_proxy", "NO_PROXY",   "no_proxy",
                                               "ALL_PROXY",   "all_proxy"};
  void SetUp() override {
    for (const char* name : kProxyVars) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kProxyVars) {
      ::unsetenv(name);
      if (auto it = saved_.find(name); it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
    }
  }
  void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::map<std::string, std::string> saved_;
};

// ---- what goes on the wire ----

TEST_F(ApiTest, RegisterRequestOnTheWire) {
  HttpServer server([](const HttpRequest&) { return HttpResponse::Json(201, kRegisterAnswer); });
  auto r = controlplane::RegisterExchange(server.url(), sampleRequest());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->AgentToken, "tok-1");
  EXPECT_EQ(r->GatewayURL, "https://gw.example");
  EXPECT_EQ(r->HostID, "h-1");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpRequest& req = reqs[0];
  EXPECT_EQ(req.requestLine, "POST /api/v1/agent/register HTTP/1.1");
  EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(req.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(kRegisterBody.size()));
  EXPECT_EQ(req.body, kRegisterBody);
  // The agent's one header beside the client's own Host, Accept, gzip offer and length.
  EXPECT_THAT(headerNames(req), UnorderedElementsAre("Host", "Accept", "Accept-Encoding",
                                                     "Content-Type", "Content-Length"));
  EXPECT_EQ(req.Header("Accept-Encoding"), "gzip");
}

TEST_F(ApiTest, ReconnectRequestOnTheWire) {
  HttpServer server([](const HttpRequest&) { return HttpResponse::Json(200, kReconnectAnswer); });
  auto r = reconnect(server.url(), "tok-1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->GatewayURL, "wss://gw2.example");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpRequest& req = reqs[0];
  EXPECT_EQ(req.requestLine, "POST /api/v1/agent/reconnect HTTP/1.1");
  EXPECT_THAT(req.raw, HasSubstr("\r\nAuthorization: Bearer tok-1\r\n"));
  EXPECT_EQ(req.HeaderCount("Authorization"), 1u);
  EXPECT_EQ(req.Header("Content-Length"), "0");
  EXPECT_EQ(req.HeaderCount("Content-Type"), 0u);
  EXPECT_EQ(req.body, "");
  EXPECT_THAT(headerNames(req), UnorderedElementsAre("Host", "Accept", "Accept-Encoding",
                                                     "Authorization", "Content-Length"));
}

TEST_F(ApiTest, ReconnectWithEmptyTokenSendsBearerAndSpace) {
  HttpServer server([](const HttpRequest&) { return HttpResponse::Json(200, kReconnectAnswer); });
  auto r = reconnect(server.url(), "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0].raw, HasSubstr("\r\nAuthorization: Bearer \r\n"));
}

TEST_F(ApiTest, PathIsTheApiUrlAndTheFixedPathJoinedAsText) {
  struct Case {
    std::string suffix;
    std::string registerTarget;
    std::string reconnectTarget;
  };
  const std::vector<Case> cases = {
      {"", "/api/v1/agent/register", "/api/v1/agent/reconnect"},
      {"/", "//api/v1/agent/register", "//api/v1/agent/reconnect"},
      {"/prefix", "/prefix/api/v1/agent/register", "/prefix/api/v1/agent/reconnect"},
      {"/prefix/", "/prefix//api/v1/agent/register", "/prefix//api/v1/agent/reconnect"},
      {"/a/../b", "/a/../b/api/v1/agent/register", "/a/../b/api/v1/agent/reconnect"},
  };
  for (const Case& c : cases) {
    HttpServer server([](const HttpRequest& req) {
      return req.target.ends_with("register") ? HttpResponse::Json(201, kRegisterAnswer)
                                              : HttpResponse::Json(200, kReconnectAnswer);
    });
    auto reg = controlplane::RegisterExchange(server.url() + c.suffix, sampleRequest());
    EXPECT_TRUE(reg.ok()) << c.suffix << ": " << messageOf(reg);
    auto rec = reconnect(server.url() + c.suffix);
    EXPECT_TRUE(rec.ok()) << c.suffix << ": " << messageOf(rec);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u) << c.suffix;
    EXPECT_EQ(reqs[0].requestLine, "POST " + c.registerTarget + " HTTP/1.1");
    EXPECT_EQ(reqs[1].requestLine, "POST " + c.reconnectTarget + " HTTP/1.1");
  }
}

TEST_F(ApiTest, GzipAnswerIsDecompressed) {
  // The client offers gzip, so the server may take it up.
  const std::string plain = kReconnectAnswer;
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string packed(256, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  packed.resize(zs.total_out);
  deflateEnd(&zs);

  HttpServer server([&](const HttpRequest&) {
    HttpResponse r = HttpResponse::Json(200, packed);
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  auto r = reconnect(server.url());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->GatewayURL, "wss://gw2.example");
}

// ---- statuses ----

TEST_F(ApiTest, RegisterSucceedsOnlyOn201) {
  struct Case {
    int status;
    std::optional<std::string> location;
  };
  // 300 and 304 are never followed, nor is a redirect status without a Location.
  const std::vector<Case> cases = {
      {200, {}}, {202, {}}, {204, {}},   {400, {}},   {401, {}},           {404, {}},
      {500, {}}, {503, {}}, {300, "/x"}, {304, "/x"}, {302, std::nullopt}, {307, std::nullopt}};
  for (const Case& c : cases) {
    HttpServer server([&](const HttpRequest&) {
      HttpResponse r = HttpResponse::Json(c.status, kRegisterAnswer);
      if (c.location) r.headers.emplace_back("Location", *c.location);
      return r;
    });
    auto r = controlplane::RegisterExchange(server.url(), sampleRequest());
    EXPECT_EQ(messageOf(r), "registration failed: HTTP " + std::to_string(c.status));
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
  }
}

TEST_F(ApiTest, ReconnectSucceedsOnlyOn200) {
  for (int status : {201, 202, 204, 400, 401, 403, 404, 500, 502}) {
    HttpServer server(
        [&](const HttpRequest&) { return HttpResponse::Json(status, kReconnectAnswer); });
    auto r = reconnect(server.url());
    EXPECT_EQ(messageOf(r), "api returned " + std::to_string(status));
  }
}

TEST_F(ApiTest, BodyOfAFailedStatusIsNeverRead) {
  // The answer promises a body that never comes and keeps the connection open: reading it
  // would wait for ever.
  HttpServer server([](const HttpRequest& req) {
    HttpResponse r;
    r.status = req.target.ends_with("register") ? 500 : 401;
    r.headers = {{"Content-Length", "1000"}};
    return r;
  });
  EXPECT_EQ(messageOf(controlplane::RegisterExchange(server.url(), sampleRequest())),
            "registration failed: HTTP 500");
  EXPECT_EQ(messageOf(reconnect(server.url())), "api returned 401");
}

// ---- answer bodies ----

struct BodyCase {
  std::string name;
  HttpResponse response;
  std::optional<proto::AgentRegisterResponse> want;  // nullopt: a decode error
};

HttpResponse body201(std::string body) { return HttpResponse::Json(201, std::move(body)); }

// An answer that announces more bytes than it sends and then closes the connection.
HttpResponse cutOff201(std::string body) {
  HttpResponse r;
  r.status = 201;
  r.headers = {{"Content-Length", std::to_string(body.size() + 40)}};
  r.body = std::move(body);
  r.then = HttpResponse::Then::kClose;
  return r;
}

proto::AgentRegisterResponse resp(std::string token, std::string gateway, std::string host) {
  return {std::move(token), std::move(gateway), std::move(host)};
}

TEST_F(ApiTest, RegisterAnswerBodies) {
  HttpResponse chunked = body201("");
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  chunked.body = "10\r\n{\"host_id\":\"h-9\"\r\n1\r\n}\r\n0\r\n\r\n";
  HttpResponse plainText = body201(R"({"host_id":"h"})");
  plainText.headers = {{"Content-Type", "text/plain"}};

  const std::vector<BodyCase> cases = {
      {"empty object", body201("{}"), resp("", "", "")},
      {"null", body201("null"), resp("", "", "")},
      {"all three", body201(kRegisterAnswer), resp("tok-1", "https://gw.example", "h-1")},
      {"extra members",
       body201(R"({"agent_token":"a","x":{"y":[1,2,{"z":null}]},"gateway_url":"g","n":5,)"
               R"("host_id":"h","b":true})"),
       resp("a", "g", "h")},
      {"null member", body201(R"({"agent_token":null,"host_id":"h"})"), resp("", "", "h")},
      {"text after the first value", body201(R"({"host_id":"h"} {"host_id":"x"} trailing)"),
       resp("", "", "h")},
      {"other letter case", body201(R"({"HOST_ID":"h","Agent_Token":"a"})"), resp("a", "", "h")},
      {"chunked", chunked, resp("", "", "h-9")},
      {"content type not examined", plainText, resp("", "", "h")},
      {"whole value, then cut off", cutOff201(R"({"host_id":"h"})"), resp("", "", "h")},
      {"empty", body201(""), std::nullopt},
      {"white space only", body201("  \n"), std::nullopt},
      {"cut off inside a string", cutOff201(R"({"agent_token":"t)"), std::nullopt},
      {"cut off, length honest", body201(R"({"agent_token":"t)"), std::nullopt},
      {"closed after headers",
       [] {
         HttpResponse r = cutOff201("");
         r.then = HttpResponse::Then::kCloseAfterHeaders;
         return r;
       }(),
       std::nullopt},
      {"host_id a number", body201(R"({"host_id":5})"), std::nullopt},
      {"agent_token a boolean", body201(R"({"agent_token":true})"), std::nullopt},
      {"gateway_url an array", body201(R"({"gateway_url":["x"]})"), std::nullopt},
      {"an array", body201("[]"), std::nullopt},
      {"a string", body201(R"("text")"), std::nullopt},
      {"not JSON", body201("<html>"), std::nullopt},
  };
  for (const BodyCase& c : cases) {
    HttpServer server([&](const HttpRequest&) { return c.response; });
    auto r = controlplane::RegisterExchange(server.url(), sampleRequest());
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->AgentToken, c.want->AgentToken) << c.name;
      EXPECT_EQ(r->GatewayURL, c.want->GatewayURL) << c.name;
      EXPECT_EQ(r->HostID, c.want->HostID) << c.name;
    } else {
      EXPECT_THAT(messageOf(r), StartsWith("decode response: ")) << c.name;
    }
  }
}

TEST_F(ApiTest, ReconnectAnswerBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> gateway;  // nullopt: a decode error
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {kReconnectAnswer, "wss://gw2.example"},
      {R"({"gateway_url":"g","agent_token":"ignored","extra":[1]})", "g"},
      {"", std::nullopt},
      {R"({"gateway_url":1})", std::nullopt},
      {R"({"gateway_url":"g")", std::nullopt},
  };
  for (const Case& c : cases) {
    HttpServer server([&](const HttpRequest&) { return HttpResponse::Json(200, c.body); });
    auto r = reconnect(server.url());
    if (c.gateway) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
      EXPECT_EQ(r->GatewayURL, *c.gateway) << c.body;
    } else {
      EXPECT_THAT(messageOf(r), StartsWith("decode response: ")) << c.body;
    }
  }
}

// ---- redirects ----

TEST_F(ApiTest, RedirectsTo301302303BecomeGetWithoutBody) {
  for (int status : {301, 302, 303}) {
    HttpServer server([&](const HttpRequest& req) {
      if (req.target == "/api/v1/agent/register") return HttpResponse::Redirect(status, "/next");
      return HttpResponse::Json(201, kRegisterAnswer);
    });
    auto r = controlplane::RegisterExchange(server.url(), sampleRequest());
    ASSERT_TRUE(r.ok()) << status << ": " << r.error().message();
    EXPECT_EQ(r->HostID, "h-1");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u) << status;
    EXPECT_EQ(reqs[1].requestLine, "GET /next HTTP/1.1") << status;
    EXPECT_EQ(reqs[1].body, "") << status;
    EXPECT_EQ(reqs[1].HeaderCount("Content-Length"), 0u) << status;
  }
}

TEST_F(ApiTest, RedirectsTo307308RepeatThePostWithItsBody) {
  for (int status : {307, 308}) {
    HttpServer server([&](const HttpRequest& req) {
      if (req.target == "/api/v1/agent/register") return HttpResponse::Redirect(status, "/next");
      return HttpResponse::Json(201, kRegisterAnswer);
    });
    auto r = controlplane::RegisterExchange(server.url(), sampleRequest());
    ASSERT_TRUE(r.ok()) << status << ": " << r.error().message();
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u) << status;
    EXPECT_EQ(reqs[1].requestLine, "POST /next HTTP/1.1") << status;
    EXPECT_EQ(reqs[1].body, kRegisterBody) << status;
    EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json") << status;
  }
}

TEST_F(ApiTest, StatusOfTheLastAnswerDecides) {
  // A redirect to an answer of 200 is a failed registration, however it began.
  HttpServer server([](const HttpRequest& req) {
    if (req.target == "/api/v1/agent/register") return HttpResponse::Redirect(307, "/next");
    return HttpResponse::Json(200, kRegisterAnswer);
  });
  EXPECT_EQ(messageOf(controlplane::RegisterExchange(server.url(), sampleRequest())),
            "registration failed: HTTP 200");
}

// Redirects /api/v1/agent/<x> to /r1, /r1 to /r2, and so on; /r<last> answers.
HttpServer::Handler chain(int last, int status, std::string body) {
  return [=](const HttpRequest& req) {
    if (req.target.starts_with("/api/")) return HttpResponse::Redirect(307, "/r1");
    const int n = std::stoi(req.target.substr(2));
    if (n < last) return HttpResponse::Redirect(307, "/r" + std::to_string(n + 1));
    return HttpResponse::Json(status, body);
  };
}

TEST_F(ApiTest, TenRedirectsAreFollowed) {
  HttpServer server(chain(10, 201, kRegisterAnswer));
  auto r = controlplane::RegisterExchange(server.url(), sampleRequest());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server.requests().size(), 11u);
  EXPECT_EQ(server.requests().back().requestLine, "POST /r10 HTTP/1.1");
}

TEST_F(ApiTest, TheEleventhRedirectFails) {
  {
    HttpServer server(chain(11, 201, kRegisterAnswer));
    const std::string msg =
        messageOf(controlplane::RegisterExchange(server.url(), sampleRequest()));
    EXPECT_THAT(msg, StartsWith("register request: Post \"" + server.url() + "/r"));
    EXPECT_THAT(msg, HasSubstr("Maximum (10) redirects followed"));
    EXPECT_EQ(server.requests().size(), 11u);
  }
  {
    HttpServer server(chain(11, 200, kReconnectAnswer));
    const std::string msg = messageOf(reconnect(server.url()));
    EXPECT_THAT(msg, StartsWith("api request: Post \"" + server.url() + "/r"));
    EXPECT_THAT(msg, HasSubstr("Maximum (10) redirects followed"));
  }
}

TEST_F(ApiTest, AuthorizationFollowsOnlyOnTheSameHost) {
  HttpServer other([](const HttpRequest&) { return HttpResponse::Json(200, kReconnectAnswer); });
  HttpServer server([&](const HttpRequest& req) {
    if (req.target == "/api/v1/agent/reconnect") return HttpResponse::Redirect(307, "/same");
    if (req.target == "/same") {
      // "localhost" is another host name than "127.0.0.1", though it is the same machine.
      return HttpResponse::Redirect(307,
                                    "http://localhost:" + std::to_string(other.port()) + "/other");
    }
    return HttpResponse::Json(404, "");
  });
  auto r = reconnect(server.url(), "tok-secret");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(reqs[1].requestLine, "POST /same HTTP/1.1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-secret");
  const auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].requestLine, "POST /other HTTP/1.1");
  EXPECT_EQ(away[0].HeaderCount("Authorization"), 0u);
  EXPECT_THAT(away[0].raw, Not(HasSubstr("tok-secret")));
}

// ---- no answer ----

TEST_F(ApiTest, RefusedConnectionNamesMethodUrlAndCause) {
  RefusingPort port;
  const std::string reg = messageOf(controlplane::RegisterExchange(port.url(), sampleRequest()));
  EXPECT_THAT(reg,
              StartsWith("register request: Post \"" + port.url() + "/api/v1/agent/register\": "));
  EXPECT_THAT(reg, HasSubstr("Couldn't connect to server"));

  const std::string rec = messageOf(reconnect(port.url(), "tok-secret"));
  EXPECT_THAT(rec, StartsWith("api request: Post \"" + port.url() + "/api/v1/agent/reconnect\": "));
  EXPECT_THAT(rec, HasSubstr("Couldn't connect to server"));
  EXPECT_THAT(rec, Not(HasSubstr("tok-secret")));
}

TEST_F(ApiTest, ConnectionClosedWithoutAnswer) {
  HttpServer server([](const HttpRequest&) {
    HttpResponse r;
    r.then = HttpResponse::Then::kDrop;
    return r;
  });
  EXPECT_THAT(
      messageOf(controlplane::RegisterExchange(server.url(), sampleRequest())),
      StartsWith("register request: Post \"" + server.url() + "/api/v1/agent/register\": "));
  EXPECT_THAT(messageOf(reconnect(server.url())),
              StartsWith("api request: Post \"" + server.url() + "/api/v1/agent/reconnect\": "));
}

TEST_F(ApiTest, UnparsableApiUrl) {
  for (const std::string url : {"", "http://bad host", "http://[::1", "://nohost", "no scheme"}) {
    EXPECT_THAT(messageOf(controlplane::RegisterExchange(url, sampleRequest())),
                StartsWith("register request: parse \"" + url + "/api/v1/agent/register\": "))
        << url;
    EXPECT_THAT(messageOf(reconnect(url)),
                StartsWith("create request: parse \"" + url + "/api/v1/agent/reconnect\": "))
        << url;
  }
}

// Without "scheme://" libcurl would read "host:port" as a scheme and a path, and say so in its
// own words; the message says what the URL needs instead.
TEST_F(ApiTest, ApiUrlWithoutASchemeSaysWhatItNeeds) {
  for (const std::string url : {"", "notaurl", "127.0.0.1:18555", "localhost:8080/", "://nohost",
                                "1http://h", "ht tp://h", "http:/h"}) {
    EXPECT_EQ(messageOf(controlplane::RegisterExchange(url, sampleRequest())),
              "register request: parse \"" + url +
                  "/api/v1/agent/register\": the URL must start with https:// or http://")
        << url;
    EXPECT_EQ(messageOf(reconnect(url)),
              "create request: parse \"" + url +
                  "/api/v1/agent/reconnect\": the URL must start with https:// or http://")
        << url;
  }
}

TEST_F(ApiTest, SchemeOtherThanHttpIsNotUsed) {
  HttpServer server([](const HttpRequest&) { return HttpResponse::Json(200, kReconnectAnswer); });
  const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port());
  EXPECT_THAT(messageOf(reconnect(url)),
              StartsWith("api request: Post \"" + url + "/api/v1/agent/reconnect\": "));
  EXPECT_THAT(messageOf(controlplane::RegisterExchange(url, sampleRequest())),
              StartsWith("register request: Post \"" + url + "/api/v1/agent/register\": "));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiTest, PasswordInApiUrlIsHiddenInErrors) {
  RefusingPort port;
  const std::string url = "http://user:hunter2@" + port.url().substr(7);
  const std::string msg = messageOf(reconnect(url));
  EXPECT_THAT(msg, StartsWith("api request: Post \"http://user:***@"));
  EXPECT_THAT(msg, Not(HasSubstr("hunter2")));
}

TEST_F(ApiTest, TokenWithLineBreakIsNeverSent) {
  HttpServer server([](const HttpRequest&) { return HttpResponse::Json(200, kReconnectAnswer); });
  for (const std::string& token :
       {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    const std::string msg = messageOf(reconnect(server.url(), token));
    EXPECT_THAT(msg,
                StartsWith("api request: Post \"" + server.url() + "/api/v1/agent/reconnect\": "));
    EXPECT_THAT(msg, Not(HasSubstr("X-Injected")));
  }
  EXPECT_TRUE(server.requests().empty());
}

// ---- cancellation ----

TEST_F(ApiTest, CancelAbandonsAnExchangeTheServerNeverAnswers) {
  HttpServer server([](const HttpRequest&) { return HttpResponse::NeverAnswer(); });
  controlplane::Canceller cancel;
  auto pending = std::async(std::launch::async, [&] {
    return controlplane::ReconnectExchange(server.url(), "tok-1", cancel);
  });
  ASSERT_TRUE(server.WaitForRequests(1, 60s));
  cancel.Cancel();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(messageOf(pending.get()),
            "api request: Post \"" + server.url() + "/api/v1/agent/reconnect\": context canceled");
  EXPECT_TRUE(cancel.cancelled());
}

TEST_F(ApiTest, CancelBeforeTheExchangeFailsAtOnce) {
  HttpServer server([](const HttpRequest&) { return HttpResponse::Json(200, kReconnectAnswer); });
  controlplane::Canceller cancel;
  cancel.Cancel();
  auto r = controlplane::ReconnectExchange(server.url(), "tok-1", cancel);
  EXPECT_EQ(messageOf(r),
            "api request: Post \"" + server.url() + "/api/v1/agent/reconnect\": context canceled");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiTest, CancelAbandonsABodyThatNeverEnds) {
  // The answer's head arrives but its body stops short with the connection held open.
  HttpServer server([](const HttpRequest&) {
    HttpResponse r;
    r.status = 200;
    r.headers = {{"Content-Length", "100"}};
    r.body = R"({"gateway_url":)";
    return r;
  });
  controlplane::Canceller cancel;
  auto pending = std::async(std::launch::async, [&] {
    return controlplane::ReconnectExchange(server.url(), "tok-1", cancel);
  });
  ASSERT_TRUE(server.WaitForRequests(1, 60s));
  cancel.Cancel();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  // Whether the head was read before the cancel decides the step that reports it.
  EXPECT_THAT(messageOf(pending.get()), EndsWith(": context canceled"));
}

// ---- proxies ----

// A proxy that answers plain-HTTP requests for api.invalid and refuses tunnels.
HttpServer::Handler proxyHandler() {
  return [](const HttpRequest& req) {
    if (req.method == "CONNECT") return HttpResponse::Json(403, "");
    if (req.target.ends_with("/register")) return HttpResponse::Json(201, kRegisterAnswer);
    return HttpResponse::Json(200, kReconnectAnswer);
  };
}

class HttpProxyVariable : public ApiTest, public testing::WithParamInterface<const char*> {};

TEST_P(HttpProxyVariable, CarriesBothExchangesForHttpUrls) {
  HttpServer proxy(proxyHandler());
  setEnv(GetParam(), proxy.url());
  // The name does not resolve: only the proxy can have answered.
  auto reg = controlplane::RegisterExchange("http://api.invalid", sampleRequest());
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(reg->HostID, "h-1");
  auto rec = reconnect("http://api.invalid", "tok-1");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->GatewayURL, "wss://gw2.example");

  const auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].requestLine, "POST http://api.invalid/api/v1/agent/register HTTP/1.1");
  EXPECT_EQ(reqs[0].Header("Host"), "api.invalid");
  EXPECT_EQ(reqs[0].body, kRegisterBody);
  EXPECT_EQ(reqs[1].requestLine, "POST http://api.invalid/api/v1/agent/reconnect HTTP/1.1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-1");
}

INSTANTIATE_TEST_SUITE_P(Spellings, HttpProxyVariable, testing::Values("HTTP_PROXY", "http_proxy"),
                         [](const auto& info) { return std::string(info.param); });

class HttpsProxyVariable : public ApiTest, public testing::WithParamInterface<const char*> {};

TEST_P(HttpsProxyVariable, TunnelsBothExchangesForHttpsUrls) {
  HttpServer proxy(proxyHandler());
  setEnv(GetParam(), proxy.url());
  EXPECT_THAT(messageOf(controlplane::RegisterExchange("https://api.invalid", sampleRequest())),
              StartsWith("register request: Post \"https://api.invalid/api/v1/agent/register\": "));
  EXPECT_THAT(messageOf(reconnect("https://api.invalid", "tok-secret")),
              StartsWith("api request: Post \"https://api.invalid/api/v1/agent/reconnect\": "));
  const auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const HttpRequest& req : reqs) {
    EXPECT_EQ(req.requestLine, "CONNECT api.invalid:443 HTTP/1.1");
    // The token belongs inside the tunnel, never to the proxy.
    EXPECT_THAT(req.raw, Not(HasSubstr("tok-secret")));
  }
}

INSTANTIATE_TEST_SUITE_P(Spellings, HttpsProxyVariable,
                         testing::Values("HTTPS_PROXY", "https_proxy"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(ApiTest, UpperCaseProxyVariableWinsAndEmptyOneIsSkipped) {
  HttpServer upper(proxyHandler());
  HttpServer lower(proxyHandler());
  setEnv("HTTP_PROXY", upper.url());
  setEnv("http_proxy", lower.url());
  ASSERT_TRUE(reconnect("http://api.invalid").ok());
  EXPECT_EQ(upper.requests().size(), 1u);
  EXPECT_EQ(lower.requests().size(), 0u);

  setEnv("HTTP_PROXY", "");
  ASSERT_TRUE(reconnect("http://api.invalid").ok());
  EXPECT_EQ(upper.requests().size(), 1u);
  EXPECT_EQ(lower.requests().size(), 1u);
}

TEST_F(ApiTest, ProxyVariableOfTheOtherSchemeOrAllProxyIsIgnored) {
  HttpServer proxy(proxyHandler());
  struct Case {
    const char* var;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"HTTPS_PROXY", "http://api.invalid"}, {"https_proxy", "http://api.invalid"},
      {"HTTP_PROXY", "https://api.invalid"}, {"http_proxy", "https://api.invalid"},
      {"ALL_PROXY", "http://api.invalid"},   {"all_proxy", "https://api.invalid"}};
  for (const Case& c : cases) {
    setEnv(c.var, proxy.url());
    // Straight to a name that does not resolve.
    EXPECT_THAT(messageOf(reconnect(c.url)), StartsWith("api request: Post \"" + c.url)) << c.var;
    ::unsetenv(c.var);
  }
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(ApiTest, NoProxyExemptsHosts) {
  HttpServer proxy(proxyHandler());
  setEnv("HTTP_PROXY", proxy.url());
  struct Case {
    const char* var;
    std::string value;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"NO_PROXY", "api.invalid", false},
      {"no_proxy", "api.invalid", false},
      {"NO_PROXY", "*", false},
      {"NO_PROXY", "example.com, *", false},
      {"NO_PROXY", "invalid", false},
      {"no_proxy", ".invalid", false},
      {"NO_PROXY", "other.invalid", true},
      {"NO_PROXY", "example.com", true},
  };
  for (const Case& c : cases) {
    setEnv(c.var, c.value);
    const std::size_t before = proxy.requests().size();
    auto r = reconnect("http://api.invalid");
    EXPECT_EQ(r.ok(), c.proxied) << c.var << "=" << c.value << ": " << messageOf(r);
    EXPECT_EQ(proxy.requests().size() - before, c.proxied ? 1u : 0u) << c.var << "=" << c.value;
    ::unsetenv(c.var);
  }
}

TEST_F(ApiTest, LoopbackNeverGoesThroughAProxy) {
  HttpServer proxy(proxyHandler());
  HttpServer api([](const HttpRequest& req) {
    return req.target.ends_with("register") ? HttpResponse::Json(201, kRegisterAnswer)
                                            : HttpResponse::Json(200, kReconnectAnswer);
  });
  for (const char* var : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY"})
    setEnv(var, proxy.url());
  setEnv("NO_PROXY", "example.com");
  const std::string port = std::to_string(api.port());
  for (const std::string& url : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    auto reg = controlplane::RegisterExchange(url, sampleRequest());
    EXPECT_TRUE(reg.ok()) << url << ": " << messageOf(reg);
    auto rec = reconnect(url);
    EXPECT_TRUE(rec.ok()) << url << ": " << messageOf(rec);
  }
  EXPECT_EQ(api.requests().size(), 4u);
  // Nothing listens on [::1] at that port: the exchange fails rather than reach the proxy.
  EXPECT_THAT(messageOf(reconnect("http://[::1]:" + port)), StartsWith("api request: Post "));
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
