// The most recent output of one terminal session, kept so that a page that attaches later (a
// reload, a second tab, a tab coming back after the gateway restarted) shows the terminal where
// it was. Bytes are counted from the session's first byte this gateway saw: a page that already
// holds the output up to some offset is sent only what follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace devgw {

class Scrollback {
 public:
  static constexpr std::size_t kCapacity = 256 * 1024;

  explicit Scrollback(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Adds terminal bytes; past the capacity the oldest go first.
  void Append(std::string_view bytes);

  // The offset just past the newest byte: how many bytes were ever appended.
  std::uint64_t End() const { return end_; }
  // The offset of the oldest byte still kept.
  std::uint64_t Start() const { return end_ - ring_.size(); }
  std::size_t Size() const { return ring_.size(); }

  // The kept bytes from offset on, and the offset they begin at. An offset that is no longer
  // kept (or lies past the end) gives everything kept; when older bytes were dropped, the
  // reply then begins at the next UTF-8 character rather than inside one.
  struct Slice {
    std::uint64_t offset = 0;
    std::string bytes;
  };
  Slice From(std::uint64_t offset) const;

 private:
  std::size_t capacity_;
  std::string ring_;      // grows to capacity_, then wraps
  std::size_t head_ = 0;  // index of the oldest byte once ring_ is full
  std::uint64_t end_ = 0;
};

}  // namespace devgw
