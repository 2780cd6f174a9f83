// Gateway envelopes and API bodies: the exact text the agent writes, and the rules by which it
// reads what the gateway and the API send.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/base64.h"
#include "proto/proto.h"

namespace {

using proto::Envelope;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string Text(std::string_view type, const proto::Payload& payload) {
  auto text = proto::NewEnvelope(type, payload).Bytes();
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : std::string();
}

// ---- Writing ----

struct Written {
  std::string_view type;
  proto::Payload payload;
  std::string_view json;
};

TEST(WriteTest, EveryMessageTheAgentSends) {
  const Written cases[] = {
      {"agent.hello", proto::AgentHello{}, R"({"type":"agent.hello","data":{}})"},
      {"agent.hello", proto::AgentHello{{"a1b2c3d4e5", "f6a7b8c9d0"}},
       R"({"type":"agent.hello","data":{"active_sessions":["a1b2c3d4e5","f6a7b8c9d0"]}})"},
      {"ping", std::monostate{}, R"({"type":"ping","data":null})"},
      {"pong", std::monostate{}, R"({"type":"pong","data":null})"},
      {"session.started", proto::SessionStarted{"a1b2c3d4e5"},
       R"({"type":"session.started","data":{"session_id":"a1b2c3d4e5"}})"},
      {"session.data", proto::SessionData{"a1b2c3d4e5", base::EncodeBase64(Bytes("hi\r\n"))},
       R"({"type":"session.data","data":{"session_id":"a1b2c3d4e5","data":"aGkNCg=="}})"},
      {"session.closed", proto::SessionClosed{"a1b2c3d4e5", 0},
       R"({"type":"session.closed","data":{"session_id":"a1b2c3d4e5"}})"},
      {"session.closed", proto::SessionClosed{"a1b2c3d4e5", 1},
       R"({"type":"session.closed","data":{"session_id":"a1b2c3d4e5","exit_code":1}})"},
      {"session.closed", proto::SessionClosed{"a1b2c3d4e5", -1},
       R"({"type":"session.closed","data":{"session_id":"a1b2c3d4e5","exit_code":-1}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.type, c.payload), c.json);
  }
}

TEST(WriteTest, MembersLeftOutOnlyWhenEmpty) {
  const Written cases[] = {
      {"session.create", proto::SessionCreate{"a1b2c3d4e5", 120, 40, ""},
       R"({"type":"session.create","data":{"session_id":"a1b2c3d4e5","cols":120,"rows":40}})"},
      {"session.create", proto::SessionCreate{"", 0, 0, "/bin/sh"},
       R"({"type":"session.create","data":{"session_id":"","cols":0,"rows":0,"shell":"/bin/sh"}})"},
      {"session.resize", proto::SessionResize{"", 65535, 0},
       R"({"type":"session.resize","data":{"session_id":"","cols":65535,"rows":0}})"},
      {"session.close", proto::SessionClose{"x", ""},
       R"({"type":"session.close","data":{"session_id":"x"}})"},
      {"session.close", proto::SessionClose{"x", "user"},
       R"({"type":"session.close","data":{"session_id":"x","reason":"user"}})"},
      {"session.data", proto::SessionData{"", ""},
       R"({"type":"session.data","data":{"session_id":"","data":""}})"},
      {"session.closed", proto::SessionClosed{"", INT64_MIN},
       R"({"type":"session.closed","data":{"session_id":"","exit_code":-9223372036854775808}})"},
      {"agent.hello", proto::AgentHello{{""}},
       R"({"type":"agent.hello","data":{"active_sessions":[""]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.type, c.payload), c.json);
  }
}

TEST(WriteTest, EnvelopeDataIsThePayloadText) {
  auto env = proto::NewEnvelope("session.started", proto::SessionStarted{"a"});
  EXPECT_EQ(env.Type, "session.started");
  EXPECT_EQ(env.Data, R"({"session_id":"a"})");
  auto ping = proto::NewEnvelope("ping", std::monostate{});
  EXPECT_EQ(ping.Data, "null");
}

struct Escaped {
  std::string_view text;
  std::string_view json;
  std::string_view why;
};

TEST(WriteTest, EscapesTexts) {
  const Escaped cases[] = {
      {"a1<b>&c", R"("a1\u003cb\u003e\u0026c")", "characters unsafe in HTML"},
      {"\"\\", R"("\"\\")", "quotation mark and backslash"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", "short control escapes"},
      {std::string_view("\x00\x01\x1f\x7f", 4),
       R"("\u0000\u0001\u001f)"
       "\x7f\"",
       "other controls in lower-case hex; DEL stays"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", "line and paragraph separators"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\"", "neighbours of U+2028 stay"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\"",
       "well-formed UTF-8 of every length stays"},
      {"a\xffz", R"("a\ufffdz")", "a byte that is never UTF-8"},
      {"a\xc3", R"("a\ufffd")", "sequence cut off at the end"},
      {"\xe2\x80z", R"("\ufffd\ufffdz")", "each byte of a cut-off sequence"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", "overlong form"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "surrogate"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", "above U+10FFFF"},
      {"\x80", R"("\ufffd")", "lone continuation byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text("session.started", proto::SessionStarted{std::string(c.text)}),
              std::string(R"({"type":"session.started","data":{"session_id":)") +
                  std::string(c.json) + "}}")
        << c.why;
  }
}

TEST(WriteTest, TypeIsEscapedToo) {
  EXPECT_EQ(Text("a<\"b\"", std::monostate{}), R"({"type":"a\u003c\"b\"","data":null})");
}

TEST(BytesTest, CompactsReceivedDataAndLeavesOutAbsentData) {
  Envelope env{"x", std::string("{ \"b\" : [1, 2],\n\t\"s\": \"a b<\xe2\x80\xa8\" }")};
  auto text = env.Bytes();
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"type":"x","data":{"b":[1,2],"s":"a b\u003c\u2028"}})");

  Envelope absent{"ping", std::nullopt};
  ASSERT_TRUE(absent.Bytes().ok());
  EXPECT_EQ(*absent.Bytes(), R"({"type":"ping"})");

  Envelope escaped{"x", std::string(R"("a\"b\\")")};
  ASSERT_TRUE(escaped.Bytes().ok());
  EXPECT_EQ(*escaped.Bytes(), R"({"type":"x","data":"a\"b\\"})");
}

TEST(BytesTest, FailsWhenDataIsNotOneValue) {
  const std::string_view cases[] = {"", "  ", "{", "1 2", "{\"a\":1,}", "nul", "\"\xff\""};
  for (auto data : cases) {
    Envelope env{"x", std::string(data)};
    EXPECT_FALSE(env.Bytes().ok()) << data;
  }
}

TEST(SessionDataMessageTest, SameTextAsTheEnvelope) {
  std::vector<std::uint8_t> chunk;
  for (int i = 0; i < 32768; ++i) chunk.push_back(static_cast<std::uint8_t>(i * 31 + i / 256));
  const std::string ids[] = {"a1b2c3d4e5", "", "<&>\xe2\x80\xa8\xff\"\n"};
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 100, 32767, 32768}) {
    for (const auto& id : ids) {
      std::span<const std::uint8_t> part(chunk.data(), n);
      const std::string slow =
          *proto::NewEnvelope("session.data", proto::SessionData{id, base::EncodeBase64(part)})
               .Bytes();
      EXPECT_EQ(proto::SessionDataMessage(id, part), slow) << "length " << n;
    }
  }
  EXPECT_EQ(proto::SessionDataMessage("a1b2c3d4e5", Bytes("hi\r\n")),
            R"({"type":"session.data","data":{"session_id":"a1b2c3d4e5","data":"aGkNCg=="}})");
}

TEST(SessionDataMessageTest, TextFormSameAsTheEnvelope) {
  std::vector<std::uint8_t> chunk;
  for (int i = 0; i < 40000; ++i) chunk.push_back(static_cast<std::uint8_t>(i * 7 + i / 300));
  std::vector<std::string> texts = {"", "aGkNCg==", base::EncodeBase64(chunk),
                                    // Not base64, escaped as the envelope would be.
                                    "a\"b\\c<d>&e\n\x01\x7f\xe2\x80\xa8\xff\xc3\xa9"};
  const std::string ids[] = {"a1b2c3d4e5", "", "<&>\xe2\x80\xa9\xff\"\n"};
  for (const auto& text : texts) {
    for (const auto& id : ids) {
      const std::string slow =
          *proto::NewEnvelope("session.data", proto::SessionData{id, text}).Bytes();
      EXPECT_EQ(proto::SessionDataMessage(id, std::string_view(text)), slow)
          << "length " << text.size();
    }
  }
  EXPECT_EQ(proto::SessionDataMessage("a1", std::string_view("aGkNCg==")),
            R"({"type":"session.data","data":{"session_id":"a1","data":"aGkNCg=="}})");
}

// ---- Reading envelopes ----

TEST(DecodeEnvelopeTest, KeepsDataTextAsItStood) {
  struct Case {
    std::string_view message;
    std::string_view type;
    std::optional<std::string_view> data;
  };
  const Case cases[] = {
      {R"({"type":"x","data": {"b": [1, 2]} })", "x", R"({"b": [1, 2]})"},
      {R"({"type":"x","data":[ 1 ,2 ]  ,"z":0})", "x", "[ 1 ,2 ]"},
      {R"({"type":"x","data":null})", "x", "null"},
      {"{\"type\":\"x\",\"data\":1.50e3\n}", "x", "1.50e3"},
      {R"({"type":"x","data":"a\u003cb"})", "x", R"("a\u003cb")"},
      {R"({"type":"session.data"})", "session.data", std::nullopt},
      {R"({"data":{}})", "", "{}"},
      {R"({})", "", std::nullopt},
      {" \n{\"type\":\"ping\"}\n ", "ping", std::nullopt},
      {R"({"type":"a\u0062\n"})", "ab\n", std::nullopt},
      {R"({"TYPE":"x","Data":true})", "x", "true"},
      {R"({"type":"x","data":1,"data":{"a":2}})", "x", R"({"a":2})"},
      {R"({"type":"x","type":"y"})", "y", std::nullopt},
      {R"({"type":"x","type":null})", "x", std::nullopt},
      {R"({"type":"x","DATA":1,"data":2,"Data":3})", "x", "2"},
  };
  for (const auto& c : cases) {
    auto env = proto::DecodeEnvelope(c.message);
    ASSERT_TRUE(env.ok()) << c.message << ": " << env.error().message();
    EXPECT_EQ(env->Type, c.type) << c.message;
    if (c.data) {
      ASSERT_TRUE(env->Data.has_value()) << c.message;
      EXPECT_EQ(*env->Data, *c.data) << c.message;
    } else {
      EXPECT_FALSE(env->Data.has_value()) << c.message;
    }
  }
}

TEST(DecodeEnvelopeTest, RefusesMalformedMessagesWhole) {
  const std::string_view cases[] = {
      "",
      "   ",
      "{",
      R"({"type":"x","data":{}} x)",
      R"({"type":"x","data":{}}{})",
      R"({"type":"x","data":{"a":1,}})",
      R"({"type":"x",})",
      "{\"type\":\"x\",\"data\":\"\xff\"}",
      "{\"type\":\"x\xc3\"}",
      R"({"type":"x","data":tru})",
      R"({"type":"x","data":01})",
      "{\"type\":\"x\",\"data\":\"a\tb\"}",
      R"([{"type":"x"}])",
      R"("session.data")",
      "null",
      "42",
      R"({"type":42,"data":{}})",
      R"({"type":["x"]})",
  };
  for (auto message : cases) {
    auto env = proto::DecodeEnvelope(message);
    EXPECT_FALSE(env.ok()) << message;
  }
}

TEST(DecodeEnvelopeTest, ErrorsNameTheProblem) {
  auto env = proto::DecodeEnvelope(R"({"type":42})");
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message(),
            R"(json: cannot unmarshal number 42 into field "type" (a string))");
  env = proto::DecodeEnvelope("[1]");
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message(), "json: cannot unmarshal array into Envelope (an object)");
  env = proto::DecodeEnvelope(R"({"type":"x",})");
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message().rfind("json: syntax error: ", 0), 0u) << env.error().message();
}

// ---- Reading payloads ----

Envelope Received(std::string_view data) { return Envelope{"session.create", std::string(data)}; }

TEST(ParsePayloadTest, MissingDataIsAnError) {
  auto env = proto::DecodeEnvelope(R"({"type":"session.data"})");
  ASSERT_TRUE(env.ok());
  proto::SessionData data;
  auto err = env->ParsePayload(data);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "no data in message type session.data");
}

TEST(ParsePayloadTest, NullDataLeavesTheRecordEmpty) {
  auto env = proto::DecodeEnvelope(R"({"type":"session.data","data":null})");
  ASSERT_TRUE(env.ok());
  proto::SessionData data;
  EXPECT_FALSE(env->ParsePayload(data).has_value());
  EXPECT_EQ(data.SessionID, "");
  EXPECT_EQ(data.Data, "");
}

TEST(ParsePayloadTest, ReadsTheGatewaysMessages) {
  auto env = proto::DecodeEnvelope(
      R"({"type":"session.create","data":{"session_id":"a1b2c3d4e5","cols":120,"rows":40}})");
  ASSERT_TRUE(env.ok());
  proto::SessionCreate create;
  ASSERT_FALSE(env->ParsePayload(create).has_value());
  EXPECT_EQ(create.SessionID, "a1b2c3d4e5");
  EXPECT_EQ(create.Cols, 120);
  EXPECT_EQ(create.Rows, 40);
  EXPECT_EQ(create.Shell, "");

  env = proto::DecodeEnvelope(
      R"({"type":"session.data","data":{"session_id":"a1b2c3d4e5","data":"bHMN"}})");
  ASSERT_TRUE(env.ok());
  proto::SessionData data;
  ASSERT_FALSE(env->ParsePayload(data).has_value());
  EXPECT_EQ(data.SessionID, "a1b2c3d4e5");
  std::string bytes;
  ASSERT_TRUE(base::DecodeBase64(data.Data, bytes));
  EXPECT_EQ(bytes, "ls\r");

  proto::SessionClose close;
  ASSERT_FALSE(
      Received(R"({"session_id":"s","reason":"bye","extra":[{"x":null}]})").ParsePayload(close));
  EXPECT_EQ(close.SessionID, "s");
  EXPECT_EQ(close.Reason, "bye");

  proto::SessionResize resize;
  ASSERT_FALSE(Received(R"({"rows":24,"cols":80,"session_id":"s"})").ParsePayload(resize));
  EXPECT_EQ(resize.Cols, 80);
  EXPECT_EQ(resize.Rows, 24);
}

TEST(ParsePayloadTest, ReadsWhatTheAgentWrites) {
  const proto::SessionCreate create{"id<\xe2\x80\xa8>", 1, 65535, "/bin/b\"sh"};
  proto::SessionCreate create2;
  ASSERT_FALSE(proto::NewEnvelope("x", create).ParsePayload(create2));
  EXPECT_EQ(create2.SessionID, create.SessionID);
  EXPECT_EQ(create2.Cols, 1);
  EXPECT_EQ(create2.Rows, 65535);
  EXPECT_EQ(create2.Shell, create.Shell);

  proto::AgentHello hello;
  ASSERT_FALSE(proto::NewEnvelope("x", proto::AgentHello{{"a", "b"}}).ParsePayload(hello));
  EXPECT_EQ(hello.ActiveSessions, (std::vector<std::string>{"a", "b"}));

  proto::SessionClosed closed;
  ASSERT_FALSE(proto::NewEnvelope("x", proto::SessionClosed{"s", -1}).ParsePayload(closed));
  EXPECT_EQ(closed.ExitCode, -1);

  proto::SessionStarted started;
  ASSERT_FALSE(proto::NewEnvelope("x", proto::SessionStarted{"s"}).ParsePayload(started));
  EXPECT_EQ(started.SessionID, "s");
}

TEST(ParsePayloadTest, ColsTakesOnlyPlainIntegersUpTo65535) {
  struct Case {
    std::string_view cols;
    bool ok;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"65535", true, 65535},
      {"0", true, 0},
      {"80", true, 80},
      {"null", true, 0},
      {"65536", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"80.5", false, 0},
      {"8e1", false, 0},
      {"1e2", false, 0},
      {"80.0", false, 0},
      {"\"80\"", false, 0},
      {"true", false, 0},
      {"[80]", false, 0},
      {"{}", false, 0},
      {"1E2", false, 0},
      {"18446744073709551615", false, 0},
  };
  for (const auto& c : cases) {
    const std::string data =
        std::string(R"({"session_id":"s","cols":)") + std::string(c.cols) + R"(,"rows":7})";
    proto::SessionCreate create;
    auto err = Received(data).ParsePayload(create);
    EXPECT_EQ(!err.has_value(), c.ok) << c.cols << (err ? ": " + err->message() : "");
    if (c.ok) {
      EXPECT_EQ(create.Cols, c.want) << c.cols;
      EXPECT_EQ(create.Rows, 7) << c.cols;
    } else {
      // A record that fails to decode keeps nothing from it.
      EXPECT_EQ(create.SessionID, "") << c.cols;
      EXPECT_EQ(create.Rows, 0) << c.cols;
      ASSERT_TRUE(err.has_value());
      EXPECT_NE(err->message().find("\"cols\""), std::string::npos) << err->message();
    }
  }
}

TEST(ParsePayloadTest, ErrorsNameTheMemberAndValue) {
  struct Case {
    std::string_view data;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"cols":70000})",
       R"(json: cannot unmarshal number 70000 into field "cols" (an integer from 0 to 65535))"},
      {R"({"rows":"80"})",
       R"(json: cannot unmarshal string "80" into field "rows" (an integer from 0 to 65535))"},
      {R"({"session_id":5})",
       R"(json: cannot unmarshal number 5 into field "session_id" (a string))"},
      {R"({"shell":{"a":1}})", R"(json: cannot unmarshal object into field "shell" (a string))"},
      {R"({"session_id":false})",
       R"(json: cannot unmarshal bool false into field "session_id" (a string))"},
      {R"([1])", "json: cannot unmarshal array into SessionCreate (an object)"},
      {R"("x")", R"(json: cannot unmarshal string "x" into SessionCreate (an object))"},
  };
  for (const auto& c : cases) {
    proto::SessionCreate create;
    auto err = Received(c.data).ParsePayload(create);
    ASSERT_TRUE(err.has_value()) << c.data;
    EXPECT_EQ(err->message(), c.message);
  }
}

TEST(ParsePayloadTest, MatchesNamesAndResolvesDuplicates) {
  struct Case {
    std::string_view data;
    std::string_view id;
    std::string_view why;
  };
  const Case cases[] = {
      {R"({"Session_ID":"a"})", "a", "letter case ignored"},
      {R"({"SESSION_ID":"a","session_id":"b"})", "b", "exact name wins, coming last"},
      {R"({"session_id":"b","SESSION_ID":"a"})", "b", "exact name wins, coming first"},
      {R"({"session_id":"b","Session_Id":5})", "b",
       "a folded duplicate of an exact one is skipped"},
      {R"({"Session_Id":"a","SESSION_ID":"c"})", "c", "among folded matches the later wins"},
      {R"({"session_id":"a","session_id":"b"})", "b", "later duplicate wins"},
      {R"({"session_id":"a","session_id":null})", "a", "null leaves the field"},
      {R"({"session_id":null})", "", "null leaves the field empty"},
      {R"({"session_id":"a","sessionid":"x","session_idx":"y","other":[1,{"session_id":"z"}]})",
       "a", "unknown and nested members skipped"},
      {R"({"session\u005fid":"a\u00e9"})", "a\xc3\xa9", "escaped names and values"},
      {R"({"ſession_id":"x"})", "", "only ASCII letters fold"},
  };
  for (const auto& c : cases) {
    proto::SessionStarted started;
    auto err = Received(c.data).ParsePayload(started);
    ASSERT_FALSE(err.has_value()) << c.why << ": " << err->message();
    EXPECT_EQ(started.SessionID, c.id) << c.why;
  }
}

TEST(ParsePayloadTest, WrongTypeFailsEvenWhenALaterValueFits) {
  proto::SessionStarted started;
  EXPECT_TRUE(Received(R"({"session_id":5,"session_id":"a"})").ParsePayload(started));
  EXPECT_EQ(started.SessionID, "");
}

TEST(ParsePayloadTest, FillsOnlyPresentMembers) {
  proto::SessionCreate create{"keep", 1, 2, "sh"};
  ASSERT_FALSE(Received(R"({"cols":null,"rows":9})").ParsePayload(create));
  EXPECT_EQ(create.SessionID, "keep");
  EXPECT_EQ(create.Cols, 1);
  EXPECT_EQ(create.Rows, 9);
  EXPECT_EQ(create.Shell, "sh");
}

TEST(ParsePayloadTest, ListsOfTexts) {
  struct Case {
    std::string_view data;
    bool ok;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"active_sessions":[]})", true, {}},
      {R"({"active_sessions":["a",null,"c"]})", true, {"a", "", "c"}},
      {R"({"active_sessions":null})", true, {"old"}},
      {R"({"active_sessions":"a"})", false, {"old"}},
      {R"({"active_sessions":["a",1]})", false, {"old"}},
      {R"({"active_sessions":[["a"]]})", false, {"old"}},
  };
  for (const auto& c : cases) {
    proto::AgentHello hello{{"old"}};
    auto err = Received(c.data).ParsePayload(hello);
    EXPECT_EQ(!err.has_value(), c.ok) << c.data;
    EXPECT_EQ(hello.ActiveSessions, c.want) << c.data;
  }
}

TEST(ParsePayloadTest, ExitCode) {
  struct Case {
    std::string_view data;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {R"({"exit_code":-1})", true, -1},
      {R"({"exit_code":255})", true, 255},
      {R"({})", true, 0},
      {R"({"exit_code":-9223372036854775808})", true, INT64_MIN},
      {R"({"exit_code":9223372036854775808})", false, 0},
      {R"({"exit_code":1.5})", false, 0},
      {R"({"exit_code":"1"})", false, 0},
  };
  for (const auto& c : cases) {
    proto::SessionClosed closed;
    auto err = Received(c.data).ParsePayload(closed);
    EXPECT_EQ(!err.has_value(), c.ok) << c.data;
    EXPECT_EQ(closed.ExitCode, c.want) << c.data;
  }
}

TEST(ParsePayloadTest, MalformedDataFillsNothing) {
  const std::string_view cases[] = {
      R"({"session_id":"a","cols":80,})",
      R"({"session_id":"a","cols":80} x)",
      R"({"session_id":"a"}{"cols":80})",
      "{\"session_id\":\"a\xff\"}",
      R"({"session_id":"a")",
      "",
  };
  for (auto data : cases) {
    proto::SessionCreate create;
    EXPECT_TRUE(Received(data).ParsePayload(create).has_value()) << data;
    EXPECT_EQ(create.SessionID, "") << data;
    EXPECT_EQ(create.Cols, 0) << data;
  }
}

// The reader keeps its parsers per thread and reuses them; messages of growing and shrinking
// size, on several threads at once, must all come back whole.
TEST(RoundTripTest, SessionDataOnSeveralThreads) {
  auto worker = [](int salt, bool* ok) {
    *ok = true;
    for (std::size_t n : {0, 5, 32768, 3, 70000, 1, 32768, 0}) {
      std::vector<std::uint8_t> chunk(n);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>(i * salt + n);
      const std::string id = "s" + std::to_string(salt) + "<" + std::to_string(n);
      auto env = proto::DecodeEnvelope(proto::SessionDataMessage(id, chunk));
      proto::SessionData data;
      std::string bytes;
      if (!env.ok() || env->Type != "session.data" || env->ParsePayload(data) ||
          data.SessionID != id || !base::DecodeBase64(data.Data, bytes) ||
          bytes != std::string(chunk.begin(), chunk.end())) {
        *ok = false;
      }
    }
  };
  bool ok[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t + 1, &ok[t]);
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(ok[t]) << "thread " << t;
}

// ---- API bodies ----

TEST(ApiBodyTest, RegisterRequestBody) {
  const proto::AgentRegisterRequest req{"sk-1<2>", "web-01", "linux", "web-01", "amd64"};
  EXPECT_EQ(proto::Marshal(req),
            R"({"setup_key":"sk-1\u003c2\u003e","device_name":"web-01","os":"linux",)"
            R"("hostname":"web-01","arch":"amd64"})");
  EXPECT_EQ(proto::Marshal(proto::AgentRegisterRequest{}),
            R"({"setup_key":"","device_name":"","os":"","hostname":"","arch":""})");
}

TEST(ApiBodyTest, RegisterResponseBodies) {
  struct Case {
    std::string_view body;
    bool ok;
    proto::AgentRegisterResponse want;
  };
  const Case cases[] = {
      {R"({"agent_token":"t","gateway_url":"wss://g","host_id":"h"})", true, {"t", "wss://g", "h"}},
      {"{}", true, {}},
      {"null", true, {}},
      {" \n null x", true, {}},
      {R"({"agent_token":"t","extra":{"a":[1,2]},"n":5})", true, {"t", "", ""}},
      {R"({"Agent_Token":"t","HOST_ID":"h","gateway_url":null})", true, {"t", "", "h"}},
      {"{\"host_id\":\"h\"}\n{\"host_id\":\"i\"}", true, {"", "", "h"}},
      {R"({"host_id":"h"} trailing garbage {[)", true, {"", "", "h"}},
      {R"({"host_id":"}]"}])", true, {"", "", "}]"}},
      {"", false, {}},
      {" \r\n\t", false, {}},
      {R"({"agent_token":"t","host_id":)", false, {}},
      {R"({"agent_token":"t)", false, {}},
      {R"({"agent_token":"t")", false, {}},
      {"nul", false, {}},
      {R"({"host_id":7})", false, {}},
      {R"({"host_id":["h"]})", false, {}},
      {R"({"host_id":"h",})", false, {}},
      {"{\"host_id\":\"\xff\"}", false, {}},
      {"[]", false, {}},
      {"\"x\"", false, {}},
      {"7", false, {}},
  };
  for (const auto& c : cases) {
    proto::AgentRegisterResponse out{"old", "old", "old"};
    auto err = proto::Unmarshal(c.body, out);
    EXPECT_EQ(!err.has_value(), c.ok) << c.body << (err ? ": " + err->message() : "");
    if (c.ok) {
      EXPECT_EQ(out.AgentToken, c.want.AgentToken) << c.body;
      EXPECT_EQ(out.GatewayURL, c.want.GatewayURL) << c.body;
      EXPECT_EQ(out.HostID, c.want.HostID) << c.body;
    } else {
      EXPECT_EQ(out.AgentToken, "old") << c.body;
    }
  }
}

TEST(ApiBodyTest, ResponseErrors) {
  proto::AgentRegisterResponse out;
  auto err = proto::Unmarshal(R"({"host_id":7})", out);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), R"(json: cannot unmarshal number 7 into field "host_id" (a string))");
  err = proto::Unmarshal("", out);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "json: unexpected end of input");
  err = proto::Unmarshal(R"({"host_id":"h")", out);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "json: unexpected end of input");
}

TEST(ApiBodyTest, ReconnectResponseBodies) {
  struct Case {
    std::string_view body;
    bool ok;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"gateway_url":"wss://g2"})", true, "wss://g2"},
      {R"({"GATEWAY_URL":"wss://g2","agent_token":5})", true, "wss://g2"},
      {"{}", true, ""},
      {"null", true, ""},
      {"{\"gateway_url\":\"g\"}\r\n", true, "g"},
      {"", false, ""},
      {R"({"gateway_url":)", false, ""},
      {R"({"gateway_url":1})", false, ""},
  };
  for (const auto& c : cases) {
    proto::AgentReconnectResponse out{"old"};
    auto err = proto::Unmarshal(c.body, out);
    EXPECT_EQ(!err.has_value(), c.ok) << c.body << (err ? ": " + err->message() : "");
    EXPECT_EQ(out.GatewayURL, c.ok ? c.want : "old") << c.body;
  }
}

}  // namespace

namespace {

// What the general reader makes of a "session.data": its identifier and decoded bytes, or
// nullopt when it yields no input.
std::optional<std::pair<std::string, std::string>> GeneralInput(const std::string& text) {
  auto env = proto::DecodeEnvelope(text);
  if (!env || env->Type != "session.data") return std::nullopt;
  proto::SessionData p;
  if (env->ParsePayload(p)) return std::nullopt;
  std::string bytes;
  if (!base::DecodeBase64(p.Data, bytes)) bytes.clear();
  return std::make_pair(p.SessionID, bytes);
}

struct DataCase {
  std::string name;
  std::string text;
  bool taken;  // by the plain reader
};

class ReadDataInputTest : public testing::TestWithParam<DataCase> {};

// The plain reader takes its shape (with the general reader's outcome) and leaves every other
// text to the general reader.
TEST_P(ReadDataInputTest, TakesThePlainShapeAsTheGeneralReaderDoes) {
  const DataCase& c = GetParam();
  for (const bool padded : {true, false}) {
    std::string text = c.text;
    if (padded) text.reserve(text.size() + proto::kReadPadding);
    const std::size_t capacity = padded ? text.capacity() : text.size();
    const auto input = proto::ReadDataInput(text, capacity);
    ASSERT_EQ(input.has_value(), c.taken) << (padded ? "in place" : "copied");
    if (!input) continue;
    const auto general = GeneralInput(c.text);
    ASSERT_TRUE(general);
    EXPECT_EQ(input->SessionID, general->first);
    EXPECT_EQ(input->Bytes, general->second);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadDataInputTest,
    testing::Values(
        DataCase{"Plain", R"({"type":"session.data","data":{"session_id":"s1","data":"aGk="}})",
                 true},
        DataCase{"ReorderedAndSpaced",
                 " { \"data\" : { \"data\" : \"aGk=\" , \"session_id\" : \"s\\u00e9\" } , "
                 "\"type\" : \"session.data\" } ",
                 true},
        DataCase{"EmptyBase64", R"({"type":"session.data","data":{"session_id":"s","data":""}})",
                 true},
        DataCase{"InvalidBase64",
                 R"({"type":"session.data","data":{"session_id":"s","data":"a*=="}})", true},
        DataCase{"EscapedBase64",
                 R"({"type":"session.data","data":{"session_id":"s","data":"aGk\/"}})", false},
        DataCase{"OtherType",
                 R"({"type":"session.resize","data":{"session_id":"s","data":"aGk="}})", false},
        DataCase{"NameInOtherCase",
                 R"({"Type":"session.data","data":{"session_id":"s","data":"aGk="}})", false},
        DataCase{"ExtraMember",
                 R"({"type":"session.data","data":{"session_id":"s","data":"aGk=","x":1}})", false},
        DataCase{"Duplicate",
                 R"({"type":"session.data","data":{"session_id":"s","data":"aGk=","data":"eA=="}})",
                 false},
        DataCase{"NoIdentifier", R"({"type":"session.data","data":{"data":"aGk="}})", false},
        DataCase{"DataNotAString", R"({"type":"session.data","data":{"session_id":"s","data":12}})",
                 false},
        DataCase{"TrailingText",
                 R"({"type":"session.data","data":{"session_id":"s","data":"aGk="}} x)", false},
        DataCase{"CutShort", R"({"type":"session.data","data":{"session_id":"s","data":"aGk=)",
                 false},
        DataCase{"NotUtf8",
                 "{\"type\":\"session.data\",\"data\":{\"session_id\":\"\xff\",\"data\":\"\"}}",
                 false}),
    [](const testing::TestParamInfo<DataCase>& p) { return p.param.name; });

// A message of megabytes is decoded whole, in place.
TEST(ReadDataInputTest, LargeMessage) {
  std::string bytes(3 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::string text = proto::SessionDataMessage(
      "big", std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  text.reserve(text.size() + proto::kReadPadding);
  const auto input = proto::ReadDataInput(text, text.capacity());
  ASSERT_TRUE(input);
  EXPECT_EQ(input->SessionID, "big");
  EXPECT_EQ(input->Bytes, bytes);
}

}  // namespace
