// The reader: the newer valid generation of the memfd, its records applied in order to the state
// they build, each checked against it, and the state given as a new process takes it up.
#include <algorithm>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/keep/format.h"
#include "internal/keep/keep.h"
#include "internal/keep/state.h"

namespace keep {

namespace detail {

namespace {

using namespace format;

std::string_view half(std::string_view image, int g) {
  const std::size_t size = (image.size() / 2) & ~std::size_t{7};
  return image.substr(static_cast<std::size_t>(g) * size, size);
}

// Takes [pos, pos + size) out of the session's output; false unless all of it is held.
bool remove(Session& s, std::uint64_t pos, std::uint64_t size) {
  if (size == 0 || pos + size < pos) return false;
  while (size > 0) {
    auto it = s.out.upper_bound(pos);
    if (it == s.out.begin()) return false;
    --it;
    const std::uint64_t start = it->first;
    const Extent e = it->second;
    const std::uint64_t end = start + e.size;
    if (pos >= end) return false;
    s.out.erase(it);
    if (start < pos) s.out.emplace(start, Extent{pos - start, e.age, e.data});
    const std::uint64_t cut = std::min(end, pos + size);
    if (cut < end) s.out.emplace(cut, Extent{end - cut, e.age, e.data + (cut - start)});
    size -= cut - pos;
    pos = cut;
  }
  return true;
}

const char* apply(State& state, std::uint8_t type, std::string_view id, std::uint64_t a,
                  std::uint64_t b, std::string_view data) {
  auto it = state.sessions.find(id);
  if (it == state.sessions.end()) it = state.sessions.emplace(std::string(id), Session{}).first;
  Session& s = it->second;
  switch (type) {
    case kOutput:
      if (data.empty() || a < s.end || a + data.size() < a) return "output out of order";
      s.out.emplace(a, Extent{data.size(), b, data.data()});
      s.end = a + data.size();
      state.age = std::max(state.age, b);
      break;
    case kDelivered:
    case kDropped:
      if (!remove(s, a, b)) return "output removed that is not held";
      if (type == kDropped) s.dropped += b;
      break;
    case kDropCount:
      s.dropped += b;
      break;
    case kReported:
      s.dropped = 0;
      break;
    case kEnd:
      s.exit = static_cast<std::int64_t>(a);
      break;
    case kEndDelivered:
      if (!s.exit) return "an end delivered that is not held";
      s.exit.reset();
      break;
    case kForget:
      if (!s.out.empty() || s.exit || s.dropped != 0) return "a session forgotten that is held";
      s.end = 0;
      break;
    case kInput:
      if (data.empty()) return "empty input";
      s.input.push_back(data);
      s.inputBytes += data.size();
      break;
    case kInputTaken:
      if (b == 0 || b > s.inputBytes) return "input taken that is not queued";
      s.inputBytes -= b;
      while (b > 0) {
        std::string_view& front = s.input[s.inputHead];
        const std::size_t n = std::min<std::uint64_t>(b, front.size());
        front.remove_prefix(n);
        b -= n;
        if (front.empty()) ++s.inputHead;
      }
      if (s.inputHead == s.input.size()) {
        s.input.clear();
        s.inputHead = 0;
      }
      break;
    case kInputDropped:
      s.input.clear();
      s.inputHead = 0;
      s.inputBytes = 0;
      break;
    default:
      return "unknown record";
  }
  if (s.empty()) state.sessions.erase(it);
  return nullptr;
}

}  // namespace

Newest FindNewest(std::string_view image) {
  Newest n;
  for (int g = 0; g < 2; ++g) {
    Header h{};
    if (!ReadHeader(half(image, g), h)) continue;
    if (n.gen < 0 || h.generation > n.generation) {
      n.gen = g;
      n.generation = h.generation;
      n.first = h.first;
    }
  }
  if (n.gen < 0) return n;
  const std::string_view gen = half(image, n.gen);
  n.last = n.first - 1;
  for (std::size_t off = kHeader; off <= gen.size() && gen.size() - off >= kRecordHeader;) {
    const char* p = gen.data() + off;
    if (Load64(p) != n.last + 1) break;
    const std::uint32_t size = Load32(p + 8);
    if (size < kRecordHeader || size > gen.size() - off) break;
    ++n.last;
    off += Align(size);
  }
  return n;
}

base::Status Replay(std::string_view gen, std::uint64_t first, State& state, std::size_t* end) {
  std::size_t off = kHeader;
  for (std::uint64_t seq = first; off <= gen.size() && gen.size() - off >= kRecordHeader; ++seq) {
    const char* p = gen.data() + off;
    if (Load64(p) != seq) break;
    const std::uint32_t size = Load32(p + 8);
    const std::uint16_t idLen = Load16(p + 12);
    const auto type = static_cast<std::uint8_t>(p[14]);
    const auto fault = [seq](std::string_view what) {
      return base::Error("kept state: record " + std::to_string(seq) + ": " + std::string(what));
    };
    if (size < kRecordHeader + idLen || size > gen.size() - off) return fault("cut short");
    if (idLen == 0) return fault("no session");
    const std::string_view id(p + kRecordHeader, idLen);
    const std::string_view data(p + kRecordHeader + idLen, size - kRecordHeader - idLen);
    if (const char* wrong = apply(state, type, id, Load64(p + 16), Load64(p + 24), data)) {
      return fault(wrong);
    }
    off += Align(size);
  }
  if (end != nullptr) *end = std::min(off, gen.size());
  return std::nullopt;
}

}  // namespace detail

base::Result<Kept> Read(std::string_view image) {
  const detail::Newest newest = detail::FindNewest(image);
  if (newest.gen < 0) return base::Error("kept state: no valid generation");
  detail::State state;
  const std::size_t size = (image.size() / 2) & ~std::size_t{7};
  if (auto err =
          detail::Replay(image.substr(newest.gen * size, size), newest.first, state, nullptr)) {
    return *err;
  }
  // The outboxes as Outbox::Save writes them: the sessions whose output waits longest first, each
  // with its pieces in order; consecutive extents of one age were one piece.
  struct Held {
    const std::string* id;
    const detail::Session* s;
    std::uint64_t oldest;
  };
  std::vector<Held> held;
  Kept kept;
  for (const auto& [id, s] : state.sessions) {
    if (s.inputBytes != 0) {
      std::string& in = kept.input[id];
      for (std::size_t i = s.inputHead; i < s.input.size(); ++i) in += s.input[i];
    }
    if (s.out.empty() && !s.exit && s.dropped == 0) continue;
    held.push_back({&id, &s, s.out.empty() ? UINT64_MAX : s.out.begin()->second.age});
  }
  std::stable_sort(held.begin(), held.end(),
                   [](const Held& x, const Held& y) { return x.oldest < y.oldest; });
  base::ByteWriter w;
  w.u64(state.age);
  w.u64(held.size());
  for (const Held& h : held) {
    w.str(*h.id);
    w.u64(h.s->dropped);
    w.u8(h.s->exit ? 1 : 0);
    w.i64(h.s->exit.value_or(0));
    std::vector<std::pair<std::uint64_t, std::string>> pieces;
    for (const auto& [pos, e] : h.s->out) {
      if (pieces.empty() || pieces.back().first != e.age) pieces.emplace_back(e.age, std::string());
      pieces.back().second.append(e.data, e.size);
    }
    w.u64(pieces.size());
    for (const auto& [age, bytes] : pieces) {
      w.u64(age);
      w.str(bytes);
    }
  }
  kept.outbox = w.take();
  return kept;
}

}  // namespace keep
