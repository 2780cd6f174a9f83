// Terminal output kept for the gateway while it cannot be sent: while no connection is
// installed, or after the write of a session's message failed. The kept bytes, and the ends of
// sessions that ended meanwhile, go out on the next connection right after its announcement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace agent {

class Replay {
 public:
  // The most recent bytes are kept, up to perSession for one session and total across all;
  // beyond a bound the oldest go first.
  explicit Replay(std::size_t perSession = 1 << 20, std::size_t total = 32 << 20);

  // Whether output of the session is being kept: its newer output must then be kept behind it,
  // never sent ahead of it.
  bool Holds(std::string_view id) const { return entries_.find(id) != entries_.end(); }
  bool Empty() const { return entries_.empty(); }
  // Appends output of the session.
  void Keep(std::string_view id, std::span<const std::uint8_t> bytes);
  // Puts a piece taken by Next back at the front of the session's output: its send failed.
  void Return(std::string_view id, std::string piece);
  // The session ended with the exit code; its end goes out after its kept output.
  void Ended(std::string_view id, std::int64_t exitCode);

  // What goes out next, oldest session first: a piece of at most kPiece bytes taken out of the
  // session's output, or, once none is left and the session has ended, its end; nullopt when
  // nothing is kept.
  struct Item {
    std::string id;
    std::string piece;                 // empty for an end
    std::optional<std::int64_t> exit;  // set for an end
    std::uint64_t dropped = 0;  // bytes lost to the bounds since the last report, with a piece
  };
  std::optional<Item> Next();
  // The session's end has been sent: the session is no longer kept.
  void EndSent(std::string_view id);

  std::size_t Bytes() const { return total_; }
  static constexpr std::size_t kPiece = 32768;

 private:
  struct Chunk {
    std::string bytes;  // at most kPiece
    std::uint64_t seq;  // order of arrival across all sessions
  };
  struct Entry {
    std::deque<Chunk> chunks;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
    std::optional<std::int64_t> exit;
  };
  // Drops the oldest bytes of the entry.
  void dropFront(Entry& e, std::size_t n);

  const std::size_t perSession_;
  const std::size_t totalBound_;
  std::size_t total_ = 0;
  std::uint64_t seq_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace agent
