// What the agent holds for the gateway and its terminals, kept where a new process finds it
// after this one dies: every session's output not yet acknowledged by the gateway, its end not
// yet delivered, the bytes the bounds dropped and no report has named yet, and the input queued
// for its terminal and not yet taken by it. The agent's outboxes and input queues stay in the
// process's memory as they are; as they change, each change is appended to a journal in a
// memfd, which the service manager's store holds across the agent's death.
//
// The memfd holds two generations, each a header and a journal of records. A generation opens
// with a snapshot of the whole state and goes on with the changes since; when its journal has
// grown past the snapshot (by at least compactAfter), the state is written afresh as a snapshot
// into the other generation, which then takes over. The memfd is created once, at a fixed size
// (sparse: untouched pages cost nothing), and never swapped for another.
//
// Crash consistency. The process may die between any two instructions; what it leaves is what
// its stores reached the shared mapping in program order (a killed process loses no store it
// has executed; only the compiler could reorder them, and a release store keeps it from that).
// So the journal is written so that every prefix of its stores reads back as a state the agent
// was in:
//   - A record is written body first and its sequence number last: an aligned 8-byte store,
//     which no death can tear. The reader takes records while each carries the next number of
//     the series its generation's header names, and stops at the first that does not: a record
//     cut short never carries it, since its number is its last store.
//   - The numbers never repeat within a memfd: they grow across generations, and a process that
//     takes over a memfd first clears the generation it will write next, so that no record of an
//     earlier life can carry a number of the new series.
//   - A new generation is invalidated (its magic cleared) before its snapshot is written, and its
//     header's magic is written last, after the snapshot: until that store the other
//     generation, whole and untouched, is the newest valid one, and reads back as the same state.
//   - A change is journaled when it happens in memory: output as it is added (before the pump
//     reads on), input as it is queued; a removal (delivered, dropped, taken by the terminal)
//     after it happened. A death in between leaves the state before the change: output or input
//     that reads back twice, never a byte missing or changed.
// No checksum covers the payload: the order of the stores already guarantees it, and the reader
// checks every length and position against the state it builds, refusing what does not fit.
//
// Its use, by the run command:
//   - Under a store, at a start with nothing kept: Store::Create, the memfd into the service
//     manager's store under kName, then agent::Agent::Keep(store).
//   - At a start that gets the memfd named kName back: Store::Open; Read gives the outboxes for
//     agent::Agent::Resume and each session's input for session::Handed::pendingInput; after
//     Resume and Adopt, agent::Agent::Keep(store) writes this process's state over it. A memfd
//     Open refuses is closed and replaced by a new one; a state Read refuses is left behind (the
//     agent starts without it) and written over by Keep.
//   - The upgrade in place hands the memfd on with the terminals; the new program takes the
//     outboxes and the input from the handover's record as before, and Keep writes them over
//     what the memfd holds, which is the same state.
//   - Run by hand, without a store: no Store, and the outboxes stay in memory alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace keep {

// The name under which the memfd is kept in the service manager's store.
inline constexpr std::string_view kName = "kept";

struct Options {
  // Bytes of each generation: room for the most the bounds let the agent hold, and for input
  // queued for many terminals at once.
  std::size_t capacity = std::size_t{8} << 30;
  // Journal bytes past the snapshot, at least, before the state is written afresh.
  std::size_t compactAfter = std::size_t{1} << 20;
  // The memory a generation keeps once written, for the next one to reuse without faulting its
  // pages in again; Trim gives back everything beyond what the state needs.
  std::size_t retain = std::size_t{2} << 20;
  // Memory written beyond which Trim gives it back.
  std::size_t trimAbove = std::size_t{64} << 10;
  // Stand-ins for tests: storing stops for good after this many bytes, as if the process died
  // there (an 8-byte commit is stored whole or not at all); and a call after each commit.
  std::uint64_t budget = UINT64_MAX;
  std::function<void()> committed;
};

// What a new process takes up.
struct Kept {
  // The outboxes, in agent::Outbox::Save's format, for agent::Agent::Resume.
  std::string outbox;
  // Per session, the input queued for its terminal and not yet taken by it.
  std::map<std::string, std::string, std::less<>> input;

  bool operator==(const Kept&) const = default;
};

// Reads the state from the bytes of a memfd: the newer valid generation, its snapshot and the
// records after it. An error, never a crash, for bytes no store wrote: no valid generation, a
// record that does not fit the state built so far.
[[gnu::cold]] base::Result<Kept> Read(std::string_view image);

class Store {
 public:
  // A new memfd, close-on-exec and sealed at its size, holding an empty state.
  static base::Result<std::unique_ptr<Store>> Create(Options options = {});
  // A memfd a previous process kept: Read gives its state; Attach then writes this process's.
  // Refuses a descriptor that is not a memfd sealed at a size two generations fill.
  [[gnu::cold]] static base::Result<std::unique_ptr<Store>> Open(base::Fd memfd,
                                                                 Options options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int fd() const { return fd_.get(); }
  base::Result<Kept> Read() const;

  // Writes the whole state, as describe gives it through the calls below, as a new snapshot,
  // and keeps describe to write it again should the journal fail (no room). Until the first
  // Attach, an opened store records nothing. Detach stops all recording.
  void Attach(std::function<void()> describe);
  void Detach();

  // The changes, as the outboxes and input queues make them. pos counts the bytes of the
  // session's output since its outbox began to hold it (again, after Forget).
  void Output(std::string_view id, std::uint64_t pos, std::uint64_t age, std::string_view bytes);
  void Delivered(std::string_view id, std::uint64_t pos, std::uint64_t size);
  void Dropped(std::string_view id, std::uint64_t pos, std::uint64_t size);
  void DropCount(std::string_view id, std::uint64_t count);  // counted, nothing removed
  void Reported(std::string_view id);                        // the count is named: zero again
  void End(std::string_view id, std::int64_t exitCode);
  void EndDelivered(std::string_view id);
  void Forget(std::string_view id);  // the outbox holds nothing of the session any more
  void Input(std::string_view id, std::string_view bytes);
  void InputTaken(std::string_view id, std::uint64_t size);
  void InputDropped(std::string_view id);

  // Gives back the memory that holds nothing of the state, after a burst: called when the
  // agent has nothing left to deliver. Cheap when there is nothing to give back.
  void Trim();
  // Why recording stopped, once; nullopt when it has not since the last call.
  std::optional<base::Error> TakeFailure() { return std::exchange(failure_, std::nullopt); }

  // Whether Trim has anything to do: memory to give back, or recording to start again.
  bool Trimmable() const { return touched() > options_.trimAbove || (failed_ && describe_); }

  // Bytes stored so far, for tests that stop the store after a given number.
  std::uint64_t stored() const { return stored_; }
  // Bytes of memory written and not given back.
  std::size_t touched() const { return high_[0] + high_[1]; }

 private:
  Store(base::Fd fd, char* base, std::size_t capacity, Options options);
  char* gen(int g) const { return base_ + static_cast<std::size_t>(g) * capacity_; }
  void append(std::uint8_t type, std::string_view id, std::uint64_t a, std::uint64_t b,
              std::string_view data);
  // Writes a snapshot by describe into the other generation and makes it the current one.
  bool rewrite(const std::function<void()>& describe);
  // The current generation's state written afresh.
  void compact();
  void fail(base::Error err);
  // The stores, through which the test budget runs out.
  void put(char* to, const void* from, std::size_t n);
  void commit(char* to, std::uint64_t value);
  void punch(int g, std::size_t from, std::size_t to);

  base::Fd fd_;
  char* base_;
  const std::size_t capacity_;
  const Options options_;
  int cur_ = 0;          // the generation appended to
  int target_ = 0;       // while rewriting, the generation written
  std::size_t off_ = 0;  // where the next record goes in the generation written
  std::uint64_t nextSeq_ = 1;
  std::uint64_t genSeq_ = 0;  // of the current generation
  std::size_t snapshotBytes_ = 0;
  std::size_t high_[2] = {0, 0};  // bytes of each generation written and not given back
  bool ready_ = false;            // a snapshot of this process's has been written
  bool rewriting_ = false;
  bool failed_ = false;       // recording stopped: no room
  bool clearTarget_ = false;  // the next generation written is cleared first
  bool dead_ = false;         // the test budget ran out
  std::uint64_t stored_ = 0;
  std::function<void()> describe_;
  std::optional<base::Error> failure_;
};

}  // namespace keep
