// The bounded store of terminal output that could not be sent, and the order in which it goes
// out once a connection is back.
#include "internal/agent/replay.h"

#include <algorithm>
#include <utility>

namespace agent {

Replay::Replay(std::size_t perSession, std::size_t total)
    : perSession_(perSession), totalBound_(total) {}

void Replay::Keep(std::string_view id, std::span<const std::uint8_t> bytes) {
  auto it = entries_.find(id);
  if (it == entries_.end()) it = entries_.emplace(std::string(id), Entry{}).first;
  Entry& e = it->second;
  const char* p = reinterpret_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    if (e.chunks.empty() || e.chunks.back().bytes.size() >= kPiece) {
      e.chunks.push_back(Chunk{std::string(), ++seq_});
    }
    std::string& back = e.chunks.back().bytes;
    const std::size_t n = std::min(left, kPiece - back.size());
    back.append(p, n);
    p += n;
    left -= n;
    e.bytes += n;
    total_ += n;
  }
  if (e.bytes > perSession_) dropFront(e, e.bytes - perSession_);
  // Across sessions, the oldest piece kept anywhere goes first.
  while (total_ > totalBound_) {
    Entry* oldest = nullptr;
    for (auto& [key, other] : entries_) {
      if (other.chunks.empty()) continue;
      if (oldest == nullptr || other.chunks.front().seq < oldest->chunks.front().seq) {
        oldest = &other;
      }
    }
    if (oldest == nullptr) break;
    dropFront(*oldest, std::min(total_ - totalBound_, oldest->chunks.front().bytes.size()));
  }
}

void Replay::dropFront(Entry& e, std::size_t n) {
  e.dropped += n;
  e.bytes -= n;
  total_ -= n;
  while (n > 0) {
    Chunk& front = e.chunks.front();
    if (front.bytes.size() <= n) {
      n -= front.bytes.size();
      e.chunks.pop_front();
    } else {
      front.bytes.erase(0, n);
      n = 0;
    }
  }
}

void Replay::Return(std::string_view id, std::string piece) {
  auto it = entries_.find(id);
  if (it == entries_.end()) it = entries_.emplace(std::string(id), Entry{}).first;
  Entry& e = it->second;
  const std::size_t n = piece.size();
  // Older than anything kept since it was taken out.
  const std::uint64_t seq = e.chunks.empty() ? ++seq_ : e.chunks.front().seq;
  e.chunks.push_front(Chunk{std::move(piece), seq});
  e.bytes += n;
  total_ += n;
  if (e.bytes > perSession_) dropFront(e, e.bytes - perSession_);
}

void Replay::Ended(std::string_view id, std::int64_t exitCode) {
  auto it = entries_.find(id);
  if (it == entries_.end()) it = entries_.emplace(std::string(id), Entry{}).first;
  it->second.exit = exitCode;
}

std::optional<Replay::Item> Replay::Next() {
  auto it = entries_.begin();
  while (it != entries_.end() && it->second.chunks.empty() && !it->second.exit) {
    it = entries_.erase(it);
  }
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  Item item;
  item.id = it->first;
  if (!e.chunks.empty()) {
    item.piece = std::move(e.chunks.front().bytes);
    e.chunks.pop_front();
    e.bytes -= item.piece.size();
    total_ -= item.piece.size();
    item.dropped = std::exchange(e.dropped, 0);
    return item;
  }
  item.exit = e.exit;
  item.dropped = std::exchange(e.dropped, 0);
  return item;
}

void Replay::EndSent(std::string_view id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) entries_.erase(it);
}

}  // namespace agent
