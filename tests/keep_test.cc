// The store that keeps the outboxes and the input queues beyond the process: every point at
// which a writer can die leaves a state it really was in; a process killed mid-update leaves
// one too; a new process takes the memfd over without reviving anything of an earlier life;
// the reader refuses what no store wrote; memory goes back after a burst; a store without room
// says so and catches up.
#include "internal/keep/keep.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/outbox.h"
#include "internal/log/log.h"
#include "internal/session/session.h"
#include "tests/support/kept.h"
#include "tests/support/process.h"

namespace {

namespace net = boost::asio;
using agent::Outbox;
using namespace std::chrono_literals;

std::unique_ptr<keep::Store> create(const keep::Options& options) {
  auto s = keep::Store::Create(options);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// What a state reads as, compared whole: the outboxes per session and the input per session.
struct Seen {
  std::map<std::string, std::string> output;
  std::map<std::string, std::string, std::less<>> input;
  bool operator==(const Seen&) const = default;
};
// Long values shown by their size and ends.
std::string brief(const std::string& v) {
  if (v.size() <= 160) return v;
  return v.substr(0, 60) + "...(" + std::to_string(v.size()) + " bytes)..." +
         v.substr(v.size() - 60);
}
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  for (const auto& [id, out] : s.output) os << "out " << id << "=" << brief(out) << "; ";
  for (const auto& [id, in] : s.input) os << "in " << id << "=" << brief(in) << "; ";
  return os;
}

Seen seen(const keep::Store& store) {
  auto kept = store.Read();
  if (!kept) return Seen{{{"(unreadable)", kept.error().message()}}, {}};
  return Seen{testsupport::KeptOutput(kept->outbox), kept->input};
}

std::string line(const char* who, int n) {
  return std::string(who) + " line " + std::to_string(n) + " \x1b[1mbold\x1b[0m \xe2\x82\xac\n";
}

// One life of the agent's state, step by step: three sessions printing while a connection
// takes and acknowledges part of it, an outage whose bounds drop output, a report of the drop,
// an end, and input queued and taken a little at a time. Small bounds and pieces, so that
// everything happens within a few kilobytes; deterministic, so that every run stores the same
// bytes in the same order.
void live(keep::Store& store, int rounds = 24) {
  Outbox box(/*perSession=*/400, /*total=*/900, /*piece=*/96);
  store.Attach([&box, &store] { box.Describe(store); });
  box.Keep(&store);
  std::uint64_t offset = 0;
  std::size_t queued = 0;
  box.Connected();
  for (int r = 0; r < rounds; ++r) {
    box.Add("alpha", line("alpha", r));
    if (r % 2 == 0) box.Add("beta", line("beta", r));
    box.Add("gamma", line("gamma", r) + line("gamma", r));
    const std::string typed = "typed " + std::to_string(r) + "\r";
    store.Input("alpha", typed);
    queued += typed.size();
    if (r % 3 == 2 && queued >= 5) {
      store.InputTaken("alpha", 5);
      queued -= 5;
    }
    if (box.connected()) {
      while (box.Next()) {
        box.Sent();
        box.Written(++offset);
      }
      box.Acknowledged(offset > 2 ? offset - 2 : 0);
    }
    if (r == 9) box.Lost();  // what was not acknowledged goes back; the bounds apply
    if (r == 14) {
      box.Connected();
      box.TakeDropped();
    }
    if (r == 17) box.End("beta", 3);
    if (r == 20) box.Acknowledged(offset);
  }
  box.Keep(nullptr);
}

// The states a writer passes through, each with the bytes it had stored when it got there.
struct Passed {
  std::vector<std::uint64_t> at;
  std::vector<Seen> states;
};
Passed passThrough(keep::Options options, int rounds = 24) {
  Passed p;
  keep::Store* store = nullptr;
  options.committed = [&] {
    if (store == nullptr) return;
    p.at.push_back(store->stored());
    p.states.push_back(seen(*store));
  };
  auto s = create(options);
  store = s.get();
  p.at.push_back(store->stored());
  p.states.push_back(seen(*store));
  live(*store, rounds);
  return p;
}

keep::Options small() {
  keep::Options o;
  o.capacity = 64 << 10;
  o.compactAfter = 700;  // a new generation every few steps
  o.retain = 8 << 10;
  return o;
}

// A writer that stops storing after N bytes, as a process that dies there, for N over the whole
// life: the state read back is exactly the one the writer had reached with its last complete
// commit, never one with a byte it had not, a byte changed, or a byte missing.
TEST(KeepCrashTest, EveryPointOfDeathReadsAsTheLastStateCommitted) {
  const Passed passed = passThrough(small());
  ASSERT_GT(passed.states.size(), 150u);
  const std::uint64_t total = passed.at.back();
  // Every byte around each commit, where a wrong order would show, and a stride in between.
  std::vector<std::uint64_t> points;
  for (std::uint64_t at : passed.at) {
    for (std::uint64_t d : {0, 1, 7, 8, 9, 33}) {
      if (at >= d) points.push_back(at - d);
    }
  }
  for (std::uint64_t n = passed.at.front(); n <= total; n += 41) points.push_back(n);
  int compared = 0;
  for (std::uint64_t n : points) {
    if (n < passed.at.front()) continue;
    keep::Options options = small();
    options.budget = n;
    auto store = create(options);
    ASSERT_TRUE(store);
    live(*store);
    const std::size_t reached =
        std::upper_bound(passed.at.begin(), passed.at.end(), n) - passed.at.begin() - 1;
    ASSERT_EQ(seen(*store), passed.states[reached]) << "died after " << n << " bytes";
    ++compared;
  }
  EXPECT_GT(compared, 1000);
}

// A new process takes over the memfd that a writer left wherever it died: it reads the same
// state, and once it has written its own, nothing of the earlier life comes back, however the
// records of the two lives lie over each other.
TEST(KeepCrashTest, ANewProcessTakesOverWhereverTheOldOneDied) {
  const Passed passed = passThrough(small());
  for (std::uint64_t n = passed.at.front(); n <= passed.at.back(); n += 97) {
    keep::Options options = small();
    options.budget = n;
    auto dying = create(options);
    ASSERT_TRUE(dying);
    live(*dying);
    const Seen left = seen(*dying);

    auto opened = keep::Store::Open(base::Fd(::fcntl(dying->fd(), F_DUPFD_CLOEXEC, 0)), small());
    ASSERT_TRUE(opened) << opened.error().message();
    keep::Store& next = **opened;
    EXPECT_EQ(seen(next), left) << n;
    // The new process's state is smaller than the old one's: what the old one wrote past it must
    // stay dead.
    next.Attach([&next] { next.Output("omega", 0, 1, "fresh\n"); });
    next.Output("omega", 6, 2, "more\n");
    next.Input("omega", "x");
    const Seen want{{{"omega", "fresh\nmore\n"}}, {{"omega", "x"}}};
    ASSERT_EQ(seen(next), want) << "taken over after " << n << " bytes";
    // And it goes on through generations of its own.
    for (int i = 0; i < 40; ++i) {
      next.Output("omega", 11 + i * 4, 3 + i, "abcd");
      next.Delivered("omega", 11 + i * 4, 4);
    }
    ASSERT_EQ(seen(next), want) << "taken over after " << n << " bytes";
  }
}

// A real process killed by SIGKILL at many points of its life: whatever it was doing, the
// memfd reads back as the state of its last commit, or of the one it was making.
TEST(KeepCrashTest, AProcessKilledMidUpdateLeavesAStateItWasIn) {
  constexpr int kRounds = 400;
  const Passed passed = passThrough(small(), kRounds);
  const std::size_t commits = passed.states.size() - 1;
  ASSERT_GT(commits, 2500u);
  auto* progress = static_cast<std::atomic<std::uint64_t>*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(progress, MAP_FAILED);
  for (int k = 1; k <= 12; ++k) {
    const std::uint64_t target = commits * k / 14;
    progress->store(0);
    keep::Options options = small();
    bool created = false;
    options.committed = [&] {
      if (created) progress->fetch_add(1);
    };
    auto store = create(options);
    ASSERT_TRUE(store);
    created = true;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      live(*store, kRounds);
      // Done before the kill came: the state is the last one.
      for (;;) ::pause();
    }
    while (progress->load() < target) ::sched_yield();
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::uint64_t c = progress->load();
    const Seen got = seen(*store);
    ASSERT_LT(c, passed.states.size());
    const bool atCommit = got == passed.states[c];
    const bool inNext = c + 1 < passed.states.size() && got == passed.states[c + 1];
    EXPECT_TRUE(atCommit || inNext) << "killed after commit " << c << ": " << got;
  }
  ::munmap(progress, 4096);
}

// Hostile or torn memfds: the reader refuses them with a reason, never crashes, and stops at a
// record whose number does not follow (one a death left unfinished).
struct Record {
  Record(std::uint64_t seq, std::uint8_t type, std::string id, std::uint64_t a = 0,
         std::uint64_t b = 0, std::string data = {}, std::uint32_t sizeOverride = 0)
      : seq(seq),
        type(type),
        id(std::move(id)),
        a(a),
        b(b),
        data(std::move(data)),
        sizeOverride(sizeOverride) {}
  std::uint64_t seq;
  std::uint8_t type;
  std::string id;
  std::uint64_t a;
  std::uint64_t b;
  std::string data;
  std::uint32_t sizeOverride;
};

// An empty store's memfd, with records written after generation 0's header in the layout the
// store writes.
std::string image(const std::vector<Record>& records) {
  keep::Options o;
  o.capacity = 8192;
  auto s = create(o);
  std::string img(2 * 8192, '\0');
  EXPECT_EQ(::pread(s->fd(), img.data(), img.size(), 0), static_cast<ssize_t>(img.size()));
  std::size_t off = 64;
  for (const Record& r : records) {
    const std::uint32_t size = r.sizeOverride != 0
                                   ? r.sizeOverride
                                   : static_cast<std::uint32_t>(32 + r.id.size() + r.data.size());
    const auto idLen = static_cast<std::uint16_t>(r.id.size());
    std::memcpy(&img[off], &r.seq, 8);
    std::memcpy(&img[off + 8], &size, 4);
    std::memcpy(&img[off + 12], &idLen, 2);
    img[off + 14] = static_cast<char>(r.type);
    std::memcpy(&img[off + 16], &r.a, 8);
    std::memcpy(&img[off + 24], &r.b, 8);
    std::memcpy(&img[off + 32], r.id.data(), r.id.size());
    std::memcpy(&img[off + 32 + r.id.size()], r.data.data(), r.data.size());
    off += (32 + r.id.size() + r.data.size() + 7) & ~std::size_t{7};
  }
  return img;
}

enum : std::uint8_t {
  kOutput = 1,
  kDelivered = 2,
  kDropped = 3,
  kEnd = 6,
  kEndDelivered = 7,
  kForget = 8,
  kInput = 9,
  kInputTaken = 10
};

struct HostileCase {
  const char* name;
  std::function<std::string()> bytes;
  const char* error;  // a part of the reason; null for an image that reads
};

class KeepReadTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(KeepReadTest, RefusesWhatNoStoreWrote) {
  const HostileCase& c = GetParam();
  auto kept = keep::Read(c.bytes());
  if (c.error == nullptr) {
    ASSERT_TRUE(kept) << kept.error().message();
    return;
  }
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message().find(c.error), std::string::npos) << kept.error().message();
}

std::string flip(std::string img, std::size_t at) {
  img[at] ^= 0x40;
  return img;
}

INSTANTIATE_TEST_SUITE_P(
    Images, KeepReadTest,
    ::testing::Values(
        HostileCase{"Empty", [] { return std::string(); }, "no valid generation"},
        HostileCase{"Zeros", [] { return std::string(16384, '\0'); }, "no valid generation"},
        HostileCase{"OddSize", [] { return image({}).substr(0, 9001); }, "no valid generation"},
        HostileCase{"Magic", [] { return flip(image({}), 3); }, "no valid generation"},
        HostileCase{"Format", [] { return flip(image({}), 8); }, "no valid generation"},
        HostileCase{"GenerationNumber", [] { return flip(image({}), 17); }, "no valid generation"},
        HostileCase{"SizeOfAnotherStore", [] { return image({}) + std::string(64, '\0'); },
                    "no valid generation"},
        HostileCase{"CutShort",
                    [] {
                      return image({{1, kOutput, "a", 0, 1, "x", 60000}});
                    },
                    "cut short"},
        HostileCase{"SmallerThanItsIdentifier",
                    [] {
                      return image({{1, kOutput, "abcdef", 0, 1, "x", 33}});
                    },
                    "cut short"},
        HostileCase{"NoSession",
                    [] {
                      return image({{1, kOutput, "", 0, 1, "x"}});
                    },
                    "no session"},
        HostileCase{"UnknownType",
                    [] {
                      return image({{1, 99, "a"}});
                    },
                    "unknown record"},
        HostileCase{"DeliveredNotHeld",
                    [] {
                      return image({{1, kOutput, "a", 0, 1, "abc"}, {2, kDelivered, "a", 1, 3}});
                    },
                    "not held"},
        HostileCase{"DroppedAcrossAGap",
                    [] {
                      return image({{1, kOutput, "a", 0, 1, "abc"},
                                    {2, kOutput, "a", 5, 1, "def"},
                                    {3, kDropped, "a", 0, 6}});
                    },
                    "not held"},
        HostileCase{"DeliveredPastTheEndOfNumbers",
                    [] {
                      return image({{1, kOutput, "a", 0, 1, "abc"},
                                    {2, kDelivered, "a", ~std::uint64_t{0}, 3}});
                    },
                    "not held"},
        HostileCase{"OutputOutOfOrder",
                    [] {
                      return image({{1, kOutput, "a", 4, 1, "abc"}, {2, kOutput, "a", 5, 1, "d"}});
                    },
                    "out of order"},
        HostileCase{"EmptyOutput",
                    [] {
                      return image({{1, kOutput, "a", 0, 1, ""}});
                    },
                    "out of order"},
        HostileCase{"InputTakenNotQueued",
                    [] {
                      return image({{1, kInput, "a", 0, 0, "ab"}, {2, kInputTaken, "a", 0, 3}});
                    },
                    "not queued"},
        HostileCase{"EndDeliveredWithoutEnd",
                    [] {
                      return image({{1, kEndDelivered, "a"}});
                    },
                    "not held"},
        HostileCase{"ForgottenWhileHeld",
                    [] {
                      return image({{1, kEnd, "a", 5}, {2, kForget, "a"}});
                    },
                    "held"},
        HostileCase{"StopsAtANumberThatDoesNotFollow",
                    [] {
                      return image({{1, kOutput, "a", 0, 1, "abc"}, {3, 99, "a"}});
                    },
                    nullptr},
        HostileCase{"ARecordAtTheVeryEnd",
                    [] {
                      return image({{1, kOutput, "a", 0, 1, std::string(8192 - 64 - 33, 'x')}});
                    },
                    nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeepReaderTest, ARecordWhoseNumberDoesNotFollowEndsTheState) {
  auto kept = keep::Read(image({{1, kOutput, "a", 0, 1, "abc"},
                                {2, kInput, "a", 0, 0, "typed"},
                                {4, kOutput, "a", 3, 1, "never"}}));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(testsupport::KeptOutput(kept->outbox),
            (std::map<std::string, std::string>{{"a", "abc"}}));
  EXPECT_EQ(kept->input.at("a"), "typed");
  // What the reader gives, Outbox takes.
  Outbox box;
  EXPECT_TRUE(box.Load(kept->outbox));
  EXPECT_EQ(box.Bytes(), 3u);
}

TEST(KeepOpenTest, RefusesADescriptorThatIsNotASealedMemfdOfTwoGenerations) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/file";
  testsupport::WriteFile(path, std::string(16384, '\0'));
  struct Case {
    const char* name;
    base::Fd fd;
    const char* error;
  };
  auto memfd = [](std::size_t size, unsigned seals) {
    base::Fd fd(::memfd_create("x", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    if (seals != 0) {
      EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
    }
    return fd;
  };
  std::vector<Case> cases;
  cases.push_back({"a regular file", base::Fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)), "kept"});
  cases.push_back({"an unsealed memfd", memfd(16384, 0), "not sealed"});
  cases.push_back({"an odd size", memfd(12288, F_SEAL_SHRINK | F_SEAL_GROW), "12288 bytes"});
  cases.push_back({"too small", memfd(4096, F_SEAL_SHRINK | F_SEAL_GROW), "4096 bytes"});
  for (Case& c : cases) {
    auto opened = keep::Store::Open(std::move(c.fd));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_NE(opened.error().message().find(c.error), std::string::npos)
        << c.name << ": " << opened.error().message();
  }
  // A sealed memfd of the right size that holds nothing valid opens, reads as unreadable, and
  // takes a state of its own.
  auto blank = keep::Store::Open(memfd(16384, F_SEAL_SHRINK | F_SEAL_GROW));
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_FALSE((*blank)->Read());
  (*blank)->Attach([&] { (*blank)->Input("a", "kept"); });
  EXPECT_EQ(seen(**blank), (Seen{{}, {{"a", "kept"}}}));
}

TEST(KeepStoreTest, TheMemfdIsCloseOnExecAndSealedAtItsSize) {
  auto store = create({});
  ASSERT_TRUE(store);
  EXPECT_EQ(::fcntl(store->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const int seals = ::fcntl(store->fd(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_SHRINK | F_SEAL_GROW);
  EXPECT_NE(::ftruncate(store->fd(), 4096), 0);
  // Sparse: an empty state costs a page or two, whatever the size of the generations.
  struct stat st {};
  ASSERT_EQ(::fstat(store->fd(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), 2 * keep::Options{}.capacity);
  EXPECT_LE(st.st_blocks * 512, 8 << 10);
}

std::size_t allocated(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return static_cast<std::size_t>(st.st_blocks) * 512;
}

// A flood through a connection keeps a few generations' worth of memory, however much goes
// through; once it is delivered, Trim gives it back.
TEST(KeepStoreTest, MemoryStaysBoundedUnderAFloodAndGoesBackAfterIt) {
  keep::Options options;
  options.capacity = 256 << 20;
  auto store = create(options);
  ASSERT_TRUE(store);
  Outbox box;
  store->Attach([&] { box.Describe(*store); });
  box.Keep(store.get());
  box.Connected();
  const std::string chunk(3300, 'f');
  std::uint64_t offset = 0;
  std::size_t most = 0;
  for (int i = 0; i < 30000; ++i) {  // about 100 MB
    box.Add(i % 2 == 0 ? "flood" : "other", chunk);
    if (i % 16 == 15) {
      while (box.Next()) {
        box.Sent();
        box.Written(++offset);
      }
      box.Acknowledged(offset > 4 ? offset - 4 : 0);
      most = std::max(most, allocated(store->fd()));
    }
  }
  EXPECT_LE(most, 3 * options.retain + options.compactAfter);
  box.Acknowledged(offset);
  EXPECT_TRUE(box.Empty());
  EXPECT_GT(allocated(store->fd()), options.retain / 2);
  store->Trim();
  EXPECT_LE(allocated(store->fd()), options.trimAbove);
  EXPECT_LE(store->touched(), options.trimAbove);
  EXPECT_EQ(seen(*store), Seen{});
  // Cheap and harmless again: nothing left to give back.
  store->Trim();
  box.Add("after", "still kept\n");
  EXPECT_EQ(seen(*store), (Seen{{{"after", "still kept\n"}}, {}}));
}

// A store without room for what the agent holds stops recording, says why once, and keeps a
// state the agent was in earlier; once the agent holds less, Trim writes it afresh.
TEST(KeepStoreTest, AStoreWithoutRoomSaysSoAndCatchesUpLater) {
  keep::Options options;
  options.capacity = 8192;
  auto store = create(options);
  ASSERT_TRUE(store);
  Outbox box;
  store->Attach([&] { box.Describe(*store); });
  box.Keep(store.get());
  box.Add("a", std::string(3000, 'a'));
  const Seen before = seen(*store);
  box.Add("a", std::string(6000, 'b'));  // more than a generation holds
  auto failure = store->TakeFailure();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->message().find("no room"), std::string::npos) << failure->message();
  EXPECT_FALSE(store->TakeFailure());
  EXPECT_EQ(seen(*store), before);
  box.Connected();
  std::uint64_t offset = 0;
  while (box.Next()) {
    box.Sent();
    box.Written(++offset);
  }
  box.Acknowledged(offset);
  box.Add("a", "small again\n");
  EXPECT_EQ(seen(*store), before);  // still stopped
  store->Trim();
  EXPECT_FALSE(store->TakeFailure());
  EXPECT_EQ(seen(*store), (Seen{{{"a", "small again\n"}}, {}}));
  box.Add("a", "and recorded\n");
  EXPECT_EQ(seen(*store), (Seen{{{"a", "small again\nand recorded\n"}}, {}}));
}

// Input queued for real terminals: what a terminal that reads nothing has not taken is kept,
// byte for byte, until its session ends; what a reading terminal takes leaves the store.
TEST(KeepInputTest, QueuedInputIsKeptUntilTheTerminalTakesIt) {
  auto store = create({});
  ASSERT_TRUE(store);
  net::io_context io;
  base::Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  logging::Logger logger(devNull.get());
  auto mgr = session::NewManager(io.get_executor(), logger);
  store->Attach([&] { mgr->DescribeInput(*store); });
  mgr->KeepInput(store.get());
  const auto runUntil = [&io](const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!cond() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
    return cond();
  };
  testsupport::TempDir dir;
  const std::string deaf = dir.path() + "/deaf";
  testsupport::WriteFile(deaf, "#!/bin/sh\nexec sleep 600\n", 0755);
  const std::string reader = dir.path() + "/reader";
  testsupport::WriteFile(reader, "#!/bin/sh\nstty raw -echo\necho READY\nexec cat >/dev/null\n",
                         0755);
  std::string readerOut;
  bool deafEnded = false;
  auto discard = [](const std::string&, std::span<const std::uint8_t>) -> net::awaitable<void> {
    co_return;
  };
  auto toReaderOut = [&](const std::string&,
                         std::span<const std::uint8_t> b) -> net::awaitable<void> {
    readerOut.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return;
  };
  auto deafExit = [&](const std::string&, std::int64_t) -> net::awaitable<void> {
    deafEnded = true;
    co_return;
  };
  auto readerExit = [](const std::string&, std::int64_t) -> net::awaitable<void> { co_return; };
  ASSERT_FALSE(mgr->Start("deaf", deaf, 80, 24, discard, deafExit));
  ASSERT_FALSE(mgr->Start("reader", reader, 80, 24, toReaderOut, readerExit));
  ASSERT_TRUE(runUntil([&] { return readerOut.find("READY") != std::string::npos; }));

  std::string paste;
  for (int i = 0; paste.size() < 300000; ++i) paste += "paste line " + std::to_string(i) + "\r";
  int queued = 0;
  for (const char* id : {"deaf", "reader"}) {
    net::co_spawn(
        io,
        [&, id]() -> net::awaitable<void> {
          co_await mgr->Write(id, paste);
          ++queued;
        },
        net::detached);
  }
  // The deaf terminal takes what its buffer holds and no more; the reader takes everything.
  ASSERT_TRUE(runUntil([&] {
    return queued == 2 && mgr->PendingInput("reader") == 0 && mgr->PendingInput("deaf") != 0 &&
           mgr->PendingInput("deaf") < paste.size();
  }));
  io.poll();
  const std::size_t pending = mgr->PendingInput("deaf");
  auto kept = store->Read();
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->input.size(), 1u);
  ASSERT_EQ(kept->input.count("deaf"), 1u);
  EXPECT_EQ(kept->input.at("deaf"), paste.substr(paste.size() - pending));

  // A snapshot written now says the same.
  store->Attach([&] { mgr->DescribeInput(*store); });
  EXPECT_EQ(store->Read()->input, kept->input);

  // A handover that fails gives the sessions back: their input is kept once, not twice.
  bool held = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        co_await mgr->Hold();
        held = true;
      },
      net::detached);
  ASSERT_TRUE(runUntil([&] { return held; }));
  for (session::Handed& h : mgr->Release()) {
    const bool isDeaf = h.id == "deaf";
    if (isDeaf) {
      EXPECT_EQ(h.pendingInput, kept->input.at("deaf"));
    }
    ASSERT_FALSE(isDeaf ? mgr->Adopt(std::move(h), discard, deafExit)
                        : mgr->Adopt(std::move(h), toReaderOut, readerExit));
  }
  mgr->Unhold();
  io.poll();
  EXPECT_EQ(mgr->PendingInput("deaf"), pending);
  EXPECT_EQ(store->Read()->input, kept->input);

  // Its session ends: what it never took has nowhere to go, and leaves the store.
  mgr->Close("deaf");
  ASSERT_TRUE(runUntil([&] { return deafEnded; }));
  EXPECT_EQ(seen(*store), Seen{});
  mgr->CloseAll();
  ASSERT_TRUE(runUntil([&] { return mgr->Pumps() == 0; }));
  mgr->KeepInput(nullptr);
}

}  // namespace
