// Log values as arbitrary bytes: a value is written bare, exactly as it is, or in double quotes
// with escapes. Either way the record stays one line, and a reader of the quoting rules gets the
// original bytes back.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "internal/log/log.h"

namespace {

using fuzz::Check;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the escapes use lower-case digits only
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads a quoted value as a reader of the log would: the text between the quotes, escapes
// undone. nullopt when it is not a well-formed quoted value that ends exactly at the end of s.
std::optional<std::string> Unquote(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  const std::string_view body = s.substr(1, s.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') return std::nullopt;  // an unescaped quote would end the value early
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;  // the closing quote would be escaped
    int digits = 0;
    switch (body[i]) {
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (body.size() - i - 1 < static_cast<std::size_t>(digits)) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      const int d = HexDigit(body[++i]);
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    if (digits == 2) {
      out += static_cast<char>(v);  // a raw byte: a control character or one that is not UTF-8
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      AppendUtf8(out, v);
    }
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80                 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view v = fuzz::Text(data, size);

  std::string out = "k=";
  logging::AppendText(out, v);
  Check(out.starts_with("k="), "appending changed what was there");
  const std::string_view shown = std::string_view(out).substr(2);

  if (!logging::NeedsQuoting(v)) {
    Check(shown == v, "a bare value is not the value itself");
    Check(!HasControl(shown) && shown.find_first_of(" =\"") == std::string_view::npos,
          "a bare value holds a character that ends or splits a field");
    Check(ValidUtf8(shown), "a bare value is not valid UTF-8");
  } else {
    Check(!HasControl(shown), "a quoted value holds a raw control character");
    Check(ValidUtf8(shown), "a quoted value is not valid UTF-8");
    const auto back = Unquote(shown);
    Check(back.has_value(), "a quoted value cannot be read back");
    Check(*back == v, "reading a quoted value back does not give the original bytes");
  }

  // A whole record carrying the value as its message and as an attribute is still one line.
  const std::string line =
      logging::FormatRecord({}, logging::Level::kWarn, v, {{"error", v}, {"attempt", 1}});
  Check(line.find_first_of("\r\n") == line.size() - 1 && line.back() == '\n',
        "a record is not exactly one line");
  return 0;
}
