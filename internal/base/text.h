// Small text helpers shared by every subsystem: UTF-8 decoding, lower-casing, and the short
// form of an identifier that log records show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// One character decoded from UTF-8: its code point and its length in bytes. The length is 0
// when the bytes do not begin a well-formed sequence: a stray continuation byte, a cut-off
// sequence, an overlong form, a surrogate or a code point above U+10FFFF.
struct Utf8Char {
  char32_t cp = 0;
  std::size_t len = 0;
};

// Decodes the character at the start of s (which must not be empty).
inline Utf8Char DecodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (n > s.size()) return {};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n};
}

// Whether all of s is well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// s with its ASCII capitals in lower case, as error reasons are shown ("permission denied").
std::string ToLower(std::string_view s);

// s with its first letter in lower case, unless the letter after it is a capital too ("TLS",
// "EOF"): how a library's message becomes the reason inside an error.
std::string LowerFirst(std::string_view s);

// Log records show at most the first 8 bytes of a session's or a host's identifier.
inline std::string_view ShortID(std::string_view id) { return id.substr(0, 8); }

}  // namespace base
