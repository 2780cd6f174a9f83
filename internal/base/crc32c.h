// CRC-32C (Castagnoli), the checksum of records that must be told apart from torn or foreign
// bytes. A table of 256 entries, computed once: records are small and written rarely.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

std::uint32_t Crc32c(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace base
