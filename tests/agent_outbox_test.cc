// The real agent on a transport of the test's own, which fails at the Nth write or never has
// anything acknowledged: what a connection did not deliver goes out again, in order, on the
// next one, after its "agent.hello"; what it delivered never goes twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/agent/link.h"
#include "internal/agent/outbox.h"
#include "internal/base/base64.h"
#include "internal/base/limits.h"
#include "internal/keep/keep.h"
#include "proto/proto.h"
#include "tests/agent_harness.h"
#include "tests/support/kept.h"

namespace agenttest {
namespace {

// A transport on the agent's loop: reads come from a queue the test fills, writes are kept, and
// the stream's acknowledged end is whatever the test says. Everything runs on the loop.
class StandIn final : public agent::Conn {
 public:
  struct Options {
    int failAtWrite = 0;       // the write, from 1, that fails; 0 for none
    bool acknowledge = false;  // whether each write is acknowledged as it completes
    bool gated = false;        // whether writes after the first wait until the test opens the gate
  };
  StandIn(net::any_io_executor ex, Options o) : options_(o), wake_(ex), gate_(ex) {}

  net::awaitable<base::Result<std::string>> read() override {
    for (;;) {
      if (closed_) co_return base::Error("connection reset by peer");
      if (!inbox_.empty()) {
        std::string m = std::move(inbox_.front());
        inbox_.pop_front();
        co_return m;
      }
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await wake_.async_wait(net::as_tuple(net::use_awaitable));
    }
  }

  net::awaitable<base::Status> writeText(std::string_view bytes) override {
    // The announcement goes through; what follows waits at the gate.
    while (options_.gated && !written_.empty() && !closed_) {
      gate_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await gate_.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (closed_) co_return base::Error("broken pipe");
    if (++writes_ == options_.failAtWrite) {
      closed_ = true;
      wake_.cancel();
      co_return base::Error("broken pipe");
    }
    written_.emplace_back(bytes);
    end_ += bytes.size();
    if (options_.acknowledge) acked_ = end_;
    co_return std::nullopt;
  }

  void closeTransport() override {
    closed_ = true;
    wake_.cancel();
    gate_.cancel();
  }
  std::optional<Progress> progress() override { return Progress{end_, acked_}; }
  void limitUnsent(int lowWater) override { lowWaters_.push_back(lowWater); }
  std::optional<base::Error> closedByPeer() const override { return std::nullopt; }
  bool closeAnswered() const override { return answered_; }
  // The gateway's answer to a close of the agent's comes, and the transport closes.
  void AnswerClose() {
    answered_ = true;
    closeTransport();
  }

  void Push(std::string message) {
    inbox_.push_back(std::move(message));
    wake_.cancel();
  }
  // Writes go through from now on.
  void Open() {
    options_.gated = false;
    gate_.cancel();
  }
  const std::vector<std::string>& written() const { return written_; }
  // The low-water marks the writer asked for, in order.
  const std::vector<int>& lowWaters() const { return lowWaters_; }

 private:
  Options options_;
  net::steady_timer wake_;
  net::steady_timer gate_;
  std::deque<std::string> inbox_;
  std::vector<std::string> written_;
  std::vector<int> lowWaters_;
  int writes_ = 0;
  bool closed_ = false;
  bool answered_ = false;
  std::uint64_t end_ = 0;
  std::uint64_t acked_ = 0;
};

// A session's output messages, each decoded, in order.
std::vector<std::string> Chunks(const std::vector<std::string>& messages, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    auto env = proto::DecodeEnvelope(m);
    proto::SessionData data;
    if (!env || env->Type != "session.data" || env->ParsePayload(data) || data.SessionID != id) {
      continue;
    }
    std::string bytes;
    if (base::DecodeBase64(data.Data, bytes)) out.push_back(std::move(bytes));
  }
  return out;
}

// A session's terminal output in the messages, decoded and joined.
std::string Output(const std::vector<std::string>& messages, const std::string& id) {
  std::string out;
  for (const auto& chunk : Chunks(messages, id)) out += chunk;
  return out;
}

std::string Create(const std::string& id) {
  return R"({"type":"session.create","data":{"session_id":")" + id +
         R"(","cols":80,"rows":24,"shell":"/bin/sh"}})";
}
std::string Input(const std::string& id, const std::string& text) {
  return R"({"type":"session.data","data":{"session_id":")" + id + R"(","data":")" +
         base::EncodeBase64(text) + "\"}}";
}

// The sizes of a session's output messages, in order.
std::vector<std::size_t> Sizes(const std::vector<std::string>& messages, const std::string& id) {
  std::vector<std::size_t> out;
  for (const auto& chunk : Chunks(messages, id)) out.push_back(chunk.size());
  return out;
}

class OnStandIn : public ::testing::Test {
 protected:
  explicit OnStandIn(agent::Timings timings = Short(600s))
      : h_(ConfigFor("ws://127.0.0.1:1"), timings) {}

  // Installs a new stand-in and serves it through connectAndServe until it fails.
  std::shared_ptr<StandIn> Serve(StandIn::Options o) {
    auto c = std::make_shared<StandIn>(h_.executor(), o);
    h_.OnLoop([&] { h_.agent().install(c); });
    served_ = h_.Spawn(h_.agent().connectAndServe(h_.stop()));
    return c;
  }
  std::string Ended() {
    EXPECT_EQ(served_.wait_for(kWait), std::future_status::ready);
    return served_.get().message();
  }

  // Waits until pred holds for what the stand-in has been written, looked at on the loop.
  bool WaitWritten(StandIn& c, const std::function<bool(const std::vector<std::string>&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!h_.OnLoop([&] { return pred(c.written()); })) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::vector<std::string> Written(StandIn& c) {
    return h_.OnLoop([&] { return c.written(); });
  }
  void Push(StandIn& c, std::string m) {
    h_.OnLoop([&] { c.Push(std::move(m)); });
  }

  Harness h_;
  std::future<base::Error> served_;
};

// The numbers of the lines "n-<k>" in text, in order.
std::vector<int> Numbered(const std::string& text) {
  std::vector<int> out;
  static const std::regex line("n-(\\d+)\r\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

// Nothing written on a connection was acknowledged: after the loss all of it goes out again on
// the next connection, right after its "agent.hello" and in its order, ahead of newer output.
TEST_F(OnStandIn, WhatWasNeverAcknowledgedGoesOutAgainInOrder) {
  auto first = Serve({.failAtWrite = 0, .acknowledge = false});
  Push(*first, Create("s"));
  Push(*first, Input("s", "for i in $(seq 1 500); do echo n-$i; done\r"));
  ASSERT_TRUE(WaitWritten(
      *first, [](const auto& w) { return Output(w, "s").find("n-500\r\n") != std::string::npos; }));
  h_.OnLoop([&] { first->closeTransport(); });
  EXPECT_EQ(Ended(), "read: connection reset by peer");
  const std::string sent = Output(Written(*first), "s");

  auto second = Serve({.failAtWrite = 0, .acknowledge = true});
  Push(*second, Input("s", "echo after-$((6*7))\r"));
  ASSERT_TRUE(WaitWritten(*second, [](const auto& w) {
    return Output(w, "s").find("after-42\r\n") != std::string::npos;
  }));
  const auto again = Written(*second);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0], R"({"type":"agent.hello","data":{"active_sessions":["s"]}})");
  const std::string resent = Output(again, "s");
  ASSERT_GE(resent.size(), sent.size());
  EXPECT_EQ(resent.substr(0, sent.size()), sent);
}

// The fifth write fails: the connection ends with the write's error, and the message it carried
// goes out first on the next connection. What was acknowledged before does not go again: every
// line arrives once.
TEST_F(OnStandIn, AFailedWriteLosesNothingAndRepeatsNothing) {
  auto first = Serve({.failAtWrite = 5, .acknowledge = true});
  Push(*first, Create("s"));
  Push(*first, Input("s", "for i in $(seq 1 30000); do echo n-$i; done; echo do''ne\r"));
  EXPECT_EQ(Ended(), "write: broken pipe");

  auto second = Serve({.failAtWrite = 0, .acknowledge = true});
  ASSERT_TRUE(WaitWritten(
      *second, [](const auto& w) { return Output(w, "s").find("done\r\n") != std::string::npos; }));
  const std::string all = Output(Written(*first), "s") + Output(Written(*second), "s");
  const auto numbers = Numbered(all);
  ASSERT_EQ(numbers.size(), 30000u) << all.substr(0, 2000);
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], int(i) + 1);
}

// A session that ends while no connection is up is reported on the next one, after its output.
TEST_F(OnStandIn, AnEndDuringTheOutageFollowsItsOutput) {
  auto first = Serve({.failAtWrite = 0, .acknowledge = true});
  Push(*first, Create("s"));
  ASSERT_TRUE(WaitWritten(*first, [](const auto& w) {
    for (const auto& m : w) {
      if (m.find("session.started") != std::string::npos) return true;
    }
    return false;
  }));
  testsupport::TempDir dir;
  const std::string go = dir.path() + "/go";
  Push(*first,
       Input("s", "while [ ! -e " + go + " ]; do sleep 0.02; done; echo last-$((6*7)); exit 7\r"));
  ASSERT_TRUE(WaitWritten(
      *first, [](const auto& w) { return Output(w, "s").find("exit 7") != std::string::npos; }));
  h_.OnLoop([&] { first->closeTransport(); });
  Ended();
  testsupport::WriteFile(go, "");
  // The end is in the outbox by the time the shell has been reaped.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (h_.OnLoop([&] { return !h_.sessions().ActiveIDs().empty(); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  auto second = Serve({.failAtWrite = 0, .acknowledge = true});
  ASSERT_TRUE(WaitWritten(*second, [](const auto& w) {
    return !w.empty() && w.back().find("session.closed") != std::string::npos;
  }));
  const auto w = Written(*second);
  EXPECT_EQ(w[0], R"({"type":"agent.hello","data":{}})");
  EXPECT_NE(Output(w, "s").find("last-42"), std::string::npos);
  EXPECT_EQ(w.back(), R"({"type":"session.closed","data":{"session_id":"s","exit_code":7}})");
}

// A connection that ends with the gateway's answer to the agent's close (as for a handover) has
// delivered everything written on it, acknowledged or not; one that ends otherwise keeps what
// was not acknowledged, for the next program to send.
TEST_F(OnStandIn, AnAnsweredCloseDeliversEverythingWritten) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "not answered");
    const std::string id = answered ? "a" : "b";
    auto c = Serve({.failAtWrite = 0, .acknowledge = false});
    Push(*c, Create(id));
    Push(*c, Input(id, "for i in $(seq 1 500); do echo n-$i; done\r"));
    ASSERT_TRUE(WaitWritten(
        *c, [&](const auto& w) { return Output(w, id).find("n-500\r\n") != std::string::npos; }));
    h_.OnLoop([&] { answered ? c->AnswerClose() : c->closeTransport(); });
    Ended();
    agent::Outbox kept;
    const auto state = h_.OnLoop([&] { return h_.agent().State(); });
    ASSERT_TRUE(state);
    ASSERT_TRUE(kept.Load(*state));
    if (answered) {
      EXPECT_EQ(kept.Bytes(), 0u);
    } else {
      EXPECT_GE(kept.Waiting(id), Output(Written(*c), id).size());
    }
    h_.OnLoop([&] { h_.sessions().CloseAll(); });
  }
}

// One session has the connection's unsent queue as the dial set it; a second lowers the mark
// before anything more is written, so that an echo waits behind less of a neighbour's flood;
// once the second has ended, the lone session has the whole mark again.
TEST_F(OnStandIn, TheUnsentMarkIsLoweredWhileSessionsShareTheConnection) {
  auto c = Serve({.failAtWrite = 0, .acknowledge = true});
  auto marks = [&] { return h_.OnLoop([&] { return c->lowWaters(); }); };
  auto says = [&](const std::string& id, const std::string& text) {
    return WaitWritten(
        *c, [&](const auto& w) { return Output(w, id).find(text) != std::string::npos; });
  };
  Push(*c, Create("a"));
  Push(*c, Input("a", "echo one-$((6*7))\r"));
  ASSERT_TRUE(says("a", "one-42\r\n"));
  EXPECT_TRUE(marks().empty());

  Push(*c, Create("b"));
  Push(*c, Input("b", "echo two-$((6*7))\r"));
  ASSERT_TRUE(says("b", "two-42\r\n"));
  EXPECT_EQ(marks(), std::vector<int>{base::limits::kSharedNotSentLowWater});

  Push(*c, Input("b", "exit 3\r"));
  ASSERT_TRUE(WaitWritten(*c, [](const auto& w) {
    return !w.empty() &&
           w.back() == R"({"type":"session.closed","data":{"session_id":"b","exit_code":3}})";
  }));
  Push(*c, Input("a", "echo three-$((6*7))\r"));
  ASSERT_TRUE(says("a", "three-42\r\n"));
  const auto after = marks();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), base::limits::kNotSentLowWater);
  h_.OnLoop([&] { h_.sessions().CloseAll(); });
}

// With a store attached, what the agent holds is kept as it changes: all that a connection wrote
// and never had acknowledged, in order, which a new process's outboxes take up whole; once a
// connection has delivered everything, the store holds nothing of it.
TEST_F(OnStandIn, WhatTheAgentHoldsIsKeptAsItChanges) {
  auto created = keep::Store::Create();
  ASSERT_TRUE(created) << created.error().message();
  keep::Store& store = **created;
  struct Unkeep {
    Harness& h;
    ~Unkeep() {
      h.OnLoop([&] { h.agent().Keep(nullptr); });
    }
  } unkeep{h_};
  h_.OnLoop([&] { h_.agent().Keep(&store); });
  // Kept and in memory, looked at together on the loop.
  const auto both = [&] {
    return h_.OnLoop([&] {
      auto kept = store.Read();
      auto state = h_.agent().State();
      return std::pair{kept ? testsupport::KeptOutput(kept->outbox)
                            : std::map<std::string, std::string>{{"unreadable", ""}},
                       state ? testsupport::KeptOutput(*state)
                             : std::map<std::string, std::string>{{"no state", ""}}};
    });
  };

  auto first = Serve({.failAtWrite = 0, .acknowledge = false});
  Push(*first, Create("s"));
  Push(*first, Input("s", "for i in $(seq 1 30000); do echo n-$i; done\r"));
  ASSERT_TRUE(WaitWritten(*first, [](const auto& w) {
    return Output(w, "s").find("n-30000\r\n") != std::string::npos;
  }));
  const std::string sent = Output(Written(*first), "s");
  auto [kept, held] = both();
  EXPECT_EQ(kept, held);
  ASSERT_EQ(kept.count("s"), 1u);
  EXPECT_EQ(kept["s"].substr(0, sent.size()), sent);
  // What a new process takes up from it.
  auto read = h_.OnLoop([&] { return store.Read(); });
  ASSERT_TRUE(read) << read.error().message();
  agent::Outbox next;
  ASSERT_TRUE(next.Load(read->outbox));
  EXPECT_GE(next.Waiting("s"), sent.size());

  h_.OnLoop([&] { first->closeTransport(); });
  Ended();
  std::tie(kept, held) = both();
  EXPECT_EQ(kept, held);
  auto second = Serve({.failAtWrite = 0, .acknowledge = true});
  Push(*second, Input("s", "echo after-$((6*7))\r"));
  ASSERT_TRUE(WaitWritten(*second, [](const auto& w) {
    return Output(w, "s").find("after-42\r\n") != std::string::npos;
  }));
  // Delivered: nothing of it is kept any more.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!both().first.empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still kept";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(h_.OnLoop([&] { return store.TakeFailure(); }));
  // And once the agent has had nothing to send for a moment, the memory the store wrote for
  // the burst goes back.
  const auto allocated = [&] {
    struct stat st {};
    EXPECT_EQ(::fstat(store.fd(), &st), 0);
    return static_cast<std::size_t>(st.st_blocks) * 512;
  };
  EXPECT_GT(allocated(), keep::Options{}.trimAbove);
  while (allocated() > keep::Options{}.trimAbove) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline + 2 * base::limits::kKeptTrimQuiet)
        << "still " << allocated() << " bytes";
    std::this_thread::sleep_for(20ms);
  }
  h_.OnLoop([&] { h_.sessions().CloseAll(); });
}

// A lone flood whose terminal pauses goes out in whole pieces: once a whole piece has gone, the
// writer waits for the next to fill rather than send what a pause left, up to the fill wait;
// the end sends the rest at once. The wait is bounded, and a neighbour sharing the connection
// ends it: its echo must not wait behind a piece that is filling.
struct FillCase {
  const char* name;
  std::chrono::microseconds wait;  // the fill wait
  bool neighbour;                  // a second session runs meanwhile
  bool exits;                      // the flooding shell exits after its output
};

class FillWaitTest : public OnStandIn, public ::testing::WithParamInterface<FillCase> {
 protected:
  FillWaitTest() : OnStandIn(WithFillWait(GetParam().wait)) {}
  static agent::Timings WithFillWait(std::chrono::microseconds wait) {
    agent::Timings t = Short(600s);
    t.fillWait = wait;
    return t;
  }
};

TEST_P(FillWaitTest, ALoneFloodWaitsForWholePieces) {
  const FillCase& p = GetParam();
  // Twenty bursts of 10,000 bytes of "k" (written \153, so that the command line has none),
  // each after the fork of a new pipeline: the terminal runs dry between them.
  constexpr std::size_t kBurst = 10'000, kBursts = 20;
  const std::string flood = "for i in $(seq 1 " + std::to_string(kBursts) + "); do head -c " +
                            std::to_string(kBurst) + " /dev/zero | tr '\\0' '\\153'; done";
  auto c = Serve({.failAtWrite = 0, .acknowledge = true, .gated = true});
  if (p.neighbour) Push(*c, Create("b"));
  Push(*c, Create("a"));
  Push(*c, Input("a", "stty -echo; PS1=; " + flood + (p.exits ? "; exit 7\r" : "\r")));
  // Written nothing yet, the agent holds the flood's first pieces and has its pump waiting:
  // the first message is a whole piece.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    auto state = h_.OnLoop([&] { return h_.agent().State(); });
    ASSERT_TRUE(state) << state.error().message();
    if (testsupport::KeptOutput(*state)["a"].size() > base::limits::kPumpAhead) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the flood did not come";
    std::this_thread::sleep_for(5ms);
  }
  h_.OnLoop([&] { c->Open(); });
  ASSERT_TRUE(WaitWritten(*c,
                          [&](const auto& w) {
                            const std::string out = Output(w, "a");
                            return std::count(out.begin(), out.end(), 'k') ==
                                   static_cast<std::ptrdiff_t>(kBurst * kBursts);
                          }))
      << "the whole flood did not arrive: " << [&] {
           const std::string out = Output(Written(*c), "a");
           return std::to_string(std::count(out.begin(), out.end(), 'k')) + " of it in " +
                  std::to_string(Sizes(Written(*c), "a").size()) + " messages, ending " +
                  out.substr(out.size() > 200 ? out.size() - 200 : 0);
         }();
  if (p.exits) {
    ASSERT_TRUE(WaitWritten(*c, [](const auto& w) {
      return !w.empty() &&
             w.back() == R"({"type":"session.closed","data":{"session_id":"a","exit_code":7}})";
    }));
    // Whole pieces, and the rest with the end.
    const auto sizes = Sizes(Written(*c), "a");
    ASSERT_GE(sizes.size(), 2u);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
      EXPECT_EQ(sizes[i], base::limits::kPiece) << "message " << i << " of " << sizes.size();
    }
  }
  h_.OnLoop([&] { h_.sessions().CloseAll(); });
}

INSTANTIATE_TEST_SUITE_P(
    Fill, FillWaitTest,
    ::testing::Values(FillCase{"UntilItsEnd", std::chrono::minutes(10), false, true},
                      FillCase{"BoundedWhenItStops", std::chrono::milliseconds(20), false, false},
                      FillCase{"NotBesideANeighbour", std::chrono::minutes(10), true, false}),
    [](const ::testing::TestParamInfo<FillCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace agenttest
