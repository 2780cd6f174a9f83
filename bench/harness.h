// What every measure of the bench shares: its options, the session programs, one run of the
// agent against a bench gateway, ssh and strace as the measures use them, the figures of each
// measured program and of the references, and the rows of the table. harness.cc holds these
// and the order in which the measures run; each family of measures has a file of its own
// (measures.h lists them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/children.h"
#include "bench/gateway.h"
#include "bench/messages.h"
#include "bench/service.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::vector<std::string> agents;  // the programs to measure, in turn
  std::string agent;                // the one a measure runs: one of agents
  std::string work, file, cert, key;
  std::string sshPort, sshKey, sshUser;
  pid_t sshd = 0;
  int runs = 5;
  int keystrokes = 2000;
  int sessions = 1000;  // idle sessions for the memory figure (and 100 on the way)
  int starts = 200;     // sessions started at once
  std::string only;     // comma-separated measures to run; all when empty
  std::vector<int> lineSessions = {1000, 3000};  // sessions printing a line a second
  std::string self;                              // this program, for the line printers
  bool ssh() const { return !sshPort.empty(); }
  bool wants(std::string_view measure) const;
};

double seconds(Clock::duration d);
double micros(Clock::duration d);
double median(std::vector<double> v);
// Nearest-rank percentile.
double percentile(std::vector<double> v, double p);
void progress(const std::string& line);
std::string fixed(double v, int decimals);
// The figures of every run, separated by spaces.
std::string runsOf(const std::vector<double>& v, int decimals);

// The session programs. The agent starts each with the argument "-l", which they ignore.
struct Scripts {
  std::string flood;         // cats the output file
  std::string echo;          // puts its terminal in raw mode without echo, says READY, runs cat
  std::string idle;          // cat, waiting for input that never comes
  std::string slow;          // raw mode without echo, says READY, reads the paste slowly, says DONE
  std::string floodOnEnter;  // without echo, says READY, cats the output file after a line
  std::string tick;          // prints a line a second
  std::string lines;         // a numbered line "n-<i>" every 10 ms
  std::string floodLoop;     // cats the output file over and over
};

constexpr std::string_view kReady = "READY";
constexpr std::string_view kDone = "DONE";

// The paste for the slow neighbour.
constexpr std::size_t kPasteBytes = 256 * 1024;

Scripts writeScripts(const Options& o);

// One run of `agent run` against a gateway, from its configuration file to its stop.
class AgentRun {
 public:
  AgentRun(const Options& o, Gateway& gw, const std::string& name);
  ~AgentRun();

  pid_t pid() const { return child_.pid(); }
  Link& link() { return *link_; }
  // The agent's next connection, read up to its "agent.hello" (after an upgrade in place).
  void Reconnect(Gateway& gw);
  // The service manager's stand-in, whose store holds the sessions' descriptors.
  ServiceStandIn& service() { return *service_; }
  // SIGKILL to the agent, and the agent started again as the service manager starts it after
  // a failure, with the store's descriptors; returns once it has said hello on gw.
  void KillAndRestart(Gateway& gw);

  // The next message that decodes.
  const Received& Next();
  // The size of the text of the message Next last returned.
  std::size_t size() const { return size_; }

 private:
  std::string program_, log_;
  std::vector<std::string> env_;
  std::unique_ptr<ServiceStandIn> service_;
  Child child_;
  std::unique_ptr<Link> link_;
  Received msg_;
  std::size_t size_ = 0;
};

// The numbered lines "n-<i>" one session prints, as they arrive, and when each came. Strict: a
// number must follow the one before, or Take throws, saying where (across what); otherwise a
// number at or below the last is a repeat and skipped.
class NumberedLines {
 public:
  NumberedLines(std::string id, bool strict, std::string across)
      : id_(std::move(id)), strict_(strict), across_(std::move(across)) {}
  void Take(const Received& m);
  // A line begun on a connection that ended is not finished on the next.
  void DropPartial() { partial_.clear(); }
  long last() const { return last_; }
  std::size_t count() const { return arrivals_.size(); }
  // The longest pause between two lines, in milliseconds, from the line numbered from on.
  double LongestGapMs(std::size_t from) const;

 private:
  std::string id_;
  bool strict_;
  std::string across_;
  std::string partial_;
  long last_ = 0;
  std::vector<Clock::time_point> arrivals_;
};

// Sessions ids[..] were asked for; waits until all have started. A session that closes
// instead fails the bench.
void awaitStarted(AgentRun& a, const std::vector<std::string>& ids);
void closeAll(AgentRun& a, const std::vector<std::string>& ids);
std::vector<std::string> sessionIDs(const std::string& prefix, int from, int to);

// ssh to the bench's sshd with the given options; with a command, on a pseudo-terminal (-tt).
std::vector<std::string> sshArgs(const Options& o, const std::string& command,
                                 const std::vector<std::string>& options = {});
// Processor seconds of the sshd processes serving connections now.
double sshdSeconds(pid_t listener);
// Waits until sshd serves no connection, so that the next one's processes stand alone.
void awaitSshdIdle(pid_t listener);

// What a connection costs sshd before any output (key exchange, authentication, the session's
// start), and the bytes the login puts out before the command's own.
struct SshBaseline {
  double cpu = 0;
  std::size_t preamble = 0;
};

// Counts the system calls of a running process over a while: with the kernel's tracepoints,
// through perf, where it has them (they cost the process next to nothing), else with strace
// (which stops the process at every call and slows it several times over). calls, when given,
// names the calls to count, comma-separated.
class CallCount {
 public:
  CallCount(const Options& o, pid_t pid, const std::string& name, const std::string& calls = {});
  // Stops counting; the calls by name, and their sum under "total".
  std::map<std::string, double> Stop();
  // "tracepoints" or "strace".
  const char* how() const { return perf_ ? "tracepoints" : "strace"; }

 private:
  bool perf_ = false;
  std::string out_, log_;
  Child child_;
};

// The calls, most first, as "name count" pairs scaled by factor.
std::string callList(const std::map<std::string, double>& calls, double factor, int decimals);

// Messages and writes per 100 MB (throughput.cc).
struct Writes {
  double messages = 0;  // "session.data" per 100 MB of terminal output
  double writes = 0;    // the agent's sendmsg, sendto, write and writev per 100 MB
  std::string calls;    // each of them per 100 MB
};

// Sessions printing a line a second (scale.cc).
struct Lines {
  int sessions = 0;
  double usPerMessage = 0;  // the agent's processor time per "session.data"
  double messagesPerSecond = 0;
  double syscallsPerLine = 0;  // when counted
  std::string calls;           // each call per line, when counted
  std::string how;             // how they were counted
};

// Memory of a fresh agent (memory.cc).
struct Memory {
  double idleKiB = 0, at100KiB = 0, atAllKiB = 0;
  std::size_t threadsIdle = 0, threads100 = 0, threadsAll = 0;
};

// ---- The table ----

// Which way a row's figures are better: throughput higher, times and counts lower, threads
// the same.
enum class Better { kHigher, kLower, kEqual };

struct Row {
  std::string measure, agent, reference, ratio, target;
  std::optional<bool> met;
  // For each figure the agent column shows, its value in every run (one for a figure measured
  // once), for comparing two programs; none in a row that shows only references.
  std::vector<std::vector<double>> values;
  Better better = Better::kLower;
};

// A row that shows figures alone: no reference, ratio or target.
inline Row figureRow(std::string measure, std::string agent,
                     std::vector<std::vector<double>> values) {
  return {std::move(measure), std::move(agent), "", "", "", {}, std::move(values), Better::kLower};
}

// The figures of the references, measured once a run whatever the number of programs.
struct References {
  std::vector<double> rawMbps, sshMbps, sshCpu;
  std::vector<double> rawP50, rawP99, sshP50, sshP99;  // microseconds
  std::vector<double> sshNbP50, sshNbP99;              // milliseconds
  std::vector<double> sshFloodP50, sshFloodP99;        // milliseconds
  std::vector<double> sshPromptP50, sshPromptP99;      // milliseconds
  std::map<int, std::vector<double>> floorUs;          // the floor loop's CPU per line, by sessions
};

// The figures of one agent program, one per run.
struct Figures {
  std::vector<double> wsMbps, wssMbps, wsCpu, wssCpu, wsUserCpu, wssUserCpu;
  std::vector<double> wsP50, wsP99, wssP50, wssP99;  // microseconds
  std::vector<double> nbP50, nbP99;                  // milliseconds
  std::vector<double> floodP50, floodP99;            // milliseconds, read at 1 MB/s
  std::vector<double> promptP50, promptP99;          // milliseconds, read at once
  std::vector<double> startMs;
  std::vector<Memory> memory;
  // Per number of sessions, the handover's time and the longest gap in the lines, per run.
  std::map<int, std::vector<double>> handoverMs, handoverGapMs;
  // The same after a SIGKILL, to the agent started again.
  std::map<int, std::vector<double>> crashMs, crashGapMs;
  std::optional<Writes> wsWrites, wssWrites;
  std::map<int, std::vector<double>> lineUs;  // by the number of sessions
  std::optional<Lines> traced;
};

// One agent program of the comparison, with gateways of its own, so that every connection a
// gateway takes is this program's, and its own working directory.
struct Program {
  Program(const Options& base, const std::string& path, std::size_t index, std::size_t count);

  Options o;  // the base options with this program and its working directory
  Gateway gwWs, gwWss;
  // Its connections for the measures that share one, alive between them.
  std::optional<AgentRun> ws, wss;
  Figures f;
  std::string name = "agent";  // in progress lines
  std::string tag;             // before its figures in progress lines; empty when alone
};

using Programs = std::vector<std::unique_ptr<Program>>;

// The programs in the order run r measures them: as given in even runs, backwards in odd ones,
// so that none is always first.
std::vector<Program*> inTurn(const Programs& programs, int r);

// What every measure works with.
struct Bench {
  const Options& o;
  const Scripts& scripts;
  Programs& programs;
  References& x;
  std::size_t expected = 0;  // terminal bytes of one flood, when throughput is measured
  SshBaseline sshBase;       // when ssh is measured
};

}  // namespace bench
