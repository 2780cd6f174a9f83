// The families of measures, a file each. Each family runs its measures over every program in
// turn (Measure…), adds its rows to a program's table (…Rows) and prints the figures of every
// run (…Runs); harness.cc calls them in the order the table shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/harness.h"

namespace bench {

// throughput.cc: output throughput over ws and wss beside the raw pseudo-terminal reader and
// ssh -tt, processor time per 100 MB, and messages and socket writes per 100 MB.

// The terminal bytes that cat of the file gives.
std::size_t terminalBytes(const std::string& file);
SshBaseline sshBaseline(const Options& o);
void MeasureThroughput(Bench& b);
void MeasureWrites(Bench& b);
void ThroughputRows(const Options& o, const Figures& f, const References& x,
                    std::vector<Row>& rows);
void WritesRows(const Figures& f, std::vector<Row>& rows);
void CpuRows(const Options& o, const Figures& f, const References& x, std::vector<Row>& rows);
void ThroughputRuns(const Options& o, const Figures& f, const References& x,
                    const std::string& runs);

// echo.cc: keystroke echo alone, beside a neighbour that takes a paste slowly, and beside a
// flooding neighbour read at 1 MB/s.
void MeasureEcho(Bench& b);
void MeasureNeighbour(Bench& b);
void MeasureFloodEcho(Bench& b);
void EchoRows(const Options& o, const Figures& f, const References& x, std::vector<Row>& rows);
void EchoRuns(const Options& o, const Figures& f, const References& x, const std::string& runs);

// scale.cc: thousands of sessions printing a line a second, the agent's processor time and
// system calls per line, beside the floor loop's processor time per line.

// Prints a numbered line a second until its output fails: the program of those sessions.
int tickMain();
void MeasureLines(Bench& b);
void LinesRows(const Figures& f, const References& x, std::vector<Row>& rows);
void LinesRuns(const Figures& f, const References& x, const std::string& runs);

// floor.cc: the floor of a line's cost, a loop that does the least the agent's path must (one
// level-triggered epoll over the terminals, one read and one loopback write a line).

// The loop itself: sessions of program on terminals of its own, their output written to
// 127.0.0.1:port; ends when the bench closes its end.
int floorMain(std::uint16_t port, int sessions, const std::string& program);
struct FloorLines {
  double usPerLine = 0;  // the loop's processor time per line
  double linesPerSecond = 0;
};
// The loop over that many sessions of the line printer, after settle, over window.
FloorLines floorLines(const Options& o, const Scripts& s, int sessions, Clock::duration settle,
                      Clock::duration window);

// memory.cc: memory and threads of a fresh agent with idle sessions, and the start of many
// sessions at once.
void MeasureStart(Bench& b);
void MeasureMemory(Bench& b);
void MemoryRows(const Options& o, const Figures& f, std::vector<Row>& rows);
void StartRows(const Options& o, const Figures& f, std::vector<Row>& rows);
void StartRuns(const Options& o, const Figures& f, const std::string& runs);

// upgrade.cc: the upgrade in place, from SIGUSR2 to the new program's connection.
void MeasureHandover(Bench& b);
void HandoverRows(const Options& o, const Figures& f, std::vector<Row>& rows);

// crash.cc: the agent's death, from SIGKILL to the agent started again with the store's
// descriptors saying hello.
void MeasureCrash(Bench& b);
void CrashRows(const Options& o, const Figures& f, std::vector<Row>& rows);

}  // namespace bench
