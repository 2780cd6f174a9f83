// Compact JSON text built without a tree: a record is described once as a sequence of writes,
// run first through Sizer to learn the exact length and then through Emitter into a buffer of
// that length, so every message costs one allocation. Internal to proto.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/base64.h"

namespace proto::detail {

// Length of s written as a JSON string, quotes included.
std::size_t QuotedLen(std::string_view s);
// Writes s as a JSON string at out and returns the end of what it wrote.
char* WriteQuoted(char* out, std::string_view s);

// Length of the compact form of json, which must be valid JSON text.
std::size_t CompactLen(std::string_view json);
// Writes the compact form of valid JSON text json at out and returns the end.
char* WriteCompact(char* out, std::string_view json);

class Sizer {
 public:
  void Raw(std::string_view s) { n_ += s.size(); }
  void Quoted(std::string_view s) { n_ += QuotedLen(s); }
  void Compact(std::string_view json) { n_ += CompactLen(json); }
  void Int(std::int64_t v) {
    char buf[24];
    n_ += static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
  }
  // Terminal bytes as base64 text; its alphabet needs no escaping, so it goes in as it is.
  void Base64(std::span<const std::uint8_t> bytes) { n_ += base::Base64Len(bytes.size()); }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_ = 0;
};

class Emitter {
 public:
  explicit Emitter(char* out) : p_(out) {}
  void Raw(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Quoted(std::string_view s) { p_ = WriteQuoted(p_, s); }
  void Compact(std::string_view json) { p_ = WriteCompact(p_, json); }
  void Int(std::int64_t v) { p_ = std::to_chars(p_, p_ + 24, v).ptr; }
  void Base64(std::span<const std::uint8_t> bytes) {
    base::EncodeBase64To(bytes.data(), bytes.size(), p_);
    p_ += base::Base64Len(bytes.size());
  }
  char* end() const { return p_; }

 private:
  char* p_;
};

// Runs write(Sizer&) and then write(Emitter&) into one string of the measured length.
template <class Write>
std::string Build(const Write& write) {
  Sizer sizer;
  write(sizer);
  std::string out(sizer.size(), '\0');
  Emitter emitter(out.data());
  write(emitter);
  return out;
}

}  // namespace proto::detail
