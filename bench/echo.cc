// Keystroke echo: timed from the gateway's send to the arrival of its echo, over ws and wss
// beside the raw pseudo-terminal and ssh -tt; then beside a neighbour on the same connection,
// one that takes a paste slowly and one that floods while the gateway reads at 1 MB/s, each
// beside ssh's channels over one connection.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "bench/measures.h"

namespace bench {
namespace {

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

// ---- A flooding neighbour, read at 1 MB/s and at once ----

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

// How the gateway reads the connection while one session floods and another echoes.
struct Pace {
  double rate;                  // bytes a second; 0: each message as soon as it comes
  Clock::duration warmUp;       // reading before the first keystroke
  std::string Scripts::*flood;  // the flooding program
  std::string_view name;        // in progress lines and errors
};
constexpr Pace kSlowRead{kSlowReadRate, kFloodWarmUp, &Scripts::flood, "read at 1 MB/s"};
// Read at once, the flood is the file over and over, for as long as the keystrokes take; the
// queues fill within moments.
constexpr Pace kPromptRead{0, 1s, &Scripts::floodLoop, "read at once"};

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

FloodEcho agentFloodEcho(AgentRun& a, const std::string& prefix, const Scripts& s,
                         const Pace& pace) {
  const std::string echo = prefix + "echo", flood = prefix + "flood";
  a.link().Send(CreateMessage(echo, s.echo));
  std::string early;
  while (early.find(kReady) == std::string::npos) {
    const Received& m = a.Next();
    if (m.type == "session.data" && m.id == echo) early += m.bytes;
    if (m.type == "session.closed" && m.id == echo) throw std::runtime_error("echo session ended");
  }
  const auto start = Clock::now();
  a.link().Send(CreateMessage(flood, s.*pace.flood));
  OpenLoopTyping typing(start + pace.warmUp);
  double read = 0;
  auto type = [&](char c) { a.link().Send(DataMessage(echo, std::string_view(&c, 1))); };
  while (!typing.done()) {
    const auto nextKey = typing.Type(type);
    const auto now = Clock::now();
    if (now - start > pace.warmUp + kFloodTyping + kFloodDrain) {
      throw std::runtime_error("the echoes beside the flood did not come back");
    }
    const auto nextRead = pace.rate == 0
                              ? now
                              : start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(read / pace.rate));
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
FloodEcho sshFloodEcho(const Options& o, const Scripts& s, const Pace& pace, int run) {
  awaitSshdIdle(o.sshd);
  SshMaster ssh(o,
                std::string(pace.rate == 0 ? "ssh-prompt-flood-control-" : "ssh-flood-control-") +
                    std::to_string(run));
  const std::string log = ssh.log;
  const std::vector<std::string>& through = ssh.through;
  PipeChild echo("ssh", sshArgs(o, s.echo, through), log);
  ReadUntil(echo.out(), kReady);
  const auto start = Clock::now();
  PipeChild flood("ssh", sshArgs(o, s.*pace.flood, through), log);
  ::fcntl(flood.out(), F_SETFL, ::fcntl(flood.out(), F_GETFL) | O_NONBLOCK);
  OpenLoopTyping typing(start + pace.warmUp);
  auto type = [&](char c) { WriteAll(echo.in(), std::string_view(&c, 1), "a keystroke to ssh"); };
  std::vector<char> buf(65536);
  double read = 0;
  while (!typing.done()) {
    const auto nextKey = typing.Type(type);
    const auto now = Clock::now();
    if (now - start > pace.warmUp + kFloodTyping + kFloodDrain) {
      throw std::runtime_error("the echoes beside the flood did not come back over ssh");
    }
    // The flood is read in pieces of kSlowReadPiece or more, when the rate allows one (at once,
    // whatever has come); the echo as soon as it comes.
    const double allowed =
        pace.rate == 0 ? static_cast<double>(buf.size()) : seconds(now - start) * pace.rate - read;
    const auto nextRead =
        pace.rate == 0
            ? now
            : start + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>((read + kSlowReadPiece) / pace.rate));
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

}  // namespace

void MeasureEcho(Bench& b) {
  const Options& o = b.o;
  const Scripts& scripts = b.scripts;
  References& x = b.x;
  for (int r = 0; o.wants("echo") && r < o.runs; ++r) {
    Latency l = rawEcho(scripts, o.keystrokes);
    x.rawP50.push_back(l.p50);
    x.rawP99.push_back(l.p99);
    std::string line = "p50 raw " + fixed(l.p50, 0);
    for (Program* p : inTurn(b.programs, r)) {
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
}

void MeasureNeighbour(Bench& b) {
  const Options& o = b.o;
  const Scripts& scripts = b.scripts;
  References& x = b.x;
  const std::string paste = o.wants("neighbour") ? pasteText() : "";
  for (int r = 0; o.wants("neighbour") && r < o.runs; ++r) {
    auto figures = [](const Neighbour& n) {
      return fixed(n.echo.p50 / 1000, 2) + " / " + fixed(n.echo.p99 / 1000, 2) + " ms (" +
             std::to_string(n.keystrokes) + " keystrokes, paste read in " +
             fixed(n.pasteSeconds, 2) + " s)";
    };
    std::string line;
    for (Program* p : inTurn(b.programs, r)) {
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
}

namespace {

// The runs of the flooding neighbour at one pace, into the figures given; what follows
// "flooding neighbour" in progress lines.
void floodEchoRuns(Bench& b, const Pace& pace, const std::string& what,
                   std::vector<double> Figures::*p50, std::vector<double> Figures::*p99,
                   std::vector<double> References::*sshP50,
                   std::vector<double> References::*sshP99) {
  const Options& o = b.o;
  const Scripts& scripts = b.scripts;
  References& x = b.x;
  const std::string name = pace.rate == 0 ? "prompt-flood-echo" : "flood-echo";
  for (int r = 0; o.wants("flood") && r < o.runs; ++r) {
    auto figures = [](const FloodEcho& f) {
      return fixed(f.echo.p50 / 1000, 2) + " / " + fixed(f.echo.p99 / 1000, 2) + " ms (" +
             std::to_string(f.keystrokes) + " keystrokes, the flood read at " + fixed(f.mbps, 2) +
             " MB/s)";
    };
    std::string line;
    for (Program* p : inTurn(b.programs, r)) {
      // A connection of its own each run, as ssh's master is. The kernel grows the gateway's
      // receive buffer with what a connection has carried (up to tcp_rmem's maximum, 32 MiB
      // on some kernels), and at 1 MB/s each megabyte it holds unread is a second the echo
      // waits: on the shared connection each run would wait behind what the throughput runs
      // and the floods before it had grown.
      AgentRun fresh(p->o, p->gwWs, name + "-" + std::to_string(r));
      const FloodEcho f = agentFloodEcho(fresh, name + std::to_string(r) + "-", scripts, pace);
      (p->f.*p50).push_back(f.echo.p50 / 1000);
      (p->f.*p99).push_back(f.echo.p99 / 1000);
      line += (line.empty() ? "" : ", ") + p->tag + "ws " + figures(f);
    }
    if (o.ssh()) {
      const FloodEcho f = sshFloodEcho(o, scripts, pace, r);
      (x.*sshP50).push_back(f.echo.p50 / 1000);
      (x.*sshP99).push_back(f.echo.p99 / 1000);
      line += ", ssh " + figures(f);
    }
    progress("flooding neighbour" + what + " run " + std::to_string(r + 1) + ": echo p50 / p99 " +
             line);
  }
}

}  // namespace

void MeasureFloodEcho(Bench& b) {
  floodEchoRuns(b, kSlowRead, "", &Figures::floodP50, &Figures::floodP99, &References::sshFloodP50,
                &References::sshFloodP99);
  floodEchoRuns(b, kPromptRead, " read at once", &Figures::promptP50, &Figures::promptP99,
                &References::sshPromptP50, &References::sshPromptP99);
}

void EchoRows(const Options& o, const Figures& f, const References& x, std::vector<Row>& rows) {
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
    rows.push_back(figureRow("Echo p50 / p99 over wss, µs",
                             fixed(wssP50, 0) + " / " + fixed(wssP99, 0), {f.wssP50, f.wssP99}));
    if (o.ssh()) {
      rows.push_back(figureRow("Echo p50 / p99 of ssh -tt, µs",
                               fixed(median(x.sshP50), 0) + " / " + fixed(median(x.sshP99), 0),
                               {}));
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
    besideRow("Echo p50 / p99 beside a flood read at once over ws, ms", f.promptP50, f.promptP99,
              x.sshPromptP50, x.sshPromptP99, "p50 < 1 ms, p99 < 2 ms",
              median(f.promptP50) < 1 && median(f.promptP99) < 2);
  }
}

void EchoRuns(const Options& o, const Figures& f, const References& x, const std::string& runs) {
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
    progress(
        runs + "echo p50 / p99 ms beside a flood read at once: ws " + runsOf(f.promptP50, 2) +
        " / " + runsOf(f.promptP99, 2) +
        (o.ssh() ? "; ssh " + runsOf(x.sshPromptP50, 2) + " / " + runsOf(x.sshPromptP99, 2) : ""));
  }
}

}  // namespace bench
