// Standard base64 with padding: terminal bytes in gateway messages, and values of the
// configuration file that are not UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Length of the padded base64 text of n bytes.
constexpr std::size_t Base64Len(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes exactly Base64Len(n) characters at out, so a message can carry bytes without an
// intermediate copy.
void EncodeBase64To(const std::uint8_t* in, std::size_t n, char* out);

std::string EncodeBase64(std::span<const std::uint8_t> bytes);
inline std::string EncodeBase64(std::string_view bytes) {
  return EncodeBase64(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Skips CR and LF; tolerates non-zero trailing bits; false, with out empty, for anything else
// that is invalid.
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace base
