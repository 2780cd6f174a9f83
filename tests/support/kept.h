// What outboxes saved in agent::Outbox::Save's format hold, per session, in a form tests compare:
// the output in order, the count dropped and not yet reported, and the end. Where the pieces
// fall and how old each is are left out: a store and the outboxes cut them differently.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"

namespace testsupport {

inline std::map<std::string, std::string> KeptOutput(std::string_view saved) {
  std::map<std::string, std::string> out;
  base::ByteReader in(saved);
  in.u64();  // the age
  const std::uint64_t count = in.u64();
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
    const std::string id = in.str();
    const std::uint64_t dropped = in.u64();
    // 1 for an end; 2 marks a start not yet delivered, which the store does not keep (the
    // next agent's "agent.hello" names the session all the same).
    const bool ended = (in.u8() & 1) != 0;
    const std::int64_t exitCode = in.i64();
    std::string bytes;
    const std::uint64_t pieces = in.u64();
    for (std::uint64_t k = 0; k < pieces && in.ok(); ++k) {
      in.u64();
      bytes += in.str();
    }
    if (bytes.empty() && dropped == 0 && !ended) continue;
    std::string& held = out[id];
    held += bytes;
    if (dropped != 0) held += " [dropped " + std::to_string(dropped) + "]";
    if (ended) held += " [end " + std::to_string(exitCode) + "]";
  }
  if (!in.ok() || !in.atEnd()) out["(unreadable)"] = std::string(saved);
  return out;
}

}  // namespace testsupport
