// The state a journal builds, shared by the reader and the store's compaction; internal to the
// folder. Output and input are views into the memfd, never copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace keep::detail {

struct Extent {
  std::uint64_t size;
  std::uint64_t age;
  const char* data;
};

struct Session {
  // Output held, by position; the extents never overlap.
  std::map<std::uint64_t, Extent> out;
  // Where the next output must start, at the least.
  std::uint64_t end = 0;
  std::uint64_t dropped = 0;
  std::optional<std::int64_t> exit;
  // Queued input from input[inputHead] on; a vector, which costs nothing while empty, since a
  // compaction builds a session for every record of every session it reads.
  std::vector<std::string_view> input;
  std::size_t inputHead = 0;
  std::uint64_t inputBytes = 0;

  bool empty() const { return out.empty() && !exit && dropped == 0 && inputBytes == 0; }
};

struct State {
  std::map<std::string, Session, std::less<>> sessions;
  std::uint64_t age = 0;
};

// The newer valid generation of an image of the memfd (gen -1 when none is valid), and how far
// its numbered records go, whatever they say.
struct Newest {
  int gen = -1;
  std::uint64_t generation = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // the last record's number; first - 1 when it has none
};
Newest FindNewest(std::string_view image);

// Applies the records of a generation, from its header on, to state; end is where they stop.
base::Status Replay(std::string_view gen, std::uint64_t first, State& state, std::size_t* end);

}  // namespace keep::detail
