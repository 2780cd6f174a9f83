// Standard padded base64 of terminal bytes. Every chunk of terminal output and every keystroke
// message passes through here, so both directions work from lookup tables, a group at a time.
#include "internal/base/base64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for each 12-bit half of a 3-byte group.
constexpr auto kEncodePairs = [] {
  std::array<char, 4096 * 2> t{};
  for (int i = 0; i < 4096; ++i) {
    t[2 * i] = kAlphabet[i >> 6];
    t[2 * i + 1] = kAlphabet[i & 63];
  }
  return t;
}();

constexpr int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// For each position in a 4-character group, a character's bits already shifted to where they land
// in the three output bytes (first byte lowest), or kBad for a character outside the alphabet; a
// group decodes with four loads and an OR, and one comparison tells whether it was valid.
constexpr std::uint32_t kBad = 0x01000000;
struct DecodeTables {
  std::array<std::uint32_t, 256> d[4];
};
constexpr DecodeTables kDecode = [] {
  DecodeTables t{};
  for (int c = 0; c < 256; ++c) {
    const int v = sextet(static_cast<unsigned char>(c));
    if (v < 0) {
      for (auto& d : t.d) d[c] = kBad;
      continue;
    }
    const std::uint32_t u = static_cast<std::uint32_t>(v);
    t.d[0][c] = u << 2;
    t.d[1][c] = (u >> 4) | ((u & 0xf) << 12);
    t.d[2][c] = ((u >> 2) << 8) | ((u & 0x3) << 22);
    t.d[3][c] = u << 16;
  }
  return t;
}();

inline std::uint32_t decodeGroup(const unsigned char* p) {
  return kDecode.d[0][p[0]] | kDecode.d[1][p[1]] | kDecode.d[2][p[2]] | kDecode.d[3][p[3]];
}

inline void store3(char* out, std::uint32_t x) {
  out[0] = static_cast<char>(x);
  out[1] = static_cast<char>(x >> 8);
  out[2] = static_cast<char>(x >> 16);
}

// Decodes text free of line breaks; its length must be a multiple of four, and only its last
// group may carry padding. Returns false for anything else.
bool decodeStrict(std::string_view text, std::string& out) {
  out.clear();
  const std::size_t n = text.size();
  if (n == 0) return true;
  if (n % 4 != 0) return false;
  const std::size_t groups = n / 4;
  out.resize(groups * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();

  // Every group but the last has room behind it, so a whole 4-byte word may be stored.
  std::size_t g = 0;
  for (; g + 1 < groups; ++g, in += 4, o += 3) {
    const std::uint32_t x = decodeGroup(in);
    if (x & kBad) return false;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(o, &x, 4);
    } else {
      store3(o, x);
    }
  }

  std::size_t tail = 3;
  unsigned char last[4] = {in[0], in[1], in[2], in[3]};
  if (last[3] == '=') {
    tail = 2;
    last[3] = 'A';
    if (last[2] == '=') {
      tail = 1;
      last[2] = 'A';
    }
  }
  const std::uint32_t x = decodeGroup(last);
  if (x & kBad) return false;
  store3(o, x);
  out.resize(groups * 3 - (3 - tail));
  return true;
}

}  // namespace

#if defined(__x86_64__)
namespace {

// 24 bytes, in the register as [4 bytes before them][bytes 0..11 | bytes 12..23][4 after], to
// 32 sextets, one per byte: each 3-byte group is spread over a 32-bit lane, whose four 6-bit
// fields are then moved into place by two multiplications.
__attribute__((target("avx2"))) inline __m256i sextets(__m256i in) {
  in =
      _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14,
                                              15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

// Sextets to the alphabet: each of its five ranges (A-Z, a-z, 0-9, +, /) is the sextet plus an
// offset, looked up by range.
__attribute__((target("avx2"))) inline __m256i alphabet(__m256i in) {
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // 0 for A-Z, 1 for a-z, 2..11 for the digits, 12 for '+', 13 for '/'.
  __m256i range = _mm256_subs_epu8(in, _mm256_set1_epi8(51));
  range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(in, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(in, _mm256_shuffle_epi8(offsets, range));
}

// 24 bytes to 32 characters at a time; returns the bytes it took, a multiple of 24. Every load
// is 32 bytes starting 4 before the group, so the input must hold 4 bytes past the last group
// it takes; the first load starts at the input and moves its bytes up instead.
__attribute__((target("avx2"))) std::size_t encodeWide(const std::uint8_t* in, std::size_t n,
                                                       char* out) {
  if (n < 32) return 0;
  const std::size_t groups = (n - 4) / 24;
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), alphabet(sextets(v)));
  for (std::size_t g = 1; g < groups; ++g) {
    v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 24 * g - 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * g), alphabet(sextets(v)));
  }
  return groups * 24;
}

}  // namespace
#endif

void EncodeBase64To(const std::uint8_t* in, std::size_t n, char* out) {
  std::size_t i = 0;
#if defined(__x86_64__)
  // The processor's vector instructions (AVX2) where it has them, ten times the table's speed:
  // every byte of terminal output is encoded.
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) {
    i = encodeWide(in, n, out);
    out += i / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t t =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, &kEncodePairs[2 * (t >> 12)], 2);
    std::memcpy(out + 2, &kEncodePairs[2 * (t & 0xfff)], 2);
  }
  const std::size_t rest = n - i;
  if (rest == 0) return;
  const std::uint32_t t =
      (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
  out[0] = kAlphabet[t >> 18];
  out[1] = kAlphabet[(t >> 12) & 63];
  out[2] = rest == 2 ? kAlphabet[(t >> 6) & 63] : '=';
  out[3] = '=';
}

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out(Base64Len(bytes.size()), '\0');
  EncodeBase64To(bytes.data(), bytes.size(), out.data());
  return out;
}

bool DecodeBase64(std::string_view text, std::string& out) {
  if (decodeStrict(text, out)) return true;
  // Line breaks are rare in input, so they are looked for only once the plain decode failed.
  if (text.find_first_of("\r\n") == std::string_view::npos) {
    out.clear();
    return false;
  }
  std::string joined(text.size(), '\0');
  char* o = joined.data();
  for (const char c : text) {
    *o = c;
    o += c != '\r' && c != '\n';  // without a branch: the line breaks are unpredictable
  }
  joined.resize(static_cast<std::size_t>(o - joined.data()));
  if (decodeStrict(joined, out)) return true;
  out.clear();
  return false;
}

}  // namespace base
