// The real agent run end to end: its temporary home, the process and its shells as /proc shows
// them, sessions driven through the raw gateway, and a throw-away certificate.
#include "tests/support/running_agent.h"
#include "internal/base/base64.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/log/log.h"
#include "proto/proto.h"

namespace testsupport {

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string formEncode(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string msgField(const std::string& msg) {
  std::string field = " msg=";
  logging::AppendText(field, msg);
  return field + " ";
}

}  // namespace

AgentHome::AgentHome() {
  ::mkdir((path() + "/home").c_str(), 0700);
  ::mkdir(configHome().c_str(), 0700);
}

void AgentHome::WriteConfig(const config::Config& cfg) const {
  ::mkdir(configDir().c_str(), 0700);
  WriteFile(configFile(), config::Encode(cfg), 0600);
}

std::vector<std::string> AgentHome::Env(
    const std::map<std::string, std::optional<std::string>>& changes) const {
  std::map<std::string, std::optional<std::string>> all = {
      {"HOME", path() + "/home"},
      {"XDG_CONFIG_HOME", configHome()},
      {"SHELL", "/bin/sh"},
  };
  for (const auto& [k, v] : changes) all[k] = v;
  return testsupport::Env(all);
}

config::Config TestConfig(const std::string& gatewayURL, const std::string& apiURL,
                          const std::string& token) {
  config::Config cfg;
  cfg.APIURL = apiURL;
  cfg.GatewayURL = gatewayURL;
  cfg.AgentToken = token;
  cfg.HostID = "host-17";
  cfg.DeviceName = "fault-box";
  return cfg;
}

RunningAgent::RunningAgent(const AgentHome& home, const std::string& token,
                           const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env)
    : RunningAgent(AGENT_BINARY, home, token, args, env) {}

RunningAgent::RunningAgent(const std::string& program, const AgentHome& home,
                           const std::string& token, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env)
    : token_(token), process_(std::make_unique<Process>(program, args, home.Env(env))) {
  // The process title is what ps and every other user of the host can read.
  const std::string cmdline = ProcFile(pid(), "cmdline");
  ExpectNoToken(cmdline, token_, "the agent's command line");
}

RunningAgent::~RunningAgent() {
  if (!process_->Wait(0ms)) {
    process_->Signal(SIGKILL);
    process_->Wait(10s);
  }
  ExpectNoToken(process_->Stdout(), token_, "the agent's standard output");
  ExpectNoToken(process_->Stderr(), token_, "the agent's standard error");
}

std::optional<std::string> RunningAgent::WaitForRecord(const std::string& msg,
                                                       std::chrono::milliseconds timeout,
                                                       std::size_t nth) {
  // The field ends the line when the record has no attributes, so the wait looks for it
  // without its closing space and Records then matches it whole.
  std::string field = msgField(msg);
  field.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto found = Records(msg);
    if (found.size() >= nth) return found[nth - 1];
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!process_->WaitForStderr(field, std::min(left, std::chrono::milliseconds(500)),
                                 found.size() + 1)) {
      std::this_thread::sleep_for(20ms);  // the process may have ended: no busy wait
    }
  }
}

std::vector<std::string> RunningAgent::Records(const std::string& msg) {
  const std::string field = msgField(msg);
  std::vector<std::string> out;
  for (const auto& line : lines(process_->Stderr())) {
    // Matched as a whole field, so that "reconnect failed" is not also
    // "reconnect failed, retrying in 30s".
    if ((line + " ").find(field) != std::string::npos) out.push_back(line);
  }
  return out;
}

void ExpectNoToken(const std::string& text, const std::string& token, const std::string& what) {
  if (token.empty()) return;
  for (const auto& needle : {token, formEncode(token)}) {
    for (const auto& line : lines(text)) {
      EXPECT_EQ(line.find(needle), std::string::npos)
          << what << " holds the agent token in the line:\n"
          << line;
    }
  }
}

std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 0) continue;
    const std::string stat = ProcFile(p, "stat");
    // "pid (comm) state ppid …"; comm may hold spaces and parentheses, so read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == pid) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

char ProcState(pid_t pid) {
  const std::string stat = ProcFile(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

std::vector<std::string> FdTargets(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char buf[4096];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
    out.push_back(std::string(e->d_name) + " -> " +
                  (n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?"));
  }
  ::closedir(d);
  return out;
}

std::size_t Threads(pid_t pid) {
  std::size_t n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

std::size_t RssKb(pid_t pid) {
  std::istringstream in(ProcFile(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

std::string ProcFile(pid_t pid, const std::string& name) {
  return ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

void CreateSession(RawGateway& gw, const std::string& id, const std::string& shell) {
  proto::SessionCreate create{id, 80, 24, shell};
  gw.Send(*proto::NewEnvelope("session.create", create).Bytes());
}

void Type(RawGateway& gw, const std::string& id, const std::string& text) {
  proto::SessionData data{id, base::EncodeBase64(bytes(text))};
  gw.Send(*proto::NewEnvelope("session.data", data).Bytes());
}

namespace {

// Appends the terminal bytes of m to out when it is a "session.data" of session id.
void AppendOutput(const RawMessage& m, const std::string& id, std::string& out) {
  auto env = proto::DecodeEnvelope(m.data);
  if (!env || env->Type != "session.data") return;
  proto::SessionData data;
  if (env->ParsePayload(data) || data.SessionID != id) return;
  std::string chunk;
  if (base::DecodeBase64(data.Data, chunk)) out += chunk;
}

}  // namespace

std::string Output(const RawState& s, const std::string& id, int fromConnection) {
  std::string out;
  for (const auto& m : s.messages) {
    if (m.connection >= fromConnection) AppendOutput(m, id, out);
  }
  return out;
}

bool WaitForOutput(RawGateway& gw, const std::string& id, const std::string& needle,
                   std::chrono::milliseconds timeout, int fromConnection) {
  // Only the messages that came since the last look are decoded: the gateway's reader waits
  // for its lock while the look runs, and a look over everything received, woken by every
  // message, would slow it the more it has been sent.
  std::size_t seen = 0;
  std::string out;
  return gw.WaitFor(
      [&](const RawState& s) {
        if (seen > s.messages.size()) {
          seen = 0;
          out.clear();
        }
        const std::size_t before = out.size();
        for (; seen < s.messages.size(); ++seen) {
          if (s.messages[seen].connection >= fromConnection)
            AppendOutput(s.messages[seen], id, out);
        }
        // The needle may begin in what was there before.
        const std::size_t from =
            !needle.empty() && before >= needle.size() ? before - needle.size() + 1 : 0;
        return out.find(needle, from) != std::string::npos;
      },
      timeout);
}

std::optional<std::vector<std::string>> WaitForHello(RawGateway& gw, int connection,
                                                     std::chrono::milliseconds timeout) {
  auto m = gw.WaitForType("agent.hello", 0, timeout, connection);
  if (!m || m->connection != connection) return std::nullopt;
  auto env = proto::DecodeEnvelope(m->data);
  if (!env) return std::nullopt;
  proto::AgentHello hello;
  if (env->ParsePayload(hello)) return std::nullopt;
  return hello.ActiveSessions;
}

CertFiles MakeTestCertificate(const std::string& dir, const std::string& name) {
  CertFiles c{dir + "/" + name + ".pem", dir + "/" + name + "-key.pem"};
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=" +
      name + " -addext subjectAltName=DNS:" + name + (name == "localhost" ? ",IP:127.0.0.1" : "") +
      " -keyout '" + c.key + "' -out '" + c.cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return c;
}

bool SlowTestsWanted() {
  const char* v = std::getenv("AGENT_SLOW_TESTS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace testsupport
