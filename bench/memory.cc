// Memory and starts: the resident memory and threads of a fresh agent, idle and with 100 and
// a thousand idle sessions; and the time to start 200 sessions asked for at once.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "bench/measures.h"

namespace bench {
namespace {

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
}  // namespace

void MeasureStart(Bench& b) {
  const Options& o = b.o;
  const Scripts& scripts = b.scripts;
  for (int r = 0; o.wants("start") && r < o.runs; ++r) {
    std::string line;
    for (Program* p : inTurn(b.programs, r)) {
      p->f.startMs.push_back(
          agentStart(*p->ws, scripts, "start" + std::to_string(r) + "-", o.starts));
      line += (line.empty() ? "" : ", ") + p->tag + fixed(p->f.startMs.back(), 0) + " ms";
    }
    progress("start run " + std::to_string(r + 1) + ": " + line);
  }
}

void MeasureMemory(Bench& b) {
  const Options& o = b.o;
  const Scripts& scripts = b.scripts;
  for (int r = 0; o.wants("memory") && r < o.runs; ++r) {
    for (Program* p : inTurn(b.programs, r)) {
      p->f.memory.push_back(agentMemory(p->o, p->gwWs, scripts, r));
      const Memory& m = p->f.memory.back();
      progress(p->tag + "memory run " + std::to_string(r + 1) + ": " + fixed(m.idleKiB, 0) +
               " KiB idle, " + fixed(m.at100KiB, 0) + " with 100, " + fixed(m.atAllKiB, 0) +
               " with " + std::to_string(o.sessions) + "; threads " +
               std::to_string(m.threadsIdle) + "/" + std::to_string(m.threads100) + "/" +
               std::to_string(m.threadsAll));
    }
  }
}

void MemoryRows(const Options& o, const Figures& f, std::vector<Row>& rows) {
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
}

void StartRows(const Options& o, const Figures& f, std::vector<Row>& rows) {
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
}

void StartRuns(const Options& o, const Figures& f, const std::string& runs) {
  if (o.wants("start")) progress(runs + "start ms: " + runsOf(f.startMs, 0));
}

}  // namespace bench
