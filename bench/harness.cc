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
//
// This file is the harness: the options, the order in which the measures run, and the table;
// harness.h says what the measures share and measures.h where each family of them lives.
#include "bench/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

#include "bench/measures.h"
#include "internal/config/config.h"

namespace bench {
namespace {

constexpr std::string_view kUsage =
    R"(usage: agent_bench --agent PATH [--agent PATH...] --work DIR --file PATH --cert PEM
                   --key PEM [--ssh-port N --ssh-key PATH --ssh-user NAME --sshd-pid PID]
                   [--runs N] [--keystrokes N] [--sessions N] [--starts N]
                   [--only throughput,echo,neighbour,flood,writes,start,memory,lines,handover]
                   [--line-sessions N,M,...]
       agent_bench --tick
       agent_bench --floor PORT N PROGRAM
Runs the agent at PATH against a bench gateway on 127.0.0.1 (ws, and wss with the
certificate, which the agent trusts through SSL_CERT_FILE), the raw pseudo-terminal reader
and, when an sshd is given, ssh -tt; prints a Markdown table of medians to standard output
and progress to standard error. DIR is a working directory, made if missing; FILE is the
output to cat. The socket writes and the system calls per line are counted with the kernel's
tracepoints through perf where it can use them, else with strace; one of them must be on the
PATH. --line-sessions lists the session counts for the processor time per
line (default 1000,3000); the system calls per line are counted at the first.
Given --agent more than once, measures the programs in turn within each run (the order
reversed every other run), each with its own gateways and working directory DIR/a0, DIR/a1…;
prints each one's table, then each beside the first: the ratio of its figures to the first's,
and whether it is no more than 5 % worse.
--tick prints a numbered line a second until its output fails (a session of the line figures).
--floor runs the floor loop of the line figures: N sessions of PROGRAM on terminals, read by one
level-triggered epoll loop and written to 127.0.0.1:PORT, until that connection ends.
)";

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

}  // namespace

bool Options::wants(std::string_view measure) const {
  return only.empty() ||
         ("," + only + ",").find("," + std::string(measure) + ",") != std::string::npos;
}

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

std::string runsOf(const std::vector<double>& v, int decimals) {
  std::string s;
  for (double x : v) {
    if (!s.empty()) s += ' ';
    s += fixed(x, decimals);
  }
  return s;
}

Scripts writeScripts(const Options& o) {
  Scripts s{o.work + "/flood.sh", o.work + "/echo.sh",           o.work + "/idle.sh",
            o.work + "/slow.sh",  o.work + "/flood-on-enter.sh", o.work + "/tick.sh",
            o.work + "/lines.sh", o.work + "/flood-loop.sh"};
  WriteFile(s.lines,
            "#!/bin/sh\nstty -echo\ni=0\nwhile :; do i=$((i+1)); echo n-$i; sleep 0.01; done\n",
            0755);
  WriteFile(s.flood, "#!/bin/sh\nexec cat '" + o.file + "'\n", 0755);
  WriteFile(s.floodLoop, "#!/bin/sh\nwhile :; do cat '" + o.file + "'; done\n", 0755);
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

AgentRun::AgentRun(const Options& o, Gateway& gw, const std::string& name) {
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
  // Each agent has a service manager to speak to, as under systemd, with its store.
  service_ = std::make_unique<ServiceStandIn>(home + "/notify");
  env.push_back("NOTIFY_SOCKET=" + service_->address());
  program_ = o.agent;
  log_ = home + "/agent.log";
  env_ = env;
  child_ = LoggedChild(o.agent, {"run"}, env, log_);
  link_ = gw.Accept(30s);
  while (Next().type != "agent.hello") {
  }
}

void AgentRun::KillAndRestart(Gateway& gw) {
  child_.Signal(SIGKILL);
  child_.Wait(20s);
  auto [names, fds] = service_->Store();
  std::vector<std::string> env = env_;
  env.push_back("LISTEN_FDS=" + std::to_string(fds.size()));
  env.push_back("LISTEN_FDNAMES=" + names);
  // LISTEN_PID names the process that takes them, known only once it runs.
  child_ =
      LoggedChild("/bin/sh", {"-c", "LISTEN_PID=$$ exec \"$0\" run", program_}, env, log_, fds);
  Reconnect(gw);
}

AgentRun::~AgentRun() {
  child_.Signal(SIGTERM);
  if (child_.Wait(20s) == -1) child_.Signal(SIGKILL);
}

void AgentRun::Reconnect(Gateway& gw) {
  link_ = gw.Accept(30s);
  while (Next().type != "agent.hello") {
  }
}

const Received& AgentRun::Next() {
  for (;;) {
    const std::string_view text = link_->Read();
    size_ = text.size();
    if (Decode(text, msg_)) return msg_;
  }
}

void NumberedLines::Take(const Received& m) {
  if (m.type != "session.data" || m.id != id_) return;
  partial_ += m.bytes;
  for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    std::string line = partial_.substr(0, end);
    partial_.erase(0, end + 1);
    if (line.rfind("n-", 0) != 0) continue;
    const long number = std::stol(line.substr(2));
    if (strict_ && number != last_ + 1) {
      throw std::runtime_error("numbered line " + std::to_string(number) + " after " +
                               std::to_string(last_) + " across the " + across_);
    }
    if (number <= last_) continue;
    last_ = number;
    arrivals_.push_back(Clock::now());
  }
}

double NumberedLines::LongestGapMs(std::size_t from) const {
  double longest = 0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < arrivals_.size(); ++i) {
    longest = std::max(longest, seconds(arrivals_[i] - arrivals_[i - 1]) * 1000);
  }
  return longest;
}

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

// ssh to the bench's sshd with the given options; with a command, on a pseudo-terminal (-tt).
std::vector<std::string> sshArgs(const Options& o, const std::string& command,
                                 const std::vector<std::string>& options) {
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

namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// perf with the system-call tracepoints of this kernel, and the right to use them.
bool tracepoints() {
  static const bool there = [] {
    if (!onPath("perf") || ::access("/sys/kernel/tracing/events/syscalls", R_OK) != 0) {
      return false;
    }
    const int status =
        std::system("perf stat -e syscalls:sys_enter_getpid -x, -o /dev/null true >/dev/null 2>&1");
    return status == 0;
  }();
  return there;
}

}  // namespace

CallCount::CallCount(const Options& o, pid_t pid, const std::string& name, const std::string& calls)
    : perf_(tracepoints()),
      out_(o.work + "/" + name + (tracepoints() ? ".perf" : ".strace")),
      log_(out_ + "-log") {
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  if (!perf_) {
    std::vector<std::string> args = {"-f", "-c", "-o", out_};
    if (!calls.empty()) args.insert(args.end(), {"-e", "trace=" + calls});
    args.insert(args.end(), {"-p", std::to_string(pid)});
    child_ = LoggedChild("strace", args, env, log_);
    // strace says so on its standard error once it holds the process.
    const auto deadline = Clock::now() + 30s;
    while (ReadFile(log_).find("attached") == std::string::npos) {
      if (Clock::now() > deadline) {
        throw std::runtime_error("strace did not attach: " + ReadFile(log_));
      }
      std::this_thread::sleep_for(10ms);
    }
    return;
  }
  std::string events;
  if (calls.empty()) {
    events = "syscalls:sys_enter_*";
  } else {
    std::istringstream names(calls);
    for (std::string call; std::getline(names, call, ',');) {
      events += (events.empty() ? "" : ",") + std::string("syscalls:sys_enter_") + call;
    }
  }
  // Counted from the moment perf says it counts: it starts with its events off, and turns
  // them on when told through one fifo, answering through the other.
  const std::string control = out_ + "-control", ack = out_ + "-ack";
  for (const std::string& fifo : {control, ack}) {
    ::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo);
  }
  child_ = LoggedChild("perf",
                       {"stat", "-x,", "-o", out_, "-D", "-1", "--control",
                        "fifo:" + control + "," + ack, "-e", events, "-p", std::to_string(pid)},
                       env, log_);
  const auto deadline = Clock::now() + 30s;
  Fd ctl;
  // Opens without waiting once perf holds the fifo.
  while ((ctl = Fd(::open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC))).get() < 0) {
    if (Clock::now() > deadline) throw std::runtime_error("perf did not start: " + ReadFile(log_));
    std::this_thread::sleep_for(10ms);
  }
  Fd answer(::open(ack.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (answer.get() < 0 || ::write(ctl.get(), "enable\n", 7) != 7) {
    throw std::runtime_error("perf's control fifo");
  }
  std::string said;
  while (said.find("ack") == std::string::npos) {
    if (Clock::now() > deadline) throw std::runtime_error("perf did not enable: " + ReadFile(log_));
    char buf[16];
    const ssize_t n = ::read(answer.get(), buf, sizeof buf);
    if (n > 0) {
      said.append(buf, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
}

std::map<std::string, double> CallCount::Stop() {
  child_.Signal(SIGINT);
  const char* tool = perf_ ? "perf" : "strace";
  if (child_.Wait(60s) == -1) throw std::runtime_error(std::string(tool) + " did not stop");
  std::map<std::string, double> calls;
  std::istringstream in(ReadFile(out_));
  std::string line;
  double total = 0;
  while (std::getline(in, line)) {
    if (perf_) {
      // "count,unit,syscalls:sys_enter_NAME,…"; "<not counted>" for a call never made.
      const auto first = line.find(',');
      const std::string tag = ",syscalls:sys_enter_";
      const auto at = line.find(tag);
      if (first == std::string::npos || at == std::string::npos ||
          !std::isdigit(static_cast<unsigned char>(line[0]))) {
        continue;
      }
      const auto from = at + tag.size();
      const std::string call = line.substr(from, line.find(',', from) - from);
      const double n = std::stod(line.substr(0, first));
      if (n == 0) continue;
      calls[call] = n;
      total += n;
      continue;
    }
    // "% time  seconds  usecs/call  calls  [errors]  syscall", the errors column empty for
    // calls that never failed.
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if ((f.size() != 5 && f.size() != 6) || !std::isdigit(static_cast<unsigned char>(f[0][0]))) {
      continue;
    }
    calls[f.back()] = std::stod(f[3]);
  }
  if (perf_) {
    calls["total"] = total;
  } else if (calls.count("total") == 0) {
    throw std::runtime_error("no strace summary in " + out_);
  }
  return calls;
}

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

Program::Program(const Options& base, const std::string& path, std::size_t index, std::size_t count)
    : o(base), gwWss(base.cert, base.key) {
  o.agent = path;
  o.work = base.work + "/a" + std::to_string(index);
  std::filesystem::create_directories(o.work);
  if (count > 1) {
    name = "agent " + std::to_string(index + 1);
    tag = name + " ";
  }
}

std::vector<Program*> inTurn(const Programs& programs, int r) {
  std::vector<Program*> order;
  for (const auto& p : programs) order.push_back(p.get());
  if (r % 2 == 1) std::reverse(order.begin(), order.end());
  return order;
}

namespace {

// ---- The table ----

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

// Medians and ratios of one program, in the order of the table.
std::vector<Row> rowsOf(const Options& o, const Figures& f, const References& x) {
  std::vector<Row> rows;
  ThroughputRows(o, f, x, rows);
  EchoRows(o, f, x, rows);
  WritesRows(f, rows);
  LinesRows(f, x, rows);
  MemoryRows(o, f, rows);
  CpuRows(o, f, x, rows);
  StartRows(o, f, rows);
  HandoverRows(o, f, rows);
  CrashRows(o, f, rows);
  return rows;
}

// The figures of every run, to standard error; `who` names the program when there are several.
void printRuns(const Options& o, const Figures& f, const References& x, const std::string& who) {
  const std::string runs = "runs" + who + ", ";
  ThroughputRuns(o, f, x, runs);
  EchoRuns(o, f, x, runs);
  LinesRuns(f, x, runs);
  StartRuns(o, f, runs);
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
  Bench b{o, scripts, programs, x, expected, {}};

  if (o.wants("throughput") || o.wants("echo") || o.wants("neighbour") || o.wants("flood") ||
      o.wants("writes") || o.wants("start") || o.wants("lines")) {
    for (const auto& p : programs) {
      p->ws.emplace(p->o, p->gwWs, "ws");
      p->wss.emplace(p->o, p->gwWss, "wss");
    }
    if (o.ssh()) {
      b.sshBase = sshBaseline(o);
      progress("ssh: " + std::to_string(b.sshBase.preamble) + " bytes before the output, sshd " +
               fixed(b.sshBase.cpu, 2) + " s to connect");
    }
    MeasureThroughput(b);
    MeasureEcho(b);
    MeasureNeighbour(b);
    MeasureFloodEcho(b);
    MeasureWrites(b);
    MeasureLines(b);
    MeasureStart(b);

    // The measures below start agents of their own.
    for (const auto& p : programs) {
      p->wss.reset();
      p->ws.reset();
    }
  }

  MeasureHandover(b);
  MeasureCrash(b);
  MeasureMemory(b);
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
    if (argc == 5 && std::string_view(argv[1]) == "--floor") {
      return bench::floorMain(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]),
                              argv[4]);
    }
    return bench::benchMain(bench::parse(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
}
