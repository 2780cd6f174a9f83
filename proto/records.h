// Each record's members written down once: the JSON name, the field it fills, and whether the
// writer leaves it out when it is empty or zero. The one table drives both the writer and the
// reader of the record. Internal to proto.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "proto/json_read.h"
#include "proto/proto.h"

namespace proto::detail {

template <class Record, class T>
struct Member {
  std::string_view name;
  T Record::*field;
  bool omitEmpty = false;  // left out of the text when empty (a string, a list) or zero
};

template <class Record, class T>
constexpr Member<Record, T> member(std::string_view name, T Record::*field,
                                   bool omitEmpty = false) {
  return {name, field, omitEmpty};
}
constexpr bool kOmitEmpty = true;

// Table<Record>::kName, the record's name in reading errors, and Table<Record>::kMembers, its
// members in the order they are written.
template <class Record>
struct Table;

template <>
struct Table<Envelope> {
  static constexpr std::string_view kName = "Envelope";
  static constexpr auto kMembers =
      std::tuple{member("type", &Envelope::Type), member("data", &Envelope::Data)};
};
template <>
struct Table<AgentHello> {
  static constexpr std::string_view kName = "AgentHello";
  static constexpr auto kMembers =
      std::tuple{member("active_sessions", &AgentHello::ActiveSessions, kOmitEmpty)};
};
template <>
struct Table<SessionCreate> {
  static constexpr std::string_view kName = "SessionCreate";
  static constexpr auto kMembers = std::tuple{
      member("session_id", &SessionCreate::SessionID), member("cols", &SessionCreate::Cols),
      member("rows", &SessionCreate::Rows), member("shell", &SessionCreate::Shell, kOmitEmpty)};
};
template <>
struct Table<SessionStarted> {
  static constexpr std::string_view kName = "SessionStarted";
  static constexpr auto kMembers = std::tuple{member("session_id", &SessionStarted::SessionID)};
};
template <>
struct Table<SessionData> {
  static constexpr std::string_view kName = "SessionData";
  static constexpr auto kMembers =
      std::tuple{member("session_id", &SessionData::SessionID), member("data", &SessionData::Data)};
};
template <>
struct Table<SessionResize> {
  static constexpr std::string_view kName = "SessionResize";
  static constexpr auto kMembers =
      std::tuple{member("session_id", &SessionResize::SessionID),
                 member("cols", &SessionResize::Cols), member("rows", &SessionResize::Rows)};
};
template <>
struct Table<SessionClose> {
  static constexpr std::string_view kName = "SessionClose";
  static constexpr auto kMembers = std::tuple{member("session_id", &SessionClose::SessionID),
                                              member("reason", &SessionClose::Reason, kOmitEmpty)};
};
template <>
struct Table<SessionClosed> {
  static constexpr std::string_view kName = "SessionClosed";
  static constexpr auto kMembers =
      std::tuple{member("session_id", &SessionClosed::SessionID),
                 member("exit_code", &SessionClosed::ExitCode, kOmitEmpty)};
};
template <>
struct Table<AgentRegisterRequest> {
  static constexpr std::string_view kName = "AgentRegisterRequest";
  static constexpr auto kMembers = std::tuple{
      member("setup_key", &AgentRegisterRequest::SetupKey),
      member("device_name", &AgentRegisterRequest::DeviceName),
      member("os", &AgentRegisterRequest::OS), member("hostname", &AgentRegisterRequest::Hostname),
      member("arch", &AgentRegisterRequest::Arch)};
};
template <>
struct Table<AgentRegisterResponse> {
  static constexpr std::string_view kName = "AgentRegisterResponse";
  static constexpr auto kMembers =
      std::tuple{member("agent_token", &AgentRegisterResponse::AgentToken),
                 member("gateway_url", &AgentRegisterResponse::GatewayURL),
                 member("host_id", &AgentRegisterResponse::HostID)};
};
template <>
struct Table<AgentReconnectResponse> {
  static constexpr std::string_view kName = "AgentReconnectResponse";
  static constexpr auto kMembers =
      std::tuple{member("gateway_url", &AgentReconnectResponse::GatewayURL)};
};

// Values, each usable with Sizer and Emitter alike.
template <class W>
void writeValue(W& w, const std::string& v) {
  w.Quoted(v);
}
template <class W>
void writeValue(W& w, std::int64_t v) {
  w.Int(v);
}
template <class W>
void writeValue(W& w, const std::vector<std::string>& v) {
  w.Raw("[");
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) w.Raw(",");
    w.Quoted(v[i]);
  }
  w.Raw("]");
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else {
    return v.empty();
  }
}

// The record as a JSON object, its members in table order.
template <class W, class Record>
void WriteRecord(W& w, const Record& r) {
  bool first = true;
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              const auto& v = r.*m.field;
              if (m.omitEmpty && isEmpty(v)) return;
              w.Raw(first ? "{\"" : ",\"");
              w.Raw(m.name);
              w.Raw("\":");
              writeValue(w, v);
              first = false;
            }(),
            ...);
      },
      Table<Record>::kMembers);
  w.Raw(first ? "{}" : "}");
}

// Reads text, exactly one JSON value, into r by its table (ReadRecord's rules).
template <class Record>
base::Status ReadInto(std::string_view text, Record& r, bool nullOk) {
  const auto fields = std::apply(
      [&](const auto&... m) {
        return std::array<Field, sizeof...(m)>{Field{m.name, &(r.*m.field)}...};
      },
      Table<Record>::kMembers);
  return ReadRecord(text, Table<Record>::kName, fields, nullOk);
}

}  // namespace proto::detail
