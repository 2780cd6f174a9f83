// What the sessions printed, and how they ended, on its way to the gateway: the one route out
// for terminal output. Each session's output and its end go into its outbox; the connection's
// writer takes the next message in turn, one session after another; a written message is kept
// aside until the gateway's end has acknowledged its last byte, and goes out again on the next
// connection if that never comes. While no connection is announced the outboxes keep only the
// most recent output, within the bounds of limits.h. Pure bookkeeping: no sockets, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/limits.h"
#include "internal/keep/keep.h"

namespace agent {

class Outbox {
 public:
  explicit Outbox(std::size_t perSession = base::limits::kKeepPerSession,
                  std::size_t total = base::limits::kKeepTotal,
                  std::size_t piece = base::limits::kPiece);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Output of the session, after everything it printed before.
  void Add(std::string_view id, std::span<const std::uint8_t> bytes);
  void Add(std::string_view id, std::string_view bytes);
  // The session ended with the exit code: its end goes out right after its output.
  void End(std::string_view id, std::int64_t exitCode);
  // The session has started: the gateway hears so ahead of its output.
  void Start(std::string_view id);

  // A connection has been announced: output is kept whole from now on, however much waits.
  void Connected();
  // The connection ended: everything taken and not acknowledged goes back in front of what
  // waits, in its order and with its age, and the bounds apply again.
  void Lost();
  bool connected() const { return connected_; }
  // Until a connection is announced, or the bounds apply again (Bound, Lost), output is kept
  // whole however much waits, and so is what Load takes up: the program's first dial, while the
  // pumps wait as on an announced connection for output the previous program read.
  void KeepWhole() { whole_ = true; }
  // The bounds apply again, from now: a first dial that failed is an outage.
  void Bound();

  // One message for the gateway: a session's start, a piece of its output, or its end.
  struct Message {
    std::string id;
    std::string_view bytes;            // empty for a start or an end; valid until the next call
    std::optional<std::int64_t> exit;  // set for an end
    bool start = false;                // set for a start
  };
  // The next message in turn, taken out of what waits (nullopt when nothing does). Sessions take
  // turns, a message each; waiting output of one session is joined into one piece, of at most
  // `most` bytes: the rest of a longer one waits for the session's next turn.
  std::optional<Message> Next(std::size_t most = SIZE_MAX);
  // The message Next gave last has been written whole to the connection.
  void Sent();
  // The stream of the connection has reached offset: every message written (Sent) since the
  // last call ends there or before, and is taken for acknowledged once offset is.
  void Written(std::uint64_t offset);
  // The gateway has acknowledged the stream up to offset: the messages that end there or
  // before are delivered and leave.
  void Acknowledged(std::uint64_t offset);

  // Whether the session's output is all that waits to be taken: no other session has a turn, and
  // neither its start nor its end is pending.
  bool OnlyOutput(std::string_view id) const;
  // Bytes of the session's output not yet taken by the writer.
  std::size_t Waiting(std::string_view id) const;
  // Whether anything waits to be taken.
  bool Ready() const { return !turns_.empty(); }
  // Whether messages have been taken and not yet acknowledged.
  bool Unacknowledged() const { return !flight_.empty(); }
  // Output bytes held in all: waiting and unacknowledged.
  std::size_t Bytes() const { return bytes_; }
  // Holds nothing for any session: an entry stays while its session runs, empty.
  bool Empty() const;

  // Bytes dropped per session since the last call, for the report after an outage.
  std::vector<std::pair<std::string, std::uint64_t>> TakeDropped();

  // What the outboxes hold, for the next program of this process: per session its output not
  // acknowledged (in flight first, then waiting, each piece with its age), its start and its end
  // if not acknowledged, and what the bounds dropped and no report has named yet. Changes
  // nothing.
  [[gnu::cold]] std::string Save() const;
  // Takes up what Save gave, into outboxes that hold nothing and no connection: the sessions
  // take their turns as they had them, and the bounds apply (but under KeepWhole). False,
  // leaving the outboxes empty, for bytes Save did not write.
  [[gnu::cold]] bool Load(std::string_view saved);

  // Kept where a process that takes over after this one dies finds it: from now on every
  // change goes to store as it happens (null: none). Describe writes the whole state to it, for
  // a snapshot.
  void Keep(keep::Store* store) { keep_ = store; }
  void Describe(keep::Store& store) const;

 private:
  struct Piece {
    std::string bytes;
    std::uint64_t age = 0;  // arrival order of its first byte, across all sessions
    std::uint64_t pos = 0;  // where its first byte is in the session's output, for the store
  };
  // A session's waiting pieces, in order: a vector read from its head on, cheap at both ends.
  // Unlike a deque it holds no memory until it first holds a piece, and little after: the entry
  // stays while its session runs.
  class Pieces {
   public:
    bool empty() const { return head_ == v_.size(); }
    Piece& front() { return v_[head_]; }
    const Piece& front() const { return v_[head_]; }
    Piece& back() { return v_.back(); }
    void push_back(Piece p) { v_.push_back(std::move(p)); }
    void push_front(Piece p) {
      if (head_ > 0) {
        v_[--head_] = std::move(p);
      } else {
        v_.insert(v_.begin(), std::move(p));
      }
    }
    void pop_front() {
      v_[head_++] = Piece{};
      if (head_ == v_.size()) {
        v_.clear();
        head_ = 0;
      } else if (head_ >= 16 && head_ * 2 >= v_.size()) {
        v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
    }
    std::vector<Piece>::const_iterator begin() const {
      return v_.begin() + static_cast<std::ptrdiff_t>(head_);
    }
    std::vector<Piece>::const_iterator end() const { return v_.end(); }

   private:
    std::vector<Piece> v_;
    std::size_t head_ = 0;
  };
  struct Entry {
    std::string id;
    Pieces waiting;
    std::size_t waitingBytes = 0;
    std::size_t flightBytes = 0;
    std::size_t inFlight = 0;  // messages taken and not acknowledged
    std::optional<std::int64_t> exit;
    bool endTaken = false;  // the end is in flight
    bool start = false;     // the start is to be sent, or in flight
    bool startTaken = false;
    bool inTurn = false;
    std::uint64_t dropped = 0;
    std::uint64_t end = 0;  // bytes of output since the entry was made: where the next goes
  };
  struct Flight {
    Entry* entry;
    Piece piece;  // empty bytes for the start and the end
    bool end = false;
    bool sent = false;                    // written whole
    std::optional<std::uint64_t> offset;  // an offset of the stream at or past its end
    bool start = false;
  };

  Entry& entry(std::string_view id);
  // Holds nothing that a save or the store need: what stays of a running session between
  // its lines.
  static bool hollow(const Entry& e) {
    return e.waiting.empty() && e.inFlight == 0 && !e.exit && !e.start && e.dropped == 0;
  }
  static bool hasWaiting(const Entry& e) {
    return (e.start && !e.startTaken) || !e.waiting.empty() || (e.exit && !e.endTaken);
  }
  void enqueue(Entry& e);
  // Applies the bounds: the session's, then the total, oldest first.
  void bound(Entry& e);
  void boundTotal();
  // Drops at least n bytes from the front of the session's waiting output, moving the cut to a
  // line start, or out of a character or an escape sequence.
  void dropFront(Entry& e, std::size_t n);
  void forget(Entry& e);

  const std::size_t perSession_;
  const std::size_t totalBound_;
  const std::size_t piece_;
  bool connected_ = false;
  bool whole_ = false;            // KeepWhole: no bound applies while disconnected
  std::size_t waitingTotal_ = 0;  // what the bounds count while disconnected
  std::size_t bytes_ = 0;
  std::size_t peak_ = 0;
  std::uint64_t age_ = 0;
  // By identifier, hashed: every session that runs has one, and each line of output finds its
  // own. Nodes, so that the pointers in turns_ and flight_ stay valid.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, Entry, IdHash, std::equal_to<>> entries_;
  std::deque<Entry*> turns_;  // sessions with something waiting, in turn
  std::deque<Flight> flight_;
  keep::Store* keep_ = nullptr;

 public:
  // The largest number of bytes held since the last call; for giving memory back after a burst.
  std::size_t TakePeak() { return std::exchange(peak_, bytes_); }
};

// Where a cut at or after pos lands in bytes: the start of a line within search bytes past pos
// if there is one, else the first position at or after pos that is neither inside a UTF-8
// character nor inside an escape sequence. The result is at most bytes.size().
std::size_t CutPoint(std::string_view bytes, std::size_t pos, std::size_t search);

}  // namespace agent
