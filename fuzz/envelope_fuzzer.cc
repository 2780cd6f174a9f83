// The gateway's messages and the API's answers as untrusted bytes: the envelope reader, every
// payload record, and the two API bodies. Nothing may crash; a failed read must leave its record
// untouched; what was read must be written and read back unchanged.
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include "fuzz/check.h"
#include "proto/proto.h"

namespace {

using fuzz::Check;
using proto::Envelope;

auto Fields(const proto::AgentHello& r) { return std::tie(r.ActiveSessions); }
auto Fields(const proto::SessionCreate& r) {
  return std::tie(r.SessionID, r.Cols, r.Rows, r.Shell);
}
auto Fields(const proto::SessionStarted& r) { return std::tie(r.SessionID); }
auto Fields(const proto::SessionData& r) { return std::tie(r.SessionID, r.Data); }
auto Fields(const proto::SessionResize& r) { return std::tie(r.SessionID, r.Cols, r.Rows); }
auto Fields(const proto::SessionClose& r) { return std::tie(r.SessionID, r.Reason); }
auto Fields(const proto::SessionClosed& r) { return std::tie(r.SessionID, r.ExitCode); }
auto Fields(const proto::AgentRegisterResponse& r) {
  return std::tie(r.AgentToken, r.GatewayURL, r.HostID);
}
auto Fields(const proto::AgentReconnectResponse& r) { return std::tie(r.GatewayURL); }

template <class R>
bool Same(const R& a, const R& b) {
  return Fields(a) == Fields(b);
}

// Starts from a record whose every field is set, so that a stray write shows.
template <class R>
void ParseInto(const Envelope& env, const R& before) {
  R rec = before;
  if (env.ParsePayload(rec)) {
    Check(Same(rec, before), "a payload that failed to decode changed its record");
    return;
  }
  auto text = proto::NewEnvelope("t", rec).Bytes();
  Check(text.ok(), "an encoded record's envelope cannot be written");
  auto again = proto::DecodeEnvelope(*text);
  Check(again.ok(), "a written envelope cannot be read");
  R back;
  Check(!again->ParsePayload(back), "a written payload cannot be read");
  Check(Same(back, rec), "a record does not survive writing and reading");
}

void ParseAll(const Envelope& env) {
  ParseInto(env, proto::AgentHello{{"s", ""}});
  ParseInto(env, proto::SessionCreate{"s", 1, 2, "sh"});
  ParseInto(env, proto::SessionStarted{"s"});
  ParseInto(env, proto::SessionData{"s", "QQ=="});
  ParseInto(env, proto::SessionResize{"s", 3, 4});
  ParseInto(env, proto::SessionClose{"s", "r"});
  ParseInto(env, proto::SessionClosed{"s", -5});
}

// The one-pass reader of the table of message types gives what the envelope reader and
// ParsePayload give: the same failure, the same type, the same record or payload error.
void SameAsTheEnvelopeReader(std::string_view text) {
  auto env = proto::DecodeEnvelope(text);
  auto got = proto::ReadMessage(text);
  Check(got.ok() == env.ok(), "the two readers disagree on whether a message reads");
  if (!env.ok()) {
    Check(got.error().message() == env.error().message(), "the two readers fail differently");
    return;
  }
  Check(got->Type == env->Type, "the two readers read different types");
  std::visit(
      [&](const auto& record) {
        using R = std::remove_cvref_t<decltype(record)>;
        if constexpr (std::is_same_v<R, std::monostate>) {
          std::apply(
              [&](const auto&... m) {
                Check(((m.type != got->Type) && ...),
                      "a type of "
                      "the table read as none");
              },
              proto::kMessages);
        } else if constexpr (std::is_empty_v<R>) {
          Check(!got->Invalid, "a ping or pong failed");
        } else {
          Check(proto::TypeOf<R>() == got->Type, "a type read as another's record");
          R expected;
          auto err = env->ParsePayload(expected);
          Check(got->Invalid.has_value() == err.has_value(), "the readers disagree on a payload");
          Check(!err || got->Invalid->message() == err->message(),
                "the readers give different payload errors");
          Check(Same(record, expected), "the readers read different records");
        }
      },
      got->Payload);
}

// An answer body: read from its first JSON value, whatever follows it.
template <class R>
void Unmarshal(std::string_view body, const R& before) {
  R rec = before;
  if (proto::Unmarshal(body, rec)) {
    Check(Same(rec, before), "an answer that failed to decode changed its record");
    return;
  }
  R trailed = before;
  const std::string longer = std::string(body) + " ]}x";
  Check(!proto::Unmarshal(longer, trailed), "text after an answer's value made it fail");
  Check(Same(trailed, rec), "text after an answer's value changed what was read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  // As a message from the gateway.
  if (auto env = proto::DecodeEnvelope(text)) {
    auto written = env->Bytes();
    Check(written.ok(), "a received envelope cannot be written");
    auto again = proto::DecodeEnvelope(*written);
    Check(again.ok(), "a written envelope cannot be read");
    Check(again->Type == env->Type, "the type does not survive writing and reading");
    Check(again->Data.has_value() == env->Data.has_value(), "data appeared or vanished");
    auto rewritten = again->Bytes();
    Check(rewritten.ok() && *rewritten == *written, "writing an envelope is not stable");
    ParseAll(*env);
  }

  SameAsTheEnvelopeReader(text);

  // As a payload on its own, so the payload reader sees inputs no envelope would carry.
  ParseAll(Envelope{"t", std::string(text)});

  // As the body of an API answer.
  Unmarshal(text, proto::AgentRegisterResponse{"t", "g", "h"});
  Unmarshal(text, proto::AgentReconnectResponse{"g"});
  return 0;
}
