// The layout of the memfd, shared by the store and its reader; internal to the folder.
//
// Two generations of equal size, one after the other. Each opens with a header of 64 bytes:
//   0  u64 magic (written last: the generation is valid from that store on)
//   8  u32 format
//  12  u32 check, over the fields below: bytes no store wrote rarely pass it
//  16  u64 generation number (the newer valid generation is the state)
//  24  u64 number of its first record
//  32  u64 size of the generation
// and records follow, each at an offset that is a multiple of 8, each numbered one more than
// the one before:
//   0  u64 number (written last: the record exists from that store on)
//   8  u32 size: 32 + identifier + data, the next record at this rounded up to 8
//  12  u16 length of the session's identifier
//  14  u8  type
//  15  u8  zero
//  16  u64 a, 24 u64 b: by type, below
//  32  the session's identifier, then the data
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace keep::format {

inline constexpr std::uint64_t kMagic = 0x3174706b'746e6761;  // "agntkpt1", little-endian
inline constexpr std::uint32_t kFormat = 1;
inline constexpr std::size_t kHeader = 64;
inline constexpr std::size_t kRecordHeader = 32;
inline constexpr std::size_t kMaxID = 0xffff;

enum Type : std::uint8_t {
  kOutput = 1,        // a=pos, b=age, data: output appended at pos
  kDelivered = 2,     // a=pos, b=size: acknowledged by the gateway
  kDropped = 3,       // a=pos, b=size: dropped by a bound, and counted
  kDropCount = 4,     // b=count: counted as dropped
  kReported = 5,      // the count was named in a report
  kEnd = 6,           // a=exit code
  kEndDelivered = 7,  // the end was acknowledged
  kForget = 8,        // the outbox let go of the session: its positions start again
  kInput = 9,         // data: queued for the terminal
  kInputTaken = 10,   // b=size: taken by the terminal from the front
  kInputDropped = 11  // the queue was dropped: the terminal is gone
};

inline std::size_t Align(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

inline std::uint64_t Load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint32_t Load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint16_t Load16(const char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

inline std::uint32_t Check(std::uint64_t generation, std::uint64_t first, std::uint64_t size) {
  std::uint64_t h = 0x9e3779b97f4a7c15u ^ kFormat;
  for (std::uint64_t v : {generation, first, size}) {
    h ^= v;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
  }
  return static_cast<std::uint32_t>(h);
}

// The header of a generation, when it is valid for a generation of this size.
struct Header {
  std::uint64_t generation;
  std::uint64_t first;
};
inline bool ReadHeader(std::string_view gen, Header& h) {
  if (gen.size() < kHeader) return false;
  const char* p = gen.data();
  if (Load64(p) != kMagic || Load32(p + 8) != kFormat) return false;
  h.generation = Load64(p + 16);
  h.first = Load64(p + 24);
  return Load64(p + 32) == gen.size() && Load32(p + 12) == Check(h.generation, h.first, gen.size());
}

}  // namespace keep::format
