// A session's scrollback: appending output, dropping the oldest bytes beyond the limit, and
// the slice a page is sent from an offset.
#include "tools/devgateway/scrollback.h"

#include <algorithm>

namespace devgw {

void Scrollback::Append(std::string_view bytes) {
  end_ += bytes.size();
  if (bytes.size() >= capacity_) {
    // Only the tail fits: it replaces everything.
    ring_.assign(bytes.substr(bytes.size() - capacity_));
    head_ = 0;
    return;
  }
  if (ring_.size() < capacity_) {
    const std::size_t fits = std::min(bytes.size(), capacity_ - ring_.size());
    ring_.append(bytes.substr(0, fits));
    bytes.remove_prefix(fits);
  }
  // The ring is full: overwrite from the oldest byte on, wrapping at the end.
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), capacity_ - head_);
    ring_.replace(head_, n, bytes.substr(0, n));
    head_ = (head_ + n) % capacity_;
    bytes.remove_prefix(n);
  }
}

Scrollback::Slice Scrollback::From(std::uint64_t offset) const {
  Slice slice;
  const bool resume = offset >= Start() && offset <= end_;
  std::size_t skip = resume ? static_cast<std::size_t>(offset - Start()) : 0;
  if (!resume && Start() > 0) {
    // The oldest byte may sit inside a character whose lead byte was dropped; a UTF-8
    // character has at most three continuation bytes (10xxxxxx).
    const auto at = [&](std::size_t i) {
      return static_cast<unsigned char>(ring_[(head_ + i) % ring_.size()]);
    };
    while (skip < 3 && skip < ring_.size() && (at(skip) & 0xC0) == 0x80) ++skip;
  }
  slice.offset = Start() + skip;
  slice.bytes.reserve(ring_.size() - skip);
  // The kept bytes in order are ring_[head_..] then ring_[..head_).
  const std::size_t first = head_ + skip;
  if (first < ring_.size()) {
    slice.bytes.append(ring_, first, ring_.size() - first);
    slice.bytes.append(ring_, 0, head_);
  } else {
    slice.bytes.append(ring_, first - ring_.size(), head_ - (first - ring_.size()));
  }
  return slice;
}

}  // namespace devgw
