// The store: the memfd mapped once, the journal appended to it, the snapshots that start each
// generation, and the memory given back. keep.h says why every state it leaves reads back whole.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/keep/format.h"
#include "internal/keep/keep.h"
#include "internal/keep/state.h"

namespace keep {

using namespace format;

namespace {

constexpr std::size_t kPage = 4096;

std::size_t pageUp(std::size_t n) { return (n + kPage - 1) & ~(kPage - 1); }

base::Result<char*> map(int fd, std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return base::Error::Os("mmap", "kept state", errno);
  return static_cast<char*>(p);
}

}  // namespace

Store::Store(base::Fd fd, char* base, std::size_t capacity, Options options)
    : fd_(std::move(fd)), base_(base), capacity_(capacity), options_(std::move(options)) {}

Store::~Store() { ::munmap(base_, 2 * capacity_); }

base::Result<std::unique_ptr<Store>> Store::Create(Options options) {
  const std::size_t capacity = pageUp(std::max(options.capacity, 2 * kPage));
  base::Fd fd(::memfd_create(std::string(kName).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return base::Error::Os("memfd_create", kName, errno);
  if (::ftruncate(fd.get(), static_cast<off_t>(2 * capacity)) != 0) {
    return base::Error::Os("ftruncate", kName, errno);
  }
  // Sealed at its size: the mapping can never reach past the end of the file.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return base::Error::Os("fcntl", kName, errno);
  }
  auto base = map(fd.get(), 2 * capacity);
  if (!base) return base.error();
  std::unique_ptr<Store> s(new Store(std::move(fd), *base, capacity, std::move(options)));
  s->cur_ = 1;  // the first snapshot goes to generation 0
  s->Attach(nullptr);
  if (auto err = s->TakeFailure()) return *err;
  return s;
}

base::Result<std::unique_ptr<Store>> Store::Open(base::Fd memfd, Options options) {
  const int seals = ::fcntl(memfd.get(), F_GET_SEALS);
  if (seals < 0) return base::Error::Os("fcntl", kName, errno);
  if ((seals & F_SEAL_SHRINK) == 0) return base::Error("kept state: memfd not sealed at its size");
  struct stat st {};
  if (::fstat(memfd.get(), &st) != 0) return base::Error::Os("fstat", kName, errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < 4 * kPage || size % (2 * kPage) != 0) {
    return base::Error("kept state: memfd of " + std::to_string(size) + " bytes");
  }
  // Close-on-exec, whatever the descriptor came with.
  if (::fcntl(memfd.get(), F_SETFD, FD_CLOEXEC) != 0) return base::Error::Os("fcntl", kName, errno);
  auto base = map(memfd.get(), size);
  if (!base) return base.error();
  std::unique_ptr<Store> s(new Store(std::move(memfd), *base, size / 2, std::move(options)));
  // The numbers go on past the last record of the newest generation, and the other one, which
  // may hold records numbered past it that a death left uncommitted, is cleared before it is
  // written.
  const detail::Newest newest = detail::FindNewest(std::string_view(s->base_, size));
  if (newest.gen >= 0) {
    s->cur_ = newest.gen;
    s->genSeq_ = newest.generation;
    s->nextSeq_ = std::max(newest.first, newest.last + 1);
  } else {
    s->cur_ = 1;
  }
  s->high_[0] = s->high_[1] = s->capacity_;  // unknown: as if all of it were written
  s->clearTarget_ = true;
  return s;
}

base::Result<Kept> Store::Read() const {
  return keep::Read(std::string_view(base_, 2 * capacity_));
}

void Store::Attach(std::function<void()> describe) {
  describe_ = std::move(describe);
  failed_ = false;
  if (rewrite(describe_ ? describe_ : std::function<void()>([] {}))) ready_ = true;
}

void Store::Detach() {
  describe_ = nullptr;
  ready_ = false;
}

void Store::fail(base::Error err) {
  if (!failed_) failure_ = std::move(err);
  failed_ = true;
}

void Store::put(char* to, const void* from, std::size_t n) {
  if (dead_) return;
  if (options_.budget != UINT64_MAX && stored_ + n > options_.budget) {
    std::memcpy(to, from, options_.budget - stored_);
    stored_ = options_.budget;
    dead_ = true;
    return;
  }
  std::memcpy(to, from, n);
  stored_ += n;
}

void Store::commit(char* to, std::uint64_t value) {
  if (dead_) return;
  if (options_.budget != UINT64_MAX && stored_ + 8 > options_.budget) {
    dead_ = true;
    return;
  }
  // Everything stored before is in place first: the compiler may not sink a store past this.
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(to))
      .store(value, std::memory_order_release);
  stored_ += 8;
}

void Store::punch(int g, std::size_t from, std::size_t to) {
  from = pageUp(from);
  to = std::min(pageUp(to), capacity_);
  if (dead_ || from >= to) return;
  const off_t at = static_cast<off_t>(static_cast<std::size_t>(g) * capacity_ + from);
  if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at,
                  static_cast<off_t>(to - from)) != 0) {
    // Nothing is lost but memory: the pages stay as they are, and are written over later.
    return;
  }
  high_[g] = std::min(high_[g], from);
}

void Store::append(std::uint8_t type, std::string_view id, std::uint64_t a, std::uint64_t b,
                   std::string_view data) {
  if (dead_ || (!ready_ && !rewriting_) || (failed_ && !rewriting_)) return;
  if (id.empty() || id.size() > kMaxID || data.size() > UINT32_MAX - kRecordHeader - kMaxID) {
    fail(base::Error("kept state: a record too large"));
    return;
  }
  const std::size_t size = kRecordHeader + id.size() + data.size();
  if (!rewriting_) {
    const std::size_t journal = off_ - kHeader - snapshotBytes_;
    if (off_ + Align(size) > capacity_ ||
        journal > std::max(options_.compactAfter, snapshotBytes_)) {
      compact();
      if (failed_ || dead_) return;
    }
  }
  if (off_ + Align(size) > capacity_) {
    fail(base::Error("kept state: no room for " + std::to_string(size) + " bytes"));
    return;
  }
  const int g = rewriting_ ? target_ : cur_;
  char* p = gen(g) + off_;
  char head[kRecordHeader - 8] = {};
  const auto size32 = static_cast<std::uint32_t>(size);
  const auto idLen = static_cast<std::uint16_t>(id.size());
  std::memcpy(head, &size32, 4);
  std::memcpy(head + 4, &idLen, 2);
  head[6] = static_cast<char>(type);
  std::memcpy(head + 8, &a, 8);
  std::memcpy(head + 16, &b, 8);
  put(p + 8, head, sizeof head);
  put(p + kRecordHeader, id.data(), id.size());
  if (!data.empty()) put(p + kRecordHeader + id.size(), data.data(), data.size());
  // The slot of the next record's number is cleared before this record counts. Past the end
  // lies what the generation held in an earlier use, and any 8 bytes of it, a position or a
  // byte of output, could read as the next number.
  if (const std::size_t next = off_ + Align(size); next + 8 <= capacity_) commit(gen(g) + next, 0);
  commit(p, nextSeq_);
  ++nextSeq_;
  off_ += Align(size);
  high_[g] = std::max(high_[g], off_);
  if (!rewriting_ && options_.committed && !dead_) options_.committed();
}

bool Store::rewrite(const std::function<void()>& describe) {
  if (dead_) return false;
  const int old = cur_;
  const std::size_t oldOff = off_;
  target_ = 1 - cur_;
  char* h = gen(target_);
  if (clearTarget_) {
    punch(target_, 0, capacity_);
    clearTarget_ = false;
  }
  // Not valid from here until its snapshot is whole.
  commit(h, 0);
  const std::uint64_t first = nextSeq_;
  off_ = kHeader;
  rewriting_ = true;
  describe();
  rewriting_ = false;
  if (failed_ || dead_) {
    // The current generation is untouched and stays the state.
    cur_ = old;
    off_ = oldOff;
    return false;
  }
  const std::uint64_t generation = genSeq_ + 1;
  char fields[kHeader - 8] = {};
  const std::uint32_t fmt = kFormat;
  const std::uint32_t check = Check(generation, first, capacity_);
  const std::uint64_t size = capacity_;
  std::memcpy(fields, &fmt, 4);
  std::memcpy(fields + 4, &check, 4);
  std::memcpy(fields + 8, &generation, 8);
  std::memcpy(fields + 16, &first, 8);
  std::memcpy(fields + 24, &size, 8);
  put(h + 8, fields, sizeof fields);
  commit(h, kMagic);
  if (dead_) return false;
  high_[target_] = std::max(high_[target_], off_);
  genSeq_ = generation;
  cur_ = target_;
  snapshotBytes_ = off_ - kHeader;
  if (options_.committed) options_.committed();
  // The generation left behind is written over by the next snapshot: it keeps what that one
  // will likely reuse, and gives back the rest of a burst.
  if (high_[old] > options_.retain) punch(old, options_.retain, high_[old]);
  return true;
}

void Store::compact() {
  detail::State state;
  const std::string_view current(gen(cur_), capacity_);
  Header hdr{};
  if (!ReadHeader(current, hdr)) {
    fail(base::Error("kept state: the current generation is not valid"));
    return;
  }
  if (auto err = detail::Replay(current, hdr.first, state, nullptr)) {
    fail(base::Error::Wrap("compact", *err));
    return;
  }
  rewrite([this, &state] {
    for (const auto& [id, s] : state.sessions) {
      for (const auto& [pos, e] : s.out) {
        append(kOutput, id, pos, e.age, std::string_view(e.data, e.size));
      }
      if (s.dropped != 0) append(kDropCount, id, 0, s.dropped, {});
      if (s.exit) append(kEnd, id, static_cast<std::uint64_t>(*s.exit), 0, {});
      for (std::size_t i = s.inputHead; i < s.input.size(); ++i) {
        append(kInput, id, 0, 0, s.input[i]);
      }
    }
  });
}

void Store::Trim() {
  if (dead_) return;
  if (failed_ && describe_) {
    // Recording stopped for want of room: the owners describe their state again.
    failed_ = false;
    if (!rewrite(describe_)) return;
    ready_ = true;
  }
  if (!ready_ || failed_) return;
  if (touched() <= options_.trimAbove) return;
  if (off_ - kHeader - snapshotBytes_ > options_.trimAbove / 2) compact();
  if (failed_ || dead_) return;
  // The other generation holds nothing of the state; the current one nothing past its end.
  punch(1 - cur_, 0, capacity_);
  punch(cur_, off_, capacity_);
}

void Store::Output(std::string_view id, std::uint64_t pos, std::uint64_t age,
                   std::string_view bytes) {
  append(kOutput, id, pos, age, bytes);
}
void Store::Delivered(std::string_view id, std::uint64_t pos, std::uint64_t size) {
  append(kDelivered, id, pos, size, {});
}
void Store::Dropped(std::string_view id, std::uint64_t pos, std::uint64_t size) {
  append(kDropped, id, pos, size, {});
}
void Store::DropCount(std::string_view id, std::uint64_t count) {
  append(kDropCount, id, 0, count, {});
}
void Store::Reported(std::string_view id) { append(kReported, id, 0, 0, {}); }
void Store::End(std::string_view id, std::int64_t exitCode) {
  append(kEnd, id, static_cast<std::uint64_t>(exitCode), 0, {});
}
void Store::EndDelivered(std::string_view id) { append(kEndDelivered, id, 0, 0, {}); }
void Store::Forget(std::string_view id) { append(kForget, id, 0, 0, {}); }
void Store::Input(std::string_view id, std::string_view bytes) { append(kInput, id, 0, 0, bytes); }
void Store::InputTaken(std::string_view id, std::uint64_t size) {
  append(kInputTaken, id, 0, size, {});
}
void Store::InputDropped(std::string_view id) { append(kInputDropped, id, 0, 0, {}); }

}  // namespace keep
