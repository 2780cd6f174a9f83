// The sessions' outboxes on their own: what is kept within and past the bounds, where a cut
// lands, the order of turns, and what acknowledgement and a lost connection do; each with and
// without a store that keeps them beyond the process.
#include "internal/agent/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/limits.h"
#include "internal/keep/keep.h"
#include "tests/support/kept.h"

namespace {

using agent::CutPoint;
using agent::Outbox;

// Each case runs twice: on the outboxes alone, and with a store attached, whose state must read
// back equal to the outboxes' after every step the case takes (a store that compacts after a
// few hundred bytes, so that most cases pass through several generations).
class OutboxTest : public ::testing::TestWithParam<bool> {
 protected:
  Outbox& make(std::size_t perSession = base::limits::kKeepPerSession,
               std::size_t total = base::limits::kKeepTotal,
               std::size_t piece = base::limits::kPiece) {
    auto& kept = kept_.emplace_back();
    kept.box = std::make_unique<Outbox>(perSession, total, piece);
    if (GetParam()) {
      keep::Options options;
      options.capacity = 4 << 20;
      options.compactAfter = 256;
      auto store = keep::Store::Create(options);
      EXPECT_TRUE(store) << (store ? "" : store.error().message());
      if (store) {
        kept.store = std::move(*store);
        Outbox* box = kept.box.get();
        keep::Store* s = kept.store.get();
        s->Attach([box, s] { box->Describe(*s); });
        box->Keep(s);
      }
    }
    return *kept.box;
  }

  // Takes every waiting message as "id:bytes" or "id:end=N", writing each at consecutive
  // offsets.
  std::vector<std::string> drain(Outbox& box, std::uint64_t* offset = nullptr) {
    std::vector<std::string> out;
    while (auto m = box.Next()) {
      out.push_back(m->start  ? m->id + ":start"
                    : m->exit ? m->id + ":end=" + std::to_string(*m->exit)
                              : m->id + ":" + std::string(m->bytes));
      box.Sent();
      if (offset != nullptr) box.Written(++*offset);
      checkKept();
    }
    checkKept();
    return out;
  }

  void TearDown() override { checkKept(); }

  // The store's state read back against the outboxes' own.
  void checkKept() {
    for (const auto& k : kept_) {
      if (!k.store) continue;
      auto read = k.store->Read();
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(testsupport::KeptOutput(read->outbox), testsupport::KeptOutput(k.box->Save()));
      EXPECT_TRUE(read->input.empty());
      EXPECT_FALSE(k.store->TakeFailure());
    }
  }

 private:
  struct Kept {
    std::unique_ptr<Outbox> box;
    std::unique_ptr<keep::Store> store;
  };
  std::vector<Kept> kept_;
};

INSTANTIATE_TEST_SUITE_P(Forms, OutboxTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Kept" : "InMemory"; });

struct CutCase {
  const char* name;
  std::string bytes;
  std::size_t pos;
  std::size_t search;
  std::size_t want;
};

class CutPointTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutPointTest, LandsOnALineStartOrOutsideACharacterAndASequence) {
  const CutCase& c = GetParam();
  EXPECT_EQ(CutPoint(c.bytes, c.pos, c.search), c.want);
}

const std::string kRed = "\x1b[31m";
const std::string kTitle = "\x1b]0;a title\x07";
const std::string kEuro = "\xe2\x82\xac";  // three bytes

INSTANTIATE_TEST_SUITE_P(
    Cases, CutPointTest,
    ::testing::Values(CutCase{"AtLineStart", "ab\ncd", 3, 16, 3},
                      CutCase{"NextLineWithinSearch", "abcdef\nghi", 2, 16, 7},
                      CutCase{"NextLineBeyondSearchIgnored", "abcdefgh\nij", 1, 4, 1},
                      CutCase{"InsideCsi", "x" + kRed + "red", 3, 2, 6},
                      CutCase{"AtEscItself", "x" + kRed + "red", 1, 2, 1},
                      CutCase{"JustAfterCsi", "x" + kRed + "red", 6, 2, 6},
                      CutCase{"InsideOscEndedByBel", "x" + kTitle + "y", 5, 16, 1 + kTitle.size()},
                      CutCase{"InsideOscEndedBySt", "x\x1b]0;t\x1b\\y", 4, 16, 8},
                      CutCase{"InsideUtf8", "a" + kEuro + kEuro, 2, 1, 4},
                      CutCase{"InsideUtf8AfterCsi", "a" + kRed + kEuro + "b", 8, 1, 9},
                      CutCase{"CsiEndedLongBefore", kRed + "abcdef", 8, 64, 8},
                      CutCase{"UnfinishedSequenceAtEndKeepsPos", "ab\x1b[3", 4, 8, 4},
                      CutCase{"PastTheEnd", "abc", 7, 8, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(OutboxTest, KeepsEverythingWhileConnectedAndJoinsWaitingOutput) {
  Outbox& box = make(/*perSession=*/8, /*total=*/8, /*piece=*/16);
  box.Connected();
  for (int i = 0; i < 5; ++i) box.Add("a", std::string("0123456789").substr(i * 2, 2));
  box.Add("a", "abcdefghijklmnop");  // past both bounds: nothing dropped while connected
  EXPECT_EQ(box.Waiting("a"), 26u);
  EXPECT_EQ(drain(box), (std::vector<std::string>{"a:0123456789abcdef", "a:ghijklmnop"}));
  EXPECT_TRUE(box.TakeDropped().empty());
}

TEST_P(OutboxTest, SessionsTakeTurnsAndAnEndFollowsItsOwnOutput) {
  Outbox& box = make(1 << 20, 1 << 20, /*piece=*/4);
  box.Connected();
  box.Add("a", "aaaaaaaaaaaa");  // three pieces
  box.Add("b", "bbbb");
  box.End("b", 7);
  box.Add("c", "cccccccc");
  EXPECT_EQ(drain(box), (std::vector<std::string>{"a:aaaa", "b:bbbb", "b:end=7", "c:cccc", "a:aaaa",
                                                  "c:cccc", "a:aaaa"}));
}

// A message of at most four bytes takes that much of a longer piece; the rest waits for the
// session's next turn, after its neighbour's, and its end still follows its output. Pieces
// taken and lost with a connection go out again whole, in order.
TEST_P(OutboxTest, AMessageOfAtMostSomeBytesLeavesTheRestForTheNextTurn) {
  Outbox& box = make(1 << 20, 1 << 20, /*piece=*/16);
  box.Connected();
  box.Add("a", "0123456789");
  box.Add("b", "xy");
  box.End("a", 3);
  std::vector<std::string> got;
  std::uint64_t offset = 0;
  while (auto m = box.Next(4)) {
    got.push_back(m->exit ? m->id + ":end=" + std::to_string(*m->exit)
                          : m->id + ":" + std::string(m->bytes));
    box.Sent();
    box.Written(++offset);
    checkKept();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a:0123", "b:xy", "a:4567", "a:89", "a:end=3"}));
  box.Acknowledged(offset);
  EXPECT_EQ(box.Bytes(), 0u);

  box.Add("c", "abcdefghij");
  ASSERT_EQ(box.Next(4)->bytes, "abcd");
  box.Sent();
  ASSERT_EQ(box.Next(4)->bytes, "efgh");
  box.Sent();
  box.Lost();
  box.Connected();
  EXPECT_EQ(drain(box), (std::vector<std::string>{"c:abcdefghij"}));
}

TEST_P(OutboxTest, KeepsTheMostRecentPerSessionWhileDisconnectedAndCountsTheDrop) {
  Outbox& box = make(/*perSession=*/12, /*total=*/100, /*piece=*/64);
  // The bound falls on the end of "line two": the cut moves to the next line start.
  box.Add("a", "line one\nline two\nline three\n");
  // Cut at the start of the last line within the search distance, never mid-line.
  EXPECT_EQ(drain(box), (std::vector<std::string>{"a:line three\n"}));
  auto dropped = box.TakeDropped();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].first, "a");
  EXPECT_EQ(dropped[0].second, 18u);
  EXPECT_TRUE(box.TakeDropped().empty());
}

TEST_P(OutboxTest, TheTotalBoundDropsTheOldestAcrossSessions) {
  Outbox& box = make(/*perSession=*/100, /*total=*/12, /*piece=*/4);
  box.Add("b", "bbbb");  // oldest
  box.Add("a", "aaaa");
  box.Add("c", "cccc");
  box.Add("a", "AAAA");  // the total is past its bound: b's piece goes
  box.Connected();
  EXPECT_EQ(drain(box), (std::vector<std::string>{"a:aaaa", "c:cccc", "a:AAAA"}));
  auto dropped = box.TakeDropped();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], (std::pair<std::string, std::uint64_t>{"b", 4}));
}

TEST_P(OutboxTest, WhatIsAcknowledgedLeavesAndTheRestGoesOutAgainInOrder) {
  Outbox& box = make(1 << 20, 1 << 20, /*piece=*/4);
  box.Connected();
  box.Add("a", "a1a1a2a2");
  box.Add("b", "b1b1");
  box.End("b", 0);
  std::uint64_t offset = 0;
  EXPECT_EQ(drain(box, &offset),
            (std::vector<std::string>{"a:a1a1", "b:b1b1", "b:end=0", "a:a2a2"}));
  EXPECT_TRUE(box.Unacknowledged());
  box.Acknowledged(1);  // a's first piece arrived
  box.Add("a", "a3a3");
  box.Lost();
  box.Connected();
  // Unacknowledged messages come first, in their order, before what waited meanwhile.
  EXPECT_EQ(drain(box, &offset),
            (std::vector<std::string>{"b:b1b1", "b:end=0", "a:a2a2", "a:a3a3"}));
  box.Acknowledged(offset);
  EXPECT_FALSE(box.Unacknowledged());
  EXPECT_TRUE(box.Empty());
  EXPECT_EQ(box.Bytes(), 0u);
}

TEST_P(OutboxTest, MessagesWrittenTogetherAreAcknowledgedTogether) {
  Outbox& box = make(1 << 20, 1 << 20, /*piece=*/4);
  box.Connected();
  box.Add("a", "aaaabbbbcccc");
  ASSERT_TRUE(box.Next());
  box.Sent();
  ASSERT_TRUE(box.Next());
  box.Sent();
  ASSERT_TRUE(box.Next());  // taken, not yet written whole
  box.Written(8);           // the two written end by offset 8; the third is not marked
  box.Sent();
  box.Written(12);
  box.Acknowledged(7);
  EXPECT_EQ(box.Bytes(), 12u);
  box.Acknowledged(8);
  EXPECT_EQ(box.Bytes(), 4u);
  box.Lost();
  box.Connected();
  EXPECT_EQ(drain(box), (std::vector<std::string>{"a:cccc"}));
}

TEST_P(OutboxTest, AReturnedPieceKeepsItsAgeAndCountsAgainstTheTotal) {
  Outbox& box = make(/*perSession=*/100, /*total=*/8, /*piece=*/4);
  box.Connected();
  box.Add("a", "aaaa");
  std::uint64_t offset = 0;
  EXPECT_EQ(drain(box, &offset), (std::vector<std::string>{"a:aaaa"}));
  box.Add("b", "bbbb");  // younger than a's piece in flight
  box.Lost();
  EXPECT_EQ(box.Bytes(), 8u);
  box.Add("c", "cccc");  // past the total: a's returned piece is the oldest and goes
  box.Connected();
  EXPECT_EQ(drain(box), (std::vector<std::string>{"b:bbbb", "c:cccc"}));
  auto dropped = box.TakeDropped();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], (std::pair<std::string, std::uint64_t>{"a", 4}));
}

TEST_P(OutboxTest, AnEndWaitsForItsOutputAndSurvivesALostConnection) {
  Outbox& box = make();
  box.Add("a", "last words\n");
  box.End("a", 3);
  box.Lost();  // nothing in flight: nothing changes
  box.Connected();
  std::uint64_t offset = 0;
  EXPECT_EQ(drain(box, &offset), (std::vector<std::string>{"a:last words\n", "a:end=3"}));
  box.Lost();
  box.Connected();
  EXPECT_EQ(drain(box, &offset), (std::vector<std::string>{"a:last words\n", "a:end=3"}));
  box.Acknowledged(offset);
  EXPECT_TRUE(box.Empty());
}

TEST_P(OutboxTest, TheCutOfAColouredUtf8StreamNeverSplitsACharacterOrASequence) {
  // Lines longer than the search distance, so the cut cannot move to a line start.
  std::string line;
  for (int i = 0; i < 200; ++i) line += kRed + kEuro + "x";
  line += "\n";
  std::string all;
  for (int i = 0; i < 50; ++i) all += line;
  for (std::size_t perSession : {1000u, 1001u, 1002u, 1003u, 1004u, 1005u, 1006u, 1007u}) {
    Outbox& box = make(perSession, 1 << 20, 333);
    box.Add("a", all);
    box.Connected();
    std::string kept;
    while (auto m = box.Next()) kept += m->bytes;
    ASSERT_FALSE(kept.empty());
    // What is kept is a whole tail of the stream that starts with a sequence, a character or a
    // plain byte, never in the middle of one.
    ASSERT_EQ(all.compare(all.size() - kept.size(), kept.size(), kept), 0);
    const char first = kept[0];
    EXPECT_TRUE(first == '\x1b' || first == '\xe2' || first == 'x' || first == '\n')
        << "bound " << perSession << " kept from byte " << int(static_cast<unsigned char>(first));
    EXPECT_LE(kept.size(), perSession);
  }
}

}  // namespace

namespace {

// Handed to the next program: what was in flight goes before what waited, ages and ends and
// unreported drops go along, and the turns start as they were.
TEST_P(OutboxTest, SavedAndLoadedTheOutboxesGoOnAsTheyWere) {
  Outbox& box = make(/*perSession=*/12, /*total=*/100, /*piece=*/4);
  box.Connected();
  box.Add("a", "a1a1a2a2");
  box.Add("b", "b1b1");
  box.End("b", 7);
  std::uint64_t offset = 0;
  ASSERT_TRUE(box.Next());  // a1a1, in flight
  box.Sent();
  box.Written(++offset);
  box.Lost();
  box.Add("c", "line one\nline two\n");  // past c's bound: a drop not yet reported
  const std::string saved = box.Save();

  Outbox& next = make(/*perSession=*/12, /*total=*/100, /*piece=*/4);
  ASSERT_TRUE(next.Load(saved));
  EXPECT_EQ(next.Bytes(), box.Bytes());
  EXPECT_EQ(next.Save(), saved);
  auto dropped = next.TakeDropped();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], (std::pair<std::string, std::uint64_t>{"c", 9}));
  next.Connected();
  // c's cut went to the start of its second line, inside a piece.
  EXPECT_EQ(drain(next), (std::vector<std::string>{"a:a1a1", "b:b1b1", "b:end=7", "c:lin", "a:a2a2",
                                                   "c:e tw", "c:o\n"}));
  // Output added afterwards is younger than everything loaded: the total bound drops the
  // loaded output first.
  Outbox& small = make(/*perSession=*/100, /*total=*/8, /*piece=*/4);
  ASSERT_TRUE(small.Load(saved));
  small.Add("d", "dddd");
  small.Connected();
  const auto left = drain(small);
  EXPECT_EQ(left.back(), "d:dddd");
}

// A new program's first dial: what the previous one left, and what the held pumps give
// meanwhile, wait whole past the bounds; a connection takes all of it, and a dial that fails
// makes it an outage, whose bounds apply at once.
TEST_P(OutboxTest, KeptWholeUntilTheFirstDialEnds) {
  Outbox& box = make(/*perSession=*/12, /*total=*/20, /*piece=*/4);
  box.Connected();
  box.Add("a", "a1a1a2a2a3a3a4a4");  // 16 bytes, past a's bound, unacknowledged
  box.Add("b", "b1b1b2b2b3b3");      // 12: the total is past its bound
  const std::string saved = box.Save();
  const std::vector<std::string> all{"a:a1a1", "b:b1b1", "a:a2a2", "b:b2b2",
                                     "a:a3a3", "b:b3b3", "a:a4a4"};

  for (const bool connects : {true, false}) {
    SCOPED_TRACE(connects ? "the dial connects" : "the dial fails");
    Outbox& next = make(/*perSession=*/12, /*total=*/20, /*piece=*/4);
    next.KeepWhole();
    ASSERT_TRUE(next.Load(saved));
    next.Add("b", "b4b4");  // a held pump's read
    EXPECT_EQ(next.Bytes(), 32u);
    EXPECT_TRUE(next.TakeDropped().empty());
    if (connects) {
      next.Connected();
      std::vector<std::string> want = all;
      want.push_back("b:b4b4");
      EXPECT_EQ(drain(next), want);
      continue;
    }
    next.Bound();
    // Each session back within 12 bytes, then the total within 20, the oldest dropped first.
    EXPECT_EQ(next.Bytes(), 20u);
    auto dropped = next.TakeDropped();
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 8}, {"b", 4}}));
    // Afterwards the bounds hold at each addition, as in any outage.
    next.Add("b", "b5b5");
    EXPECT_EQ(next.Bytes(), 20u);
    next.Connected();
    EXPECT_EQ(drain(next),
              (std::vector<std::string>{"a:a3a3", "b:b3b3", "a:a4a4", "b:b4b4", "b:b5b5"}));
  }
  // Without KeepWhole, Load applies the bounds as it takes the state up.
  Outbox& bounded = make(/*perSession=*/12, /*total=*/20, /*piece=*/4);
  ASSERT_TRUE(bounded.Load(saved));
  EXPECT_EQ(bounded.Bytes(), 20u);
}

TEST_P(OutboxTest, LoadRefusesWhatSaveDidNotWriteAndStaysEmpty) {
  Outbox& box = make();
  box.Add("a", "some output\n");
  box.End("b", 1);
  const std::string saved = box.Save();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut short", saved.substr(0, saved.size() - 1)},
      {"bytes after its end", saved + "x"},
      {"a count past what the bytes hold", std::string(8, '\0') + std::string(8, '\xff')},
      {"one session twice",
       [&] {
         Outbox twice;
         twice.Add("a", "x");
         std::string s = twice.Save();  // age, count 1, one session
         s[8] = 2;
         return s + s.substr(16);
       }()},
  };
  for (const Case& c : cases) {
    Outbox& next = make();
    EXPECT_FALSE(next.Load(c.bytes)) << c.name;
    EXPECT_TRUE(next.Empty()) << c.name;
    EXPECT_EQ(next.Bytes(), 0u) << c.name;
    EXPECT_TRUE(next.Load(saved)) << c.name << ": the outbox takes a good record afterwards";
  }
  Outbox& empty = make();
  EXPECT_TRUE(empty.Load(Outbox().Save()));
  EXPECT_TRUE(empty.Empty());
}

}  // namespace

namespace {

// A session's start goes out ahead of its output; one that was not acknowledged goes out again
// on the next connection, and travels to the next program; once acknowledged it is gone.
TEST_P(OutboxTest, AStartGoesAheadOfItsOutputUntilAcknowledged) {
  Outbox& box = make();
  box.Connected();
  box.Start("a");
  box.Add("a", std::string_view("hello"));
  std::uint64_t offset = 0;
  EXPECT_EQ(drain(box, &offset), (std::vector<std::string>{"a:start", "a:hello"}));
  // Lost before the gateway acknowledged anything: both again, in order, also after a handover.
  box.Lost();
  Outbox& next = make();
  ASSERT_TRUE(next.Load(box.Save()));
  next.Connected();
  offset = 0;
  EXPECT_EQ(drain(next, &offset), (std::vector<std::string>{"a:start", "a:hello"}));
  next.Acknowledged(offset);
  EXPECT_TRUE(next.Empty());
  next.Lost();
  EXPECT_TRUE(drain(next).empty());

  // A start with nothing else, kept while no connection is up; a failed start is an end alone.
  Outbox& idle = make();
  idle.Start("b");
  idle.End("c", -1);
  idle.Connected();
  EXPECT_EQ(drain(idle), (std::vector<std::string>{"b:start", "c:end=-1"}));
}

// Whether a session's output is all that waits, which lets the writer wait for a lone flood's
// piece to fill: not while its start or its end is pending, not while another session has a
// turn, and not once the writer has taken everything.
TEST_P(OutboxTest, OnlyOutputIsALoneSessionsWaitingOutput) {
  Outbox& box = make();
  box.Connected();
  EXPECT_FALSE(box.OnlyOutput("a"));  // nothing at all
  box.Start("a");
  box.Add("a", std::string_view("part"));
  EXPECT_FALSE(box.OnlyOutput("a"));  // its start goes first
  ASSERT_TRUE(box.Next());            // the start
  box.Sent();
  EXPECT_TRUE(box.OnlyOutput("a"));
  EXPECT_FALSE(box.OnlyOutput("b"));
  box.Add("b", std::string_view("echo"));
  EXPECT_FALSE(box.OnlyOutput("a"));  // a neighbour has a turn
  EXPECT_FALSE(box.OnlyOutput("b"));
  EXPECT_EQ(drain(box), (std::vector<std::string>{"a:part", "b:echo"}));
  EXPECT_FALSE(box.OnlyOutput("a"));  // everything taken
  box.Add("a", std::string_view("more"));
  EXPECT_TRUE(box.OnlyOutput("a"));
  box.End("a", 0);
  EXPECT_FALSE(box.OnlyOutput("a"));  // its end follows at once
  EXPECT_EQ(drain(box), (std::vector<std::string>{"a:more", "a:end=0"}));
}

}  // namespace
