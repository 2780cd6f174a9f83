// A flood of numbered lines "n-1", "n-2", … through a session's terminal, as a test watches it
// from outside: a shell that waits for the test's word before it floods and leaves a marker file
// once its flood is written, whether the flood's writer waits on a full terminal, and which
// lines reached the gateway.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/raw_gateway.h"

namespace testsupport {

// The line to type into a session's shell (SHELL=/bin/sh): it waits for a line on the FIFO go
// (made by the test, see StartFlood), prints lines "n-1" to "n-<lines>" with stty's echo off,
// and then writes the marker file.
std::string FloodCommand(const std::string& go, long lines, const std::string& marker);
// Lets the flood's shell go on once it has opened the FIFO go; false if it has not within the
// timeout.
bool StartFlood(const std::string& go, std::chrono::milliseconds timeout);

// How a flood went on while a test watched: its writer held waiting to write to its terminal,
// or the flood over (its marker file written), whichever came first.
enum class FloodState { kWriterHeld, kOver, kNeither };
const char* Name(FloodState s);
void PrintTo(FloodState s, std::ostream* os);

// Waits until the flood's writer (sed, among the descendants of root) waits to write to its
// full terminal and has written nothing more over several looks in a row, or until the marker
// file exists; kNeither after a minute.
FloodState WaitForFloodHeldOrOver(pid_t root, const std::string& marker);

// The numbers of the lines "n-<number>" of the session's output, on each connection below
// connections in turn (a line that went out on two connections counts twice).
std::vector<long> FloodLines(const RawState& s, const std::string& id, int connections);
// The tail of a session's terminal output from a connection on: its last two messages, decoded
// and joined; enough to hold a flood's last line, and cheap to look at after every message.
std::string TailOn(const RawState& s, const std::string& id, int fromConnection);

// The process named comm among the descendants of pid; 0 if there is none.
pid_t Descendant(pid_t pid, const std::string& comm);

}  // namespace testsupport
