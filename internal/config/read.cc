// Reading the file's text: libyaml's events built into a small node graph, then the record's keys
// looked up in the top-level mapping.
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base64.h"
#include "internal/config/config.h"
#include "internal/config/keys.h"

namespace config {

namespace {

using detail::kKeys;

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

[[gnu::cold]] std::string at(std::size_t line) {
  return "yaml: line " + std::to_string(line) + ": ";
}

[[gnu::cold]] std::string at(std::size_t line, std::size_t column) {
  return "yaml: line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

// One parsed event, released with the object.
class Event {
 public:
  Event() = default;
  ~Event() { clear(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  yaml_event_t* fill() {
    clear();
    live_ = true;
    return &event_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  void clear() {
    if (live_) yaml_event_delete(&event_);
    live_ = false;
  }

  yaml_event_t event_{};
  bool live_ = false;
};

// A libyaml parser over a text that outlives it, released with the object.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) yaml_parser_set_input(&parser_, &Parser::feed, this);
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Reads the next event into ev; on failure the reader's message, naming the line.
  base::Status Next(Event& ev) {
    if (!ok_) return base::Error("yaml: out of memory");
    if (yaml_parser_parse(&parser_, ev.fill()) != 0) return std::nullopt;
    return error();
  }

 private:
  [[gnu::cold]] base::Error error() const {
    const yaml_parser_t& p = parser_;
    const std::string problem = p.problem != nullptr ? p.problem : "unknown error";
    switch (p.error) {
      case YAML_MEMORY_ERROR:
        return base::Error("yaml: out of memory");
      case YAML_READER_ERROR: {
        // Reader errors carry a byte offset, not a position; count the lines up to it.
        const std::size_t end = std::min(p.problem_offset, text_.size());
        std::size_t line = 1, lineStart = 0;
        for (std::size_t i = 0; i < end; ++i) {
          const bool lf = text_[i] == '\n';
          const bool cr = text_[i] == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n');
          if (lf || cr) ++line, lineStart = i + 1;
        }
        std::string msg = at(line, end - lineStart + 1) + problem;
        if (p.problem_value != -1) {
          char buf[32];
          std::snprintf(buf, sizeof buf, " (0x%02X)", static_cast<unsigned>(p.problem_value));
          msg += buf;
        }
        return base::Error(msg);
      }
      default: {
        std::string msg = at(p.problem_mark.line + 1, p.problem_mark.column + 1) + problem;
        if (p.context != nullptr) {
          msg += " (" + std::string(p.context) + " that began at line " +
                 std::to_string(p.context_mark.line + 1) + ", column " +
                 std::to_string(p.context_mark.column + 1) + ")";
        }
        return base::Error(msg);
      }
    }
  }

  // libyaml checks every byte it is handed, so it gets the text a byte at a time: what
  // follows the first document is then never looked at.
  static int feed(void* self, unsigned char* buffer, size_t size, size_t* length) {
    auto* p = static_cast<Parser*>(self);
    *length = 0;
    if (size > 0 && p->fed_ < p->text_.size()) {
      buffer[0] = static_cast<unsigned char>(p->text_[p->fed_++]);
      *length = 1;
    }
    return 1;
  }

  std::string_view text_;
  std::size_t fed_ = 0;
  yaml_parser_t parser_{};
  bool ok_ = false;
};

struct Node {
  enum Kind { kScalar, kSequence, kMapping };

  Kind kind = kScalar;
  std::size_t line = 0;
  std::string tag;  // resolved tag; empty when the node has none
  bool plain = false;
  std::string value;
  // Sequence items, or mapping keys and values alternating. Aliases point at their anchor's
  // node, so the graph may share nodes but never copies one.
  std::vector<const Node*> items;
  bool open = false;

  // Mappings only: the value nodes of the record's keys, explicit or merged in with "<<", and
  // the problem of a bad merge, which matters only if these fields are used.
  std::array<const Node*, kKeys.size()> fields{};
  std::string mergeError;
};

int keyIndex(const Node* key) {
  if (key->kind != Node::kScalar) return -1;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (key->value == kKeys[i].name) return static_cast<int>(i);
  }
  return -1;
}

bool isMerge(const Node* key) {
  return key->kind == Node::kScalar && key->value == "<<" &&
         ((key->plain && key->tag.empty()) || key->tag == kMergeTag);
}

bool isNull(const Node* n) {
  if (n->kind != Node::kScalar) return false;
  if (n->tag == kNullTag) return true;
  if (!n->tag.empty() || !n->plain) return false;
  return n->value.empty() || n->value == "~" || n->value == "null" || n->value == "Null" ||
         n->value == "NULL";
}

// Works out a finished mapping's fields: its own keys first, then those merged in, the
// earlier merge source winning.
void resolveFields(Node& map) {
  std::vector<const Node*> merges;
  for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
    const Node* key = map.items[i];
    const Node* value = map.items[i + 1];
    if (isMerge(key)) {
      merges.push_back(value);
      continue;
    }
    const int k = keyIndex(key);
    if (k >= 0 && map.fields[k] == nullptr) map.fields[k] = value;
  }
  for (const Node* m : merges) {
    std::vector<const Node*> sources;
    if (m->kind == Node::kMapping) {
      sources.push_back(m);
    } else if (m->kind == Node::kSequence) {
      sources = m->items;
    }
    const bool allMappings = std::all_of(sources.begin(), sources.end(), [](const Node* src) {
      return src->kind == Node::kMapping;
    });
    if (sources.empty() || !allMappings) {
      map.mergeError = at(m->line) + "a merge (<<) needs a mapping or a list of mappings";
      return;
    }
    for (const Node* src : sources) {
      if (!src->mergeError.empty()) {
        map.mergeError = src->mergeError;
        return;
      }
      for (std::size_t k = 0; k < kKeys.size(); ++k) {
        if (map.fields[k] == nullptr) map.fields[k] = src->fields[k];
      }
    }
  }
}

// The first document of a text as a graph of nodes, all owned here.
class Document {
 public:
  base::Status Read(std::string_view text) {
    Parser parser(text);
    Event ev;
    if (auto err = parser.Next(ev)) return err;  // stream start
    if (auto err = parser.Next(ev)) return err;
    if (ev->type == YAML_STREAM_END_EVENT) return std::nullopt;  // no document at all

    std::vector<Node*> open;
    while (true) {
      if (auto err = parser.Next(ev)) return err;
      const yaml_event_t& e = *ev;
      const std::size_t line = e.start_mark.line + 1;
      switch (e.type) {
        case YAML_SCALAR_EVENT: {
          Node* n = add(Node::kScalar, line, e.data.scalar.anchor, e.data.scalar.tag);
          n->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          n->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          attach(open, n);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
          Node* n = seq ? add(Node::kSequence, line, e.data.sequence_start.anchor,
                              e.data.sequence_start.tag)
                        : add(Node::kMapping, line, e.data.mapping_start.anchor,
                              e.data.mapping_start.tag);
          n->open = true;
          attach(open, n);
          open.push_back(n);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (open.back()->kind == Node::kMapping) resolveFields(*open.back());
          open.back()->open = false;
          open.pop_back();
          break;
        case YAML_ALIAS_EVENT: {
          const std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
          const auto it = anchors_.find(name);
          if (it == anchors_.end()) {
            return base::Error(at(line, e.start_mark.column + 1) + "unknown anchor '" + name +
                               "' referenced");
          }
          if (it->second->open) {
            return base::Error(at(line, e.start_mark.column + 1) + "anchor '" + name +
                               "' value contains itself");
          }
          attach(open, it->second);
          break;
        }
        case YAML_DOCUMENT_END_EVENT:
          return std::nullopt;  // later documents are never looked at
        default:
          return base::Error(at(line) + "unexpected YAML event");
      }
    }
  }

  const Node* root() const { return root_; }

 private:
  Node* add(Node::Kind kind, std::size_t line, const yaml_char_t* anchor, const yaml_char_t* tag) {
    nodes_.push_back(std::make_unique<Node>());
    Node* n = nodes_.back().get();
    n->kind = kind;
    n->line = line;
    if (tag != nullptr) n->tag = reinterpret_cast<const char*>(tag);
    // A later anchor of the same name hides the earlier one.
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = n;
    return n;
  }

  void attach(const std::vector<Node*>& open, const Node* n) {
    if (open.empty()) {
      root_ = n;
    } else {
      open.back()->items.push_back(n);
    }
  }

  // Flat ownership, so a deeply nested text is released without deep recursion.
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<std::string, Node*> anchors_;
  const Node* root_ = nullptr;
};

const char* kindName(const Node* n) { return n->kind == Node::kSequence ? "a list" : "a mapping"; }

base::Result<std::string> fieldText(std::string_view key, const Node* n) {
  if (n->kind != Node::kScalar) {
    return base::Error(at(n->line) + "the value of " + std::string(key) + " is " + kindName(n) +
                       ", not text");
  }
  if (isNull(n)) return std::string();
  if (n->tag == kBinaryTag) {
    // YAML may fold the text over indented lines; the decoder skips the line breaks.
    std::string digits;
    for (const char c : n->value) {
      if (c != ' ' && c != '\t') digits += c;
    }
    std::string bytes;
    if (!base::DecodeBase64(digits, bytes)) {
      return base::Error(at(n->line) + "the !!binary value of " + std::string(key) +
                         " is not base64");
    }
    return bytes;
  }
  return n->value;
}

}  // namespace

base::Result<Config> Decode(std::string_view text) {
  Document doc;
  if (auto err = doc.Read(text)) return *err;
  const Node* root = doc.root();
  if (root == nullptr || isNull(root)) return Config{};
  if (root->kind != Node::kMapping) {
    const std::string what = root->kind == Node::kSequence ? "a list" : "a scalar";
    return base::Error(at(root->line) + "the top level is " + what + ", not a mapping");
  }

  std::array<std::size_t, kKeys.size()> firstLine{};
  for (std::size_t i = 0; i + 1 < root->items.size(); i += 2) {
    const Node* key = root->items[i];
    const int k = keyIndex(key);
    if (k < 0 || isMerge(key)) continue;
    if (firstLine[k] != 0) {
      return base::Error(at(key->line) + "mapping key \"" + std::string(kKeys[k].name) +
                         "\" already defined at line " + std::to_string(firstLine[k]));
    }
    firstLine[k] = key->line;
  }
  if (!root->mergeError.empty()) return base::Error(root->mergeError);

  Config cfg;
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    if (root->fields[k] == nullptr) continue;
    auto text = fieldText(kKeys[k].name, root->fields[k]);
    if (!text) return text.error();
    cfg.*kKeys[k].field = std::move(*text);
  }
  return cfg;
}

}  // namespace config
