// The upgrade in place: an agent with 1, 100 or 1000 sessions, one of them printing a numbered
// line every 10 ms, hands them over to the program installed at its path on SIGUSR2; the time
// to the new program's connection and the longest pause in the lines across it.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/measures.h"

namespace bench {
namespace {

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

  // When each numbered line arrived; the numbers must run on without a gap or a repeat.
  NumberedLines lines("lines", true, "handover");
  auto take = [&](const Received& m) { lines.Take(m); };
  while (lines.last() < 50) take(a.Next());
  const std::size_t before = lines.count();

  const auto t0 = Clock::now();
  if (::kill(a.pid(), SIGUSR2) != 0) throw std::runtime_error("kill SIGUSR2");
  // The old connection ends with the agent's close frame.
  try {
    for (;;) take(a.Next());
  } catch (const std::exception&) {
  }
  a.Reconnect(gw);
  const auto hello = Clock::now();
  const long target = lines.last() + 100;
  while (lines.last() < target) take(a.Next());

  Handover h;
  h.ms = seconds(hello - t0) * 1000;
  h.longestGapMs = lines.LongestGapMs(before);
  closeAll(a, ids);
  return h;
}

}  // namespace

void MeasureHandover(Bench& b) {
  const Options& o = b.o;
  const Scripts& scripts = b.scripts;
  for (int n : {1, 100, 1000}) {
    for (int r = 0; o.wants("handover") && r < o.runs; ++r) {
      for (Program* p : inTurn(b.programs, r)) {
        const Handover h = agentHandover(p->o, p->gwWs, scripts, n, r);
        p->f.handoverMs[n].push_back(h.ms);
        p->f.handoverGapMs[n].push_back(h.longestGapMs);
        progress(p->tag + "handover of " + std::to_string(n) + " sessions, run " +
                 std::to_string(r + 1) + ": " + fixed(h.ms, 1) + " ms, longest gap " +
                 fixed(h.longestGapMs, 1) + " ms");
      }
    }
  }
}

void HandoverRows(const Options& o, const Figures& f, std::vector<Row>& rows) {
  if (o.wants("handover")) {
    for (const auto& [n, ms] : f.handoverMs) {
      const double gap = median(f.handoverGapMs.at(n));
      rows.push_back(figureRow("Upgrade in place, " + std::to_string(n) +
                                   " sessions: SIGUSR2 to agent.hello / longest gap in lines, ms",
                               fixed(median(ms), 1) + " / " + fixed(gap, 1),
                               {ms, f.handoverGapMs.at(n)}));
    }
  }
}

}  // namespace bench
