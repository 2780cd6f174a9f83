// The run command's side of upgrading in place: SIGUSR2 hands every session over to the
// program now installed at the path the agent was started from, by an exec of the same
// process, after checking that the program reads this handover.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/error.h"
#include "internal/handover/handover.h"
#include "internal/log/log.h"
#include "internal/session/session.h"

namespace cmd {

class ServiceReports;

// The path of the program file this process runs, resolved once at start: after a package
// upgrade /proc/self/exe names the deleted old file, while this path names the new one.
std::string StartedFrom();

// The record the previous program of this process handed over, if it did: the descriptor
// named in the environment is read and closed, and the variable removed, so that no shell
// inherits either. nullopt on a fresh start; an error when the record cannot be read.
std::optional<base::Result<handover::Record>> TakeHandover();

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t MonotonicNs();

// Whether the program at path can take over from this one: its note names this record format.
// The error says why not.
base::Result<handover::Program> CheckProgram(const std::string& path);

// What the upgrade needs of the run: the agent, the sessions and the record's fixed parts.
struct Upgrade {
  std::string startedFrom;
  std::string configPath;
  std::optional<std::uint64_t> shellFileLimit;
  std::vector<std::string> args;  // the run command's arguments after "run"
  // Set once the sessions are held, as the agent is released: when Run returns, the exec is
  // next. underWay is set from the check of the program until the exec, or its failure.
  bool ready = false;
  bool underWay = false;
  std::int64_t askedAtNs = 0;
};

// Hands everything over and runs the program at up.startedFrom in this process. Returns only
// when that failed: the sessions are then the agent's again and the reason is returned.
base::Error HandOver(Upgrade& up, const config::Config& cfg, agent::Agent& agent,
                     session::Manager& sessions);

}  // namespace cmd
