// String escaping and compaction for the JSON the agent writes. Strings are scanned a byte at a
// time through a class table; runs of bytes that need nothing are copied whole.
#include <array>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/text.h"
#include "proto/json_write.h"
#include "proto/proto.h"

namespace proto::detail {
namespace {

enum ByteClass : std::uint8_t {
  kPlain,  // copied as it is
  kShort,  // a backslash and one letter
  kHex,    // \u00XX: other control characters, and < > & so the text is safe inside HTML
  kHigh,   // the lead of a multi-byte sequence, or a byte that is not UTF-8
};

constexpr auto kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kHex;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  for (unsigned char c : {'"', '\\', '\n', '\r', '\t', '\b', '\f'}) t[c] = kShort;
  for (unsigned char c : {'<', '>', '&'}) t[c] = kHex;
  return t;
}();

char shortLetter(unsigned char c) {
  switch (c) {
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    default:
      return static_cast<char>(c);  // the quotation mark and the backslash stand for themselves
  }
}

// U+2028 and U+2029 end lines in JavaScript source, so they are escaped too.
bool isLineSeparator(const unsigned char* p, std::size_t len) {
  return len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

constexpr char kHexDigits[] = "0123456789abcdef";

char* putHex(char* out, unsigned code) {
  out[0] = '\\';
  out[1] = 'u';
  out[2] = kHexDigits[(code >> 12) & 0xf];
  out[3] = kHexDigits[(code >> 8) & 0xf];
  out[4] = kHexDigits[(code >> 4) & 0xf];
  out[5] = kHexDigits[code & 0xf];
  return out + 6;
}

// Index of the first byte at or after i that a JSON string cannot take as it is: a control
// character, a byte of 0x80 or above, or one of " \\ < > &. Sixteen bytes at a time where SSE2 is
// there, since strings of terminal output in base64 are long and need nothing.
std::size_t skipPlain(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed comparison with 0x20 catches the control characters and every byte >= 0x80.
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, gt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    if (const int mask = _mm_movemask_epi8(hit)) return i + __builtin_ctz(mask);
  }
#endif
  while (i < n && kClass[p[i]] == kPlain) ++i;
  return i;
}

// Inside a string of valid JSON text: index of the next byte that compaction must look at, a
// quotation mark, a backslash, < > & or the lead byte of U+2028 and U+2029.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c : {int{'"'}, int{'\\'}, int{'<'}, int{'>'}, int{'&'}, 0xE2}) t[c] = true;
  return t;
}();

std::size_t skipStringPlain(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_cmpeq_epi8(v, quote);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, gt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, e2));
    if (const int mask = _mm_movemask_epi8(hit)) return i + __builtin_ctz(mask);
  }
#endif
  while (i < n && !kStringStop[p[i]]) ++i;
  return i;
}

// One routine for measuring and writing keeps the two passes from ever disagreeing. A byte that
// is not part of a well-formed sequence becomes one \ufffd of its own.
template <bool kWrite>
std::size_t escape(std::string_view s, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t len = 2;
  char* o = out;
  if constexpr (kWrite) *o++ = '"';
  std::size_t run = 0;  // start of the pending plain run
  auto flush = [&](std::size_t end) {
    if constexpr (kWrite) {
      std::memcpy(o, p + run, end - run);
      o += end - run;
    }
    len += end - run;
  };
  std::size_t i = 0;
  while ((i = skipPlain(p, i, n)) < n) {
    const unsigned char c = p[i];
    const std::uint8_t k = kClass[c];
    std::size_t width = 1;
    unsigned code = c;
    if (k == kHigh) {
      width = base::DecodeUtf8({reinterpret_cast<const char*>(p + i), n - i}).len;
      if (width != 0 && !isLineSeparator(p + i, width)) {
        i += width;
        continue;
      }
      code = width == 0 ? 0xFFFD : (p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
      if (width == 0) width = 1;
    }
    flush(i);
    if (k == kShort) {
      if constexpr (kWrite) {
        o[0] = '\\';
        o[1] = shortLetter(c);
        o += 2;
      }
      len += 2;
    } else {
      if constexpr (kWrite) o = putHex(o, code);
      len += 6;
    }
    i += width;
    run = i;
  }
  flush(n);
  if constexpr (kWrite) *o++ = '"';
  return len;
}

// Compaction of text already validated as JSON: white space between tokens goes, and inside
// strings < > & U+2028 U+2029 take the same escapes as in strings the agent writes itself.
template <bool kWrite>
std::size_t compact(std::string_view json, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const std::size_t n = json.size();
  std::size_t len = 0;
  char* o = out;
  std::size_t run = 0;
  auto flush = [&](std::size_t end) {
    if constexpr (kWrite) {
      std::memcpy(o, p + run, end - run);
      o += end - run;
    }
    len += end - run;
  };
  bool inString = false;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        flush(i);
        run = ++i;
        continue;
      }
      inString = c == '"';
      ++i;
      continue;
    }
    i = skipStringPlain(p, i, n);
    if (i >= n) break;
    const unsigned char d = p[i];
    if (d == '\\') {
      i += 2;
      continue;
    }
    if (d == '"') {
      inString = false;
      ++i;
      continue;
    }
    unsigned code;
    std::size_t width;
    if (d == '<' || d == '>' || d == '&') {
      code = d;
      width = 1;
    } else if (isLineSeparator(p + i, n - i >= 3 ? 3 : 0)) {
      code = p[i + 2] == 0xA8 ? 0x2028 : 0x2029;
      width = 3;
    } else {
      ++i;
      continue;
    }
    flush(i);
    if constexpr (kWrite) o = putHex(o, code);
    len += 6;
    i += width;
    run = i;
  }
  flush(n);
  return len;
}

}  // namespace

std::size_t QuotedLen(std::string_view s) { return escape<false>(s, nullptr); }
char* WriteQuoted(char* out, std::string_view s) { return out + escape<true>(s, out); }
std::size_t CompactLen(std::string_view json) { return compact<false>(json, nullptr); }
char* WriteCompact(char* out, std::string_view json) { return out + compact<true>(json, out); }

}  // namespace proto::detail

namespace proto {

void AppendQuoted(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize(at + detail::QuotedLen(s));
  detail::WriteQuoted(out.data() + at, s);
}

}  // namespace proto
