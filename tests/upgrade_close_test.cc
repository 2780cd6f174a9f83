// What the gateway sends while an upgrade in place ends its connection: every message it sent
// before its answering close is handled (input reaches the terminal, a "session.create" is
// answered), whether the upgrade goes ahead or is refused, and a gateway that has stopped
// reading holds the handover up for no longer than the closing bound. And what a session prints
// while the new program's first dial is under way: none of it is dropped, the shell waiting as
// for a slow reader, until that dial fails.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/fd.h"
#include "proto/proto.h"
#include "tests/support/flood.h"
#include "tests/support/running_agent.h"

namespace {

using namespace testsupport;
using testing::HasSubstr;

const std::string kToken = "tok-upclose-0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string DataMessage(const std::string& id, const std::string& text) {
  return *proto::NewEnvelope("session.data", proto::SessionData{id, base::EncodeBase64(text)})
              .Bytes();
}

std::string CreateMessage(const std::string& id) {
  return *proto::NewEnvelope("session.create", proto::SessionCreate{id, 80, 24, {}}).Bytes();
}

// Sends the message as a gateway that holds it until a connection takes it: on whichever
// connection is open, waiting for the next one between connections.
bool SendHeld(RawGateway& gw, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (gw.TrySend(text) < 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The number of the last whole line "k-<number>" in a file that a program is writing, read on
// from where the previous look left off; 0 until there is one (or the file).
class LastLine {
 public:
  explicit LastLine(std::string path) : path_(std::move(path)) {}

  long Read() {
    if (fd_.get() < 0) fd_ = base::Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_.get() < 0) return last_;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_.get(), buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          partial_ += buf[i];
          continue;
        }
        if (partial_.rfind("k-", 0) == 0) last_ = std::atol(partial_.c_str() + 2);
        partial_.clear();
      }
    }
    return last_;
  }

 private:
  std::string path_;
  base::Fd fd_;
  std::string partial_;
  long last_ = 0;
};

// A gateway's user typing numbered lines "k-1", "k-2", … into a session, each line its own
// message, one every 200 µs, until stopped; the lines are written to the file by cat in the
// session. Like a user who watches the echo, the typist stays at most kAhead lines ahead of the
// last line in the file, so that what the agent has not read yet when its close goes out is
// at most that much. The agent reads on until the gateway's answering close, for at most the
// closing bound (1 s): a typist that ran ahead without a limit put more in front of that answer
// than a slowed agent reads in a second (on three processors shared with twelve busy loops and
// three more copies of this test under AddressSanitizer, the agent read 700 to 4,000 messages a
// second while closing, and up to 1,100 waited for it), and what was still unread when the bound
// ran out was dropped with the connection, as a close that takes longer than the bound is.
class Typist {
 public:
  static constexpr long kAhead = 100;

  Typist(RawGateway& gw, std::string id, std::string file)
      : gw_(gw), id_(std::move(id)), file_(std::move(file)) {
    thread_ = std::thread([this] {
      LastLine written(file_);
      while (!stop_) {
        const long n = sent_ + 1;
        // The terminal stalled for a minute: the test fails on what the file holds.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!stop_ && written.Read() < n - kAhead) {
          if (std::chrono::steady_clock::now() > deadline) {
            ended_ = true;
            return;
          }
          std::this_thread::sleep_for(200us);
        }
        if (stop_ || !SendHeld(gw_, DataMessage(id_, "k-" + std::to_string(n) + "\n"))) break;
        sent_ = n;
        std::this_thread::sleep_for(200us);
      }
      ended_ = true;
    });
  }
  ~Typist() { Stop(); }
  // Stops typing; the number of the last line sent.
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }
  long sent() const { return sent_; }
  // Waits until line n has been sent; false if the typist ended first.
  bool WaitSent(long n) const {
    while (sent_ < n) {
      if (ended_) return sent_ >= n;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  RawGateway& gw_;
  std::string id_;
  std::string file_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

// The numbers of the lines "k-<number>" in the file, in order.
std::vector<long> Typed(const std::string& path) {
  std::ifstream in(path);
  std::vector<long> out;
  static const std::regex line("k-([0-9]+)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    out.push_back(std::regex_match(l, m, line) ? std::stol(m[1]) : -1);
  }
  return out;
}

// Which of the lines 1 to last the numbers lack, as ranges ("lacks 2681-2713 (33)"), for a
// failure's message.
std::string Lacking(const std::vector<long>& typed, long last) {
  const std::set<long> have(typed.begin(), typed.end());
  std::ostringstream out;
  out << "lacks";
  long count = 0;
  for (long n = 1; n <= last; ++n) {
    if (have.count(n) != 0) continue;
    long end = n;
    while (end < last && have.count(end + 1) == 0) ++end;
    out << " " << n;
    if (end > n) out << "-" << end;
    count += end - n + 1;
    n = end;
  }
  out << " (" << count << " of " << last << ")\n";
  return out.str();
}

// The largest number of bytes queued in a TCP socket on this host whose remote port is port: for
// the agent's end of its gateway connection, what it has written that the gateway has not taken.
std::uint64_t QueuedTowards(std::uint16_t port) {
  std::uint64_t most = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues;
      f >> slot >> local >> remote >> state >> queues;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos || std::stoul(remote.substr(colon + 1), nullptr, 16) != port) {
        continue;
      }
      most = std::max<std::uint64_t>(most,
                                     std::stoull(queues.substr(0, queues.find(':')), nullptr, 16));
    }
  }
  return most;
}

// The terminal output of a session on one connection alone, decoded and joined.
std::string OutputOn(const RawState& s, const std::string& id, int connection) {
  std::string out;
  for (const auto& m : s.OfType("session.data")) {
    if (m.connection != connection) continue;
    auto env = proto::DecodeEnvelope(m.data);
    proto::SessionData data;
    std::string bytes;
    if (env && !env->ParsePayload(data) && data.SessionID == id &&
        base::DecodeBase64(data.Data, bytes)) {
      out += bytes;
    }
  }
  return out;
}

std::optional<std::int64_t> TookUs(const std::string& record) {
  static const std::regex took("took_us=([0-9]+)");
  std::smatch m;
  if (!std::regex_search(record, m, took)) return std::nullopt;
  return std::stoll(m[1]);
}

class UpgradeClose : public testing::Test {
 protected:
  UpgradeClose() {
    home_.WriteConfig(TestConfig(gw_.url(), {}, kToken));
    Install(AGENT_BINARY);
  }

  void Install(const std::string& from) {
    const std::string next = installed_ + ".new";
    std::filesystem::copy_file(from, next, std::filesystem::copy_options::overwrite_existing);
    ::chmod(next.c_str(), 0755);
    std::filesystem::rename(next, installed_);
  }

  void Start() {
    agent_ =
        std::make_unique<RunningAgent>(installed_, home_, kToken, std::vector<std::string>{"run"});
    ASSERT_TRUE(WaitForHello(gw_, 0, 60s)) << agent_->Stderr();
  }
  void Signal() { ASSERT_EQ(::kill(agent_->pid(), SIGUSR2), 0); }

  // A session whose terminal takes lines without echo and cat writes them to the file.
  void StartTyping(const std::string& id, const std::string& file) {
    CreateSession(gw_, id);
    ASSERT_TRUE(gw_.WaitForType("session.started", 0, 60s)) << agent_->Stderr();
    Type(gw_, id, "stty -echo; echo rea''dy; exec cat > " + file + "\r");
    ASSERT_TRUE(WaitForOutput(gw_, id, "ready", 60s)) << agent_->Stderr();
  }

  // Waits until the file holds line last, then expects lines 1 to last, each once, in order.
  void ExpectEveryLine(const std::string& file, long last) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<long> typed = Typed(file);
    while ((typed.empty() || typed.back() < last) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      typed = Typed(file);
    }
    ASSERT_EQ(typed.size(), static_cast<std::size_t>(last))
        << Lacking(typed, last) << agent_->Stderr();
    for (std::size_t i = 0; i < typed.size(); ++i) {
      ASSERT_EQ(typed[i], static_cast<long>(i) + 1) << "line " << i << "\n" << agent_->Stderr();
    }
  }

  static bool Mentions(const RawState& s, const std::string& type, const std::string& id) {
    for (const auto& m : s.OfType(type)) {
      if (m.data.find("\"" + id + "\"") != std::string::npos) return true;
    }
    return false;
  }
  static bool Started(const RawState& s, const std::string& id) {
    return Mentions(s, "session.started", id);
  }
  static bool Closed(const RawState& s, const std::string& id) {
    return Mentions(s, "session.closed", id);
  }

  // A new session whose shell floods its terminal with lines "n-1" to "n-<lines>" once the
  // test lets it (Go), then writes the marker file.
  void PrepareFlood(const std::string& id, long lines) {
    CreateSession(gw_, id);
    ASSERT_TRUE(gw_.WaitFor([&](const RawState& s) { return Started(s, id); }, 60s))
        << agent_->Stderr();
    ASSERT_EQ(::mkfifo(go_.c_str(), 0600), 0);
    Type(gw_, id, FloodCommand(go_, lines, marker_));
  }
  void Go() { ASSERT_TRUE(StartFlood(go_, 60s)) << agent_->Stderr(); }
  // Upgrades while the gateway holds its answer to new upgrades, and waits until the new
  // program's first dial has reached it.
  void UpgradeIntoAHeldDial() {
    gw_.HoldUpgrades(true);
    Install(AGENT_NEXT_BINARY);
    Signal();
    ASSERT_TRUE(agent_->WaitForRecord("upgraded", 60s)) << agent_->Stderr();
    ASSERT_TRUE(gw_.WaitFor([](const RawState& s) { return s.requests.size() >= 2; }, 60s))
        << agent_->Stderr();
    EXPECT_EQ(gw_.state().upgraded, 1);
  }

  TempDir dir_;
  const std::string go_ = dir_.path() + "/go";
  const std::string marker_ = dir_.path() + "/flood-over";
  AgentHome home_;
  RawGateway gw_;
  const std::string installed_ = dir_.path() + "/agent";
  std::unique_ptr<RunningAgent> agent_;
};

TEST_F(UpgradeClose, TypedLinesAcrossManyUpgradesAllReachTheTerminal) {
  Start();
  const std::string file = dir_.path() + "/typed";
  StartTyping("k", file);
  Typist typist(gw_, "k", file);
  // A typist that ends early has waited a minute for lines that the file never got.
  auto lacking = [&] { return Lacking(Typed(file), typist.sent()) + agent_->Stderr(); };
  constexpr int kUpgrades = 6;
  for (int i = 1; i <= kUpgrades; ++i) {
    // Each upgrade starts while lines are on their way.
    ASSERT_TRUE(typist.WaitSent(typist.sent() + 50)) << lacking();
    Install(i % 2 == 1 ? AGENT_NEXT_BINARY : AGENT_BINARY);
    // Every other time the gateway answers the agent's close only once it has sent more lines
    // after it.
    const bool held = i % 2 == 1;
    gw_.HoldCloseAnswer(held);
    Signal();
    if (held) {
      ASSERT_TRUE(gw_.WaitFor([&](const RawState& s) { return s.closes.count(i - 1) != 0; }, 60s))
          << agent_->Stderr();
      const bool sent = typist.WaitSent(typist.sent() + 20);
      gw_.HoldCloseAnswer(false);
      ASSERT_TRUE(sent) << lacking();
    }
    ASSERT_TRUE(WaitForHello(gw_, i, 60s)) << "upgrade " << i << "\n" << agent_->Stderr();
    ASSERT_TRUE(agent_->WaitForRecord("upgraded", 60s, static_cast<std::size_t>(i)))
        << agent_->Stderr();
  }
  ASSERT_TRUE(typist.WaitSent(typist.sent() + 50)) << lacking();
  const long last = typist.Stop();
  ExpectEveryLine(file, last);
  EXPECT_TRUE(agent_->Records("upgrade refused").empty());
  EXPECT_TRUE(agent_->Records("connection lost").empty()) << agent_->Stderr();
}

TEST_F(UpgradeClose, ARefusedUpgradeLosesNoTypedLine) {
  Start();
  const std::string file = dir_.path() + "/typed";
  StartTyping("k", file);
  // A program whose note is right but which the kernel will not run: another machine. It is
  // refused, on the connection it has or on a new one, and the agent serves on.
  std::string program = ReadFile(AGENT_BINARY);
  program.replace(18, 2, std::string("\xff\xff", 2));
  WriteFile(dir_.path() + "/patched", program, 0755);
  Install(dir_.path() + "/patched");
  Typist typist(gw_, "k", file);
  ASSERT_TRUE(typist.WaitSent(100)) << agent_->Stderr();
  Signal();
  ASSERT_TRUE(agent_->WaitForRecord("upgrade refused", 60s)) << agent_->Stderr();
  ASSERT_TRUE(typist.WaitSent(typist.sent() + 50)) << agent_->Stderr();
  const long last = typist.Stop();
  ExpectEveryLine(file, last);
}

// The agent's close has reached the gateway, which has messages of its own in flight before its
// answer: a "session.create", a resize and a close of running sessions. The new session is
// answered "session.started" (by this program or the next) and never closed, its shell answers
// on the new connection, the resize holds there and the closed session is reported closed.
// Then the same for a create sent just before and just after the signal.
TEST_F(UpgradeClose, WhatTheGatewaySendsBeforeItsAnswerTakesEffect) {
  Start();
  for (const char* id : {"resized", "closed"}) CreateSession(gw_, id);
  ASSERT_TRUE(gw_.WaitForType("session.started", 1, 60s)) << agent_->Stderr();
  Install(AGENT_NEXT_BINARY);
  gw_.HoldCloseAnswer(true);
  Signal();
  ASSERT_TRUE(gw_.WaitFor([](const RawState& s) { return s.closes.count(0) != 0; }, 60s))
      << agent_->Stderr();
  EXPECT_EQ(gw_.TrySend(CreateMessage("fresh")), 0);
  EXPECT_EQ(
      gw_.TrySend(
          *proto::NewEnvelope("session.resize", proto::SessionResize{"resized", 100, 40}).Bytes()),
      0);
  EXPECT_EQ(
      gw_.TrySend(*proto::NewEnvelope("session.close", proto::SessionClose{"closed", {}}).Bytes()),
      0);
  gw_.HoldCloseAnswer(false);
  ASSERT_TRUE(WaitForHello(gw_, 1, 60s)) << agent_->Stderr();

  ASSERT_TRUE(gw_.WaitFor([](const RawState& s) { return Started(s, "fresh"); }, 60s))
      << agent_->Stderr();
  Type(gw_, "fresh", "echo fresh-''ok\r");
  EXPECT_TRUE(WaitForOutput(gw_, "fresh", "fresh-ok", 60s, 1)) << agent_->Stderr();
  Type(gw_, "resized", "stty size\r");
  EXPECT_TRUE(WaitForOutput(gw_, "resized", "40 100", 60s, 1)) << agent_->Stderr();
  EXPECT_TRUE(gw_.WaitFor([](const RawState& s) { return Closed(s, "closed"); }, 60s))
      << agent_->Stderr();
  EXPECT_FALSE(Closed(gw_.state(), "fresh"));

  struct Case {
    std::string when;
    std::function<void(const std::string& id)> run;
  };
  const std::vector<Case> cases = {
      {"just before the signal",
       [&](const std::string& id) {
         ASSERT_TRUE(SendHeld(gw_, CreateMessage(id)));
         Signal();
       }},
      {"just after the signal",
       [&](const std::string& id) {
         Signal();
         ASSERT_TRUE(SendHeld(gw_, CreateMessage(id))) << agent_->Stderr();
       }},
  };
  int connection = 1;
  for (const Case& c : cases) {
    const std::string id = "s" + std::to_string(connection);
    Install(connection % 2 == 0 ? AGENT_NEXT_BINARY : AGENT_BINARY);
    c.run(id);
    ++connection;
    ASSERT_TRUE(WaitForHello(gw_, connection, 60s)) << c.when << "\n" << agent_->Stderr();
    ASSERT_TRUE(gw_.WaitFor([&](const RawState& s) { return Started(s, id); }, 60s))
        << c.when << "\n"
        << agent_->Stderr();
    Type(gw_, id, "echo " + id + "-''ok\r");
    EXPECT_TRUE(WaitForOutput(gw_, id, id + "-ok", 60s, connection)) << c.when << "\n"
                                                                     << agent_->Stderr();
    EXPECT_FALSE(Closed(gw_.state(), id)) << c.when;
  }
  EXPECT_TRUE(agent_->Records("upgrade refused").empty());
}

// The gateway stops reading while a session floods it, so that the agent's writes wait on a
// full socket and its pump on a full outbox: SIGUSR2 then hands over within the closing bound
// (1 s), not after the kernel has given up on the connection (45 s), and once the gateway reads
// again every line of the flood arrives.
TEST_F(UpgradeClose, AGatewayThatStoppedReadingHoldsTheHandoverUpOnlyBriefly) {
  Start();
  CreateSession(gw_, "flood");
  ASSERT_TRUE(gw_.WaitForType("session.started", 0, 60s)) << agent_->Stderr();
  gw_.PauseReading(true);
  constexpr long kLines = 150000;
  Type(gw_, "flood", "stty -echo; seq 1 " + std::to_string(kLines) + " | sed s/^/n-/\r");
  // The agent's end holds more than it lets wait unsent in the kernel: the gateway's window is
  // closed.
  // (The figure read is the one checked: the queue moves as the gateway's receive buffer grows,
  // and a second look may find it lower again.)
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::uint64_t queued = 0;
  while ((queued = QueuedTowards(gw_.port())) < 128 * 1024 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(queued, 128u * 1024);

  Install(AGENT_NEXT_BINARY);
  Signal();
  // The new program says so before it dials; the gateway still reads nothing.
  const auto upgraded = agent_->WaitForRecord("upgraded", 30s);
  ASSERT_TRUE(upgraded) << agent_->Stderr();
  const auto took = TookUs(*upgraded);
  ASSERT_TRUE(took) << *upgraded;
  // The closing bound is 1 s; the kernel gives up on a connection that takes nothing after 45.
  EXPECT_LT(*took, 10'000'000) << *upgraded;
  EXPECT_THAT(agent_->Stderr(), testing::Not(HasSubstr("timed out")));

  gw_.PauseReading(false);
  ASSERT_TRUE(WaitForHello(gw_, 1, 60s)) << agent_->Stderr();
  const std::string last = "n-" + std::to_string(kLines) + "\r\n";
  ASSERT_TRUE(WaitForOutput(gw_, "flood", last, 60s, 1)) << agent_->Stderr();
  // Every line, on one connection or the other (the old connection's unacknowledged tail may
  // come on both, and the gateway reads the two at once).
  static const std::regex line("n-([0-9]+)\r\n");
  std::set<long> seen;
  const RawState state = gw_.state();
  for (int connection : {0, 1}) {
    const std::string text = OutputOn(state, "flood", connection);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
      seen.insert(std::stol((*it)[1]));
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kLines)) << agent_->Stderr();
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), kLines);
}

// The new program's first dial takes a while (the gateway holds its answer) while a session
// floods its terminal with several times what an outage keeps of a session: its pump waits for
// room as on an announced connection, so the shell waits, and once the connection is up every
// line arrives and nothing is reported dropped.
TEST_F(UpgradeClose, AFloodWhileTheNewProgramDialsLosesNothing) {
  Start();
  constexpr long kLines = 400000;  // about 4.3 MB through the terminal, four times the bound
  PrepareFlood("flood", kLines);
  UpgradeIntoAHeldDial();
  Go();
  const FloodState during = WaitForFloodHeldOrOver(agent_->pid(), marker_);
  gw_.HoldUpgrades(false);
  EXPECT_EQ(during, FloodState::kWriterHeld);
  ASSERT_TRUE(WaitForHello(gw_, 1, 60s)) << agent_->Stderr();
  const std::string last = "n-" + std::to_string(kLines) + "\r\n";
  ASSERT_TRUE(gw_.WaitFor(
      [&](const RawState& s) { return TailOn(s, "flood", 1).find(last) != std::string::npos; },
      60s))
      << agent_->Stderr();
  // Every line, once, on the new connection or the old one.
  std::vector<long> lines = FloodLines(gw_.state(), "flood", 2);
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kLines))
      << Name(during) << "; " << Lacking(lines, kLines) << agent_->Stderr();
  EXPECT_TRUE(agent_->Records("session output dropped").empty()) << agent_->Stderr();
  EXPECT_TRUE(agent_->Records("connection lost").empty()) << agent_->Stderr();
}

// How the new program's first dial ends while a flood's shell waits on it: the gateway dies
// with the held connection, or the agent is stopped. Either way the shell waits no longer.
class FirstDialEnds;
struct FirstDialEnd {
  std::string name;
  // Ends the dial; then waits for what shows the shell waits no longer, and checks it.
  std::function<void(FirstDialEnds&)> end;
};
void PrintTo(const FirstDialEnd& e, std::ostream* os) { *os << e.name; }

class FirstDialEnds : public UpgradeClose, public testing::WithParamInterface<FirstDialEnd> {
 public:
  // The gateway dies: the dial fails, and the flood runs to its end while no connection is up,
  // as in any outage.
  void GatewayDies() {
    gw_.Kill();
    ASSERT_TRUE(agent_->WaitForRecord("connection lost", 60s)) << agent_->Stderr();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(marker_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(std::filesystem::exists(marker_)) << agent_->Stderr();
  }
  // The agent is stopped: it ends its sessions and exits as at any stop.
  void AgentStopped() {
    agent_->process().Signal(SIGTERM);
    EXPECT_EQ(agent_->process().Wait(60s), 0) << agent_->Stderr();
  }
};

TEST_P(FirstDialEnds, TheWaitingShellGoesOn) {
  Start();
  PrepareFlood("flood", 400000);
  UpgradeIntoAHeldDial();
  Go();
  const FloodState during = WaitForFloodHeldOrOver(agent_->pid(), marker_);
  ASSERT_EQ(during, FloodState::kWriterHeld);
  GetParam().end(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FirstDialEnds,
    testing::Values(FirstDialEnd{"GatewayDies", [](FirstDialEnds& t) { t.GatewayDies(); }},
                    FirstDialEnd{"AgentStopped", [](FirstDialEnds& t) { t.AgentStopped(); }}),
    [](const testing::TestParamInfo<FirstDialEnd>& info) { return info.param.name; });

}  // namespace
