// Base64 into and out of caller-sized buffers, so a message can carry terminal bytes without an
// intermediate copy. Internal to proto.
#pragma once

#include <cstddef>
#include <cstdint>

namespace proto::detail {

// Length of the padded base64 text of n bytes.
constexpr std::size_t Base64Len(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes exactly Base64Len(n) characters at out.
void EncodeBase64To(const std::uint8_t* in, std::size_t n, char* out);

}  // namespace proto::detail
