// The agent against the limit of its path and against OpenSSH, in one run: output throughput
// over ws and wss beside a program that reads the pseudo-terminal directly and beside
// `ssh -tt`; keystroke echo latency; memory per idle session; processor time per 100 MB of
// output; the start of 200 sessions at once; keystroke echo while another session on the same
// connection takes a paste slowly, and while the gateway reads a flooding session's output at
// 1 MB/s; messages and socket writes per 100 MB of output; processor time and system calls per
// line with thousands of sessions printing a line a second. Prints a table of medians with
// ratios.
//
// Given several agent programs, it measures them in the same run, in turn within each run of
// each measure (the order reversed every other run), so that a change of the machine's load
// falls on all of them alike; the raw reader and ssh are measured once a run as with one. It
// prints each program's table, then each program's figures beside the first's, with the ratio
// and whether it is within 5 % of the first or better.
//
// bench/run prepares what this needs (the build, the output file, the certificate, sshd) and
// runs it; see --help.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/children.h"
#include "bench/gateway.h"
#include "bench/messages.h"
#include "internal/config/config.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    R"(usage: agent_bench --agent PATH [--agent PATH...] --work DIR --file PATH --cert PEM
                   --key PEM [--ssh-port N --ssh-key PATH --ssh-user NAME --sshd-pid PID]
                   [--runs N] [--keystrokes N] [--sessions N] [--starts N]
                   [--only throughput,echo,neighbour,flood,writes,start,memory,lines,handover]
                   [--line-sessions N,M,...]
       agent_bench --tick
Runs the agent at PATH against a bench gateway on 127.0.0.1 (ws, and wss with the
certificate, which the agent trusts through SSL_CERT_FILE), the raw pseudo-terminal reader
and, when an sshd is given, ssh -tt; prints a Markdown table of medians to standard output
and progress to standard error. DIR is a working directory, made if missing; FILE is the
output to cat. The socket writes and the system calls per line are counted with strace,
which must be on the PATH. --line-sessions lists the session counts for the processor time per
line (default 1000,3000); the system calls per line are counted at the first.
Given --agent more than once, measures the programs in turn within each run (the order
reversed every other run), each with its own gateways and working directory DIR/a0, DIR/a1…;
prints each one's table, then each beside the first: the ratio of its figures to the first's,
and whether it is no more than 5 % worse.
--tick prints a numbered line a second until its output fails (a session of the line figures).
)";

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
  std::string only;     // comma-separated parts to run; all when empty
  std::vector<int> lineSessions = {1000, 3000};  // sessions printing a line a second
  std::string self;                              // this program, for the line printers
  bool ssh() const { return !sshPort.empty(); }
  bool wants(std::string_view part) const {
    return only.empty() ||
           ("," + only + ",").find("," + std::string(part) + ",") != std::string::npos;
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest-rank percentile.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

void progress(const std::string& line) { std::cerr << "bench: " << line << std::endl; }

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The session programs. The agent starts each with the argument "-l", which they ignore.
struct Scripts {
  std::string flood;         // cats the output file
  std::string echo;          // puts its terminal in raw mode without echo, says READY, runs cat
  std::string idle;          // cat, waiting for input that never comes
  std::string slow;          // raw mode without echo, says READY, reads the paste slowly, says DONE
  std::string floodOnEnter;  // without echo, says READY, cats the output file after a line
  std::string tick;          // prints a line a second
  std::string lines;         // a numbered line "n-<i>" every 10 ms
};

constexpr std::string_view kReady = "READY";
constexpr std::string_view kDone = "DONE";

// The paste for the slow neighbour.
constexpr std::size_t kPasteBytes = 256 * 1024;

// The slow neighbour: reads the paste 1 KiB at a time with a pause of 14 ms after each, about
// 70 KB/s, so that 256 KiB take nearly 4 s; then says DONE, and goes on reading and dropping
// input until its session is closed.
constexpr std::string_view kSlowReader = R"(my ($n, $buf) = (0, q());
while ($n < $ARGV[0]) {
  my $r = sysread(STDIN, $buf, 1024) or exit 1;
  $n += $r;
  select(undef, undef, undef, 0.014);
}
syswrite(STDOUT, q(DONE));
1 while sysread(STDIN, $buf, 65536);)";

Scripts writeScripts(const Options& o) {
  Scripts s{o.work + "/flood.sh", o.work + "/echo.sh",           o.work + "/idle.sh",
            o.work + "/slow.sh",  o.work + "/flood-on-enter.sh", o.work + "/tick.sh",
            o.work + "/lines.sh"};
  WriteFile(s.lines,
            "#!/bin/sh\nstty -echo\ni=0\nwhile :; do i=$((i+1)); echo n-$i; sleep 0.01; done\n",
            0755);
  WriteFile(s.flood, "#!/bin/sh\nexec cat '" + o.file + "'\n", 0755);
  WriteFile(s.echo, "#!/bin/sh\nstty raw -echo\nprintf " + std::string(kReady) + "\nexec cat\n",
            0755);
  WriteFile(s.idle, "#!/bin/sh\nexec cat\n", 0755);
  WriteFile(s.slow,
            "#!/bin/sh\nstty raw -echo\nprintf " + std::string(kReady) + "\nexec perl -e '" +
                std::string(kSlowReader) + "' " + std::to_string(kPasteBytes) + "\n",
            0755);
  WriteFile(s.floodOnEnter,
            "#!/bin/sh\nstty -echo\nprintf " + std::string(kReady) + "\nread line\nexec cat '" +
                o.file + "'\n",
            0755);
  WriteFile(s.tick, "#!/bin/sh\nexec '" + o.self + "' --tick\n", 0755);
  return s;
}

// The terminal bytes that cat of the file gives: the terminal turns each line feed into a
// carriage return and a line feed.
std::size_t terminalBytes(const std::string& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("open " + file + ": " + std::strerror(errno));
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("read " + file + ": " + std::strerror(errno));
    if (n == 0) break;
    total += static_cast<std::size_t>(n) +
             static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
  }
  return total;
}

// One run of `agent run` against a gateway, from its configuration file to its stop.
class AgentRun {
 public:
  AgentRun(const Options& o, Gateway& gw, const std::string& name) {
    namespace fs = std::filesystem;
    const std::string home = o.work + "/" + name;
    const std::string dir = home + "/config/brackwell";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    config::Config cfg{"http://127.0.0.1:9", gw.url(), "bench-token", "bench-host", "bench"};
    WriteFile(dir + "/agent.yaml", config::Encode(cfg), 0600);
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {"HOME=" + home,
                                    "XDG_CONFIG_HOME=" + home + "/config",
                                    "SSL_CERT_FILE=" + o.cert,
                                    "SHELL=/bin/sh",
                                    "LANG=C",
                                    std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    child_ = LoggedChild(o.agent, {"run"}, env, home + "/agent.log");
    link_ = gw.Accept(30s);
    while (Next().type != "agent.hello") {
    }
  }

  ~AgentRun() {
    child_.Signal(SIGTERM);
    if (child_.Wait(20s) == -1) child_.Signal(SIGKILL);
  }

  pid_t pid() const { return child_.pid(); }
  Link& link() { return *link_; }
  // The agent's next connection, read up to its "agent.hello" (after an upgrade in place).
  void Reconnect(Gateway& gw) {
    link_ = gw.Accept(30s);
    while (Next().type != "agent.hello") {
    }
  }

  // The next message that decodes.
  const Received& Next() {
    for (;;) {
      const std::string_view text = link_->Read();
      size_ = text.size();
      if (Decode(text, msg_)) return msg_;
    }
  }
  // The size of the text of the message Next last returned.
  std::size_t size() const { return size_; }

 private:
  Child child_;
  std::unique_ptr<Link> link_;
  Received msg_;
  std::size_t size_ = 0;
};

// Sessions ids[..] were asked for; waits until all have started. A session that closes
// instead fails the bench.
void awaitStarted(AgentRun& a, const std::vector<std::string>& ids) {
  std::map<std::string, bool> pending;
  for (const auto& id : ids) pending[id] = true;
  std::size_t left = ids.size();
  while (left > 0) {
    const Received& m = a.Next();
    if (m.type == "session.started" && pending.erase(m.id) == 1) --left;
    if (m.type == "session.closed" && pending.count(m.id) == 1) {
      throw std::runtime_error("session " + m.id + " did not start (exit code " +
                               std::to_string(m.exitCode) + "); see the agent's log");
    }
  }
}

void closeAll(AgentRun& a, const std::vector<std::string>& ids) {
  std::map<std::string, bool> open;
  for (const auto& id : ids) {
    open[id] = true;
    a.link().Send(CloseMessage(id));
  }
  std::size_t left = ids.size();
  while (left > 0) {
    const Received& m = a.Next();
    if (m.type == "session.closed" && open.erase(m.id) == 1) --left;
  }
}

std::vector<std::string> sessionIDs(const std::string& prefix, int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// ---- Output throughput ----

struct Flow {
  double mbps = 0;       // terminal bytes, 10^6 a second
  double cpu = 0;        // processor seconds of the agent, of sshd or of the raw reader
  double userCpu = 0;    // of those, the agent's in user space
  double catCpu = 0;     // of the program that puts the output out
  double readerCpu = 0;  // of the bench gateway or the raw reader
  std::size_t bytes = 0;
  std::size_t chunks = 0;  // reads of the terminal: "session.data" messages, or read calls
  double seconds = 0;
};

Flow agentFlood(AgentRun& a, const std::string& id, const Scripts& s, std::size_t expected) {
  const double cpu0 = CpuSeconds(a.pid());
  const double user0 = UserCpuSeconds(a.pid());
  const double cat0 = ReapedCpuSeconds(a.pid());
  const double own0 = OwnCpuSeconds();
  a.link().Send(CreateMessage(id, s.flood));
  Flow f;
  Clock::time_point first{};
  for (;;) {
    const Received& m = a.Next();
    if (m.id != id) continue;
    if (m.type == "session.data") {
      if (f.bytes == 0) first = Clock::now();
      f.bytes += m.bytes.size();
      ++f.chunks;
    } else if (m.type == "session.closed") {
      break;
    }
  }
  const auto end = Clock::now();
  f.cpu = CpuSeconds(a.pid()) - cpu0;
  f.userCpu = UserCpuSeconds(a.pid()) - user0;
  f.catCpu = ReapedCpuSeconds(a.pid()) - cat0;
  f.readerCpu = OwnCpuSeconds() - own0;
  if (f.bytes != expected) {
    throw std::runtime_error("the agent delivered " + std::to_string(f.bytes) + " bytes of " +
                             std::to_string(expected));
  }
  f.seconds = seconds(end - first);
  f.mbps = static_cast<double>(f.bytes) / f.seconds / 1e6;
  return f;
}

// The limit: the same program on a pseudo-terminal, its leader side read in 32 KiB reads and
// nothing else done with the bytes.
Flow rawFlood(const Scripts& s, std::size_t expected) {
  const double own0 = OwnCpuSeconds();
  const double cat0 = OwnReapedCpuSeconds();
  PtyChild c(s.flood, {"-l"});
  std::vector<char> buf(32768);
  Flow f;
  Clock::time_point first{};
  for (;;) {
    const ssize_t n = ::read(c.leader(), buf.data(), buf.size());
    if (n > 0) {
      if (f.bytes == 0) first = Clock::now();
      f.bytes += static_cast<std::size_t>(n);
      ++f.chunks;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EIO) break;  // EIO: the last holder of the follower side is gone
    throw std::runtime_error(std::string("read pty: ") + std::strerror(errno));
  }
  const auto end = Clock::now();
  c.Wait();
  f.cpu = f.readerCpu = OwnCpuSeconds() - own0;
  f.catCpu = OwnReapedCpuSeconds() - cat0;
  if (f.bytes != expected) {
    throw std::runtime_error("the raw reader got " + std::to_string(f.bytes) + " bytes of " +
                             std::to_string(expected));
  }
  f.seconds = seconds(end - first);
  f.mbps = static_cast<double>(f.bytes) / f.seconds / 1e6;
  return f;
}

// ---- ssh -tt ----

// ssh to the bench's sshd with the given options; with a command, on a pseudo-terminal (-tt).
std::vector<std::string> sshArgs(const Options& o, const std::string& command,
                                 const std::vector<std::string>& options = {}) {
  std::vector<std::string> a = {"-F", "/dev/null",
                                "-p", o.sshPort,
                                "-i", o.sshKey,
                                "-o", "IdentitiesOnly=yes",
                                "-o", "BatchMode=yes",
                                "-o", "StrictHostKeyChecking=no",
                                "-o", "UserKnownHostsFile=/dev/null",
                                "-o", "LogLevel=ERROR"};
  a.insert(a.end(), options.begin(), options.end());
  if (!command.empty()) a.push_back("-tt");
  a.push_back(o.sshUser + "@127.0.0.1");
  if (!command.empty()) a.push_back(command);
  return a;
}

// Processor seconds of the sshd processes serving connections now.
double sshdSeconds(pid_t listener) {
  double total = 0;
  for (pid_t p : Descendants(listener)) {
    try {
      if (Comm(p) == "sshd") total += CpuSeconds(p);
    } catch (const std::exception&) {
      // Gone meanwhile.
    }
  }
  return total;
}

// Waits until sshd serves no connection, so that the next one's processes stand alone.
void awaitSshdIdle(pid_t listener) {
  const auto deadline = Clock::now() + 20s;
  while (!Descendants(listener).empty()) {
    if (Clock::now() > deadline) throw std::runtime_error("sshd still serves an old connection");
    std::this_thread::sleep_for(10ms);
  }
}

// What a connection costs sshd before any output (key exchange, authentication, the session's
// start), and the bytes the login puts out before the command's own.
struct SshBaseline {
  double cpu = 0;
  std::size_t preamble = 0;
};

SshBaseline sshBaseline(const Options& o) {
  awaitSshdIdle(o.sshd);
  PipeChild c("ssh", sshArgs(o, "printf " + std::string(kReady) + "; sleep 60"),
              o.work + "/ssh.log");
  const std::string got = ReadUntil(c.out(), kReady);
  SshBaseline b{sshdSeconds(o.sshd), got.find(kReady)};
  c.Signal(SIGTERM);
  c.Wait();
  return b;
}

// ssh -tt running cat of the file, its output read from a pipe until every byte is in. The
// command then sleeps, so that sshd's processes can be read before the connection ends.
Flow sshFlood(const Options& o, const SshBaseline& base, std::size_t expected) {
  awaitSshdIdle(o.sshd);
  PipeChild c("ssh", sshArgs(o, "cat '" + o.file + "'; sleep 60"), o.work + "/ssh.log");
  std::vector<char> buf(65536);
  const std::size_t want = base.preamble + expected;
  std::size_t got = 0;
  Clock::time_point first{};
  while (got < want) {
    const ssize_t n = ::read(c.out(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw std::runtime_error("ssh output ended after " + std::to_string(got) + " bytes of " +
                               std::to_string(want) + "; see ssh.log");
    }
    if (got == 0) first = Clock::now();
    got += static_cast<std::size_t>(n);
  }
  const auto end = Clock::now();
  Flow f;
  f.cpu = sshdSeconds(o.sshd) - base.cpu;
  f.bytes = got - base.preamble;
  f.mbps = static_cast<double>(f.bytes) / seconds(end - first) / 1e6;
  c.Signal(SIGTERM);
  c.Wait();
  return f;
}

// ---- Keystroke echo ----

struct Latency {
  double p50 = 0, p99 = 0;  // microseconds
};

constexpr int kWarmUp = 50;

Latency summarize(const std::vector<double>& us) {
  return {percentile(us, 50), percentile(us, 99)};
}

char keystroke(int k) { return static_cast<char>('a' + k % 26); }

// Each keystroke timed from the gateway's send to the arrival of its echo.
Latency agentEcho(AgentRun& a, const std::string& id, const Scripts& s, int keystrokes) {
  a.link().Send(CreateMessage(id, s.echo));
  std::string early;
  while (early.find(kReady) == std::string::npos) {
    const Received& m = a.Next();
    if (m.type == "session.data" && m.id == id) early += m.bytes;
    if (m.type == "session.closed" && m.id == id) throw std::runtime_error("echo session ended");
  }
  std::vector<double> us;
  for (int k = 0; k < kWarmUp + keystrokes; ++k) {
    const char c = keystroke(k);
    const std::string msg = DataMessage(id, std::string_view(&c, 1));
    const auto t0 = Clock::now();
    a.link().Send(msg);
    for (;;) {
      const Received& m = a.Next();
      if (m.type == "session.data" && m.id == id && m.bytes.find(c) != std::string::npos) break;
    }
    if (k >= kWarmUp) us.push_back(micros(Clock::now() - t0));
  }
  closeAll(a, {id});
  return summarize(us);
}

// Writes c to out and waits for it on in.
void echoOnce(int out, int in, char c) {
  while (::write(out, &c, 1) != 1) {
    if (errno != EINTR) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
  }
  char buf[256];
  for (bool seen = false; !seen;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("echo ended");
    seen = std::find(buf, buf + n, c) != buf + n;
  }
}

// Writes one byte at a time to out and waits for it on in.
Latency echoOver(int out, int in, int keystrokes) {
  std::vector<double> us;
  for (int k = 0; k < kWarmUp + keystrokes; ++k) {
    const auto t0 = Clock::now();
    echoOnce(out, in, keystroke(k));
    if (k >= kWarmUp) us.push_back(micros(Clock::now() - t0));
  }
  return summarize(us);
}

Latency rawEcho(const Scripts& s, int keystrokes) {
  PtyChild c(s.echo, {"-l"});
  ReadUntil(c.leader(), kReady);
  return echoOver(c.leader(), c.leader(), keystrokes);
}

Latency sshEcho(const Options& o, int keystrokes) {
  awaitSshdIdle(o.sshd);
  PipeChild c("ssh", sshArgs(o, "stty raw -echo; printf " + std::string(kReady) + "; exec cat"),
              o.work + "/ssh.log");
  ReadUntil(c.out(), kReady);
  Latency l = echoOver(c.in(), c.out(), keystrokes);
  c.Signal(SIGTERM);
  c.Wait();
  return l;
}

// ---- A slow neighbour ----

// Keystrokes into one session while another session on the same connection takes a paste
// that it reads slowly.
struct Neighbour {
  Latency echo;
  double pasteSeconds = 0;  // from the paste's send until the slow reader has read it all
  std::size_t keystrokes = 0;
};

// Text lines of 64 bytes, kPasteBytes of them.
std::string pasteText() {
  std::string p;
  for (std::size_t i = 0; i < kPasteBytes; ++i) {
    p += i % 64 == 63 ? '\n' : static_cast<char>('A' + i % 26);
  }
  return p;
}

constexpr auto kTypingInterval = 10ms;

// Keystrokes due one every kTypingInterval from start, each typed at its time or, behind a
// late echo, as soon as that is in; type(c) sends one and returns once its echo is in. Each is
// timed from the moment it was due, so that keystrokes held up behind a late echo count their
// wait as a typist's would. Typing ends with the last keystroke due before the paste had been
// read, the time that doneAt() gives once it is known (the zero time until then); the reader's
// DONE is seen while typing, so that time is late by up to one interval.
template <class Type, class DoneAt>
std::vector<double> typeDuring(Clock::time_point start, Type type, DoneAt doneAt) {
  std::vector<double> us;
  for (int k = 0;; ++k) {
    const auto due = start + k * kTypingInterval;
    if (const auto done = doneAt(); done != Clock::time_point{} && due > done) break;
    if (Clock::now() - start > 2min) throw std::runtime_error("the paste was not read in 2 min");
    std::this_thread::sleep_until(due);
    type(keystroke(k));
    us.push_back(micros(Clock::now() - due));
  }
  return us;
}

Neighbour agentNeighbour(AgentRun& a, const std::string& prefix, const Scripts& s,
                         const std::string& paste) {
  const std::string echo = prefix + "echo", slow = prefix + "slow";
  a.link().Send(CreateMessage(echo, s.echo));
  a.link().Send(CreateMessage(slow, s.slow));
  std::string echoOut, slowOut;
  while (echoOut.find(kReady) == std::string::npos || slowOut.find(kReady) == std::string::npos) {
    const Received& m = a.Next();
    if (m.type == "session.data" && m.id == echo) echoOut += m.bytes;
    if (m.type == "session.data" && m.id == slow) slowOut += m.bytes;
    if (m.type == "session.closed" && (m.id == echo || m.id == slow)) {
      throw std::runtime_error("session " + m.id + " ended");
    }
  }
  slowOut.clear();
  Clock::time_point doneAt{};
  const auto start = Clock::now();
  a.link().Send(DataMessage(slow, paste));
  auto type = [&](char c) {
    a.link().Send(DataMessage(echo, std::string_view(&c, 1)));
    for (;;) {
      const Received& m = a.Next();
      if (m.type != "session.data") continue;
      if (m.id == slow) {
        slowOut += m.bytes;
        if (slowOut.find(kDone) != std::string::npos && doneAt == Clock::time_point{}) {
          doneAt = Clock::now();
        }
      }
      if (m.id == echo && m.bytes.find(c) != std::string::npos) return;
    }
  };
  const auto us = typeDuring(start, type, [&] { return doneAt; });
  closeAll(a, {echo, slow});
  return {summarize(us), seconds(doneAt - start), us.size()};
}

// One ssh connection for several sessions: a master, and the options that send a session
// through it as a channel of its own.
struct SshMaster {
  SshMaster(const Options& o, const std::string& name)
      : log(o.work + "/ssh.log"),
        control(o.work + "/" + name),
        master("ssh",
               sshArgs(o, "", {"-N", "-o", "ControlMaster=yes", "-o", "ControlPath=" + control}),
               log),
        through{"-o", "ControlMaster=no", "-o", "ControlPath=" + control} {
    const auto deadline = Clock::now() + 30s;
    while (!std::filesystem::exists(control)) {
      if (Clock::now() > deadline) throw std::runtime_error("no ssh master; see ssh.log");
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::string log;
  const std::string control;
  PipeChild master;
  const std::vector<std::string> through;
};

// The same over one ssh connection: a master, and the two sessions as channels through it.
Neighbour sshNeighbour(const Options& o, const Scripts& s, const std::string& paste, int run) {
  awaitSshdIdle(o.sshd);
  SshMaster ssh(o, "ssh-control-" + std::to_string(run));
  const std::string log = ssh.log;
  const std::vector<std::string>& through = ssh.through;
  PipeChild echo("ssh", sshArgs(o, s.echo, through), log);
  PipeChild slow("ssh", sshArgs(o, s.slow, through), log);
  ReadUntil(echo.out(), kReady);
  ReadUntil(slow.out(), kReady);
  // A client that cannot reach the master makes a connection of its own instead.
  const std::string pid = std::to_string(o.sshd);
  const std::string conns = ReadFile("/proc/" + pid + "/task/" + pid + "/children");
  if (std::count(conns.begin(), conns.end(), ' ') > 1) {
    throw std::runtime_error("the ssh sessions did not share one connection; see ssh.log");
  }

  std::string slowOut;
  Clock::time_point doneAt{};
  auto done = [&] {
    pollfd p{slow.out(), POLLIN, 0};
    char buf[256];
    while (doneAt == Clock::time_point{} && ::poll(&p, 1, 0) == 1) {
      const ssize_t n = ::read(slow.out(), buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the slow reader's output ended");
      slowOut.append(buf, static_cast<std::size_t>(n));
      if (slowOut.find(kDone) != std::string::npos) doneAt = Clock::now();
    }
    return doneAt;
  };
  auto type = [&](char c) { echoOnce(echo.in(), echo.out(), c); };
  const auto start = Clock::now();
  WriteAll(slow.in(), paste, "the paste to ssh");
  const auto us = typeDuring(start, type, done);
  echo.Signal(SIGTERM);
  slow.Signal(SIGTERM);
  echo.Wait();
  slow.Wait();
  ssh.master.Signal(SIGTERM);
  ssh.master.Wait();
  return {summarize(us), seconds(doneAt - start), us.size()};
}

// ---- Memory ----

struct Memory {
  double idleKiB = 0, at100KiB = 0, atAllKiB = 0;
  std::size_t threadsIdle = 0, threads100 = 0, threadsAll = 0;
};

// A fresh agent: idle, with 100 and with all idle sessions.
Memory agentMemory(const Options& o, Gateway& gw, const Scripts& s, int run) {
  AgentRun a(o, gw, "memory" + std::to_string(run));
  std::this_thread::sleep_for(1s);
  Memory m;
  m.idleKiB = static_cast<double>(RssKiB(a.pid()));
  m.threadsIdle = Threads(a.pid());

  const auto first = sessionIDs("idle", 0, 100);
  for (const auto& id : first) a.link().Send(CreateMessage(id, s.idle));
  awaitStarted(a, first);
  std::this_thread::sleep_for(500ms);
  m.at100KiB = static_cast<double>(RssKiB(a.pid()));
  m.threads100 = Threads(a.pid());

  const auto rest = sessionIDs("idle", 100, o.sessions);
  for (const auto& id : rest) a.link().Send(CreateMessage(id, s.idle));
  awaitStarted(a, rest);
  std::this_thread::sleep_for(500ms);
  m.atAllKiB = static_cast<double>(RssKiB(a.pid()));
  m.threadsAll = Threads(a.pid());

  auto all = first;
  all.insert(all.end(), rest.begin(), rest.end());
  closeAll(a, all);
  return m;
}

// ---- Start ----

// "session.create" for n sessions sent back to back; the time until the last "session.started".
double agentStart(AgentRun& a, const Scripts& s, const std::string& prefix, int n) {
  const auto ids = sessionIDs(prefix, 0, n);
  std::vector<std::string> msgs;
  for (const auto& id : ids) msgs.push_back(CreateMessage(id, s.idle));
  const auto t0 = Clock::now();
  for (const auto& m : msgs) a.link().Send(m);
  awaitStarted(a, ids);
  const double ms = seconds(Clock::now() - t0) * 1000;
  closeAll(a, ids);
  return ms;
}

// ---- Upgrade in place ----

struct Handover {
  double ms = 0;            // from SIGUSR2 to the new connection's "agent.hello"
  double longestGapMs = 0;  // between two numbered lines, across the handover
};

// An agent with n sessions (one printing a numbered line every 10 ms, the others idle) hands
// them over to the same program, installed at the path it was started from.
Handover agentHandover(const Options& o, Gateway& gw, const Scripts& s, int n, int run) {
  namespace fs = std::filesystem;
  const std::string name = "handover" + std::to_string(n) + "-" + std::to_string(run);
  Options installed = o;
  installed.agent = o.work + "/" + name + "-agent";
  fs::copy_file(o.agent, installed.agent);
  AgentRun a(installed, gw, name);
  auto ids = sessionIDs("idle", 0, n - 1);
  for (const auto& id : ids) a.link().Send(CreateMessage(id, s.idle));
  a.link().Send(CreateMessage("lines", s.lines));
  ids.push_back("lines");
  awaitStarted(a, ids);

  // When each numbered line arrived, and whether the numbers run on without a gap or a repeat.
  std::vector<Clock::time_point> arrivals;
  std::string partial;
  long last = 0;
  auto take = [&](const Received& m) {
    if (m.type != "session.data" || m.id != "lines") return;
    partial += m.bytes;
    for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, end);
      partial.erase(0, end + 1);
      if (line.rfind("n-", 0) != 0) continue;
      const long number = std::stol(line.substr(2));
      if (number != last + 1) {
        throw std::runtime_error("numbered line " + std::to_string(number) + " after " +
                                 std::to_string(last) + " across the handover");
      }
      last = number;
      arrivals.push_back(Clock::now());
    }
  };
  while (last < 50) take(a.Next());
  const std::size_t before = arrivals.size();

  const auto t0 = Clock::now();
  if (::kill(a.pid(), SIGUSR2) != 0) throw std::runtime_error("kill SIGUSR2");
  // The old connection ends with the agent's close frame.
  try {
    for (;;) take(a.Next());
  } catch (const std::exception&) {
  }
  a.Reconnect(gw);
  const auto hello = Clock::now();
  const long target = last + 100;
  while (last < target) take(a.Next());

  Handover h;
  h.ms = seconds(hello - t0) * 1000;
  for (std::size_t i = before; i < arrivals.size(); ++i) {
    h.longestGapMs = std::max(h.longestGapMs, seconds(arrivals[i] - arrivals[i - 1]) * 1000);
  }
  closeAll(a, ids);
  return h;
}

// ---- A flooding neighbour read at 1 MB/s ----

// The gateway reads the connection at this rate while one session floods and another echoes.
constexpr double kSlowReadRate = 1e6;  // bytes a second
// The least the gateway takes in one read from ssh's flooding channel: about what one message
// of the agent carries.
constexpr double kSlowReadPiece = 16384;
// Reading before the first keystroke, so that every queue between the flood and the gateway
// has filled and the flood runs steadily (over ssh, the echoes stall longest, for about a
// second at a time, in the first seconds of a flood); then keystrokes for kFloodTyping, one
// every kFloodInterval.
constexpr auto kFloodWarmUp = 6s;
constexpr auto kFloodTyping = 10s;
constexpr auto kFloodInterval = 20ms;
// Waiting for the echoes of the last keystrokes, at the same rate, before the bench gives up.
constexpr auto kFloodDrain = 60s;

// Keystrokes typed one every kFloodInterval whether or not the earlier ones have come back, as
// a typist goes on typing; each is timed from its send to the arrival of its echo. The echo
// session echoes exactly what it is given, so its bytes come back in the order sent.
class OpenLoopTyping {
 public:
  explicit OpenLoopTyping(Clock::time_point start) : next_(start), end_(start + kFloodTyping) {}

  // Sends the keystrokes due by now; when the next one is due.
  template <class Send>
  Clock::time_point Type(Send send) {
    for (auto now = Clock::now(); typing() && now >= next_; now = Clock::now()) {
      send(keystroke(static_cast<int>(sent_.size())));
      sent_.push_back(Clock::now());
      next_ += kFloodInterval;
    }
    return typing() ? next_ : Clock::time_point::max();
  }

  // Echoed bytes arrived now.
  void Echoed(std::size_t n) {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < n && echoed_ < sent_.size(); ++i) {
      us_.push_back(micros(now - sent_[echoed_++]));
    }
  }

  bool typing() const { return next_ < end_; }
  bool done() const { return !typing() && echoed_ == sent_.size(); }
  const std::vector<double>& us() const { return us_; }

 private:
  Clock::time_point next_, end_;
  std::vector<Clock::time_point> sent_;
  std::size_t echoed_ = 0;
  std::vector<double> us_;
};

struct FloodEcho {
  Latency echo;
  std::size_t keystrokes = 0;
  double mbps = 0;  // what was read of the flood, 10^6 bytes a second
};

FloodEcho agentFloodEcho(AgentRun& a, const std::string& prefix, const Scripts& s) {
  const std::string echo = prefix + "echo", flood = prefix + "flood";
  a.link().Send(CreateMessage(echo, s.echo));
  std::string early;
  while (early.find(kReady) == std::string::npos) {
    const Received& m = a.Next();
    if (m.type == "session.data" && m.id == echo) early += m.bytes;
    if (m.type == "session.closed" && m.id == echo) throw std::runtime_error("echo session ended");
  }
  const auto start = Clock::now();
  a.link().Send(CreateMessage(flood, s.flood));
  OpenLoopTyping typing(start + kFloodWarmUp);
  double read = 0;
  auto type = [&](char c) { a.link().Send(DataMessage(echo, std::string_view(&c, 1))); };
  while (!typing.done()) {
    const auto nextKey = typing.Type(type);
    const auto now = Clock::now();
    if (now - start > kFloodWarmUp + kFloodTyping + kFloodDrain) {
      throw std::runtime_error("the echoes beside the flood did not come back");
    }
    const auto nextRead = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(read / kSlowReadRate));
    if (nextRead > now) {
      std::this_thread::sleep_until(std::min(nextRead, nextKey));
      continue;
    }
    const Received& m = a.Next();
    read += static_cast<double>(a.size());
    if (m.type == "session.closed" && (m.id == echo || m.id == flood)) {
      throw std::runtime_error("session " + m.id + " ended during the flood");
    }
    if (m.type != "session.data") continue;
    if (m.id == echo) typing.Echoed(m.bytes.size());
  }
  const double secs = seconds(Clock::now() - start);
  closeAll(a, {echo, flood});
  return {summarize(typing.us()), typing.us().size(), read / secs / 1e6};
}

// The same over one ssh connection: the flood in one channel, whose output the bench reads at
// 1 MB/s from its client, and the echo in another through the same master.
FloodEcho sshFloodEcho(const Options& o, const Scripts& s, int run) {
  awaitSshdIdle(o.sshd);
  SshMaster ssh(o, "ssh-flood-control-" + std::to_string(run));
  const std::string log = ssh.log;
  const std::vector<std::string>& through = ssh.through;
  PipeChild echo("ssh", sshArgs(o, s.echo, through), log);
  ReadUntil(echo.out(), kReady);
  const auto start = Clock::now();
  PipeChild flood("ssh", sshArgs(o, s.flood, through), log);
  ::fcntl(flood.out(), F_SETFL, ::fcntl(flood.out(), F_GETFL) | O_NONBLOCK);
  OpenLoopTyping typing(start + kFloodWarmUp);
  auto type = [&](char c) { WriteAll(echo.in(), std::string_view(&c, 1), "a keystroke to ssh"); };
  std::vector<char> buf(65536);
  double read = 0;
  while (!typing.done()) {
    const auto nextKey = typing.Type(type);
    const auto now = Clock::now();
    if (now - start > kFloodWarmUp + kFloodTyping + kFloodDrain) {
      throw std::runtime_error("the echoes beside the flood did not come back over ssh");
    }
    // The flood is read in pieces of kSlowReadPiece or more, when the rate allows one; the
    // echo as soon as it comes.
    const double allowed = seconds(now - start) * kSlowReadRate - read;
    const auto nextRead =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>((read + kSlowReadPiece) / kSlowReadRate));
    pollfd p[2] = {{echo.out(), POLLIN, 0}, {flood.out(), POLLIN, 0}};
    const nfds_t n = allowed >= kSlowReadPiece ? 2 : 1;
    const auto wake = std::min(nextKey, n == 2 ? now + 100ms : nextRead);
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(wake - now);
    const timespec ts{static_cast<time_t>(std::max<std::int64_t>(wait.count(), 0) / 1000000),
                      static_cast<long>(std::max<std::int64_t>(wait.count(), 0) % 1000000 * 1000)};
    if (::ppoll(p, n, &ts, nullptr) <= 0) continue;
    if (p[0].revents != 0) {
      char got[256];
      const ssize_t r = ::read(echo.out(), got, sizeof got);
      if (r <= 0) throw std::runtime_error("the echo over ssh ended; see ssh.log");
      typing.Echoed(static_cast<std::size_t>(r));
    }
    if (n == 2 && p[1].revents != 0) {
      const ssize_t r =
          ::read(flood.out(), buf.data(), std::min(buf.size(), static_cast<std::size_t>(allowed)));
      if (r == 0) throw std::runtime_error("the flood over ssh ended; see ssh.log");
      if (r > 0) read += static_cast<double>(r);
    }
  }
  const double secs = seconds(Clock::now() - start);
  for (Child* c : {static_cast<Child*>(&echo), static_cast<Child*>(&flood)}) c->Signal(SIGTERM);
  echo.Wait();
  flood.Wait();
  ssh.master.Signal(SIGTERM);
  ssh.master.Wait();
  return {summarize(typing.us()), typing.us().size(), read / secs / 1e6};
}

// ---- System calls, counted with strace ----

// strace -c attached to a running process and its threads, counting the given calls (all when
// empty) until Stop.
class Strace {
 public:
  Strace(const Options& o, pid_t pid, const std::string& name, const std::string& calls = {})
      : out_(o.work + "/" + name + ".strace"), log_(o.work + "/" + name + ".strace-log") {
    std::vector<std::string> args = {"-f", "-c", "-o", out_};
    if (!calls.empty()) args.insert(args.end(), {"-e", "trace=" + calls});
    args.insert(args.end(), {"-p", std::to_string(pid)});
    const char* path = std::getenv("PATH");
    child_ =
        LoggedChild("strace", args, {std::string("PATH=") + (path ? path : "/usr/bin:/bin")}, log_);
    // strace says so on its standard error once it holds the process.
    const auto deadline = Clock::now() + 30s;
    while (ReadFile(log_).find("attached") == std::string::npos) {
      if (Clock::now() > deadline) {
        throw std::runtime_error("strace did not attach: " + ReadFile(log_));
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // Detaches; the calls by name, and their sum under "total".
  std::map<std::string, double> Stop() {
    child_.Signal(SIGINT);
    if (child_.Wait(60s) == -1) throw std::runtime_error("strace did not stop");
    std::map<std::string, double> calls;
    std::istringstream in(ReadFile(out_));
    std::string line;
    // "% time  seconds  usecs/call  calls  [errors]  syscall", the errors column empty for
    // calls that never failed.
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if ((f.size() != 5 && f.size() != 6) || !std::isdigit(static_cast<unsigned char>(f[0][0]))) {
        continue;
      }
      calls[f.back()] = std::stod(f[3]);
    }
    if (calls.count("total") == 0) throw std::runtime_error("no strace summary in " + out_);
    return calls;
  }

 private:
  std::string out_, log_;
  Child child_;
};

// The calls, most first, as "name count" pairs scaled by factor.
std::string callList(const std::map<std::string, double>& calls, double factor, int decimals) {
  std::vector<std::pair<double, std::string>> byCount;
  for (const auto& [name, n] : calls) {
    if (name != "total") byCount.emplace_back(n, name);
  }
  std::sort(byCount.rbegin(), byCount.rend());
  std::string s;
  for (const auto& [n, name] : byCount) {
    s += (s.empty() ? "" : ", ") + name + " " + fixed(n * factor, decimals);
  }
  return s;
}

// ---- Messages and writes per 100 MB ----

struct Writes {
  double messages = 0;  // "session.data" per 100 MB of terminal output
  double writes = 0;    // the agent's sendmsg, sendto, write and writev per 100 MB
  std::string calls;    // each of them per 100 MB
};

// The flood once more with strace counting the agent's writes, attached once the session's
// program is waiting for its line, so that only the agent's own calls count.
Writes agentWrites(const Options& o, AgentRun& a, const std::string& id, const Scripts& s) {
  a.link().Send(CreateMessage(id, s.floodOnEnter));
  std::string early;
  while (early.find(kReady) == std::string::npos) {
    const Received& m = a.Next();
    if (m.type == "session.data" && m.id == id) early += m.bytes;
    if (m.type == "session.closed" && m.id == id) throw std::runtime_error("flood session ended");
  }
  Strace trace(o, a.pid(), id, "sendmsg,sendto,write,writev");
  a.link().Send(DataMessage(id, "\n"));
  std::size_t bytes = 0, messages = 0;
  for (;;) {
    const Received& m = a.Next();
    if (m.id != id) continue;
    if (m.type == "session.closed") break;
    if (m.type == "session.data") {
      bytes += m.bytes.size();
      ++messages;
    }
  }
  const auto calls = trace.Stop();
  const double per100MB = 1e8 / static_cast<double>(bytes);
  Writes w;
  w.messages = static_cast<double>(messages) * per100MB;
  for (const char* name : {"sendmsg", "sendto", "write", "writev"}) {
    if (auto c = calls.find(name); c != calls.end()) w.writes += c->second * per100MB;
  }
  w.calls = callList(calls, per100MB, 0);
  return w;
}

// ---- Sessions printing a line a second ----

// Prints a numbered line a second, the first at a random moment of the first second, so that
// thousands of them spread their lines evenly; ends when its output fails.
int tickMain() {
  std::srand(static_cast<unsigned>(::getpid()));
  auto next = Clock::now() + std::chrono::milliseconds(std::rand() % 1000);
  for (long n = 0;; ++n) {
    std::this_thread::sleep_until(next);
    next += 1s;
    const std::string line = "line " + std::to_string(n) + " of process " +
                             std::to_string(::getpid()) + ", once a second\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 0;
  }
}

struct Lines {
  int sessions = 0;
  double usPerMessage = 0;  // the agent's processor time per "session.data"
  double messagesPerSecond = 0;
  double syscallsPerLine = 0;  // when counted
  std::string calls;           // each call per line, when counted
};

constexpr auto kLinesSettle = 3s;
constexpr auto kLinesWindow = 10s;

// Counts "session.data" from the agent for a while.
std::size_t countMessages(AgentRun& a, Clock::duration window) {
  std::size_t n = 0;
  for (const auto end = Clock::now() + window; Clock::now() < end;) {
    if (a.Next().type == "session.data") ++n;
  }
  return n;
}

// n sessions printing a line a second: the agent's processor time per message over a window,
// and with strace, when asked, its system calls per line over another.
Lines agentLines(const Options& o, AgentRun& a, const Scripts& s, const std::string& prefix, int n,
                 bool trace) {
  const auto ids = sessionIDs(prefix, 0, n);
  for (const auto& id : ids) a.link().Send(CreateMessage(id, s.tick));
  awaitStarted(a, ids);
  countMessages(a, kLinesSettle);
  Lines l;
  l.sessions = n;
  const double cpu0 = CpuSeconds(a.pid());
  const auto t0 = Clock::now();
  const std::size_t messages = countMessages(a, kLinesWindow);
  const double secs = seconds(Clock::now() - t0);
  l.usPerMessage = (CpuSeconds(a.pid()) - cpu0) / static_cast<double>(messages) * 1e6;
  l.messagesPerSecond = static_cast<double>(messages) / secs;
  if (trace) {
    Strace st(o, a.pid(), prefix + "lines");
    const std::size_t lines = countMessages(a, kLinesWindow);
    const auto calls = st.Stop();
    l.syscallsPerLine = calls.at("total") / static_cast<double>(lines);
    l.calls = callList(calls, 1 / static_cast<double>(lines), 2);
  }
  closeAll(a, ids);
  return l;
}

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

void printTable(const std::vector<Row>& rows) {
  std::cout << "| Measure | Agent | Reference | Ratio | Target | Met |\n"
            << "|---|---:|---:|---:|---|---|\n";
  for (const auto& r : rows) {
    std::cout << "| " << r.measure << " | " << r.agent << " | " << r.reference << " | " << r.ratio
              << " | " << r.target << " | " << (r.met ? (*r.met ? "yes" : "**no**") : "") << " |\n";
  }
}

// How much worse than the first program another may be and still count as the same.
constexpr double kComparisonSlack = 0.05;

// Whether a ratio of another program's figure to the first's is within kComparisonSlack, or
// better, in the row's direction.
bool within(double ratio, Better better) {
  switch (better) {
    case Better::kHigher:
      return ratio >= 1 - kComparisonSlack;
    case Better::kLower:
      return ratio <= 1 + kComparisonSlack;
    case Better::kEqual:
      return ratio == 1;
  }
  return false;
}

// The ratio of another program's figure to the first's. The programs took turns within each
// run, so run r of the one is compared with run r of the other, and the median of those ratios
// is the figure: a change of the machine's speed between runs falls on both sides of a ratio
// and cancels, where it would move one median and not the other. NAN where the first is 0.
double pairedRatio(const std::vector<double>& first, const std::vector<double>& other) {
  if (first.size() != other.size()) throw std::logic_error("the programs' runs differ");
  std::vector<double> ratios;
  for (std::size_t r = 0; r < first.size(); ++r) {
    if (first[r] == 0) {
      if (other[r] == 0) ratios.push_back(1);  // both nothing: the same
      continue;
    }
    ratios.push_back(other[r] / first[r]);
  }
  return median(ratios);
}

// Each row of another program beside the same row of the first, with the ratio of its figures
// to the first's. Both lists come from the same measures, so they hold the same rows in the
// same order.
void printComparison(const std::string& firstName, const std::vector<Row>& first,
                     const std::string& otherName, const std::vector<Row>& other) {
  if (first.size() != other.size()) throw std::logic_error("the programs' tables differ");
  std::cout << "| Measure | " << firstName << " | " << otherName << " | Ratio | Within 5 % |\n"
            << "|---|---:|---:|---:|---|\n";
  for (std::size_t i = 0; i < first.size(); ++i) {
    const Row& a = first[i];
    const Row& b = other[i];
    if (a.measure != b.measure || a.values.size() != b.values.size()) {
      throw std::logic_error("the programs' tables differ at " + a.measure);
    }
    if (a.values.empty()) continue;
    std::string ratio;
    bool ok = true;
    for (std::size_t k = 0; k < a.values.size(); ++k) {
      if (k > 0) ratio += " / ";
      const double q = pairedRatio(a.values[k], b.values[k]);
      ratio += std::isnan(q) ? "–" : fixed(q, 2);
      ok = ok && !std::isnan(q) && within(q, a.better);
    }
    std::cout << "| " << a.measure << " | " << a.agent << " | " << b.agent << " | " << ratio
              << " | " << (ok ? "yes" : "**no**") << " |\n";
  }
}

std::string runsOf(const std::vector<double>& v, int decimals) {
  std::string s;
  for (double x : v) {
    if (!s.empty()) s += ' ';
    s += fixed(x, decimals);
  }
  return s;
}

// The figures of the references, measured once a run whatever the number of programs.
struct References {
  std::vector<double> rawMbps, sshMbps, sshCpu;
  std::vector<double> rawP50, rawP99, sshP50, sshP99;  // microseconds
  std::vector<double> sshNbP50, sshNbP99;              // milliseconds
  std::vector<double> sshFloodP50, sshFloodP99;        // milliseconds
};

// The figures of one agent program, one per run.
struct Figures {
  std::vector<double> wsMbps, wssMbps, wsCpu, wssCpu, wsUserCpu, wssUserCpu;
  std::vector<double> wsP50, wsP99, wssP50, wssP99;  // microseconds
  std::vector<double> nbP50, nbP99;                  // milliseconds
  std::vector<double> floodP50, floodP99;            // milliseconds
  std::vector<double> startMs;
  std::vector<Memory> memory;
  // Per number of sessions, the handover's time and the longest gap in the lines, per run.
  std::map<int, std::vector<double>> handoverMs, handoverGapMs;
  std::optional<Writes> wsWrites, wssWrites;
  std::map<int, std::vector<double>> lineUs;  // by the number of sessions
  std::optional<Lines> traced;
};

// One agent program of the comparison, with gateways of its own, so that every connection a
// gateway takes is this program's, and its own working directory.
struct Program {
  Program(const Options& base, const std::string& path, std::size_t index, std::size_t count)
      : o(base), gwWss(base.cert, base.key) {
    o.agent = path;
    o.work = base.work + "/a" + std::to_string(index);
    std::filesystem::create_directories(o.work);
    if (count > 1) {
      name = "agent " + std::to_string(index + 1);
      tag = name + " ";
    }
  }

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
std::vector<Program*> inTurn(const Programs& programs, int r) {
  std::vector<Program*> order;
  for (const auto& p : programs) order.push_back(p.get());
  if (r % 2 == 1) std::reverse(order.begin(), order.end());
  return order;
}

// Medians and ratios of one program.
std::vector<Row> rowsOf(const Options& o, const Figures& f, const References& x) {
  std::vector<Row> rows;
  if (o.wants("throughput")) {
    const double raw = median(x.rawMbps), ws = median(f.wsMbps), wss = median(f.wssMbps);
    rows.push_back({"Throughput over ws, MB/s",
                    fixed(ws, 0),
                    "raw reader " + fixed(raw, 0),
                    fixed(ws / raw, 2),
                    "≥ 0.9 of raw",
                    ws / raw >= 0.9,
                    {f.wsMbps},
                    Better::kHigher});
    rows.push_back({"Throughput over wss, MB/s",
                    fixed(wss, 0),
                    "raw reader " + fixed(raw, 0),
                    fixed(wss / raw, 2),
                    "≥ 0.8 of raw",
                    wss / raw >= 0.8,
                    {f.wssMbps},
                    Better::kHigher});
    if (o.ssh()) {
      const double ssh = median(x.sshMbps);
      rows.push_back({"Throughput over ws against ssh -tt",
                      fixed(ws, 0),
                      "ssh -tt " + fixed(ssh, 0),
                      fixed(ws / ssh, 2) + "x",
                      "≥ 1.3x",
                      ws / ssh >= 1.3,
                      {f.wsMbps},
                      Better::kHigher});
      rows.push_back({"Throughput over wss against ssh -tt",
                      fixed(wss, 0),
                      "ssh -tt " + fixed(ssh, 0),
                      fixed(wss / ssh, 2) + "x",
                      "≥ 1.3x",
                      wss / ssh >= 1.3,
                      {f.wssMbps},
                      Better::kHigher});
    }
  }
  if (o.wants("echo")) {
    const double wsP50 = median(f.wsP50), wsP99 = median(f.wsP99);
    const double wssP50 = median(f.wssP50), wssP99 = median(f.wssP99);
    const double p50Gap = wsP50 - median(x.rawP50);
    rows.push_back({"Echo p50 over ws, µs",
                    fixed(wsP50, 0),
                    "raw reader " + fixed(median(x.rawP50), 0),
                    (p50Gap >= 0 ? "+" : "") + fixed(p50Gap, 0) + " µs",
                    "≤ raw + 100 µs",
                    p50Gap <= 100,
                    {f.wsP50},
                    Better::kLower});
    rows.push_back({"Echo p99 over ws, µs",
                    fixed(wsP99, 0),
                    "raw reader " + fixed(median(x.rawP99), 0),
                    "",
                    "< 1000 µs",
                    wsP99 < 1000,
                    {f.wsP99},
                    Better::kLower});
    rows.push_back({"Echo p50 / p99 over wss, µs",
                    fixed(wssP50, 0) + " / " + fixed(wssP99, 0),
                    "",
                    "",
                    "",
                    {},
                    {f.wssP50, f.wssP99},
                    Better::kLower});
    if (o.ssh()) {
      rows.push_back({"Echo p50 / p99 of ssh -tt, µs",
                      fixed(median(x.sshP50), 0) + " / " + fixed(median(x.sshP99), 0),
                      "",
                      "",
                      "",
                      {},
                      {},
                      Better::kLower});
    }
  }
  // An echo beside a neighbour, in ms, with ssh's over one connection as its reference.
  auto besideRow = [&](const std::string& measure, const std::vector<double>& p50s,
                       const std::vector<double>& p99s, const std::vector<double>& sshP50s,
                       const std::vector<double>& sshP99s, const std::string& target,
                       std::optional<bool> met) {
    rows.push_back({measure,
                    fixed(median(p50s), 2) + " / " + fixed(median(p99s), 2),
                    o.ssh() ? "ssh, one connection " + fixed(median(sshP50s), 2) + " / " +
                                  fixed(median(sshP99s), 2)
                            : "",
                    "",
                    target,
                    met,
                    {p50s, p99s},
                    Better::kLower});
  };
  if (o.wants("neighbour")) {
    besideRow("Echo p50 / p99 beside a slow paste over ws, ms", f.nbP50, f.nbP99, x.sshNbP50,
              x.sshNbP99, "", {});
  }
  if (o.wants("flood")) {
    besideRow("Echo p50 / p99 beside a flood read at 1 MB/s over ws, ms", f.floodP50, f.floodP99,
              x.sshFloodP50, x.sshFloodP99, "p50 < 500 ms", median(f.floodP50) < 500);
  }
  if (f.wsWrites) {
    for (const auto& [over, w] : {std::pair{"ws", *f.wsWrites}, std::pair{"wss", *f.wssWrites}}) {
      rows.push_back({std::string("Messages / writes per 100 MB over ") + over,
                      fixed(w.messages, 0) + " / " + fixed(w.writes, 0),
                      "",
                      "",
                      "",
                      {},
                      {{w.messages}, {w.writes}},
                      Better::kLower});
    }
  }
  for (const auto& [n, us] : f.lineUs) {
    rows.push_back({"CPU per message, " + std::to_string(n) + " sessions a line a second, µs",
                    fixed(median(us), 1),
                    "",
                    "",
                    "< 15 µs",
                    median(us) < 15,
                    {us},
                    Better::kLower});
  }
  if (f.traced) {
    rows.push_back({"System calls per line, " + std::to_string(f.traced->sessions) +
                        " sessions a line a second",
                    fixed(f.traced->syscallsPerLine, 2),
                    "",
                    "",
                    "",
                    {},
                    {{f.traced->syscallsPerLine}},
                    Better::kLower});
  }
  if (o.wants("memory")) {
    std::vector<double> idle, per100, perAll;
    std::size_t threadSpread = 0;
    for (const Memory& m : f.memory) {
      idle.push_back(m.idleKiB);
      per100.push_back((m.at100KiB - m.idleKiB) / 100);
      perAll.push_back((m.atAllKiB - m.idleKiB) / o.sessions);
      threadSpread =
          std::max(threadSpread, std::max({m.threadsIdle, m.threads100, m.threadsAll}) -
                                     std::min({m.threadsIdle, m.threads100, m.threadsAll}));
    }
    const Memory& last = f.memory.back();
    rows.push_back({"RSS idle, KiB",
                    fixed(median(idle), 0),
                    "",
                    "",
                    "< 8192 KiB",
                    median(idle) < 8192,
                    {idle},
                    Better::kLower});
    rows.push_back({"RSS per idle session, 100 sessions, KiB",
                    fixed(median(per100), 1),
                    "",
                    "",
                    "< 64 KiB",
                    median(per100) < 64,
                    {per100},
                    Better::kLower});
    rows.push_back({"RSS per idle session, " + std::to_string(o.sessions) + " sessions, KiB",
                    fixed(median(perAll), 1),
                    "",
                    "",
                    "< 64 KiB",
                    median(perAll) < 64,
                    {perAll},
                    Better::kLower});
    rows.push_back({"Threads idle / 100 / " + std::to_string(o.sessions) + " sessions",
                    std::to_string(last.threadsIdle) + " / " + std::to_string(last.threads100) +
                        " / " + std::to_string(last.threadsAll),
                    "",
                    "",
                    "fixed",
                    threadSpread == 0,
                    {{static_cast<double>(last.threadsIdle)},
                     {static_cast<double>(last.threads100)},
                     {static_cast<double>(last.threadsAll)}},
                    Better::kEqual});
  }
  if (o.wants("throughput")) {
    const double ws = median(f.wsCpu), wss = median(f.wssCpu);
    if (o.ssh()) {
      const double sshd = median(x.sshCpu);
      rows.push_back({"CPU per 100 MB over ws, s",
                      fixed(ws, 2),
                      "sshd " + fixed(sshd, 2),
                      fixed(ws / sshd, 2),
                      "< sshd",
                      ws < sshd,
                      {f.wsCpu},
                      Better::kLower});
      rows.push_back({"CPU per 100 MB over wss, s",
                      fixed(wss, 2),
                      "sshd " + fixed(sshd, 2),
                      fixed(wss / sshd, 2),
                      "< sshd",
                      wss < sshd,
                      {f.wssCpu},
                      Better::kLower});
    } else {
      rows.push_back({"CPU per 100 MB over ws / wss, s",
                      fixed(ws, 2) + " / " + fixed(wss, 2),
                      "",
                      "",
                      "",
                      {},
                      {f.wsCpu, f.wssCpu},
                      Better::kLower});
    }
    rows.push_back({"CPU in user space per 100 MB over ws / wss, s",
                    fixed(median(f.wsUserCpu), 2) + " / " + fixed(median(f.wssUserCpu), 2),
                    "",
                    "",
                    "",
                    {},
                    {f.wsUserCpu, f.wssUserCpu},
                    Better::kLower});
  }
  if (o.wants("start")) {
    rows.push_back({"Start of " + std::to_string(o.starts) + " sessions, ms",
                    fixed(median(f.startMs), 0),
                    "",
                    "",
                    "< 1000 ms",
                    median(f.startMs) < 1000,
                    {f.startMs},
                    Better::kLower});
  }
  if (o.wants("handover")) {
    for (const auto& [n, ms] : f.handoverMs) {
      const double gap = median(f.handoverGapMs.at(n));
      rows.push_back({"Upgrade in place, " + std::to_string(n) +
                          " sessions: SIGUSR2 to agent.hello / longest gap in lines, ms",
                      fixed(median(ms), 1) + " / " + fixed(gap, 1),
                      "",
                      "",
                      "",
                      {},
                      {ms, f.handoverGapMs.at(n)},
                      Better::kLower});
    }
  }
  return rows;
}

// The figures of every run, to standard error; `who` names the program when there are several.
void printRuns(const Options& o, const Figures& f, const References& x, const std::string& who) {
  const std::string runs = "runs" + who + ", ";
  if (o.wants("throughput")) {
    progress(runs + "MB/s: raw " + runsOf(x.rawMbps, 0) + "; ws " + runsOf(f.wsMbps, 0) + "; wss " +
             runsOf(f.wssMbps, 0) + (o.ssh() ? "; ssh " + runsOf(x.sshMbps, 0) : ""));
    progress(runs + "CPU s in user space per 100 MB: ws " + runsOf(f.wsUserCpu, 2) + "; wss " +
             runsOf(f.wssUserCpu, 2));
    progress(runs + "CPU s per 100 MB: ws " + runsOf(f.wsCpu, 2) + "; wss " + runsOf(f.wssCpu, 2) +
             (o.ssh() ? "; sshd " + runsOf(x.sshCpu, 2) : ""));
  }
  if (o.wants("echo")) {
    progress(runs + "echo p50 us: raw " + runsOf(x.rawP50, 0) + "; ws " + runsOf(f.wsP50, 0) +
             "; wss " + runsOf(f.wssP50, 0) + (o.ssh() ? "; ssh " + runsOf(x.sshP50, 0) : ""));
    progress(runs + "echo p99 us: raw " + runsOf(x.rawP99, 0) + "; ws " + runsOf(f.wsP99, 0) +
             "; wss " + runsOf(f.wssP99, 0) + (o.ssh() ? "; ssh " + runsOf(x.sshP99, 0) : ""));
  }
  if (o.wants("neighbour")) {
    progress(runs + "echo p50 / p99 ms beside a slow paste: ws " + runsOf(f.nbP50, 2) + " / " +
             runsOf(f.nbP99, 2) +
             (o.ssh() ? "; ssh " + runsOf(x.sshNbP50, 2) + " / " + runsOf(x.sshNbP99, 2) : ""));
  }
  if (o.wants("flood")) {
    progress(
        runs + "echo p50 / p99 ms beside a flood read at 1 MB/s: ws " + runsOf(f.floodP50, 2) +
        " / " + runsOf(f.floodP99, 2) +
        (o.ssh() ? "; ssh " + runsOf(x.sshFloodP50, 2) + " / " + runsOf(x.sshFloodP99, 2) : ""));
  }
  for (const auto& [n, us] : f.lineUs) {
    progress(runs + "CPU us per message at " + std::to_string(n) + " sessions: " + runsOf(us, 1));
  }
  if (o.wants("start")) progress(runs + "start ms: " + runsOf(f.startMs, 0));
}

int benchMain(const Options& o) {
  // Every session holds two descriptors in the agent; its children inherit this limit.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  const double loadBefore = LoadAverage();
  std::filesystem::create_directories(o.work);
  const Scripts scripts = writeScripts(o);
  const std::size_t expected = o.wants("throughput") ? terminalBytes(o.file) : 0;
  if (expected > 0) progress("output of cat: " + std::to_string(expected) + " terminal bytes");
  progress("load average " + fixed(loadBefore, 2));

  Programs programs;
  for (std::size_t i = 0; i < o.agents.size(); ++i) {
    programs.push_back(std::make_unique<Program>(o, o.agents[i], i, o.agents.size()));
    if (o.agents.size() > 1) progress(programs.back()->name + " is " + o.agents[i]);
  }
  References x;

  if (o.wants("throughput") || o.wants("echo") || o.wants("neighbour") || o.wants("flood") ||
      o.wants("writes") || o.wants("start") || o.wants("lines")) {
    for (const auto& p : programs) {
      p->ws.emplace(p->o, p->gwWs, "ws");
      p->wss.emplace(p->o, p->gwWss, "wss");
    }
    SshBaseline sshBase;
    if (o.ssh()) {
      sshBase = sshBaseline(o);
      progress("ssh: " + std::to_string(sshBase.preamble) + " bytes before the output, sshd " +
               fixed(sshBase.cpu, 2) + " s to connect");
    }

    for (int r = 0; o.wants("throughput") && r < o.runs; ++r) {
      const double per100MB = 1e8 / static_cast<double>(expected);
      // Per chunk: its mean size, the wall time it took, and the processor time of the one who
      // read it from the terminal (the raw reader, or the agent).
      auto costs = [per100MB](const std::string& what, const Flow& f) {
        const double n = static_cast<double>(f.chunks);
        return what + " " + fixed(f.cpu * per100MB, 2) + " + cat " + fixed(f.catCpu * per100MB, 2) +
               " + reader " + fixed(f.readerCpu * per100MB, 2) + " (" + std::to_string(f.chunks) +
               " chunks of " + fixed(static_cast<double>(f.bytes) / n, 0) + " B, " +
               fixed(f.seconds / n * 1e6, 1) + " us each, " + fixed(f.cpu / n * 1e6, 1) +
               " us of CPU)";
      };
      Flow f = rawFlood(scripts, expected);
      x.rawMbps.push_back(f.mbps);
      std::string mbLine = "raw " + fixed(f.mbps, 0);
      std::string cpuLine = costs("raw reader", f);
      for (Program* p : inTurn(programs, r)) {
        f = agentFlood(*p->ws, "flood-ws-" + std::to_string(r), scripts, expected);
        p->f.wsMbps.push_back(f.mbps);
        p->f.wsCpu.push_back(f.cpu * per100MB);
        p->f.wsUserCpu.push_back(f.userCpu * per100MB);
        mbLine += ", " + p->tag + "ws " + fixed(f.mbps, 0);
        cpuLine += "; " + costs(p->name + " ws", f);
        f = agentFlood(*p->wss, "flood-wss-" + std::to_string(r), scripts, expected);
        p->f.wssMbps.push_back(f.mbps);
        p->f.wssCpu.push_back(f.cpu * per100MB);
        p->f.wssUserCpu.push_back(f.userCpu * per100MB);
        mbLine += ", " + p->tag + "wss " + fixed(f.mbps, 0);
        cpuLine += "; " + costs(p->name + " wss", f);
      }
      if (o.ssh()) {
        f = sshFlood(o, sshBase, expected);
        x.sshMbps.push_back(f.mbps);
        x.sshCpu.push_back(f.cpu * per100MB);
        mbLine += ", ssh " + fixed(f.mbps, 0);
      }
      progress("throughput run " + std::to_string(r + 1) + ": " + mbLine + " MB/s");
      progress("  CPU s per 100 MB: " + cpuLine);
    }

    for (int r = 0; o.wants("echo") && r < o.runs; ++r) {
      Latency l = rawEcho(scripts, o.keystrokes);
      x.rawP50.push_back(l.p50);
      x.rawP99.push_back(l.p99);
      std::string line = "p50 raw " + fixed(l.p50, 0);
      for (Program* p : inTurn(programs, r)) {
        l = agentEcho(*p->ws, "echo-ws-" + std::to_string(r), scripts, o.keystrokes);
        p->f.wsP50.push_back(l.p50);
        p->f.wsP99.push_back(l.p99);
        line += ", " + p->tag + "ws " + fixed(l.p50, 0);
        l = agentEcho(*p->wss, "echo-wss-" + std::to_string(r), scripts, o.keystrokes);
        p->f.wssP50.push_back(l.p50);
        p->f.wssP99.push_back(l.p99);
        line += ", " + p->tag + "wss " + fixed(l.p50, 0);
      }
      if (o.ssh()) {
        l = sshEcho(o, o.keystrokes);
        x.sshP50.push_back(l.p50);
        x.sshP99.push_back(l.p99);
        line += ", ssh " + fixed(l.p50, 0);
      }
      progress("echo run " + std::to_string(r + 1) + ": " + line + " us");
    }

    const std::string paste = o.wants("neighbour") ? pasteText() : "";
    for (int r = 0; o.wants("neighbour") && r < o.runs; ++r) {
      auto figures = [](const Neighbour& n) {
        return fixed(n.echo.p50 / 1000, 2) + " / " + fixed(n.echo.p99 / 1000, 2) + " ms (" +
               std::to_string(n.keystrokes) + " keystrokes, paste read in " +
               fixed(n.pasteSeconds, 2) + " s)";
      };
      std::string line;
      for (Program* p : inTurn(programs, r)) {
        const Neighbour n =
            agentNeighbour(*p->ws, "neighbour" + std::to_string(r) + "-", scripts, paste);
        p->f.nbP50.push_back(n.echo.p50 / 1000);
        p->f.nbP99.push_back(n.echo.p99 / 1000);
        line += (line.empty() ? "" : ", ") + p->tag + "ws " + figures(n);
      }
      if (o.ssh()) {
        const Neighbour n = sshNeighbour(o, scripts, paste, r);
        x.sshNbP50.push_back(n.echo.p50 / 1000);
        x.sshNbP99.push_back(n.echo.p99 / 1000);
        line += ", ssh " + figures(n);
      }
      progress("slow neighbour run " + std::to_string(r + 1) + ": echo p50 / p99 " + line);
    }

    for (int r = 0; o.wants("flood") && r < o.runs; ++r) {
      auto figures = [](const FloodEcho& f) {
        return fixed(f.echo.p50 / 1000, 2) + " / " + fixed(f.echo.p99 / 1000, 2) + " ms (" +
               std::to_string(f.keystrokes) + " keystrokes, the flood read at " + fixed(f.mbps, 2) +
               " MB/s)";
      };
      std::string line;
      for (Program* p : inTurn(programs, r)) {
        // A connection of its own each run, as ssh's master is. The kernel grows the gateway's
        // receive buffer with what a connection has carried (up to tcp_rmem's maximum, 32 MiB
        // on some kernels), and at 1 MB/s each megabyte it holds unread is a second the echo
        // waits: on the shared connection each run would wait behind what the throughput runs
        // and the floods before it had grown.
        AgentRun fresh(p->o, p->gwWs, "flood-echo-" + std::to_string(r));
        const FloodEcho f = agentFloodEcho(fresh, "flood-echo" + std::to_string(r) + "-", scripts);
        p->f.floodP50.push_back(f.echo.p50 / 1000);
        p->f.floodP99.push_back(f.echo.p99 / 1000);
        line += (line.empty() ? "" : ", ") + p->tag + "ws " + figures(f);
      }
      if (o.ssh()) {
        const FloodEcho f = sshFloodEcho(o, scripts, r);
        x.sshFloodP50.push_back(f.echo.p50 / 1000);
        x.sshFloodP99.push_back(f.echo.p99 / 1000);
        line += ", ssh " + figures(f);
      }
      progress("flooding neighbour run " + std::to_string(r + 1) + ": echo p50 / p99 " + line);
    }

    if (o.wants("writes")) {
      auto figures = [](const Writes& w) {
        return fixed(w.messages, 0) + " messages, " + fixed(w.writes, 0) + " writes (" + w.calls +
               ")";
      };
      for (Program* p : inTurn(programs, 0)) {
        p->f.wsWrites = agentWrites(p->o, *p->ws, "writes-ws", scripts);
        p->f.wssWrites = agentWrites(p->o, *p->wss, "writes-wss", scripts);
        progress(p->tag + "per 100 MB: ws " + figures(*p->f.wsWrites) + "; wss " +
                 figures(*p->f.wssWrites));
      }
    }

    for (int r = 0; o.wants("lines") && r < o.runs; ++r) {
      for (std::size_t i = 0; i < o.lineSessions.size(); ++i) {
        const int n = o.lineSessions[i];
        const bool trace = i == 0 && r == 0;
        for (Program* p : inTurn(programs, r)) {
          Lines l =
              agentLines(p->o, *p->ws, scripts,
                         "lines" + std::to_string(r) + "-" + std::to_string(n) + "-", n, trace);
          p->f.lineUs[n].push_back(l.usPerMessage);
          progress(p->tag + "lines run " + std::to_string(r + 1) + ", " + std::to_string(n) +
                   " sessions: " + fixed(l.usPerMessage, 1) + " us of CPU per message, " +
                   fixed(l.messagesPerSecond, 0) + " messages a second");
          if (trace) {
            p->f.traced = l;
            progress("  system calls per line: " + fixed(l.syscallsPerLine, 2) + " (" + l.calls +
                     ")");
          }
        }
      }
    }

    for (int r = 0; o.wants("start") && r < o.runs; ++r) {
      std::string line;
      for (Program* p : inTurn(programs, r)) {
        p->f.startMs.push_back(
            agentStart(*p->ws, scripts, "start" + std::to_string(r) + "-", o.starts));
        line += (line.empty() ? "" : ", ") + p->tag + fixed(p->f.startMs.back(), 0) + " ms";
      }
      progress("start run " + std::to_string(r + 1) + ": " + line);
    }

    // The measures below start agents of their own.
    for (const auto& p : programs) {
      p->wss.reset();
      p->ws.reset();
    }
  }

  for (int n : {1, 100, 1000}) {
    for (int r = 0; o.wants("handover") && r < o.runs; ++r) {
      for (Program* p : inTurn(programs, r)) {
        const Handover h = agentHandover(p->o, p->gwWs, scripts, n, r);
        p->f.handoverMs[n].push_back(h.ms);
        p->f.handoverGapMs[n].push_back(h.longestGapMs);
        progress(p->tag + "handover of " + std::to_string(n) + " sessions, run " +
                 std::to_string(r + 1) + ": " + fixed(h.ms, 1) + " ms, longest gap " +
                 fixed(h.longestGapMs, 1) + " ms");
      }
    }
  }
  for (int r = 0; o.wants("memory") && r < o.runs; ++r) {
    for (Program* p : inTurn(programs, r)) {
      p->f.memory.push_back(agentMemory(p->o, p->gwWs, scripts, r));
      const Memory& m = p->f.memory.back();
      progress(p->tag + "memory run " + std::to_string(r + 1) + ": " + fixed(m.idleKiB, 0) +
               " KiB idle, " + fixed(m.at100KiB, 0) + " with 100, " + fixed(m.atAllKiB, 0) +
               " with " + std::to_string(o.sessions) + "; threads " +
               std::to_string(m.threadsIdle) + "/" + std::to_string(m.threads100) + "/" +
               std::to_string(m.threadsAll));
    }
  }
  const double loadAfter = LoadAverage();

  std::cout << "Medians of " << o.runs << " runs";
  if (programs.size() > 1) {
    std::cout << " of " << programs.size() << " programs measured in turn, the order reversed "
              << "every other run";
  }
  if (expected > 0) {
    std::cout << "; " << fixed(static_cast<double>(expected) / 1e6, 0)
              << " MB of terminal output per throughput run";
  }
  if (o.wants("echo")) std::cout << "; " << o.keystrokes << " keystrokes per echo run";
  utsname host{};
  ::uname(&host);
  std::cout << "; " << ::sysconf(_SC_NPROCESSORS_ONLN) << " processors, Linux " << host.release
            << "; load average " << fixed(loadBefore, 2) << " before, " << fixed(loadAfter, 2)
            << " after.\n\n";
  std::vector<std::vector<Row>> tables;
  for (const auto& p : programs) tables.push_back(rowsOf(o, p->f, x));
  if (programs.size() == 1) {
    printTable(tables[0]);
  } else {
    for (std::size_t i = 0; i < programs.size(); ++i) {
      std::cout << (i > 0 ? "\n" : "") << "Agent " << i + 1 << ": " << programs[i]->o.agent
                << "\n\n";
      printTable(tables[i]);
    }
    for (std::size_t i = 1; i < programs.size(); ++i) {
      std::cout << "\nAgent " << i + 1 << " against agent 1: the median over the runs of its "
                << "figure over agent 1's in the same run; within 5 % when no more than 5 % "
                << "worse (threads: the same).\n\n";
      printComparison(programs[0]->o.agent, tables[0], programs[i]->o.agent, tables[i]);
    }
  }

  for (const auto& p : programs) {
    printRuns(o, p->f, x, programs.size() > 1 ? " of " + p->name + " (" + p->o.agent + ")" : "");
  }
  return 0;
}

Options parse(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string*> text = {
      {"--work", &o.work},        {"--file", &o.file},        {"--cert", &o.cert},
      {"--key", &o.key},          {"--ssh-port", &o.sshPort}, {"--ssh-key", &o.sshKey},
      {"--ssh-user", &o.sshUser}, {"--only", &o.only},
  };
  std::map<std::string, int*> numbers = {{"--runs", &o.runs},
                                         {"--keystrokes", &o.keystrokes},
                                         {"--sessions", &o.sessions},
                                         {"--starts", &o.starts}};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
    const std::string v = argv[++i];
    if (a == "--agent") {
      o.agents.push_back(v);
    } else if (auto t = text.find(a); t != text.end()) {
      *t->second = v;
    } else if (auto n = numbers.find(a); n != numbers.end()) {
      *n->second = std::stoi(v);
    } else if (a == "--line-sessions") {
      o.lineSessions.clear();
      std::istringstream in(v);
      for (std::string n; std::getline(in, n, ',');) o.lineSessions.push_back(std::stoi(n));
    } else if (a == "--sshd-pid") {
      o.sshd = static_cast<pid_t>(std::stoi(v));
    } else {
      throw std::runtime_error("unknown option " + a);
    }
  }
  if (o.agents.empty() || o.work.empty() || o.file.empty() || o.cert.empty() || o.key.empty()) {
    throw std::runtime_error("--agent, --work, --file, --cert and --key are required");
  }
  if (o.ssh() && (o.sshKey.empty() || o.sshUser.empty() || o.sshd <= 0)) {
    throw std::runtime_error("--ssh-port needs --ssh-key, --ssh-user and --sshd-pid");
  }
  std::error_code ec;
  o.self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (o.self.empty()) throw std::runtime_error("cannot find this program: " + ec.message());
  if (o.lineSessions.empty() ||
      *std::min_element(o.lineSessions.begin(), o.lineSessions.end()) < 1) {
    throw std::runtime_error("--line-sessions must list positive numbers");
  }
  if (o.runs < 1 || o.keystrokes < 1 || o.sessions < 100 || o.starts < 1) {
    throw std::runtime_error(
        "--runs, --keystrokes and --starts must be positive, --sessions 100 or more");
  }
  return o;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  // A write to a connection the peer has dropped fails instead of ending the bench.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == "--tick") return bench::tickMain();
  try {
    return bench::benchMain(bench::parse(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
}
