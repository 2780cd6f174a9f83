// Taking the sessions up in a new process: after an upgrade in place (the running agent
// re-executes the program now installed at the path it was started from, in the same process)
// and after the agent's own death (the service manager starts it again and passes back what
// it kept in its descriptor store). One versioned record of the sessions serves both: it is
// kept current in two memfds as sessions start, resize and end, the sessions' descriptors are
// kept beside it by name, and a new process reads it by one reader. This is the record, its
// keeper, the taking over, and the check, made on the file, that a program reads this format.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/config/config.h"

namespace handover {

// The record's format. A program reads exactly one format, the one its note names; a change
// of the layout below takes a new number.
inline constexpr std::uint32_t kFormat = 2;

// The environment variable naming the descriptors an exec hands on ("name=fd:name=fd..."). The
// new program removes it at once, so that no shell inherits it.
inline constexpr const char* kVariable = "AGENT_HANDOVER_FDS";

// One running session.
struct Session {
  std::string id;
  // Names its descriptors: TerminalName(serial) and ProcessName(serial).
  std::uint64_t serial = 0;
  // The shell's process number, which its pidfd must show.
  std::int32_t pid = 0;
  // False once its output has ended and only the reaping of the shell remains.
  bool terminal = true;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // Input queued for the terminal that it has not taken yet (written for an upgrade).
  std::string pendingInput;

  bool operator==(const Session&) const = default;
};

struct Record {
  // One more at every write: of the two copies kept, the newer one that reads whole counts.
  std::uint64_t sequence = 0;
  // The version of the program that wrote the record.
  std::string fromVersion;
  // Written for an upgrade in place: askedAtNs, the pending input and agentState are set.
  bool upgrade = false;
  // CLOCK_MONOTONIC, in nanoseconds, when the handover was asked for: the new program reports
  // how long it took.
  std::int64_t askedAtNs = 0;
  // Starts that began to take these sessions up after the agent died and did not finish: a
  // program that crashes while adopting them gives up on the third.
  std::uint32_t attempts = 0;
  // The configuration file's path and the record in memory, which may differ from the file
  // (a new gateway from the API that could not be saved).
  std::string configPath;
  config::Config config;
  // The soft limit on open descriptors the shells get (the agent raised its own).
  std::optional<std::uint64_t> shellFileLimit;
  // The serial the next session gets.
  std::uint64_t nextSerial = 1;
  std::vector<Session> sessions;
  // The agent core's own state (what it holds for the gateway and has not delivered): bytes
  // produced by agent::Agent::State and read by agent::Agent::Resume, opaque here.
  std::string agentState;

  bool operator==(const Record&) const = default;
};

std::string Serialise(const Record& record);
// The same into out, with body for the part the checksum covers: both keep their memory from
// one call to the next.
void Serialise(const Record& record, std::string& body, std::string& out);
// Refuses a record of another format, one cut short, torn (its checksum), with bytes after its
// end, or whose sessions are not usable (an identifier or a serial given twice, a serial at or
// past nextSerial, a process number below 1).
[[gnu::cold]] base::Result<Record> Parse(std::string_view bytes);

// The names of the descriptors kept for the next process.
std::string TerminalName(std::uint64_t serial);
std::string ProcessName(std::uint64_t serial);
inline constexpr std::array<std::string_view, 2> kRecordNames{"record-0", "record-1"};

// A descriptor handed on, by name.
struct Named {
  std::string name;
  base::Fd fd;
};

// Where descriptors are kept for a process that takes over after this one dies: the service
// manager's store, or nowhere (an agent run by hand). An exec hands them on either way.
class Depot {
 public:
  virtual ~Depot() = default;
  virtual base::Status Put(std::string_view name, int fd) = 0;
  virtual base::Status Remove(std::string_view name) = 0;
};
// Keeps nothing.
Depot& NoDepot();

// The record kept current, in two memfds written in turn: an update goes to the copy not
// written last, so a process that dies in the middle of one leaves the other whole, and the
// reader takes the newer copy whose checksum holds. Every update is complete before the
// function returns; nothing is left for an exit that a crash never reaches.
class Keeper {
 public:
  // Two new memfds, put in the depot, holding record.
  static base::Result<Keeper> Create(Depot& depot, Record record);
  // The memfds a previous process kept, and the record read from them.
  Keeper(Depot& depot, std::array<base::Fd, 2> memfds, Record record);
  Keeper(Keeper&&) = default;

  const Record& record() const { return record_; }
  // The descriptors of the two copies.
  std::array<int, 2> memfds() const { return {memfds_[0].get(), memfds_[1].get()}; }

  // A session has started: its descriptors go to the depot, then it enters the record. Returns
  // the serial it got.
  std::uint64_t Add(const std::string& id, std::int32_t pid, int terminal, int process,
                    std::uint16_t cols, std::uint16_t rows);
  void Resize(const std::string& id, std::uint16_t cols, std::uint16_t rows);
  // A session has ended: it leaves the record, then its descriptors leave the depot.
  void Remove(const std::string& id);
  // Changes the record by f and writes it.
  template <typename F>
  base::Status Change(F&& f) {
    f(record_);
    return write();
  }
  // Why the last write failed, once; nullopt when none did since the last call.
  std::optional<base::Error> TakeFailure() { return std::exchange(failure_, std::nullopt); }

 private:
  base::Status write();
  Depot* depot_;
  std::array<base::Fd, 2> memfds_;
  Record record_;
  std::string body_, bytes_;
  std::optional<base::Error> failure_;
};

// What a new process takes over from the descriptors handed to it.
struct Taken {
  // A session whose descriptors are what the record says.
  struct Held {
    Session session;
    base::Fd terminal;  // none when the record says the output has ended
    base::Fd process;
  };
  // The newest record that reads whole; nullopt when none does (unreadable then says why).
  std::optional<Record> record;
  std::optional<base::Error> unreadable;
  std::array<base::Fd, 2> memfds;
  std::vector<Held> sessions;
  // Sessions of the record that cannot be taken up: their shells have been killed where their
  // pidfd could be trusted, and the gateway is to hear that they ended with -1.
  std::vector<std::string> lost;
  // One line for each thing that could not be used (closed, and taken out of the depot).
  std::vector<std::string> problems;
  // The descriptors of the names claimed, one each, for their owners to check.
  std::map<std::string, base::Fd, std::less<>> claimed;
};
// Sorts the descriptors handed on by name. Whatever the record does not name, or names and is
// not what the record says (a pidfd of another process, a terminal that is not the leader side
// of a pseudo-terminal), is closed and taken out of the depot, never trusted; a pidfd that no
// usable session holds has its process killed, so that no shell runs on out of reach.
// Descriptors of the claimed names are left to the caller.
[[gnu::cold]] Taken Take(std::vector<Named> handed, Depot& depot,
                         const std::vector<std::string_view>& claimed = {});

// The whole content of a descriptor, read from its start.
base::Result<std::string> ReadAll(int fd);

// The process number a pidfd (or, on a kernel without them, a /proc/<pid> directory) refers to
// (-1 once it has been reaped); nullopt for a descriptor that is neither.
std::optional<std::int32_t> PidOf(int fd);
// SIGKILL through a process handle: a pidfd, or a /proc directory while its process is an
// unreaped child of this process (otherwise its number may have been given to another).
void KillThrough(int process);

// What a program file says of itself in its handover note.
struct Program {
  std::uint32_t format = 0;  // the record format it reads
  std::string version;       // its version
};
// Reads the note of the program file open at fd (named path in errors) without running it.
// Fails when the file is not a regular executable file, not an ELF file, carries no note, or
// is cut short: its headers and every segment must lie within the file.
[[gnu::cold]] base::Result<Program> ReadProgram(int fd, const std::string& path);
[[gnu::cold]] base::Result<Program> ReadProgram(const std::string& path);

// The note's name and type, written by the program's own note (cmd/agent/version.cc).
inline constexpr std::string_view kNoteName = "brackwell";
inline constexpr std::uint32_t kNoteType = 0x484f5652;  // "HOVR"

}  // namespace handover
