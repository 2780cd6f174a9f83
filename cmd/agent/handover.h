// The run command's side of taking sessions over. Two roads lead to one record and one
// adoption: an upgrade in place (SIGUSR2 hands every session to the program now installed at
// the path the agent was started from, by an exec of the same process), and a recovery after
// the agent's own death (the service manager starts it again and passes back the descriptors
// it was given to keep). The record is kept current for the second road and finished for the
// first; the new process takes it up by one call either way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/handover/handover.h"
#include "internal/keep/keep.h"
#include "internal/log/log.h"
#include "internal/notify/notify.h"
#include "internal/session/session.h"

namespace cmd {

namespace net = boost::asio;

// The path of the program file this process runs, resolved once at start: after a package
// upgrade /proc/self/exe names the deleted old file, while this path names the new one.
std::string StartedFrom();

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t MonotonicNs();

// The service manager's descriptor store as the depot of the sessions' descriptors; keeps
// nothing where no service manager listens (an agent run by hand).
class StoreDepot final : public handover::Depot {
 public:
  explicit StoreDepot(logging::Logger& logger);
  bool active() const { return notifier_.active(); }
  base::Status Put(std::string_view name, int fd) override;
  base::Status Remove(std::string_view name) override;

 private:
  notify::Notifier notifier_;
  logging::Logger& logger_;
  bool failed_ = false;  // a failure has been logged; later ones are not
};

// How this process began.
enum class Road {
  kFresh,     // nothing handed on
  kUpgrade,   // an exec by the previous program of this process
  kRecovery,  // the service manager passed back what a previous process kept in its store
};

struct Inheritance {
  Road road = Road::kFresh;
  handover::Taken taken;
};
// Takes what was handed on, by the exec (the descriptors named in handover::kVariable) or by
// the service manager (LISTEN_FDS), and removes the variables so that no shell sees them.
// Unusable descriptors are closed and leave the depot.
Inheritance Inherit(handover::Depot& depot);

// The record of the sessions, kept current by the session manager's reports.
class SessionRecord final : public session::Keeper {
 public:
  explicit SessionRecord(handover::Keeper keeper) : keeper_(std::move(keeper)) {}
  handover::Keeper& keeper() { return keeper_; }
  void Started(const std::string& id, std::int32_t pid, int terminal, int process,
               std::uint16_t cols, std::uint16_t rows) override {
    keeper_.Add(id, pid, terminal, process, cols, rows);
  }
  void Resized(const std::string& id, std::uint16_t cols, std::uint16_t rows) override {
    keeper_.Resize(id, cols, rows);
  }
  void Ended(const std::string& id) override { keeper_.Remove(id); }

 private:
  handover::Keeper keeper_;
};

// Takes up the sessions of what was inherited: each usable one is adopted by the agent; the
// others are reported ended with -1 after the "agent.hello"; the record is brought up to date.
// After a recovery, the start that would be the third to try the same sessions gives up on
// them instead, killing their shells. Logs what it did ("upgraded", "sessions recovered") and
// every thing it could not use; returns the status line for the service manager.
// After a recovery, what the previous process held for the gateway and the terminals (kept) is
// taken up in place of what the record carries for an upgrade.
std::string TakeUp(Inheritance& in, SessionRecord* record, agent::Agent& agent,
                   logging::Logger& logger, std::int64_t startedAtNs,
                   const keep::Kept* kept = nullptr);

// Whether the program at path can take over from this one: its file is opened once, its note
// names this record format and its headers and segments lie within it, and, run once as a
// child in its probe mode with a bound of a few seconds, it starts, loads what it needs and
// answers with that format. The open file is what the exec runs, so a file replaced after the
// check is never run. The error says why not.
struct Checked {
  base::Fd file;
  handover::Program program;
};
net::awaitable<base::Result<Checked>> CheckProgram(const std::string& path);

// The environment variable of the probe mode, and its answer.
inline constexpr const char* kProbeVariable = "AGENT_HANDOVER_PROBE";
// In the program's first steps: when the probe variable is set, writes the answer and ends
// the process with status 0.
void AnswerProbe();

// What the upgrade needs of the run: the program checked, the record and the run's arguments.
struct Upgrade {
  std::string startedFrom;
  std::vector<std::string> args;  // the run command's arguments after "run"
  std::optional<Checked> checked;
  SessionRecord* record = nullptr;
  // The memfd that keeps what the agent holds for the gateway and the terminals; -1 for none.
  int keptFd = -1;
  // The configuration in memory, which may differ from the file (a new gateway from the API
  // that could not be saved).
  const config::Config* config = nullptr;
  // Set once the sessions are held, as the agent is released: when Run returns, the exec is
  // next. underWay is set from the check of the program until the exec, or its failure.
  bool ready = false;
  bool underWay = false;
  std::int64_t askedAtNs = 0;
};

// Hands everything over and runs the checked program in this process. Returns only when that
// failed: the sessions are then the agent's again and the reason is returned.
[[gnu::cold]] base::Error HandOver(Upgrade& up, agent::Agent& agent, session::Manager& sessions);

}  // namespace cmd
