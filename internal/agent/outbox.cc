// The sessions' outboxes: output and ends in, messages out in turn, kept until acknowledged,
// bounded while no connection is announced.
#include "internal/agent/outbox.h"

#include <algorithm>
#include <cstring>

#include "internal/base/bytes.h"

namespace agent {

namespace {

constexpr char kEsc = '\x1b';

// The end of the escape sequence that starts at e (b[e] is ESC): the index just past its last
// byte, or npos when it does not end within b.
std::size_t escapeEnd(std::string_view b, std::size_t e) {
  const std::size_t n = b.size();
  std::size_t i = e + 1;
  if (i >= n) return std::string_view::npos;
  const auto in = [&](char lo, char hi) { return i < n && b[i] >= lo && b[i] <= hi; };
  switch (b[i]) {
    case '[':  // control sequence: parameters, intermediates, one final byte
      ++i;
      while (in(0x30, 0x3f)) ++i;
      while (in(0x20, 0x2f)) ++i;
      if (i >= n) return std::string_view::npos;
      // A byte that cannot end the sequence aborts it; text resumes there.
      return in(0x40, 0x7e) ? i + 1 : i;
    case ']':  // operating system command, ended by BEL or ST
    case 'P':  // device control string, ended by ST
    case '^':
    case '_':
    case 'X':
      for (++i; i < n; ++i) {
        if (b[i] == '\a' && b[e + 1] == ']') return i + 1;
        if (b[i] == kEsc && i + 1 < n && b[i + 1] == '\\') return i + 2;
        if (b[i] == kEsc && i + 1 >= n) return std::string_view::npos;
      }
      return std::string_view::npos;
    default:  // intermediates, one final byte
      while (in(0x20, 0x2f)) ++i;
      if (i >= n) return std::string_view::npos;
      return in(0x30, 0x7e) ? i + 1 : i;
  }
}

}  // namespace

std::size_t CutPoint(std::string_view b, std::size_t pos, std::size_t search) {
  const std::size_t n = b.size();
  if (pos >= n) return n;
  // The start of a line, at pos or within search bytes past it.
  if (pos == 0 || b[pos - 1] == '\n') return pos;
  const std::size_t end = std::min(n, pos + search);
  if (const auto* nl = static_cast<const char*>(std::memchr(b.data() + pos, '\n', end - pos));
      nl != nullptr && static_cast<std::size_t>(nl - b.data()) + 1 < end) {
    return static_cast<std::size_t>(nl - b.data()) + 1;
  }
  // Out of an escape sequence that began before pos.
  std::size_t p = pos;
  const std::size_t floor = pos > search ? pos - search : 0;
  for (std::size_t e = pos; e-- > floor;) {
    if (b[e] != kEsc) continue;
    const std::size_t q = escapeEnd(b, e);
    if (q != std::string_view::npos && q > p) p = q;
    break;
  }
  // Out of a UTF-8 character: continuation bytes belong to the character before them.
  while (p < n && (static_cast<unsigned char>(b[p]) & 0xc0) == 0x80) ++p;
  return p;
}

Outbox::Outbox(std::size_t perSession, std::size_t total, std::size_t piece)
    : perSession_(perSession), totalBound_(total), piece_(piece) {}

Outbox::Entry& Outbox::entry(std::string_view id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(id), Entry{}).first;
    it->second.id = it->first;
  }
  return it->second;
}

void Outbox::enqueue(Entry& e) {
  if (e.inTurn || !hasWaiting(e)) return;
  e.inTurn = true;
  turns_.push_back(&e);
}

void Outbox::Add(std::string_view id, std::span<const std::uint8_t> bytes) {
  Add(id, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void Outbox::Add(std::string_view id, std::string_view bytes) {
  if (bytes.empty()) return;
  Entry& e = entry(id);
  // Joined to the last waiting piece while it has room, so that output that piles up while the
  // writer is busy leaves in few messages.
  while (!bytes.empty()) {
    if (e.waiting.empty() || e.waiting.back().bytes.size() >= piece_ ||
        e.waiting.back().pos + e.waiting.back().bytes.size() != e.end) {
      e.waiting.push_back(Piece{std::string(), ++age_, e.end});
    }
    Piece& back = e.waiting.back();
    const std::size_t n = std::min(bytes.size(), piece_ - back.bytes.size());
    back.bytes.append(bytes.data(), n);
    // Kept before the pump reads on: a death from here on loses none of it.
    if (keep_ != nullptr) keep_->Output(e.id, e.end, back.age, bytes.substr(0, n));
    e.end += n;
    bytes.remove_prefix(n);
    e.waitingBytes += n;
    waitingTotal_ += n;
    bytes_ += n;
  }
  peak_ = std::max(peak_, bytes_);
  enqueue(e);
  if (!connected_ && !whole_) {
    bound(e);
    boundTotal();
  }
}

void Outbox::End(std::string_view id, std::int64_t exitCode) {
  Entry& e = entry(id);
  if (e.exit) return;
  e.exit = exitCode;
  if (keep_ != nullptr) keep_->End(e.id, exitCode);
  enqueue(e);
}

void Outbox::Start(std::string_view id) {
  Entry& e = entry(id);
  e.start = true;
  e.startTaken = false;
  enqueue(e);
}

void Outbox::Connected() {
  connected_ = true;
  whole_ = false;
}

void Outbox::Bound() {
  whole_ = false;
  if (connected_) return;
  for (auto& [id, e] : entries_) bound(e);
  boundTotal();
}

void Outbox::Lost() {
  connected_ = false;
  // The turns start again in the order the returned messages were first written, then as they
  // were.
  std::vector<Entry*> order;
  for (const Flight& f : flight_) {
    if (std::find(order.begin(), order.end(), f.entry) == order.end()) order.push_back(f.entry);
  }
  for (Entry* e : turns_) {
    if (std::find(order.begin(), order.end(), e) == order.end()) order.push_back(e);
    e->inTurn = false;
  }
  turns_.clear();
  // Back to the front of each session's output, newest first so that the oldest ends in front.
  while (!flight_.empty()) {
    Flight f = std::move(flight_.back());
    flight_.pop_back();
    Entry& e = *f.entry;
    --e.inFlight;
    if (f.start) {
      e.startTaken = false;
    } else if (f.end) {
      e.endTaken = false;
    } else {
      const std::size_t n = f.piece.bytes.size();
      e.flightBytes -= n;
      e.waitingBytes += n;
      waitingTotal_ += n;
      e.waiting.push_front(std::move(f.piece));
    }
  }
  for (Entry* e : order) enqueue(*e);
  Bound();
}

std::optional<Outbox::Message> Outbox::Next(std::size_t most) {
  while (!turns_.empty()) {
    Entry& e = *turns_.front();
    turns_.pop_front();
    e.inTurn = false;
    Message m;
    m.id = e.id;
    if (e.start && !e.startTaken) {
      e.startTaken = true;
      ++e.inFlight;
      m.start = true;
      flight_.push_back(Flight{&e, Piece{}, false, false, std::nullopt, true});
      enqueue(e);
      return m;
    }
    if (!e.waiting.empty()) {
      Piece p = std::move(e.waiting.front());
      e.waiting.pop_front();
      // A piece cut short by a bound or by an earlier connection is topped up from the next
      // (the output that follows it: a piece is one stretch of it).
      while (!e.waiting.empty() &&
             p.bytes.size() + e.waiting.front().bytes.size() <= std::min(piece_, most) &&
             p.pos + p.bytes.size() == e.waiting.front().pos) {
        p.bytes.append(e.waiting.front().bytes);
        e.waiting.pop_front();
      }
      if (most > 0 && p.bytes.size() > most) {
        e.waiting.push_front(Piece{p.bytes.substr(most), p.age, p.pos + most});
        p.bytes.resize(most);
      }
      const std::size_t n = p.bytes.size();
      e.waitingBytes -= n;
      waitingTotal_ -= n;
      e.flightBytes += n;
      ++e.inFlight;
      flight_.push_back(Flight{&e, std::move(p), false, false, std::nullopt, false});
      m.bytes = flight_.back().piece.bytes;
      if (e.waiting.empty() && e.exit && !e.endTaken) {
        // The end follows its own output at once, ahead of other sessions' turns.
        e.inTurn = true;
        turns_.push_front(&e);
      } else {
        enqueue(e);
      }
      return m;
    }
    if (e.exit && !e.endTaken) {
      e.endTaken = true;
      ++e.inFlight;
      m.exit = e.exit;
      flight_.push_back(Flight{&e, Piece{}, true, false, std::nullopt, false});
      return m;
    }
  }
  return std::nullopt;
}

void Outbox::Sent() {
  if (!flight_.empty()) flight_.back().sent = true;
}

void Outbox::Written(std::uint64_t offset) {
  // Every message written since the last mark ends at or before offset; one still being written
  // does not.
  for (auto it = flight_.rbegin(); it != flight_.rend() && !it->offset; ++it) {
    if (it->sent) it->offset = offset;
  }
}

void Outbox::Acknowledged(std::uint64_t offset) {
  while (!flight_.empty() && flight_.front().offset && *flight_.front().offset <= offset) {
    Flight& f = flight_.front();
    Entry& e = *f.entry;
    --e.inFlight;
    if (f.start) e.start = e.startTaken = false;
    e.flightBytes -= f.piece.bytes.size();
    bytes_ -= f.piece.bytes.size();
    // Let go of in the store only once delivered: a death before leaves it to go out again.
    if (keep_ != nullptr) {
      if (f.end) {
        keep_->EndDelivered(e.id);
      } else if (!f.piece.bytes.empty()) {
        keep_->Delivered(e.id, f.piece.pos, f.piece.bytes.size());
      }
    }
    flight_.pop_front();
    forget(e);
  }
}

void Outbox::forget(Entry& e) {
  if (e.inTurn || e.inFlight != 0 || !e.waiting.empty() || e.dropped != 0 || e.start) return;
  // A running session's entry stays, empty, for its next output: making it again and letting it
  // go for every line would cost allocations and two records in the store per line.
  if (!e.exit || !e.endTaken) return;
  if (keep_ != nullptr) keep_->Forget(e.id);
  entries_.erase(entries_.find(e.id));
}

bool Outbox::Empty() const {
  return std::all_of(entries_.begin(), entries_.end(),
                     [](const auto& kv) { return hollow(kv.second); });
}

bool Outbox::OnlyOutput(std::string_view id) const {
  if (turns_.size() != 1) return false;
  const Entry& e = *turns_.front();
  return e.id == id && !e.waiting.empty() && !(e.start && !e.startTaken) && !e.exit;
}

std::size_t Outbox::Waiting(std::string_view id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.waitingBytes;
}

std::vector<std::pair<std::string, std::uint64_t>> Outbox::TakeDropped() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    ++it;  // forget may erase e
    if (e.dropped == 0) continue;
    out.emplace_back(e.id, std::exchange(e.dropped, 0));
    if (keep_ != nullptr) keep_->Reported(e.id);
    forget(e);
  }
  // In the order of the identifiers, whatever the table's.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Outbox::Save() const {
  base::ByteWriter w;
  w.u64(age_);
  // Sessions in turn first, in their order, then the others.
  std::vector<const Entry*> order(turns_.begin(), turns_.end());
  const std::size_t inTurn = order.size();
  for (const auto& [id, e] : entries_) {
    if (!e.inTurn && !hollow(e)) order.push_back(&e);
  }
  // The others in the order of their identifiers, whatever the table's.
  std::sort(order.begin() + static_cast<std::ptrdiff_t>(inTurn), order.end(),
            [](const Entry* a, const Entry* b) { return a->id < b->id; });
  w.u64(order.size());
  for (const Entry* e : order) {
    w.str(e->id);
    w.u64(e->dropped);
    // 1: ended, 2: its start not yet acknowledged.
    w.u8(static_cast<std::uint8_t>((e->exit ? 1 : 0) | (e->start ? 2 : 0)));
    w.i64(e->exit.value_or(0));
    // What was taken and not acknowledged goes first, as Lost would put it back.
    std::vector<const Piece*> pieces;
    for (const Flight& f : flight_) {
      if (f.entry == e && !f.end) pieces.push_back(&f.piece);
    }
    for (const Piece& p : e->waiting) pieces.push_back(&p);
    w.u64(pieces.size());
    for (const Piece* p : pieces) {
      w.u64(p->age);
      w.str(p->bytes);
    }
  }
  return w.take();
}

bool Outbox::Load(std::string_view saved) {
  if (!entries_.empty() || connected_) return false;
  base::ByteReader in(saved);
  const std::uint64_t age = in.u64();
  const std::uint64_t count = in.u64();
  // A session takes at least its identifier's length, its counts and its end.
  constexpr std::uint64_t kSmallest = 8 + 8 + 1 + 8 + 8;
  bool ok = in.ok() && count <= in.left() / kSmallest;
  for (std::uint64_t i = 0; ok && i < count; ++i) {
    std::string id = in.str();
    const std::uint64_t dropped = in.u64();
    const std::uint8_t flags = in.u8();
    const bool ended = (flags & 1) != 0;
    const std::int64_t exitCode = in.i64();
    const std::uint64_t pieces = in.u64();
    if (!in.ok() || id.empty() || entries_.count(id) != 0 || pieces > in.left() / 16 || flags > 3) {
      ok = false;
      break;
    }
    Entry& e = entry(id);
    e.dropped = dropped;
    if (ended) e.exit = exitCode;
    e.start = (flags & 2) != 0;
    for (std::uint64_t k = 0; k < pieces && in.ok(); ++k) {
      const std::uint64_t pieceAge = in.u64();
      std::string_view bytes = in.take(in.u64());
      // Pieces no larger than this program's, each keeping its age.
      while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), piece_);
        e.waiting.push_back(Piece{std::string(bytes.substr(0, n)), pieceAge, e.end});
        e.end += n;
        e.waitingBytes += n;
        waitingTotal_ += n;
        bytes_ += n;
        bytes.remove_prefix(n);
      }
      age_ = std::max(age_, pieceAge);
    }
    ok = in.ok();
    if (e.waiting.empty() && !e.exit && !e.start && e.dropped == 0) {
      entries_.erase(entries_.find(e.id));
    } else {
      enqueue(e);
    }
  }
  if (!ok || !in.atEnd()) {
    entries_.clear();
    turns_.clear();
    waitingTotal_ = bytes_ = 0;
    return false;
  }
  age_ = std::max(age_, age);
  peak_ = std::max(peak_, bytes_);
  if (keep_ != nullptr) Describe(*keep_);
  if (!whole_) Bound();
  return true;
}

void Outbox::Describe(keep::Store& store) const {
  for (const auto& [id, e] : entries_) {
    // In the order Lost would put it back: what is in flight, then what waits.
    for (const Flight& f : flight_) {
      if (f.entry == &e && !f.end && !f.piece.bytes.empty()) {
        store.Output(id, f.piece.pos, f.piece.age, f.piece.bytes);
      }
    }
    for (const Piece& p : e.waiting) store.Output(id, p.pos, p.age, p.bytes);
    if (e.dropped != 0) store.DropCount(id, e.dropped);
    if (e.exit) store.End(id, *e.exit);
  }
}

void Outbox::bound(Entry& e) {
  if (e.waitingBytes > perSession_) dropFront(e, e.waitingBytes - perSession_);
}

void Outbox::boundTotal() {
  while (waitingTotal_ > totalBound_) {
    Entry* oldest = nullptr;
    for (auto& [id, other] : entries_) {
      if (other.waiting.empty()) continue;
      if (oldest == nullptr || other.waiting.front().age < oldest->waiting.front().age) {
        oldest = &other;
      }
    }
    if (oldest == nullptr) break;
    dropFront(*oldest, std::min(waitingTotal_ - totalBound_, oldest->waiting.front().bytes.size()));
  }
}

void Outbox::dropFront(Entry& e, std::size_t n) {
  if (n == 0) return;
  // A window around the bound, for the cut to look for a line start ahead of it and for the
  // start of an escape sequence behind it.
  const std::size_t search = base::limits::kCutSearch;
  const std::size_t from = n > search ? n - search : 0;
  std::string window;
  window.reserve(std::min(e.waitingBytes, n + search) - from);
  std::size_t at = 0;
  for (const Piece& p : e.waiting) {
    const std::size_t size = p.bytes.size();
    if (at + size > from) {
      const std::size_t begin = from > at ? from - at : 0;
      const std::size_t want = n + search - (at + begin);
      window.append(p.bytes, begin, std::min(size - begin, want));
    }
    at += size;
    if (at >= n + search) break;
  }
  const std::size_t cut = from + CutPoint(window, n - from, search);
  // Everything before the cut goes.
  std::size_t left = std::min(cut, e.waitingBytes);
  e.dropped += left;
  e.waitingBytes -= left;
  waitingTotal_ -= left;
  bytes_ -= left;
  while (left > 0) {
    Piece& front = e.waiting.front();
    const std::size_t n = std::min(left, front.bytes.size());
    if (keep_ != nullptr) keep_->Dropped(e.id, front.pos, n);
    if (n == front.bytes.size()) {
      e.waiting.pop_front();
    } else {
      front.bytes.erase(0, n);
      front.pos += n;
    }
    left -= n;
  }
  if (!hasWaiting(e) && e.inTurn) {
    // Nothing left to send: out of the turns.
    turns_.erase(std::find(turns_.begin(), turns_.end(), &e));
    e.inTurn = false;
  }
}

}  // namespace agent
