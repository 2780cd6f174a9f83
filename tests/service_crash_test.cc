// The agent's own death under the real service manager: the machine's systemd as PID 1 of a
// container of the test's own, the project's unit with the built program, and a raw gateway on
// the host's loopback. After a segmentation fault, a SIGKILL (what the out-of-memory killer
// sends) and the watchdog, the terminals live on in the new agent; a reload keeps them too, and
// a stop ends every shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/limits.h"
#include "proto/proto.h"
#include "tests/support/lines.h"
#include "tests/support/running_agent.h"
#include "tests/support/service_container.h"

namespace {

using namespace testsupport;

const std::string kToken = "tok-service-7e6d5c4b3a29180f7e6d5c4b3a291807";
const std::string kUser = "tester";
// Each wait ends with its event; the bound is only for a run that has gone wrong, and is wide
// for a machine loaded by a whole suite running beside.
constexpr auto kWait = 90s;

// How the numbered lines that crossed the agent's death are read.
enum class Reading {
  // Gaps allowed: none changed, repeated or reordered.
  kLenient,
  // Every number arrives, repeats allowed: what the agent kept of them across its death.
  kEveryLine,
  // As kEveryLine, but for one run of consecutive numbers after the last that the dead agent
  // delivered: the bytes of a read the death came between and their journaling, which a crash
  // still loses (see README). A death at a random moment while a shell prints lands there now
  // and then, the more often the slower the build.
  kAllButTheDeathsRead,
};

// The unit as shipped (its restart after a second and its descriptor store), with no core file;
// a sanitizer's own handlers are kept out of the way of the signals the tests send.
std::string DropIn(const std::string& extra = {}) {
  std::string sanitizers = "handle_segv=0:handle_abort=0";
  std::string text = "LimitCORE=0\n";
  for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* v = std::getenv(var);
    text += std::string("Environment=\"") + var + "=" + (v != nullptr ? std::string(v) + ":" : "") +
            sanitizers + "\"\n";
  }
  return text + extra;
}

using testsupport::LineNumbers;

// The output of a session on each connection, in order of the connections.
std::vector<std::string> OutputByConnection(const RawState& s, const std::string& id) {
  std::vector<std::string> out;
  for (int c = 0; c < s.connections; ++c) {
    std::string text = Output(s, id, c);
    const std::string later = Output(s, id, c + 1);
    out.push_back(text.substr(0, text.size() - later.size()));
  }
  return out;
}

// The printer's numbers go on across the agent's death. Read leniently, each connection's
// output is read on its own, the piece of a line it may begin with dropped: the numbers rise
// strictly (none repeated, none out of order, none changed by the join of two pieces). Otherwise
// every number from 1 to the last arrives, repeats allowed (a new agent sends again what the old
// one could not know the gateway had), but for the one run that kAllButTheDeathsRead allows.
void ExpectNumbersGoOn(const RawState& s, const std::string& id, Reading reading) {
  std::vector<long> numbers;
  if (reading == Reading::kLenient) {
    bool first = true;
    for (std::string text : OutputByConnection(s, id)) {
      if (text.empty()) continue;
      if (!first && text.rfind("n-", 0) != 0) {
        const auto eol = text.find('\n');
        text = eol == std::string::npos ? std::string() : text.substr(eol + 1);
      }
      first = false;
      for (long n : LineNumbers(text)) numbers.push_back(n);
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), 1);
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      ASSERT_GT(numbers[i], numbers[i - 1]) << "line " << i << " of " << id;
    }
    return;
  }
  std::set<long> seen;
  for (long n : LineNumbers(Output(s, id))) seen.insert(n);
  for (const auto& text : OutputByConnection(s, id)) {
    for (long n : LineNumbers(text)) seen.insert(n);
  }
  ASSERT_FALSE(seen.empty());
  std::vector<long> missing;
  for (long n = 1; n <= *seen.rbegin(); ++n) {
    if (!seen.count(n)) missing.push_back(n);
  }
  if (reading == Reading::kEveryLine || missing.empty()) {
    ASSERT_TRUE(missing.empty()) << "line n-" << missing.front() << " of " << id
                                 << " never arrived (" << missing.size() << " missing)";
    return;
  }
  const std::vector<long> first = LineNumbers(OutputByConnection(s, id)[0]);
  ASSERT_FALSE(first.empty());
  EXPECT_GT(missing.front(), first.back())
      << "line n-" << missing.front() << " of " << id
      << " never arrived, and the dead agent had delivered up to n-" << first.back();
  EXPECT_EQ(missing.back() - missing.front() + 1, static_cast<long>(missing.size()))
      << "lines of " << id << " missing in more than one run: n-" << missing.front() << " to n-"
      << missing.back() << ", " << missing.size() << " in all";
}

std::optional<std::int64_t> ExitCode(const RawState& s, const std::string& id) {
  for (const auto& m : s.OfType("session.closed")) {
    auto env = proto::DecodeEnvelope(m.data);
    proto::SessionClosed closed;
    if (env && !env->ParsePayload(closed) && closed.SessionID == id) return closed.ExitCode;
  }
  return std::nullopt;
}

// Waits for the gateway to hear of the session's end; false on timeout. A look holds the
// gateway's state, which its reader needs for each message it takes in, and every message
// wakes one: each look reads only the messages that came since the last. A look over them all
// costs more the more has come, and held a gateway that was sent many small messages below
// the agent's pace, past the bound.
bool WaitForExit(RawGateway& gw, const std::string& id, std::chrono::milliseconds timeout) {
  std::size_t seen = 0;
  return gw.WaitFor(
      [&](const RawState& s) {
        RawState latest;
        if (seen > s.messages.size()) seen = 0;
        for (; seen < s.messages.size(); ++seen) {
          if (s.messages[seen].data.find("\"type\":\"session.closed\"") == std::string::npos) {
            continue;
          }
          latest.messages = {s.messages[seen]};
          if (ExitCode(latest, id)) return true;
        }
        return false;
      },
      timeout);
}

// What waits in the kernel on the two ends of the established loopback connections to a port:
// bytes the agent's end has not read (agentRx) or that the gateway has not acknowledged
// (agentTx), and the same of the gateway's end.
struct Queues {
  int connections = 0;
  std::uint64_t agentTx = 0, agentRx = 0, gatewayTx = 0, gatewayRx = 0;
};

Queues LoopbackQueues(std::uint16_t port) {
  Queues q;
  std::istringstream in(ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    if (!(f >> slot >> local >> remote >> state >> queues) || state != "01") continue;
    const auto portOf = [](const std::string& a) {
      return static_cast<std::uint16_t>(std::stoul(a.substr(a.find(':') + 1), nullptr, 16));
    };
    const std::uint64_t tx = std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    const std::uint64_t rx = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    if (portOf(local) == port) {
      ++q.connections;
      q.gatewayTx += tx;
      q.gatewayRx += rx;
    } else if (portOf(remote) == port) {
      q.agentTx += tx;
      q.agentRx += rx;
    }
  }
  return q;
}

// Waits until pred holds for the queues of port; false on timeout.
bool WaitForQueues(std::uint16_t port, const std::function<bool(const Queues&)>& pred,
                   std::chrono::milliseconds timeout) {
  return Eventually([&] { return pred(LoopbackQueues(port)); }, timeout);
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The agent under its unit in a container of its own, with a gateway on the host's loopback.
class Service : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ContainerUnavailable()) GTEST_SKIP() << *why;
    container_ = std::make_unique<Container>();
  }
  void Install(const std::string& extra = {}) {
    unit_ = std::make_unique<AgentUnit>(*container_, kUser, gw_.url(), kToken, DropIn(extra));
  }

  // Starts the installed unit and waits for the agent's first hello.
  void StartUnit() {
    const ExecResult started = unit_->Start();
    ASSERT_EQ(started.status, 0) << started.err << unit_->Journal();
    ASSERT_TRUE(WaitForHello(gw_, 0, kWait)) << unit_->Journal();
    firstPid_ = unit_->MainPID();
    ASSERT_GT(firstPid_, 0);
  }
  // The same, then three sessions: an idle shell, a printer of numbered lines every 10 ms, and
  // one that ends with status 7 once the agent that started it is gone (or, with exitOn, once
  // that file exists).
  void StartWithSessions(const std::string& exitOn = {}) {
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    for (const char* id : {"exits", "idle", "lines"}) CreateSession(gw_, id);
    ASSERT_TRUE(gw_.WaitForType("session.started", 2, kWait)) << unit_->Journal();
    Type(gw_, "lines", "i=0; while :; do i=$((i+1)); echo n-$i; sleep 0.01; done\r");
    const std::string until = exitOn.empty()
                                  ? "kill -0 " + std::to_string(firstPid_) + " 2>/dev/null"
                                  : "[ ! -e " + exitOn + " ]";
    Type(gw_, "exits", "while " + until + "; do sleep 0.02; done; exit 7\r");
    idlePid_ = ShellPid("idle", 0);
    ASSERT_GT(idlePid_, 0);
    ASSERT_TRUE(gw_.WaitFor(
        [](const RawState& s) { return LineNumbers(Output(s, "lines")).size() >= 20; }, kWait));
  }

  // The process identifier of a session's shell, as the shell itself tells it on a connection.
  pid_t ShellPid(const std::string& id, int connection) {
    const std::string tag = "pid" + std::to_string(++asked_);
    Type(gw_, id, "echo " + tag + "-''$$.\r");
    const std::regex pid(tag + "-([0-9]+)\\.");
    pid_t found = 0;
    gw_.WaitFor(
        [&](const RawState& s) {
          const std::string out = Output(s, id, connection);
          std::smatch m;
          if (std::regex_search(out, m, pid)) found = static_cast<pid_t>(std::stol(m[1]));
          return found != 0;
        },
        kWait);
    return found;
  }

  // The session answers a line typed now and a resize, on the given connection.
  void ExpectAnswersInputAndResize(const std::string& id, int connection) {
    Type(gw_, id, "echo answer-''" + std::to_string(connection) + "\r");
    EXPECT_TRUE(WaitForOutput(gw_, id, "answer-" + std::to_string(connection), kWait, connection))
        << unit_->Journal();
    gw_.Send(*proto::NewEnvelope("session.resize", proto::SessionResize{id, 101, 41}).Bytes());
    Type(gw_, id, "stty size\r");
    EXPECT_TRUE(WaitForOutput(gw_, id, "41 101", kWait, connection)) << unit_->Journal();
  }

  // Kills the agent and waits for the new one's hello on the given connection: the sessions it
  // lists, sorted.
  std::vector<std::string> KillAndRestart(int connection) {
    const int restarts = unit_->Restarts();
    unit_->Signal("KILL");
    EXPECT_TRUE(unit_->WaitForRestart(restarts, kWait)) << unit_->Journal();
    auto hello = WaitForHello(gw_, connection, kWait);
    EXPECT_TRUE(hello) << unit_->Journal();
    if (!hello) return {};
    std::sort(hello->begin(), hello->end());
    return *hello;
  }

  int StoreSize() const {
    const std::string v = unit_->Property("NFileDescriptorStore");
    return v.empty() ? -1 : std::stoi(v);
  }

  // `systemctl stop` ends the agent and every shell of the user.
  void ExpectStopEndsEveryShell() {
    const ExecResult stopped = container_->Exec({"systemctl", "stop", unit_->unit()});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(unit_->Property("ActiveState"), "inactive")
        << "result " << unit_->Property("Result") << ", status "
        << unit_->Property("ExecMainStatus") << "\n"
        << unit_->Journal();
    std::vector<pid_t> left;
    Eventually([&] { return (left = unit_->UserProcesses()).empty(); }, kWait);
    EXPECT_THAT(left, testing::IsEmpty())
        << container_->Exec({"ps", "-o", "pid,ppid,stat,args", "-u", kUser}).out;
    EXPECT_EQ(StoreSize(), 0);
  }

  RawGateway gw_;
  std::unique_ptr<Container> container_;
  std::unique_ptr<AgentUnit> unit_;
  pid_t firstPid_ = 0;
  pid_t idlePid_ = 0;
  int asked_ = 0;
};

// The harness itself and what holds today: the unit starts the agent, which says hello and
// serves sessions; its status line counts them; a stop ends every shell and leaves the store
// empty.
TEST_F(Service, StartsServesAndStopLeavesNoShell) {
  Install();
  ASSERT_NO_FATAL_FAILURE(StartWithSessions());
  EXPECT_EQ(unit_->Property("Type"), "notify");
  EXPECT_EQ(unit_->Property("KillMode"), "process");
  EXPECT_TRUE(unit_->WaitForProperty(
      "StatusText",
      [](const std::string& v) { return v.find("; 3 sessions") != std::string::npos; }, kWait))
      << unit_->Property("StatusText");
  // The property the store's tests read is this systemd's.
  EXPECT_NE(StoreSize(), -1) << "no NFileDescriptorStore";
  ExpectAnswersInputAndResize("idle", 0);
  ExpectStopEndsEveryShell();
}

// A reload is the upgrade in place: the same process, the same shells, every line in order.
TEST_F(Service, ReloadKeepsEverySession) {
  Install();
  ASSERT_NO_FATAL_FAILURE(StartWithSessions("/tmp/exit-now"));
  const int restarts = unit_->Restarts();
  const ExecResult reloaded = container_->Exec({"systemctl", "reload", unit_->unit()});
  ASSERT_EQ(reloaded.status, 0) << reloaded.err;
  auto hello = WaitForHello(gw_, 1, kWait);
  ASSERT_TRUE(hello) << unit_->Journal();
  std::sort(hello->begin(), hello->end());
  EXPECT_EQ(*hello, (std::vector<std::string>{"exits", "idle", "lines"}));
  EXPECT_EQ(unit_->MainPID(), firstPid_);
  EXPECT_EQ(unit_->Restarts(), restarts);

  EXPECT_EQ(ShellPid("idle", 1), idlePid_);
  ExpectAnswersInputAndResize("idle", 1);
  ASSERT_EQ(container_->Exec({"touch", "/tmp/exit-now"}).status, 0);
  ASSERT_TRUE(WaitForExit(gw_, "exits", kWait)) << unit_->Journal();
  EXPECT_EQ(ExitCode(gw_.state(), "exits"), 7);

  const long lastBefore = LineNumbers(OutputByConnection(gw_.state(), "lines")[0]).back();
  ASSERT_TRUE(gw_.WaitFor(
      [&](const RawState& s) {
        auto n = LineNumbers(Output(s, "lines", 1));
        return !n.empty() && n.back() > lastBefore + 20;
      },
      kWait));
  const std::vector<long> numbers = LineNumbers(Output(gw_.state(), "lines"));
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], static_cast<long>(i) + 1) << "line " << i << " around the reload";
  }
  // Both readings of the numbers that the crashes are checked with accept a handover that lost
  // nothing.
  ExpectNumbersGoOn(gw_.state(), "lines", Reading::kLenient);
  ExpectNumbersGoOn(gw_.state(), "lines", Reading::kEveryLine);
  EXPECT_TRUE(unit_->WaitForJournal("sessions=3", kWait)) << unit_->Journal();
  ExpectStopEndsEveryShell();
}

// How the agent dies.
struct Death {
  std::string name;
  std::string signal;     // sent to the agent
  std::string dropIn;     // more of the unit's drop-in
  std::string journaled;  // what systemd logs of it
};

void PrintTo(const Death& d, std::ostream* os) { *os << d.name; }

class Crash : public Service, public testing::WithParamInterface<Death> {};

// The sessions outlive the agent: the new one says hello with the two that still run, the idle
// shell is the same process and answers input and a resize, the printer's lines go on, the one
// that ended meanwhile is reported with its status, the store shrinks as a session ends, and a
// stop ends every shell, also those the new agent took up.
TEST_P(Crash, SessionsLiveOnInTheRestartedAgent) {
  const Death& death = GetParam();
  Install(death.dropIn);
  ASSERT_NO_FATAL_FAILURE(StartWithSessions());
  EXPECT_TRUE(unit_->WaitForProperty(
      "NFileDescriptorStore", [](const std::string& v) { return !v.empty() && std::stoi(v) >= 6; },
      kWait))
      << "two descriptors for each of three sessions: " << StoreSize();
  const int storedBefore = StoreSize();
  const int restarts = unit_->Restarts();

  unit_->Signal(death.signal);
  ASSERT_TRUE(unit_->WaitForRestart(restarts, kWait)) << unit_->Journal();
  EXPECT_TRUE(unit_->WaitForJournal(death.journaled, kWait)) << unit_->Journal();
  EXPECT_NE(unit_->MainPID(), firstPid_);
  auto hello = WaitForHello(gw_, 1, kWait);
  ASSERT_TRUE(hello) << unit_->Journal();
  std::sort(hello->begin(), hello->end());
  ASSERT_EQ(*hello, (std::vector<std::string>{"idle", "lines"}))
      << "the sessions whose shell still runs\n"
      << unit_->Journal();

  EXPECT_EQ(ShellPid("idle", 1), idlePid_);
  ExpectAnswersInputAndResize("idle", 1);
  ASSERT_TRUE(WaitForExit(gw_, "exits", kWait)) << unit_->Journal();
  EXPECT_EQ(ExitCode(gw_.state(), "exits"), 7);

  const long lastBefore = LineNumbers(OutputByConnection(gw_.state(), "lines")[0]).back();
  ASSERT_TRUE(gw_.WaitFor(
      [&](const RawState& s) {
        auto n = LineNumbers(Output(s, "lines", 1));
        return !n.empty() && n.back() > lastBefore + 20;
      },
      kWait));
  ExpectNumbersGoOn(gw_.state(), "lines", Reading::kAllButTheDeathsRead);
  EXPECT_TRUE(unit_->WaitForProperty(
      "StatusText",
      [](const std::string& v) { return v.find("; 2 sessions") != std::string::npos; }, kWait))
      << unit_->Property("StatusText");
  EXPECT_TRUE(unit_->WaitForJournal("sessions recovered", kWait)) << unit_->Journal();

  // A session that ends takes its two descriptors out of the store: the one that ended while
  // the agent was down, then the idle one.
  const auto atMost = [](int n) {
    return [n](const std::string& v) { return !v.empty() && std::stoi(v) <= n; };
  };
  EXPECT_TRUE(unit_->WaitForProperty("NFileDescriptorStore", atMost(storedBefore - 2), kWait))
      << StoreSize() << " of " << storedBefore;
  Type(gw_, "idle", "exit 0\r");
  ASSERT_TRUE(WaitForExit(gw_, "idle", kWait));
  EXPECT_EQ(ExitCode(gw_.state(), "idle"), 0);
  EXPECT_TRUE(unit_->WaitForProperty("NFileDescriptorStore", atMost(storedBefore - 4), kWait))
      << StoreSize() << " of " << storedBefore;
  ExpectStopEndsEveryShell();
}

INSTANTIATE_TEST_SUITE_P(Deaths, Crash,
                         testing::Values(Death{"Segfault", "SEGV", "", "status=11/SEGV"},
                                         Death{"Kill", "KILL", "", "status=9/KILL"},
                                         // A stopped agent feeds no watchdog; systemd's SIGABRT is
                                         // followed by a SIGCONT, so the stopped process dies.
                                         Death{"Watchdog", "STOP", "WatchdogSec=2s\n",
                                               "Watchdog timeout"}),
                         [](const testing::TestParamInfo<Death>& info) { return info.param.name; });

// A session floods numbered lines while the gateway has stopped reading, so that the agent holds
// output it has read and cannot deliver; it is killed; the gateway reads again: every line
// arrives, then the session's end.
// The agent is killed once it holds what it cannot deliver and has stopped reading: a death in
// the moment between a read from the terminal and the journaling of its bytes loses them (see
// README), which a kill while the pump still reads would hit at random.
TEST_F(Service, OutputHeldForAGatewayThatStoppedReadingSurvivesAKill) {
  Install();
  ASSERT_NO_FATAL_FAILURE(StartUnit());
  CreateSession(gw_, "flood");
  ASSERT_TRUE(gw_.WaitForType("session.started", 0, kWait));
  Type(gw_, "flood", "i=0; while [ $i -lt 200000 ]; do i=$((i+1)); echo n-$i; done; exit 3\r");
  ASSERT_TRUE(WaitForOutput(gw_, "flood", "n-1\r\n", kWait)) << unit_->Journal();
  gw_.PauseReading(true);
  // The gateway's window has closed: the agent's end holds bytes it could not send, and its
  // outbox what the terminal gave it since.
  ASSERT_TRUE(WaitForQueues(
      gw_.port(), [](const Queues& q) { return q.agentTx >= base::limits::kPumpAhead; }, kWait))
      << "the flood never filled the connection";
  // Its pump has stopped: the agent's processor time stands still between two looks.
  const std::string stat = "/proc/" + std::to_string(unit_->MainPID()) + "/stat";
  std::string before;
  ASSERT_TRUE(Eventually(
      [&] {
        const ExecResult r = container_->Exec({"cat", stat});
        std::istringstream f(r.out.substr(r.out.rfind(')') + 2));
        std::string field, ticks;
        for (int i = 3; i <= 15 && (f >> field); ++i) {
          if (i >= 14) ticks += field + " ";
        }
        const bool still = !before.empty() && ticks == before;
        before = ticks;
        if (!still) std::this_thread::sleep_for(50ms);
        return still;
      },
      kWait))
      << "the agent never stopped reading";

  const int restarts = unit_->Restarts();
  unit_->Signal("KILL");
  gw_.PauseReading(false);
  ASSERT_TRUE(unit_->WaitForRestart(restarts, kWait)) << unit_->Journal();
  const auto hello = WaitForHello(gw_, 1, kWait);
  ASSERT_TRUE(hello) << unit_->Journal();
  ASSERT_EQ(*hello, std::vector<std::string>{"flood"}) << "the sessions are gone after the kill";
  ASSERT_TRUE(WaitForExit(gw_, "flood", 60s)) << unit_->Journal();
  EXPECT_EQ(ExitCode(gw_.state(), "flood"), 3);
  const RawState s = gw_.state();
  ExpectNumbersGoOn(s, "flood", Reading::kEveryLine);
  EXPECT_EQ(LineNumbers(Output(s, "flood")).back(), 200000);
  if (HasFailure()) {
    std::cerr << unit_->Journal();
    const auto by = OutputByConnection(s, "flood");
    for (std::size_t c = 0; c < by.size(); ++c) {
      const auto n = LineNumbers(by[c]);
      std::cerr << "connection " << c << ": " << by[c].size() << " bytes, lines "
                << (n.empty() ? 0 : n.front()) << ".." << (n.empty() ? 0 : n.back()) << "\n";
      for (std::size_t i = 1; i < n.size(); ++i) {
        if (n[i] != n[i - 1] + 1) std::cerr << "  jump " << n[i - 1] << " -> " << n[i] << "\n";
      }
    }
  }
}

// The same during an outage: what the session printed while the gateway was away is kept, the
// agent is killed, the gateway comes back: every line arrives, then the session's end.
TEST_F(Service, OutputKeptDuringAnOutageSurvivesAKill) {
  Install();
  ASSERT_NO_FATAL_FAILURE(StartUnit());
  CreateSession(gw_, "flood");
  ASSERT_TRUE(gw_.WaitForType("session.started", 0, kWait));
  Type(gw_, "flood",
       "while [ ! -e /tmp/print-now ]; do sleep 0.02; done; i=0; while [ $i -lt 20000 ]; do "
       "i=$((i+1)); echo n-$i; done; touch /tmp/printed; exit 3\r");
  ASSERT_TRUE(WaitForOutput(gw_, "flood", "exit 3", kWait)) << "the echo of the command";
  gw_.Kill();
  ASSERT_TRUE(unit_->WaitForProperty(
      "StatusText", [](const std::string& v) { return v.find("lost") != std::string::npos; },
      kWait))
      << unit_->Property("StatusText");
  ASSERT_EQ(container_->Exec({"touch", "/tmp/print-now"}).status, 0);
  ASSERT_TRUE(Eventually(
      [&] {
        return container_->Exec({"test", "-e", "/tmp/printed"}).status == 0;
      },
      kWait));

  const int restarts = unit_->Restarts();
  unit_->Signal("KILL");
  gw_.Restart();
  ASSERT_TRUE(unit_->WaitForRestart(restarts, kWait)) << unit_->Journal();
  ASSERT_TRUE(WaitForExit(gw_, "flood", kWait)) << "the session is gone after the kill\n"
                                                << unit_->Journal();
  EXPECT_EQ(ExitCode(gw_.state(), "flood"), 3);
  const RawState s = gw_.state();
  ExpectNumbersGoOn(s, "flood", Reading::kEveryLine);
  EXPECT_EQ(LineNumbers(Output(s, "flood")).back(), 20000);
}

// A paste larger than the terminal takes at once, its last piece sent just before the kill,
// reaches the shell whole: the agent had taken it from the gateway and held the rest.
TEST_F(Service, APasteHeldForTheTerminalSurvivesAKill) {
  Install();
  ASSERT_NO_FATAL_FAILURE(StartUnit());
  CreateSession(gw_, "paste");
  ASSERT_TRUE(gw_.WaitForType("session.started", 0, kWait));
  constexpr std::size_t kSize = 300000;
  Type(gw_, "paste",
       "stty raw -echo; echo raw-''on; while [ ! -e /tmp/read-now ]; do sleep 0.02; done; "
       "head -c " +
           std::to_string(kSize) + " | sha256sum; stty sane\r");
  ASSERT_TRUE(WaitForOutput(gw_, "paste", "raw-on", kWait));
  std::string paste;
  for (long line = 0; paste.size() < kSize; ++line)
    paste += "paste line " + std::to_string(line) + "\n";
  paste.resize(kSize);
  for (std::size_t at = 0; at < paste.size(); at += base::limits::kPiece) {
    Type(gw_, "paste", paste.substr(at, base::limits::kPiece));
  }
  // The agent has read every piece off the connection, and holds what the terminal did not take.
  ASSERT_TRUE(WaitForQueues(
      gw_.port(),
      [](const Queues& q) { return q.connections == 1 && q.gatewayTx == 0 && q.agentRx == 0; },
      kWait));

  ASSERT_EQ(KillAndRestart(1), std::vector<std::string>{"paste"})
      << "the sessions are gone after the kill";
  ASSERT_EQ(container_->Exec({"touch", "/tmp/read-now"}).status, 0);
  EXPECT_TRUE(WaitForOutput(gw_, "paste", Sha256Hex(paste), kWait, 1))
      << Output(gw_.state(), "paste", 1);
}

}  // namespace
