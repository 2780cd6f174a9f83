// The JSON reader. The DOM parser validates a whole text first, so a malformed message fills
// nothing; the on-demand parser then walks the members and hands out the raw text of values kept
// unparsed. Both parsers and the padded copy of the input live per thread and are reused, so a
// warm reader allocates only the strings it stores.
#include "proto/json_read.h"
#include "proto/proto.h"

#include "internal/base/limits.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <type_traits>

namespace proto::detail {
namespace {

namespace od = simdjson::ondemand;

struct Parsers {
  simdjson::dom::parser dom;
  od::parser ondemand;
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;

  // A copy of text followed by the padding both parsers read past its end.
  const char* pad(std::string_view text) {
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    // The parsers grow to the largest text they have read, several times its size; after a
    // paste of megabytes they start small again rather than keep that for every keystroke.
    if (cap > base::limits::kTrimAfter && need < cap / 4) {
      dom = simdjson::dom::parser();
      ondemand = od::parser();
      buf.reset();
      cap = 0;
    }
    if (need > cap) {
      buf = std::make_unique<char[]>(need);  // value-initialized, so the padding is zero
      cap = need;
    }
    std::memcpy(buf.get(), text.data(), text.size());
    std::memset(buf.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return buf.get();
  }
};

Parsers& threadParsers() {
  thread_local Parsers parsers;
  return parsers;
}

[[gnu::cold]] base::Error syntaxError(simdjson::error_code code) {
  std::string_view what;
  switch (code) {
    case simdjson::TAPE_ERROR:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      what = "improper structure (missing or extra comma, brace, bracket or key)";
      break;
    case simdjson::STRING_ERROR:
      what = "invalid string";
      break;
    case simdjson::UNCLOSED_STRING:
      what = "unclosed string";
      break;
    case simdjson::UNESCAPED_CHARS:
      what = "control character inside a string";
      break;
    case simdjson::UTF8_ERROR:
      what = "invalid UTF-8";
      break;
    case simdjson::NUMBER_ERROR:
      what = "invalid or out-of-range number";
      break;
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      what = "invalid literal";
      break;
    case simdjson::EMPTY:
      what = "no value";
      break;
    case simdjson::DEPTH_ERROR:
      what = "nested too deeply";
      break;
    default:
      return base::Error("json: syntax error: " + std::string(simdjson::error_message(code)));
  }
  return base::Error("json: syntax error: " + std::string(what));
}

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// "number 70000", "string \"80\"", "array": what a wrong value was, short enough for a log line.
[[gnu::cold]] std::string describe(od::json_type type, std::string_view token) {
  constexpr std::size_t kMax = 40;
  std::string kind;
  switch (type) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::null:
      return "null";
    case od::json_type::boolean:
      kind = "bool ";
      break;
    case od::json_type::number:
      kind = "number ";
      break;
    case od::json_type::string:
      kind = "string ";
      break;
  }
  token = trimEnd(token);
  if (token.size() > kMax) return kind + std::string(token.substr(0, kMax)) + "...";
  return kind + std::string(token);
}

std::string describeValue(od::value& v, od::json_type type) {
  std::string_view token;
  if (type != od::json_type::array && type != od::json_type::object) {
    token = v.raw_json_token();
  }
  return describe(type, token);
}

// The kinds of field, in the order of the alternatives of Target.
enum Kind : std::size_t { kText, kTextList, kDimension, kInteger, kRaw, kRawView };
static_assert(
    std::is_same_v<std::variant_alternative_t<kRaw, Target>, std::optional<std::string>*>);
static_assert(
    std::is_same_v<std::variant_alternative_t<kRawView, Target>, std::optional<std::string_view>*>);

const char* wanted(const Target& t) {
  switch (t.index()) {
    case kText:
      return "a string";
    case kTextList:
      return "an array of strings";
    case kDimension:
      return "an integer from 0 to 65535";
    case kInteger:
      return "a 64-bit integer";
    default:
      return "any value";
  }
}

[[gnu::cold]] base::Error fieldError(const Field& f, std::string_view what) {
  std::string msg = "json: cannot unmarshal ";
  msg.append(what).append(" into field \"").append(f.name).append("\" (");
  msg.append(wanted(f.target)).append(")");
  return base::Error(std::move(msg));
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// What the members matched to one field left behind: the last non-null value, or the first
// error. Values are views into the parser's buffers, valid until the next document.
struct Slot {
  bool seen = false;
  bool hasValue = false;
  std::string_view text;
  std::uint64_t number = 0;
  std::vector<std::string_view> list;
  std::optional<base::Error> error;
  std::size_t errorAt = 0;
};

// Decodes one member's value into slot by the field's kind; a value of the wrong type is an
// error. On-demand skips whatever part of the value was not read.
std::optional<base::Error> take(const Field& f, od::value v, Slot& slot) {
  od::json_type type;
  if (auto err = v.type().get(type)) return syntaxError(err);
  const std::size_t kind = f.target.index();
  if (type == od::json_type::null && kind < kRaw) return std::nullopt;

  switch (kind) {
    case kText: {
      if (type != od::json_type::string) return fieldError(f, describeValue(v, type));
      std::string_view s;
      if (auto err = v.get_string().get(s)) return syntaxError(err);
      slot.text = s;
      break;
    }
    case kTextList: {
      if (type != od::json_type::array) return fieldError(f, describeValue(v, type));
      od::array arr;
      if (auto err = v.get_array().get(arr)) return syntaxError(err);
      std::vector<std::string_view> items;
      std::optional<base::Error> first;
      std::size_t index = 0;
      for (auto item : arr) {
        od::value ev;
        od::json_type et;
        if (auto err = item.get(ev)) return syntaxError(err);
        if (auto err = ev.type().get(et)) return syntaxError(err);
        std::string_view s;  // a null element reads as the empty text
        if (et == od::json_type::string) {
          if (auto err = ev.get_string().get(s)) return syntaxError(err);
        } else if (et != od::json_type::null && !first) {
          first = base::Error("json: cannot unmarshal " + describeValue(ev, et) + " into element " +
                              std::to_string(index) + " of field \"" + std::string(f.name) +
                              "\" (a string)");
        }
        items.push_back(s);
        ++index;
      }
      if (first) return first;
      slot.list = std::move(items);
      break;
    }
    case kDimension: {  // only a plain integer literal: no sign, fraction or exponent
      if (type != od::json_type::number) return fieldError(f, describeValue(v, type));
      const std::string_view token = v.raw_json_token();
      std::uint64_t n;
      if (v.get_uint64().get(n) || n > 65535) return fieldError(f, describe(type, token));
      slot.number = n;
      break;
    }
    case kInteger: {
      if (type != od::json_type::number) return fieldError(f, describeValue(v, type));
      const std::string_view token = v.raw_json_token();
      std::int64_t n;
      if (v.get_int64().get(n)) return fieldError(f, describe(type, token));
      slot.number = static_cast<std::uint64_t>(n);
      break;
    }
    default: {  // kRaw, kRawView
      std::string_view raw;
      simdjson::error_code err;
      if (type == od::json_type::object) {
        od::object o;
        err = v.get_object().get(o);
        if (!err) err = o.raw_json().get(raw);
      } else if (type == od::json_type::array) {
        od::array a;
        err = v.get_array().get(a);
        if (!err) err = a.raw_json().get(raw);
      } else {
        raw = v.raw_json_token();
        err = simdjson::SUCCESS;
      }
      if (err) return syntaxError(err);
      slot.text = trimEnd(raw);
      break;
    }
  }
  slot.hasValue = true;
  return std::nullopt;
}

void store(const Field& f, const Slot& slot) {
  switch (f.target.index()) {
    case kText:
      std::get<kText>(f.target)->assign(slot.text);
      break;
    case kTextList:
      std::get<kTextList>(f.target)->assign(slot.list.begin(), slot.list.end());
      break;
    case kDimension:
      *std::get<kDimension>(f.target) = static_cast<std::uint16_t>(slot.number);
      break;
    case kInteger:
      *std::get<kInteger>(f.target) = static_cast<std::int64_t>(slot.number);
      break;
    case kRaw:
      std::get<kRaw>(f.target)->emplace(slot.text);
      break;
    default:
      std::get<kRawView>(f.target)->emplace(slot.text);
      break;
  }
}

constexpr std::size_t kMaxFields = 8;

// Walks buf, one valid JSON value of len bytes with capacity bytes readable, into fields by
// ReadRecord's rules.
base::Status readFields(od::parser& parser, const char* buf, std::size_t len, std::size_t capacity,
                        std::string_view record, std::span<const Field> fields, bool nullOk) {
  od::document doc;
  if (auto err = parser.iterate(buf, len, capacity).get(doc)) return syntaxError(err);
  od::json_type type;
  if (auto err = doc.type().get(type)) return syntaxError(err);
  if (type == od::json_type::null && nullOk) return std::nullopt;
  if (type != od::json_type::object) {
    std::string_view token;
    if (type != od::json_type::array && doc.raw_json_token().get(token)) token = {};
    return base::Error("json: cannot unmarshal " + describe(type, token) + " into " +
                       std::string(record) + " (an object)");
  }
  od::object obj;
  if (auto err = doc.get_object().get(obj)) return syntaxError(err);

  // Each field takes the members whose name matches it exactly or, when there is none, those
  // that match it ignoring ASCII letter case; among them the later value wins.
  std::array<Slot, kMaxFields> exact;
  std::array<Slot, kMaxFields> folded;
  std::size_t at = 0;
  for (auto member : obj) {
    od::field m;
    if (auto err = std::move(member).get(m)) return syntaxError(err);
    std::string_view key;
    if (auto err = m.unescaped_key().get(key)) return syntaxError(err);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      Slot* slot = nullptr;
      if (key == fields[i].name) {
        slot = &exact[i];
      } else if (!exact[i].seen && equalFoldAscii(key, fields[i].name)) {
        slot = &folded[i];
      } else {
        continue;
      }
      slot->seen = true;
      if (!slot->error) {
        if (auto err = take(fields[i], m.value(), *slot)) {
          slot->error = std::move(err);
          slot->errorAt = at;
        }
      }
      break;
    }
    ++at;
  }

  const Slot* chosen[kMaxFields];
  const base::Error* error = nullptr;
  std::size_t errorAt = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    chosen[i] = exact[i].seen ? &exact[i] : &folded[i];
    if (chosen[i]->error && (!error || chosen[i]->errorAt < errorAt)) {
      error = &*chosen[i]->error;
      errorAt = chosen[i]->errorAt;
    }
  }
  if (error) return *error;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (chosen[i]->hasValue) store(fields[i], *chosen[i]);
  }
  return std::nullopt;
}

}  // namespace

bool ReadPlainData(std::string_view text, std::size_t capacity, std::string& id,
                   std::string_view& base64) {
  static_assert(proto::kReadPadding >= simdjson::SIMDJSON_PADDING);
  Parsers& ps = threadParsers();
  const char* buf = text.data();
  if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
    buf = ps.pad(text);
    capacity = ps.cap;
  }
  // A large message gets a parser of its own, given back with it.
  std::optional<od::parser> own;
  od::parser* parser = &ps.ondemand;
  if (text.size() > base::limits::kTrimAfter) parser = &own.emplace();
  od::document doc;
  if (parser->iterate(buf, text.size(), capacity).get(doc)) return false;
  od::object top;
  if (doc.get_object().get(top)) return false;
  bool typed = false, data = false;
  for (auto member : top) {
    od::field m;
    std::string_view key;
    if (std::move(member).get(m) || m.unescaped_key().get(key)) return false;
    if (key == "type" && !typed) {
      std::string_view type;
      if (m.value().get_string().get(type) || type != "session.data") return false;
      typed = true;
    } else if (key == "data" && !data) {
      od::object inner;
      if (m.value().get_object().get(inner)) return false;
      bool named = false, carried = false;
      for (auto field : inner) {
        od::field f;
        std::string_view name;
        if (std::move(field).get(f) || f.unescaped_key().get(name)) return false;
        if (name == "session_id" && !named) {
          std::string_view value;
          if (f.value().get_string().get(value)) return false;
          id.assign(value);
          named = true;
        } else if (name == "data" && !carried) {
          // The raw token, quotes and all: base64 needs no escape, and one means another shape.
          od::value v = f.value();
          od::json_type type;
          std::string_view token;
          if (v.type().get(type) || type != od::json_type::string) return false;
          token = v.raw_json_token();
          while (!token.empty() && token.back() != '"') token.remove_suffix(1);
          if (token.size() < 2) return false;
          token = token.substr(1, token.size() - 2);
          if (token.find('\\') != std::string_view::npos) return false;
          // Left unread, the string is skipped: its bounds, and that it is UTF-8, the parser's
          // first pass has checked for the whole text.
          base64 = token;
          carried = true;
        } else {
          return false;
        }
      }
      if (!named || !carried) return false;
      data = true;
    } else {
      return false;
    }
  }
  // Nothing after the object.
  const char* rest = nullptr;
  return typed && data && doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

base::Status Validate(std::string_view text) {
  Parsers& ps = threadParsers();
  const char* buf = ps.pad(text);
  simdjson::dom::element root;
  if (auto err = ps.dom.parse(buf, text.size(), false).get(root)) return syntaxError(err);
  return std::nullopt;
}

base::Status ReadRecord(std::string_view text, std::string_view record,
                        std::span<const Field> fields, bool nullOk) {
  if (fields.size() > kMaxFields) return base::Error("json: record has too many fields");
  Parsers& ps = threadParsers();
  const char* buf = ps.pad(text);
  simdjson::dom::element root;
  if (auto err = ps.dom.parse(buf, text.size(), false).get(root)) return syntaxError(err);
  return readFields(ps.ondemand, buf, text.size(), ps.cap, record, fields, nullOk);
}

base::Status ReadInPlace(std::string_view text, std::string_view record,
                         std::span<const Field> fields, bool nullOk) {
  if (fields.size() > kMaxFields) return base::Error("json: record has too many fields");
  Parsers& ps = threadParsers();
  const char* start = ps.buf.get();
  // Only a view into the padded copy is known to be valid JSON with padding after it.
  if (start == nullptr || text.data() < start || text.data() + text.size() > start + ps.cap ||
      text.size() + simdjson::SIMDJSON_PADDING > ps.cap - (text.data() - start)) {
    return ReadRecord(text, record, fields, nullOk);
  }
  return readFields(ps.ondemand, text.data(), text.size(), ps.cap - (text.data() - start), record,
                    fields, nullOk);
}

base::Result<std::size_t> FirstValueLen(std::string_view text) {
  auto cut = [] { return base::Error("json: unexpected end of input"); };
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < n && space(text[i])) ++i;
  if (i == n) return cut();
  const char c = text[i];
  if (c == '{' || c == '[' || c == '"') {
    // Brackets are counted outside strings only; the validator checks that they pair up.
    std::size_t depth = 0;
    bool inString = false;
    for (; i < n; ++i) {
      const char d = text[i];
      if (inString) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          inString = false;
          if (depth == 0) return i + 1;
        }
      } else if (d == '"') {
        inString = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return cut();
  }
  for (std::string_view literal : {"true", "false", "null"}) {
    if (text.substr(i, literal.size()) == literal) return i + literal.size();
    if (literal.starts_with(text.substr(i))) return cut();
  }
  // A number, or something invalid that the validator will name: up to the next delimiter.
  std::size_t end = i + 1;
  while (end < n && !space(text[end]) &&
         std::string_view(",:{}[]\"").find(text[end]) == std::string_view::npos) {
    ++end;
  }
  return end;
}

}  // namespace proto::detail
