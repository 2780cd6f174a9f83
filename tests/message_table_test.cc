// The table of message types: every type reads back as the record it was written from, a type
// outside the table is told apart without reading its payload, and the one-pass reader gives
// exactly what the envelope reader and ParsePayload give.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "proto/proto.h"

namespace {

// A record of each type with every field set, so that a field lost on the way shows.
template <class Record>
Record Sample() {
  if constexpr (std::is_same_v<Record, proto::AgentHello>) {
    return {{"a1b2", "c3\"d4"}};
  } else if constexpr (std::is_same_v<Record, proto::SessionCreate>) {
    return {"s\xc3\xa9", 80, 65535, "/bin/sh"};
  } else if constexpr (std::is_same_v<Record, proto::SessionStarted>) {
    return {"s1"};
  } else if constexpr (std::is_same_v<Record, proto::SessionData>) {
    return {"s1", "aGkNCg=="};
  } else if constexpr (std::is_same_v<Record, proto::SessionResize>) {
    return {"s1", 1, 2};
  } else if constexpr (std::is_same_v<Record, proto::SessionClose>) {
    return {"s1", "closed"};
  } else if constexpr (std::is_same_v<Record, proto::SessionClosed>) {
    return {"s1", -9};
  } else {
    static_assert(std::is_empty_v<Record>, "a new record of the table needs a sample here");
    return {};
  }
}

// The envelope the general writer makes of the same record.
template <class Record>
std::string EnvelopeText(std::string_view type, const Record& r) {
  proto::Payload payload;
  if constexpr (!std::is_empty_v<Record>) payload = r;
  auto text = proto::NewEnvelope(type, payload).Bytes();
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

TEST(MessageTableTest, EveryTypeRoundTrips) {
  std::set<std::string_view> names;
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              using Record = typename std::remove_cvref_t<decltype(m)>::record;
              SCOPED_TRACE(std::string(m.type));
              EXPECT_TRUE(names.insert(m.type).second) << "named twice";
              EXPECT_EQ(proto::TypeOf<Record>(), m.type);
              const Record sent = Sample<Record>();
              const std::string text = proto::MessageText(sent);
              EXPECT_EQ(text, EnvelopeText(m.type, sent));
              auto got = proto::ReadMessage(text);
              ASSERT_TRUE(got.ok()) << got.error().message();
              EXPECT_EQ(got->Type, m.type);
              EXPECT_FALSE(got->Invalid) << got->Invalid->message();
              ASSERT_TRUE(std::holds_alternative<Record>(got->Payload));
              EXPECT_EQ(proto::MessageText(got->Payload), text);
            }(),
            ...);
      },
      proto::kMessages);
  EXPECT_EQ(std::variant_size_v<proto::Message>, names.size() + 1);  // and std::monostate
}

struct Unknown {
  std::string_view name;
  std::string_view text;
  std::string_view type;
};

// A type outside the table, even one that differs from a name of it by case alone, is read as
// far as its envelope, and its payload, however wrong, is not read at all.
TEST(MessageTableTest, UnknownTypeLeavesThePayloadUnread) {
  const Unknown cases[] = {
      {"other", R"({"type":"nonsense","data":{"session_id":"s"}})", "nonsense"},
      {"case", R"({"type":"Session.Create","data":{"cols":"x"}})", "Session.Create"},
      {"empty", R"({"type":"","data":5})", ""},
      {"no type", R"({"data":[1]})", ""},
      {"no data", R"({"type":"session.open"})", "session.open"},
      {"payload of a wrong kind", R"({"type":"x","data":"text"})", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = proto::ReadMessage(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Type, c.type);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(got->Payload));
    EXPECT_FALSE(got->Invalid);
    EXPECT_EQ(proto::MessageText(got->Payload), "");
  }
}

// Ping and pong carry nothing: whatever data they have, or none, reads.
TEST(MessageTableTest, PingAndPongIgnoreTheirData) {
  for (std::string_view text :
       {R"({"type":"ping"})", R"({"type":"ping","data":[1,{"a":2}]})",
        R"({"data":"x","type":"pong"})", R"({"type":"pong","data":{"cols":-1}})"}) {
    SCOPED_TRACE(std::string(text));
    auto got = proto::ReadMessage(text);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->Invalid);
    EXPECT_TRUE(std::holds_alternative<proto::Ping>(got->Payload) ||
                std::holds_alternative<proto::Pong>(got->Payload));
  }
}

// The one-pass reader against the envelope reader followed by ParsePayload: the same failure,
// the same type, the same record or the same payload error, for texts that try the rules.
TEST(MessageTableTest, SameOutcomeAsTheEnvelopeReader) {
  const std::string_view texts[] = {
      R"({"type":"session.create","data":{"session_id":"s","cols":80,"rows":24}})",
      R"({"data":{"session_id":"s","cols":80,"rows":24},"type":"session.create"})",
      R"( {"type" : "session.resize" , "data" : { "session_id" : "s", "cols" : 1 , "rows" : 2 } } )",
      R"({"type":"session.create","data":{"session_id":"s","cols":70000}})",
      R"({"type":"session.create","data":{"session_id":"s","cols":"80"}})",
      R"({"type":"session.create","data":{"session_id":"s","cols":80.0}})",
      R"({"type":"session.create","data":{"cols":"x","rows":true}})",
      R"({"type":"session.create","data":[1,2]})",
      R"({"type":"session.create","data":5})",
      R"({"type":"session.create","data":"x"})",
      R"({"type":"session.create","data":true  })",
      R"({"type":"session.create","data":null})",
      R"({"type":"session.create"})",
      R"({"type":"session.create","data":{"SESSION_ID":"a","session_id":"b","Session_Id":"c"}})",
      R"({"type":"session.create","data":{"Session_Id":"a","SESSION_ID":"b"}})",
      R"({"type":"session.data","data":{"session_id":"s","data":"aGk="},"data":null})",
      R"({"type":"session.data","data":{"session_id":"s","data":"aGk\/"}})",
      R"({"type":"session.data","data":{"session_id":1}})",
      R"({"type":"session.close","data":{"session_id":"s","reason":"r","x":[{"y":1}]}})",
      R"({"type":"session.closed","data":{"session_id":"s","exit_code":-9223372036854775808}})",
      R"({"type":"session.closed","data":{"session_id":"s","exit_code":9223372036854775808}})",
      R"({"type":"agent.hello","data":{"active_sessions":["a",null,"b"]}})",
      R"({"type":"agent.hello","data":{"active_sessions":["a",1]}})",
      R"({"type":"agent.hello","data":{"active_sessions":"a"}})",
      R"({"Type":"session.close","data":{"session_id":"s"}})",
      R"({"type":"session.close","type":"session.resize","data":{"session_id":"s"}})",
      R"({"type":"session.close","TYPE":"x","data":{"session_id":"s"}})",
      R"({"type":null,"data":{"session_id":"s"}})",
      R"({"type":5,"data":{}})",
      R"({"type":"session.close","data":{"session_id":"s"})",
      R"({"type":"session.close","data":{"session_id":"s"}} {})",
      R"([{"type":"ping"}])",
      R"("ping")",
      "",
      "{\"type\":\"session.close\",\"data\":{\"session_id\":\"\xff\"}}",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(std::string(text));
    auto env = proto::DecodeEnvelope(text);
    auto got = proto::ReadMessage(text);
    ASSERT_EQ(got.ok(), env.ok());
    if (!env.ok()) {
      EXPECT_EQ(got.error().message(), env.error().message());
      continue;
    }
    EXPECT_EQ(got->Type, env->Type);
    std::visit(
        [&](const auto& record) {
          using Record = std::remove_cvref_t<decltype(record)>;
          if constexpr (std::is_same_v<Record, std::monostate>) {
            std::apply([&](const auto&... m) { ([&] { EXPECT_NE(m.type, got->Type); }(), ...); },
                       proto::kMessages);
          } else if constexpr (std::is_empty_v<Record>) {
            EXPECT_EQ(proto::TypeOf<Record>(), got->Type);
            EXPECT_FALSE(got->Invalid);
          } else {
            EXPECT_EQ(proto::TypeOf<Record>(), got->Type);
            Record expected;
            auto err = env->ParsePayload(expected);
            ASSERT_EQ(got->Invalid.has_value(), err.has_value());
            if (err) {
              EXPECT_EQ(got->Invalid->message(), err->message());
            }
            EXPECT_EQ(proto::MessageText(record), proto::MessageText(expected));
          }
        },
        got->Payload);
  }
}

}  // namespace
