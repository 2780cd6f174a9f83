// The sizes and times that bound what the agent holds and how its output flows, in one place,
// each with the reason for its value. Tests, benchmarks, the manual page and the README take
// their figures from here.
#pragma once

#include <chrono>
#include <cstddef>

namespace base::limits {

// The terminal bytes of one "session.data": 32 KiB become 43,692 base64 characters, a message
// that one write of the connection carries whole. Larger pieces would hold a neighbour's echo
// back longer behind them; smaller ones cost a message each for what a flood reads in a moment.
// It is also the pump's read buffer, so that one read never yields more than one message.
inline constexpr std::size_t kPiece = 32 * 1024;

// While no connection is announced, each session keeps its most recent output up to this, and
// all sessions together up to kKeepTotal: a screenful of history many times over, without
// letting an outage of hours grow the agent without end. The oldest bytes go first.
inline constexpr std::size_t kKeepPerSession = 1 << 20;
inline constexpr std::size_t kKeepTotal = 32 << 20;

// Where kept output is cut, the cut moves forward to the start of a line when one begins within
// this many bytes past the bound, so the replay opens on a whole line.
inline constexpr std::size_t kCutSearch = 4 * 1024;

// While a connection is announced, a session's pump stops reading its terminal once this much
// of its output waits to be written: two pieces, enough for the writer never to run dry under a
// flood, little enough that a slow link holds the shell back rather than the agent's memory.
inline constexpr std::size_t kPumpAhead = 64 * 1024;

// The writer serves each session with waiting output one message per turn, so an echo or an
// exit status waits behind at most one piece of each busy neighbour.
inline constexpr std::size_t kSlice = 1;

// The kernel is asked to wake the writer only when fewer than this many bytes wait unsent in the
// socket: enough to keep a fast link busy between two turns, little enough that a keystroke's
// echo is not queued behind megabytes of a neighbour's output in the kernel.
inline constexpr int kNotSentLowWater = 128 * 1024;
// The same while more than one session shares the connection. An echo that comes while a
// neighbour floods goes out behind what the kernel already holds unsent, at the link's pace,
// so less is let wait there: half a piece. The link stays as busy, since bytes sent and not yet
// acknowledged do not count against the mark; the writer only wakes more often.
inline constexpr int kSharedNotSentLowWater = 16 * 1024;
// And a message carries at most this much of a session's output, so that an echo's turn comes
// after at most this much of a flooding neighbour, which the gateway too has to take in first.
// Smaller pieces cost a flood a message each, which a lone one does not pay.
inline constexpr std::size_t kSharedPiece = 4 * 1024;

// A session that has the connection alone and whose last message was a whole piece is flooding:
// when the writer comes back for its next piece and finds only part of it, its terminal had
// nothing more at that moment, and the rest follows within a fraction of a millisecond (32 KiB
// at 50 MB/s take 0.66 ms). The writer waits for the piece to fill, up to this long after that
// last message, rather than send the part: a flood whose reader keeps pace with its terminal
// would otherwise go out in as many messages as the terminal has pauses, each costing the agent
// and the gateway a message's work for a few kilobytes. An end, another session's output or
// start, or a whole piece ends the wait at once.
inline constexpr std::chrono::microseconds kFillWait{2000};

// How often the writer asks the kernel how far the gateway has acknowledged while messages wait
// for it: output leaves the outbox only once acknowledged.
inline constexpr std::chrono::milliseconds kAckPoll{100};

// How long the closing phase of a connection lasts once a close frame has come from the gateway
// or gone out to it: the gateway's answering close, or its dropping TCP, within that, else the
// agent drops the connection. The WebSocket library would wait for ever, and a gateway that keeps
// TCP open after a close, or stops reading while a write waits, would hold the whole link.
inline constexpr std::chrono::milliseconds kCloseGrace{1000};

// The largest message the agent takes from the gateway, far above any real one (a paste of
// megabytes): a larger one ends the connection (close 1009), as a gateway that sends that, buggy
// or hostile, would otherwise have the agent hold it whole and grow until it is killed for
// memory, which ends every session.
inline constexpr std::size_t kMessageBound = 64 << 20;

// Input waiting for one terminal beyond which the dispatcher waits before reading the next
// message: a generous paste.
inline constexpr std::size_t kInputBound = 8 << 20;

// A queue (input or output) that held more than this gives its memory back to the system once
// it empties: a burst must not leave the agent large for the rest of its life.
inline constexpr std::size_t kTrimAfter = 1 << 20;

// What the store of kept output wrote for a burst goes back once nothing has been sent and
// everything has been delivered for this long: a flood pauses for a moment many times a second,
// and memory given back at each pause would be faulted in again at the next chunk.
inline constexpr std::chrono::milliseconds kKeptTrimQuiet{1000};

}  // namespace base::limits
