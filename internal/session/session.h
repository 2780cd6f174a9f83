// Terminal sessions: login shells on pseudo-terminals of their own, keyed by the gateway's
// session identifier, each with an output pump. Runs on the agent's event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/limits.h"
#include "internal/keep/keep.h"
#include "internal/log/log.h"

namespace session {

namespace net = boost::asio;

// One chunk of terminal output, 1 to 32768 bytes, valid until the returned awaitable completes;
// completes when the chunk has been sent to the gateway or kept for it. The pump reads again
// only after it has completed.
using OnData =
    std::function<net::awaitable<void>(const std::string& id, std::span<const std::uint8_t> data)>;
// The session's end, once, after its last OnData and after it has left the table.
using OnExit = std::function<net::awaitable<void>(const std::string& id, std::int64_t exitCode)>;

// Input waiting for one terminal beyond which Write makes its caller wait: a generous paste.
inline constexpr std::size_t kInputBound = base::limits::kInputBound;

class Session;

// A running session as one program hands it to the next in the same process, or back to the
// manager it came from when that handover failed.
struct Handed {
  std::string id;
  base::Fd terminal;  // the leader side; none once the output has ended and only the reap remains
  base::Fd process;   // the shell's pidfd
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string pendingInput;  // queued for the terminal and not yet taken by it
  std::int32_t pid = 0;      // the shell's process number
  // The process handle has been checked to be this session's shell (handover::Take checks it
  // against the record, and Release gives back what it took): the shell may then be no child of
  // this process, as after the death of the agent that started it.
  bool verified = false;
};

// Told of each session's start, size and end, on the event loop, so that a record of the
// sessions outlives the process (handover::Keeper). Started is called for the sessions of
// Start, not for adopted ones, which are in the record already; Ended for every session that
// leaves the table, also one whose adoption failed.
class Keeper {
 public:
  virtual ~Keeper() = default;
  virtual void Started(const std::string& id, std::int32_t pid, int terminal, int process,
                       std::uint16_t cols, std::uint16_t rows) = 0;
  virtual void Resized(const std::string& id, std::uint16_t cols, std::uint16_t rows) = 0;
  virtual void Ended(const std::string& id) = 0;
};

class Manager {
 public:
  // With shellFileLimit, the shells start with that soft limit on open descriptors instead
  // of the agent's own (which the run command raises for its many sessions).
  Manager(net::any_io_executor ex, logging::Logger& logger,
          std::optional<std::uint64_t> shellFileLimit = std::nullopt);
  // Kills every shell still running; their pumps then reap them without logging or calling
  // back, since the callbacks' owners may be gone too.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a login shell ("-l") on a new cols x rows terminal. An empty shell means $SHELL,
  // else /bin/bash. Fails, with nothing stored, logged or called back, when the terminal
  // cannot be set up, the program cannot be executed, or id is already running.
  base::Status Start(const std::string& id, const std::string& shell, std::uint16_t cols,
                     std::uint16_t rows, OnData onData, OnExit onExit);

  // Queues bytes for the session's terminal. Each session's input is written in order by a
  // writer of its own, so a terminal that is slow to take it holds up nobody else. Completes at
  // once while the session's queue holds at most kInputBound bytes; beyond that, once its writer
  // has brought the queue back under the bound, the session has ended, or the awaiting operation
  // is cancelled (a race with `||` or a bound cancellation slot). The bytes are queued in every
  // case. Unknown id or no bytes: nothing. Input still queued when the session ends is dropped.
  net::awaitable<void> Write(const std::string& id, std::string bytes);
  // Bytes queued for a session's terminal and not yet taken by it; 0 for an unknown id.
  std::size_t PendingInput(const std::string& id) const;
  // Where each session's queued input is kept for a process that takes over after this one
  // dies: from now on every byte queued, taken by a terminal or dropped goes to store as it
  // happens (null: none). DescribeInput writes every queue whole to it, for a snapshot.
  void KeepInput(keep::Store* store) {
    inputKeep_ = store;
    releasedInput_.clear();
  }
  void DescribeInput(keep::Store& store) const;

  void Resize(const std::string& id, std::uint16_t cols, std::uint16_t rows);
  // SIGKILL to the session's shell; the session stays listed until its output ends.
  void Close(const std::string& id);
  // SIGKILL to every session's shell, without waiting.
  void CloseAll();
  // Identifiers of the running sessions, sorted byte-wise ascending.
  std::vector<std::string> ActiveIDs() const;
  // Whether id is among them, and how many there are, without a list of them: a list made for
  // every session's start grows with the table and leaves a hole in the heap each time.
  bool Running(const std::string& id) const;
  std::size_t Count() const;
  // Called each time the last session leaves the table (after its "session ended" line and
  // before its OnExit); an empty function removes it.
  void OnEmpty(std::function<void()> f) { onEmpty_ = std::move(f); }

  // Handing the sessions over. Hold stops every pump before its next read of the terminal, so
  // what the shells print from then on waits in their terminals for whoever reads next, and
  // before it reaps a shell that has ended, so that the exit is passed on unreaped; it
  // completes once no pump is inside OnData or OnExit, so every byte read so far has been given
  // to OnData. Release then gives up every session in the table, its descriptors taken off the
  // event loop, with the input its terminal has not taken; their pumps end without exit
  // handling or callbacks. Unhold lets the pumps read again (after Release, only those of
  // sessions adopted since).
  net::awaitable<void> Hold();
  [[gnu::cold]] std::vector<Handed> Release();
  void Unhold();
  // Takes over a session that a previous program (or this manager, before a handover that
  // failed) started, with the same pump as a session of Start and its pending input queued
  // first. Its shell may be a child of this process (an upgrade in place) or not (a process
  // of the agent that died started it, and the service manager reaps it): the exit status of
  // a shell that is no child is read through its pidfd once its reaper has reaped it, where
  // the kernel can tell it (Linux 6.15), and is -1 elsewhere; only a handle that is verified
  // may be of a process that is no child. Fails, with nothing stored and no callback, when the
  // handle is not a pidfd of a child or, verified, of another process than this one (it is then
  // left alone), or, with the shell
  // killed (and reaped, if a child), when the terminal is not the leader side of a
  // pseudo-terminal or id runs already. A session handed over without terminal is only reaped
  // and reported.
  [[gnu::cold]] base::Status Adopt(Handed handed, OnData onData, OnExit onExit);
  // The keeper of the sessions' record; null for none.
  void Keep(Keeper* keeper) { keeper_ = keeper; }

  // Output pumps not yet finished (exit handling and onExit included); 0 once every started
  // session has been reported.
  std::size_t Pumps() const { return pumps_.size(); }

 private:
  friend class Session;
  // Puts a session with a started shell in the table and starts its pump (and its writer, for
  // pending input). With a shell name, logs "session started".
  base::Status install(const std::string& id, const std::string& shell, base::Fd terminal,
                       base::Fd pidfd, std::int32_t pid, bool child, OnData onData, OnExit onExit,
                       std::string pendingInput);
  net::any_io_executor ex_;
  logging::Logger& logger_;
  const std::optional<std::uint64_t> shellFileLimit_;
  // Every operation runs on the one event-loop thread, so the table needs no lock.
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  // Sessions whose pump still runs, so that a manager going away can cut them loose.
  std::unordered_set<Session*> pumps_;
  std::function<void()> onEmpty_;
  Keeper* keeper_ = nullptr;
  bool exitUnknownLogged_ = false;
  // While held, pumps wait on this timer before reading; Unhold cancels it.
  std::unique_ptr<net::steady_timer> held_;
  // Pumps that may take output from their terminals or run a callback, and Hold's wait for
  // none to be.
  std::size_t busyPumps_ = 0;
  std::unique_ptr<net::steady_timer> quiet_;
  keep::Store* inputKeep_ = nullptr;
  // Sessions released with input that the store still holds.
  std::unordered_set<std::string> releasedInput_;
};

// Why shells are watched without pidfds, on a kernel before 5.4 ("pidfd_open: function not
// implemented" before 5.3, "waitid P_PIDFD: invalid argument" on 5.3); nothing where the kernel
// has them. Decided at the first call.
std::optional<base::Error> WhyNoPidfds();

std::unique_ptr<Manager> NewManager(net::any_io_executor ex, logging::Logger& logger,
                                    std::optional<std::uint64_t> shellFileLimit = std::nullopt);

}  // namespace session
