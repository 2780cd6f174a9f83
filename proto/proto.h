// Gateway messages (the envelope and its payload records), the control-plane API records,
// their JSON text, and the base64 form of terminal bytes. Keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace proto {

// Payload records; fields in declaration order, which is also the order of the members.
struct AgentHello {
  std::vector<std::string> ActiveSessions;  // "active_sessions", left out when empty
};
struct SessionCreate {
  std::string SessionID;   // "session_id"
  std::uint16_t Cols = 0;  // "cols"
  std::uint16_t Rows = 0;  // "rows"
  std::string Shell;       // "shell", left out when empty
};
struct SessionStarted {
  std::string SessionID;
};
struct SessionData {
  std::string SessionID;
  std::string Data;  // base64 terminal bytes
};
struct SessionResize {
  std::string SessionID;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
};
struct SessionClose {
  std::string SessionID;
  std::string Reason;  // left out when empty
};
struct SessionClosed {
  std::string SessionID;
  std::int64_t ExitCode = 0;  // "exit_code", left out when 0
};

// Control-plane API records.
struct AgentRegisterRequest {
  std::string SetupKey;    // "setup_key"
  std::string DeviceName;  // "device_name"
  std::string OS;          // "os"
  std::string Hostname;    // "hostname"
  std::string Arch;        // "arch"
};
struct AgentRegisterResponse {
  std::string AgentToken;  // "agent_token"
  std::string GatewayURL;  // "gateway_url"
  std::string HostID;      // "host_id"
};
struct AgentReconnectResponse {
  std::string GatewayURL;  // "gateway_url"
};

// A payload to send: none (written as null) or one of the records above.
using Payload = std::variant<std::monostate, AgentHello, SessionCreate, SessionStarted, SessionData,
                             SessionResize, SessionClose, SessionClosed>;

// The payloads of "ping" and "pong", which carry none: whatever data they have is not read.
struct Ping {};
struct Pong {};

// A message type: its name on the link and the record its payload fills.
template <class Record>
struct MessageType {
  using record = Record;
  std::string_view type;
};

// Every message type of the gateway link, the one place where a type is tied to its record.
// ReadMessage reads a payload by its type's entry here, and a dispatcher handles each record
// (a new type is an entry here and a handler there).
inline constexpr std::tuple kMessages{
    MessageType<Ping>{"ping"},
    MessageType<Pong>{"pong"},
    MessageType<AgentHello>{"agent.hello"},
    MessageType<SessionCreate>{"session.create"},
    MessageType<SessionStarted>{"session.started"},
    MessageType<SessionData>{"session.data"},
    MessageType<SessionResize>{"session.resize"},
    MessageType<SessionClose>{"session.close"},
    MessageType<SessionClosed>{"session.closed"},
};

namespace detail {
template <class Table>
struct MessageVariant;
template <class... Record>
struct MessageVariant<std::tuple<MessageType<Record>...>> {
  using type = std::variant<std::monostate, Record...>;
};
}  // namespace detail

// A received payload: one of the records of kMessages, or std::monostate for a type not there.
using Message = detail::MessageVariant<std::remove_cvref_t<decltype(kMessages)>>::type;

// The type name of a record of kMessages.
template <class Record>
constexpr std::string_view TypeOf() {
  return std::apply(
      [](const auto&... m) {
        std::string_view type;
        ((std::is_same_v<typename std::remove_cvref_t<decltype(m)>::record, Record>
              ? void(type = m.type)
              : void()),
         ...);
        return type;
      },
      kMessages);
}

// A message read by ReadMessage.
struct Received {
  std::string Type;
  // The type's record when Type is in kMessages (as it was constructed when its payload did not
  // read), std::monostate otherwise.
  Message Payload;
  // Why the payload of a type in kMessages did not read: the error Envelope::ParsePayload gives
  // for it, "no data in message type T" when there is none.
  base::Status Invalid;
};

// Reads one received WebSocket message, its envelope and its payload by kMessages: the text is
// validated once and the payload read where it lies in it, never copied. Fails where
// DecodeEnvelope fails; a payload is read exactly as ParsePayload reads the envelope's Data.
base::Result<Received> ReadMessage(std::string_view message);

// The message's text: its type's name and its record, as NewEnvelope(type, record).Bytes() writes
// it ("data" null for ping and pong, whose records carry nothing). monostate has no type and gives
// the empty text.
std::string MessageText(const Message& message);

struct Envelope {
  Envelope() = default;
  Envelope(std::string type, std::optional<std::string> data)
      : Type(std::move(type)), Data(std::move(data)) {}

  std::string Type;
  std::optional<std::string> Data;  // raw JSON text of one value; absent when not received

  // Fills target, one of the payload records above, from Data. Members are matched to fields
  // by name, exactly or else ignoring ASCII case, the last one winning; a null member leaves its
  // field as it was; a member of the wrong type fails the whole record, which then keeps every
  // field as it was.
  template <class Record>
  base::Status ParsePayload(Record& target) const;

  // The envelope's JSON text; fails when Data, put there by hand, is not one JSON value.
  base::Result<std::string> Bytes() const;

 private:
  friend Envelope NewEnvelope(std::string_view type, const Payload& payload);
  // Data is NewEnvelope's compact text, which Bytes() takes as it is.
  bool written_ = false;
};

// An envelope carrying the payload's JSON text. Never fails: text that is not UTF-8 is written
// with replacement characters.
Envelope NewEnvelope(std::string_view type, const Payload& payload);

// Reads one received WebSocket message as an envelope; a malformed message fills nothing.
base::Result<Envelope> DecodeEnvelope(std::string_view message);

// A "session.data" from the gateway read where it lies: its session and its terminal bytes,
// decoded straight from the base64 in the message's text, which is neither copied nor unescaped.
// Only the plain shape is taken: an object of exactly "type" ("session.data") and "data", an
// object of exactly "session_id" and "data" (strings; the base64 without escapes), each named so
// once, in any order. Anything else, including a malformed text, is nullopt, and DecodeEnvelope
// reads it by the general rules (with the same outcome for a text of that shape). Base64 that
// does not decode gives no bytes, as it does there. With SIMDJSON's padding (64 bytes) of
// capacity past its end, text is parsed in place; else it is copied once.
struct DataInput {
  std::string SessionID;
  std::string Bytes;  // empty when the base64 is empty or does not decode
};
inline constexpr std::size_t kReadPadding = 64;
std::optional<DataInput> ReadDataInput(std::string_view text, std::size_t capacity);

// The whole "session.data" message for one chunk of terminal output, built into one buffer; the
// same text as NewEnvelope("session.data", SessionData{id, base::EncodeBase64(chunk)}).Bytes().
std::string SessionDataMessage(std::string_view id, std::span<const std::uint8_t> chunk);
// The same for a chunk already in base64: NewEnvelope("session.data", SessionData{id, text})
// .Bytes(), built in one pass (any text is escaped as there, but base64 needs nothing).
std::string SessionDataMessage(std::string_view id, std::string_view text);

// API bodies: the request written like a payload record; the answers read from the first JSON
// value of a body (anything after it is ignored; an empty or cut-off body fails), by the rules
// of ParsePayload.
std::string Marshal(const AgentRegisterRequest& req);
base::Status Unmarshal(std::string_view body, AgentRegisterResponse& out);
base::Status Unmarshal(std::string_view body, AgentReconnectResponse& out);

// Appends s as a JSON string, escaped as in every message the agent writes (a byte that is not
// part of valid UTF-8 becomes U+FFFD), for JSON put together around the records above.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace proto
