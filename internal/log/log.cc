// Log records: the timestamp, the level, the message and the fields, each value quoted only
// when it has to be.
#include "internal/log/log.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "internal/base/fd.h"
#include "internal/base/text.h"

namespace logging {
namespace {

// The code point at s[i] and its length, or -1 (length 1) for a byte that does not begin a
// well-formed UTF-8 sequence.
std::int32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  const base::Utf8Char c = base::DecodeUtf8(s.substr(i));
  if (c.len == 0) {
    len = 1;
    return -1;
  }
  len = c.len;
  return static_cast<std::int32_t>(c.cp);
}

#include "internal/log/print_table.inc"

// Printable: letters, marks, numbers, punctuation and symbols, and the ASCII space.
bool isPrint(std::int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto c = static_cast<std::uint32_t>(r);
  // The first range that ends at or after c holds it, if any does.
  const auto* range = std::lower_bound(std::begin(kPrintRanges), std::end(kPrintRanges), c,
                                       [](const auto& rg, std::uint32_t v) { return rg[1] < v; });
  return range != std::end(kPrintRanges) && (*range)[0] <= c;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const std::int32_t r = decodeRune(s, i, len);
    if (r < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, static_cast<std::uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, static_cast<std::uint32_t>(r), 4);
          } else {
            out += "\\U";
            appendHex(out, static_cast<std::uint32_t>(r), 8);
          }
      }
    }
    i += len;
  }
  out += '"';
}

const char* levelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  AppendText(out, key);
  out += '=';
  AppendText(out, value);
}

}  // namespace

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (std::size_t i = 0; i < v.size();) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    std::size_t len;
    const std::int32_t r = decodeRune(v, i, len);
    if (r < 0 || !isPrint(r)) return true;
    i += len;
  }
  return false;
}

void AppendText(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    appendQuoted(out, v);
  } else {
    out.append(v);
  }
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) frac += 1000, secs -= 1;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  out += '.';
  out += static_cast<char>('0' + frac / 100);
  out += static_cast<char>('0' + frac / 10 % 10);
  out += static_cast<char>('0' + frac % 10);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  off /= 60;
  const long hh = off / 60, mm = off % 60;
  out += static_cast<char>('0' + hh / 10);
  out += static_cast<char>('0' + hh % 10);
  out += ':';
  out += static_cast<char>('0' + mm / 10);
  out += static_cast<char>('0' + mm % 10);
}

std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(96 + msg.size());
  line += "time=";
  AppendTime(line, t);
  line += " level=";
  line += levelName(level);
  appendField(line, "msg", msg);
  for (const Attr& a : attrs) {
    if (const auto* s = std::get_if<std::string_view>(&a.value)) {
      appendField(line, a.key, *s);
    } else {
      line += ' ';
      AppendText(line, a.key);
      line += '=';
      line += std::to_string(std::get<std::int64_t>(a.value));
    }
  }
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  const std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  std::lock_guard lock(mu_);
  // A line that cannot be written is lost; there is nowhere to report it.
  base::WriteAll(fd_, line);
}

}  // namespace logging
