// The file's text: one line per field, each value in the plainest form that a YAML reader
// takes back as exactly the same text.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/config/keys.h"

namespace config {

namespace {

struct Char {
  char32_t cp;
  std::string_view bytes;
};

// Splits text into its characters; false if the text is not valid UTF-8.
bool splitChars(std::string_view s, std::vector<Char>& out) {
  for (std::size_t i = 0; i < s.size();) {
    const base::Utf8Char c = base::DecodeUtf8(s.substr(i));
    if (c.len == 0) return false;
    out.push_back({c.cp, s.substr(i, c.len)});
    i += c.len;
  }
  return true;
}

// Printable as the writer sees it; the line feed is dealt with before this is asked.
bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;
  if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) return false;
  return c <= 0xFFFF;
}

bool lineSeparator(char32_t c) { return c == 0x2028 || c == 0x2029; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// Consumes one or more characters of the class at s[i]; false if there is none.
template <class Pred>
bool run(std::string_view s, std::size_t& i, Pred pred) {
  const std::size_t start = i;
  while (i < s.size() && pred(s[i])) ++i;
  return i > start;
}

bool nullWord(std::string_view v) { return v == "~" || v == "null" || v == "Null" || v == "NULL"; }

bool boolWord(std::string_view v) {
  static constexpr std::array<std::string_view, 22> kWords = {
      "true", "True", "TRUE", "false", "False", "FALSE", "y",  "Y",  "yes", "Yes", "YES",
      "n",    "N",    "no",   "No",    "NO",    "on",    "On", "ON", "off", "Off", "OFF"};
  for (auto w : kWords) {
    if (v == w) return true;
  }
  return false;
}

// The number tests ignore underscores, as YAML readers do between digits.
std::string withoutUnderscores(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c != '_') out += c;
  }
  return out;
}

bool integer(std::string_view v) {
  if (v.empty() || v.front() == '_') return false;
  const std::string s = withoutUnderscores(v);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view rest = std::string_view(s).substr(i);
  auto all = [](std::string_view d, auto pred) {
    if (d.empty()) return false;
    for (char c : d) {
      if (!pred(c)) return false;
    }
    return true;
  };
  if (rest.starts_with("0x")) {
    return all(rest.substr(2),
               [](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
  }
  if (rest.starts_with("0o"))
    return all(rest.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (rest.starts_with("0b"))
    return all(rest.substr(2), [](char c) { return c == '0' || c == '1'; });
  return all(rest, digit);  // decimal, and octal with a leading zero
}

bool floatingPoint(std::string_view v) {
  static constexpr std::array<std::string_view, 12> kWords = {".inf",  ".Inf",  ".INF",  "+.inf",
                                                              "+.Inf", "+.INF", "-.inf", "-.Inf",
                                                              "-.INF", ".nan",  ".NaN",  ".NAN"};
  for (auto w : kWords) {
    if (v == w) return true;
  }
  if (v.empty() || v.front() == '_') return false;
  const std::string s = withoutUnderscores(v);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!run(s, i, digit)) return false;
    point = true;
  } else {
    if (!run(s, i, digit)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      run(s, i, digit);
      point = true;
    }
  }
  bool exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!run(s, i, digit)) return false;
    exponent = true;
  }
  return i == s.size() && (point || exponent);
}

// A number of one or two digits at s[i], at most max.
bool smallNumber(std::string_view s, std::size_t& i, int max, int* value = nullptr) {
  const std::size_t start = i;
  int n = 0;
  while (i < s.size() && i - start < 2 && digit(s[i])) n = n * 10 + (s[i++] - '0');
  if (value != nullptr) *value = n;
  return i > start && n <= max;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// A date (year-month-day) or a date and time, as YAML timestamps are written.
bool timestamp(std::string_view s) {
  std::size_t i = 0;
  int year = 0;
  for (; i < 4; ++i) {
    if (i >= s.size() || !digit(s[i])) return false;
    year = year * 10 + (s[i] - '0');
  }
  if (i >= s.size() || s[i++] != '-') return false;
  int month = 0, day = 0;
  if (!smallNumber(s, i, 12, &month)) return false;
  if (i >= s.size() || s[i++] != '-') return false;
  if (!smallNumber(s, i, 31, &day)) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || day < 1 || day > kDays[month - 1] || (month == 2 && !leap && day > 28)) {
    return false;
  }
  if (i == s.size()) return true;

  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (!run(s, i, blank)) {
    return false;
  }
  if (!smallNumber(s, i, 23)) return false;
  if (i >= s.size() || s[i++] != ':' || !smallNumber(s, i, 59)) return false;
  if (i >= s.size() || s[i++] != ':' || !smallNumber(s, i, 59)) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    run(s, i, digit);
  }
  if (i == s.size()) return true;
  run(s, i, blank);  // blanks may only stand before a zone
  if (i == s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  std::size_t mark = i;
  run(s, i, digit);
  if (i - mark < 1 || i - mark > 2) return false;
  if (i == s.size()) return true;
  if (s[i++] != ':') return false;
  mark = i;
  run(s, i, digit);
  return i - mark == 2 && i == s.size();
}

// Base 60, as in 1:20 or 190:20:30.15.
bool sexagesimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !digit(s[i])) return false;
  run(s, i, [](char c) { return digit(c) || c == '_'; });
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    const std::size_t start = i;
    run(s, i, digit);
    const std::size_t n = i - start;
    if (n < 1 || n > 2 || (n == 2 && s[start] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    run(s, i, [](char c) { return digit(c) || c == '_'; });
  }
  return i == s.size();
}

// Standing bare, the value would be read as something other than text.
bool otherType(std::string_view v) {
  return nullWord(v) || boolWord(v) || integer(v) || floatingPoint(v) || timestamp(v) ||
         sexagesimal(v);
}

// The value's characters would end or change a bare scalar.
bool bareForbidden(std::string_view v, const std::vector<Char>& chars) {
  if (v.front() == ' ' || v.back() == ' ') return true;
  if (std::string_view("#,[]{}&*!|>'\"%@`").find(v.front()) != std::string_view::npos) return true;
  if (v == "-" || v == "?" || v == ":") return true;
  if ((v.front() == '-' || v.front() == '?' || v.front() == ':') && v.size() > 1 && v[1] == ' ') {
    return true;
  }
  if (v.starts_with("---") || v.starts_with("...")) return true;
  if (v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos) {
    return true;
  }
  if (v.back() == ':') return true;
  for (const Char& c : chars) {
    if (lineSeparator(c.cp)) return true;
  }
  return false;
}

// Single quotes fold a line separator's neighbouring spaces away, so such a value needs the
// escaped form.
bool spacedSeparator(const std::vector<Char>& chars) {
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (!lineSeparator(chars[i].cp)) continue;
    if (i > 0 && chars[i - 1].cp == ' ') return true;
    if (i + 1 < chars.size() && chars[i + 1].cp == ' ') return true;
    // A reader breaks the line there, so "---" or "..." after it would start a new line that
    // reads as a document marker.
    if (i + 3 < chars.size() && (chars[i + 1].cp == '-' || chars[i + 1].cp == '.') &&
        chars[i + 2].cp == chars[i + 1].cp && chars[i + 3].cp == chars[i + 1].cp) {
      return true;
    }
  }
  return false;
}

void appendHex(std::string& out, char32_t cp, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, static_cast<unsigned>(cp));
  out += buf;
}

// YAML's short escapes. The two Unicode separators are among them because inside quotes
// they are line breaks, which a reader would fold.
constexpr std::pair<char32_t, std::string_view> kShortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {0x00, "\\0"},   {0x07, "\\a"},  {0x08, "\\b"},
    {0x09, "\\t"}, {0x0A, "\\n"},  {0x0B, "\\v"},   {0x0C, "\\f"},  {0x0D, "\\r"},
    {0x1B, "\\e"}, {0x85, "\\N"},  {0x2028, "\\L"}, {0x2029, "\\P"}};

void appendDoubleQuoted(std::string& out, const std::vector<Char>& chars) {
  out += '"';
  for (const Char& c : chars) {
    const auto* esc = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes),
                                   [&](const auto& e) { return e.first == c.cp; });
    if (esc != std::end(kShortEscapes)) {
      out += esc->second;
      continue;
    }
    if (printable(c.cp)) {
      out += c.bytes;
    } else if (c.cp <= 0xFF) {
      out += "\\x";
      appendHex(out, c.cp, 2);
    } else if (c.cp <= 0xFFFF) {
      out += "\\u";
      appendHex(out, c.cp, 4);
    } else {
      out += "\\U";
      appendHex(out, c.cp, 8);
    }
  }
  out += '"';
}

void appendSingleQuoted(std::string& out, std::string_view v) {
  out += '\'';
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// A literal block keeps every byte only when no line ends in a space and every character is
// one that may stand raw in it.
bool literalKeepsValue(std::string_view v, const std::vector<Char>& chars) {
  if (v.back() == ' ' || v.find(" \n") != std::string_view::npos) return false;
  for (const Char& c : chars) {
    if (c.cp == '\n' || c.cp == '\t') continue;
    // The two Unicode separators would end a line of the block without its indentation.
    if (!printable(c.cp) || lineSeparator(c.cp)) return false;
  }
  return true;
}

void appendLiteral(std::string& out, std::string_view v) {
  out += '|';
  // A reader finds the indentation from the first line, which must start with a content
  // character; a leading tab would be taken for indentation and rejected.
  if (v.front() == ' ' || v.front() == '\n' || v.front() == '\t') out += '4';
  std::size_t feeds = 0;
  while (feeds < v.size() && v[v.size() - 1 - feeds] == '\n') ++feeds;
  if (feeds == 0) {
    out += '-';
  } else if (feeds > 1 || v.size() == 1) {
    out += '+';
  }
  out += '\n';
  const std::string_view body = feeds > 0 ? v.substr(0, v.size() - 1) : v;
  std::size_t i = 0;
  while (true) {
    std::size_t j = body.find('\n', i);
    if (j == std::string_view::npos) j = body.size();
    const std::string_view line = body.substr(i, j - i);
    if (!line.empty()) out.append("    ").append(line);
    out += '\n';
    if (j == body.size()) break;
    i = j + 1;
  }
}

void appendValue(std::string& out, std::string_view v) {
  std::vector<Char> chars;
  if (!splitChars(v, chars)) {
    out += " !!binary \"";
    out += base::EncodeBase64(v);
    out += "\"\n";
    return;
  }
  if (v.find('\n') != std::string_view::npos) {
    out += ' ';
    if (literalKeepsValue(v, chars)) {
      appendLiteral(out, v);
      return;
    }
    appendDoubleQuoted(out, chars);
    out += '\n';
    return;
  }
  out += ' ';
  bool unprintable = false;
  for (const Char& c : chars) unprintable = unprintable || !printable(c.cp);
  if (v.empty()) {
    out += "\"\"";
  } else if (otherType(v) || unprintable || spacedSeparator(chars)) {
    appendDoubleQuoted(out, chars);
  } else if (bareForbidden(v, chars)) {
    appendSingleQuoted(out, v);
  } else {
    out += v;
  }
  out += '\n';
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ':';
  appendValue(out, value);
}

}  // namespace

std::string Encode(const Config& cfg) {
  std::string out;
  for (const detail::Key& key : detail::kKeys) appendField(out, key.name, cfg.*key.field);
  return out;
}

}  // namespace config
