// The agent's own death: an agent with 1, 100 or 1000 sessions, one of them printing a numbered
// line every 10 ms, is killed with SIGKILL and started again with what its service manager's
// store kept; the time from the kill to the new agent's "agent.hello" (the service manager's
// own pause before a restart, a second in the unit, comes on top), and the longest pause in the
// lines across it.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "bench/measures.h"

namespace bench {
namespace {

struct Recovery {
  double ms = 0;            // from the SIGKILL to the new agent's "agent.hello"
  double longestGapMs = 0;  // between two numbered lines that arrived, across the death
};

Recovery agentRecovery(const Options& o, Gateway& gw, const Scripts& s, int n, int run) {
  const std::string name = "crash" + std::to_string(n) + "-" + std::to_string(run);
  AgentRun a(o, gw, name);
  auto ids = sessionIDs("idle", 0, n - 1);
  for (const auto& id : ids) a.link().Send(CreateMessage(id, s.idle));
  a.link().Send(CreateMessage("lines", s.lines));
  ids.push_back("lines");
  awaitStarted(a, ids);
  // Every session's two descriptors and the record's two copies are in the store.
  const std::size_t stored = 2 * ids.size() + 2;
  const auto until = Clock::now() + 60s;
  while (a.service().Stored() < stored) {
    if (Clock::now() > until) throw std::runtime_error("the store never held every session");
    std::this_thread::sleep_for(1ms);
  }

  // A crash may lose what the agent had read and not delivered, never reorder it.
  NumberedLines lines("lines", false, "crash");
  auto take = [&](const Received& m) { lines.Take(m); };
  while (lines.last() < 50) take(a.Next());
  const std::size_t before = lines.count();

  const auto t0 = Clock::now();
  a.KillAndRestart(gw);
  const auto hello = Clock::now();
  lines.DropPartial();
  const long target = lines.last() + 100;
  while (lines.last() < target) take(a.Next());

  Recovery r;
  r.ms = seconds(hello - t0) * 1000;
  r.longestGapMs = lines.LongestGapMs(before);
  closeAll(a, ids);
  return r;
}

}  // namespace

void MeasureCrash(Bench& b) {
  const Options& o = b.o;
  for (int n : {1, 100, 1000}) {
    for (int r = 0; o.wants("crash") && r < o.runs; ++r) {
      for (Program* p : inTurn(b.programs, r)) {
        const Recovery c = agentRecovery(p->o, p->gwWs, b.scripts, n, r);
        p->f.crashMs[n].push_back(c.ms);
        p->f.crashGapMs[n].push_back(c.longestGapMs);
        progress(p->tag + "recovery of " + std::to_string(n) + " sessions, run " +
                 std::to_string(r + 1) + ": " + fixed(c.ms, 1) + " ms, longest gap " +
                 fixed(c.longestGapMs, 1) + " ms");
      }
    }
  }
}

void CrashRows(const Options& o, const Figures& f, std::vector<Row>& rows) {
  if (!o.wants("crash")) return;
  for (const auto& [n, ms] : f.crashMs) {
    const double gap = median(f.crashGapMs.at(n));
    rows.push_back(figureRow("Crash, " + std::to_string(n) +
                                 " sessions: SIGKILL to agent.hello / longest gap in lines, ms",
                             fixed(median(ms), 1) + " / " + fixed(gap, 1),
                             {ms, f.crashGapMs.at(n)}));
  }
}

}  // namespace bench
