// Scale: thousands of sessions on one connection, each printing a line a second, as a host
// of busy terminals does; the agent's processor time per line and its system calls per line.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "bench/measures.h"

namespace bench {
namespace {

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
// and, when asked, its system calls per line over another.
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
    CallCount st(o, a.pid(), prefix + "lines");
    const std::size_t lines = countMessages(a, kLinesWindow);
    const auto calls = st.Stop();
    l.syscallsPerLine = calls.at("total") / static_cast<double>(lines);
    l.calls = callList(calls, 1 / static_cast<double>(lines), 2);
    l.how = st.how();
  }
  closeAll(a, ids);
  return l;
}
}  // namespace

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

void MeasureLines(Bench& b) {
  const Options& o = b.o;
  const Scripts& scripts = b.scripts;
  for (int r = 0; o.wants("lines") && r < o.runs; ++r) {
    for (std::size_t i = 0; i < o.lineSessions.size(); ++i) {
      const int n = o.lineSessions[i];
      const bool trace = i == 0 && r == 0;
      const FloorLines fl = floorLines(o, scripts, n, kLinesSettle, kLinesWindow);
      b.x.floorUs[n].push_back(fl.usPerLine);
      progress("floor lines run " + std::to_string(r + 1) + ", " + std::to_string(n) +
               " sessions: " + fixed(fl.usPerLine, 1) + " us of CPU per line, " +
               fixed(fl.linesPerSecond, 0) + " lines a second");
      for (Program* p : inTurn(b.programs, r)) {
        Lines l = agentLines(p->o, *p->ws, scripts,
                             "lines" + std::to_string(r) + "-" + std::to_string(n) + "-", n, trace);
        p->f.lineUs[n].push_back(l.usPerMessage);
        progress(p->tag + "lines run " + std::to_string(r + 1) + ", " + std::to_string(n) +
                 " sessions: " + fixed(l.usPerMessage, 1) + " us of CPU per message, " +
                 fixed(l.messagesPerSecond, 0) + " messages a second");
        if (trace) {
          p->f.traced = l;
          progress("  system calls per line, by " + l.how + ": " + fixed(l.syscallsPerLine, 2) +
                   " (" + l.calls + ")");
        }
      }
    }
  }
}

void LinesRows(const Figures& f, const References& x, std::vector<Row>& rows) {
  for (const auto& [n, us] : f.lineUs) {
    rows.push_back({"CPU per message, " + std::to_string(n) + " sessions a line a second, µs",
                    fixed(median(us), 1),
                    "",
                    "",
                    "< 15 µs",
                    median(us) < 15,
                    {us},
                    Better::kLower});
    // The agent beside the floor loop, a reference row as ssh's echo is: the comparison of
    // two programs has the row above.
    if (auto floor = x.floorUs.find(n); floor != x.floorUs.end()) {
      const double agent = median(us), least = median(floor->second);
      rows.push_back({"CPU per line against the floor loop, " + std::to_string(n) +
                          " sessions a line a second, µs",
                      fixed(agent, 1),
                      "floor " + fixed(least, 1),
                      fixed(agent / least, 2) + "x",
                      "≤ 1.15x",
                      agent / least <= 1.15,
                      {},
                      Better::kLower});
    }
  }
  if (f.traced) {
    rows.push_back(figureRow("System calls per line, " + std::to_string(f.traced->sessions) +
                                 " sessions a line a second",
                             fixed(f.traced->syscallsPerLine, 2), {{f.traced->syscallsPerLine}}));
  }
}

void LinesRuns(const Figures& f, const References& x, const std::string& runs) {
  for (const auto& [n, us] : f.lineUs) {
    progress(runs + "CPU us per message at " + std::to_string(n) + " sessions: " + runsOf(us, 1));
    if (auto floor = x.floorUs.find(n); floor != x.floorUs.end()) {
      progress(runs + "CPU us per line of the floor loop at " + std::to_string(n) +
               " sessions: " + runsOf(floor->second, 1));
    }
  }
}

}  // namespace bench
