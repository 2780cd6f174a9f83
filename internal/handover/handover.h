// Upgrading in place: the running agent re-executes the program now installed at the path it
// was started from, in the same process, and hands it every session through one versioned
// record in an inherited memfd. This is the record, its carrier, and the check, made on the
// file without running it, that a program reads this record's format.
#pragma once

#include <cstdint>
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
inline constexpr std::uint32_t kFormat = 1;

// The environment variable naming the inherited descriptor of the record. The new program
// removes it at once, so that no shell inherits it.
inline constexpr const char* kVariable = "AGENT_HANDOVER_FD";

// One running session.
struct Session {
  std::string id;
  // The leader side of its pseudo-terminal; -1 once its output has ended and only the reaping
  // of the shell remains.
  int terminal = -1;
  // The shell's pidfd.
  int process = -1;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // Input queued for the terminal that it has not taken yet.
  std::string pendingInput;

  bool operator==(const Session&) const = default;
};

struct Record {
  // The version of the program that wrote the record.
  std::string fromVersion;
  // CLOCK_MONOTONIC, in nanoseconds, when the handover was asked for: the new program reports
  // how long it took.
  std::int64_t askedAtNs = 0;
  // The configuration file's path and the record in memory, which may differ from the file
  // (a new gateway from the API that could not be saved).
  std::string configPath;
  config::Config config;
  // The soft limit on open descriptors the shells get (the agent raised its own).
  std::optional<std::uint64_t> shellFileLimit;
  std::vector<Session> sessions;
  // The agent core's own state (what it holds for the gateway and has not delivered): bytes
  // produced by agent::Agent::State and read by agent::Agent::Resume, opaque here.
  std::string agentState;

  bool operator==(const Record&) const = default;
};

std::string Serialise(const Record& record);
// Refuses a record of another format, one cut short or with bytes after its end, and one whose
// descriptors are not usable numbers (below 3, or one number given twice); session
// identifiers must be unique.
base::Result<Record> Parse(std::string_view bytes);

// A sealed memfd holding bytes, close-on-exec, positioned at its start.
base::Result<base::Fd> WriteMemfd(std::string_view bytes);
// The whole content of a descriptor, read from its start.
base::Result<std::string> ReadAll(int fd);

// What a program file says of itself in its handover note.
struct Program {
  std::uint32_t format = 0;  // the record format it reads
  std::string version;       // its version
};
// Reads the note of the program file at path without running it. Fails when the file is
// missing, not a regular executable file, not an ELF file, or carries no note.
base::Result<Program> ReadProgram(const std::string& path);

// The note's name and type, written by the program's own note (cmd/agent/version.cc).
inline constexpr std::string_view kNoteName = "brackwell";
inline constexpr std::uint32_t kNoteType = 0x484f5652;  // "HOVR"

}  // namespace handover
