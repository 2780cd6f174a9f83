// The logger's table of printable characters against ICU's character categories, for every
// code point: a table that drifts from them would change which log values are quoted and
// escaped.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

#include "internal/log/log.h"

namespace {

bool icuPrintable(UChar32 c) {
  const auto mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(c) & mask) != 0;
}

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(LogPrintTable, QuotesExactlyTheCodePointsIcuCallsUnprintable) {
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // not encodable in UTF-8
    const bool printable = icuPrintable(static_cast<UChar32>(c));
    ASSERT_EQ(logging::NeedsQuoting(utf8(c)), !printable) << std::hex << "U+" << uint32_t(c);
  }
}

TEST(LogPrintTable, EscapesAnUnprintableCodePointByItsNumber) {
  // A value holding both kinds: the printable one stays, the other becomes \u or \U.
  std::string out;
  logging::AppendText(out, utf8(0xE9) + utf8(0x2029) + utf8(0x1F600) + utf8(0xE007F));
  EXPECT_EQ(out, "\"" + utf8(0xE9) + "\\u2029" + utf8(0x1F600) + "\\U000e007f\"");
}

}  // namespace
