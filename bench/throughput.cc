// Output throughput: the agent's sessions cat a file over ws and over wss, beside the same
// program on a pseudo-terminal read directly (the limit of the path) and beside ssh -tt; the
// processor time each spends per 100 MB; and the messages and socket writes the agent makes
// per 100 MB.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/harness.h"
#include "bench/measures.h"

namespace bench {
namespace {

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

// The time and rate of a flood whose first bytes came at first and its last at end, once all
// that was expected has come; who says in an error who had what.
void timeFlood(Flow& f, Clock::time_point first, Clock::time_point end, std::size_t expected,
               const std::string& who) {
  if (f.bytes != expected) {
    throw std::runtime_error(who + " " + std::to_string(f.bytes) + " bytes of " +
                             std::to_string(expected));
  }
  f.seconds = seconds(end - first);
  f.mbps = static_cast<double>(f.bytes) / f.seconds / 1e6;
}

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
  timeFlood(f, first, end, expected, "the agent delivered");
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
  timeFlood(f, first, end, expected, "the raw reader got");
  return f;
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

// The flood once more, counting the agent's writes, attached once the session's
// program is waiting for its line, so that only the agent's own calls count.
Writes agentWrites(const Options& o, AgentRun& a, const std::string& id, const Scripts& s) {
  a.link().Send(CreateMessage(id, s.floodOnEnter));
  std::string early;
  while (early.find(kReady) == std::string::npos) {
    const Received& m = a.Next();
    if (m.type == "session.data" && m.id == id) early += m.bytes;
    if (m.type == "session.closed" && m.id == id) throw std::runtime_error("flood session ended");
  }
  CallCount trace(o, a.pid(), id, "sendmsg,sendto,write,writev");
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

}  // namespace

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

void MeasureThroughput(Bench& b) {
  const Options& o = b.o;
  const Scripts& scripts = b.scripts;
  References& x = b.x;
  const std::size_t expected = b.expected;
  const SshBaseline& sshBase = b.sshBase;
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
    for (Program* p : inTurn(b.programs, r)) {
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
}

void MeasureWrites(Bench& b) {
  const Options& o = b.o;
  const Scripts& scripts = b.scripts;
  if (o.wants("writes")) {
    auto figures = [](const Writes& w) {
      return fixed(w.messages, 0) + " messages, " + fixed(w.writes, 0) + " writes (" + w.calls +
             ")";
    };
    for (Program* p : inTurn(b.programs, 0)) {
      p->f.wsWrites = agentWrites(p->o, *p->ws, "writes-ws", scripts);
      p->f.wssWrites = agentWrites(p->o, *p->wss, "writes-wss", scripts);
      progress(p->tag + "per 100 MB: ws " + figures(*p->f.wsWrites) + "; wss " +
               figures(*p->f.wssWrites));
    }
  }
}

void ThroughputRows(const Options& o, const Figures& f, const References& x,
                    std::vector<Row>& rows) {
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
}

void WritesRows(const Figures& f, std::vector<Row>& rows) {
  if (f.wsWrites) {
    for (const auto& [over, w] : {std::pair{"ws", *f.wsWrites}, std::pair{"wss", *f.wssWrites}}) {
      rows.push_back(figureRow(std::string("Messages / writes per 100 MB over ") + over,
                               fixed(w.messages, 0) + " / " + fixed(w.writes, 0),
                               {{w.messages}, {w.writes}}));
    }
  }
}

void CpuRows(const Options& o, const Figures& f, const References& x, std::vector<Row>& rows) {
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
      rows.push_back(figureRow("CPU per 100 MB over ws / wss, s",
                               fixed(ws, 2) + " / " + fixed(wss, 2), {f.wsCpu, f.wssCpu}));
    }
    rows.push_back(figureRow("CPU in user space per 100 MB over ws / wss, s",
                             fixed(median(f.wsUserCpu), 2) + " / " + fixed(median(f.wssUserCpu), 2),
                             {f.wsUserCpu, f.wssUserCpu}));
  }
}

void ThroughputRuns(const Options& o, const Figures& f, const References& x,
                    const std::string& runs) {
  if (o.wants("throughput")) {
    progress(runs + "MB/s: raw " + runsOf(x.rawMbps, 0) + "; ws " + runsOf(f.wsMbps, 0) + "; wss " +
             runsOf(f.wssMbps, 0) + (o.ssh() ? "; ssh " + runsOf(x.sshMbps, 0) : ""));
    progress(runs + "CPU s in user space per 100 MB: ws " + runsOf(f.wsUserCpu, 2) + "; wss " +
             runsOf(f.wssUserCpu, 2));
    progress(runs + "CPU s per 100 MB: ws " + runsOf(f.wsCpu, 2) + "; wss " + runsOf(f.wssCpu, 2) +
             (o.ssh() ? "; sshd " + runsOf(x.sshCpu, 2) : ""));
  }
}

}  // namespace bench
