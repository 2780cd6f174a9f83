// Gateway envelopes: building them from payload records, their JSON text, and reading received
// messages and their payloads.
#include <cstdio>
#include <cstdlib>

#include "proto/json_read.h"
#include "proto/json_write.h"
#include "proto/proto.h"

namespace proto {
namespace {

using detail::Field;

// Payload writers, one per record, each usable with Sizer and Emitter alike.
template <class W>
void Write(W& w, std::monostate) {
  w.Raw("null");
}

template <class W>
void Write(W& w, const AgentHello& p) {
  if (p.ActiveSessions.empty()) {
    w.Raw("{}");
    return;
  }
  w.Raw("{\"active_sessions\":[");
  for (std::size_t i = 0; i < p.ActiveSessions.size(); ++i) {
    if (i != 0) w.Raw(",");
    w.Quoted(p.ActiveSessions[i]);
  }
  w.Raw("]}");
}

template <class W>
void Write(W& w, const SessionCreate& p) {
  w.Raw("{\"session_id\":");
  w.Quoted(p.SessionID);
  w.Raw(",\"cols\":");
  w.Int(p.Cols);
  w.Raw(",\"rows\":");
  w.Int(p.Rows);
  if (!p.Shell.empty()) {
    w.Raw(",\"shell\":");
    w.Quoted(p.Shell);
  }
  w.Raw("}");
}

template <class W>
void Write(W& w, const SessionStarted& p) {
  w.Raw("{\"session_id\":");
  w.Quoted(p.SessionID);
  w.Raw("}");
}

template <class W>
void Write(W& w, const SessionData& p) {
  w.Raw("{\"session_id\":");
  w.Quoted(p.SessionID);
  w.Raw(",\"data\":");
  w.Quoted(p.Data);
  w.Raw("}");
}

template <class W>
void Write(W& w, const SessionResize& p) {
  w.Raw("{\"session_id\":");
  w.Quoted(p.SessionID);
  w.Raw(",\"cols\":");
  w.Int(p.Cols);
  w.Raw(",\"rows\":");
  w.Int(p.Rows);
  w.Raw("}");
}

template <class W>
void Write(W& w, const SessionClose& p) {
  w.Raw("{\"session_id\":");
  w.Quoted(p.SessionID);
  if (!p.Reason.empty()) {
    w.Raw(",\"reason\":");
    w.Quoted(p.Reason);
  }
  w.Raw("}");
}

template <class W>
void Write(W& w, const SessionClosed& p) {
  w.Raw("{\"session_id\":");
  w.Quoted(p.SessionID);
  if (p.ExitCode != 0) {
    w.Raw(",\"exit_code\":");
    w.Int(p.ExitCode);
  }
  w.Raw("}");
}

base::Status Parse(const Envelope& env, std::string_view record, std::span<const Field> fields) {
  if (!env.Data) return base::Error("no data in message type " + env.Type);
  return detail::ReadRecord(*env.Data, record, fields, true);
}

}  // namespace

base::Result<Envelope> NewEnvelope(std::string_view type, const Payload& payload) {
  // No record can fail to encode: text that is not UTF-8 is written with replacement characters.
  Envelope env;
  env.Type = type;
  env.Data = std::visit([](const auto& p) { return detail::Build([&](auto& w) { Write(w, p); }); },
                        payload);
  return env;
}

Envelope MustEnvelope(std::string_view type, const Payload& payload) {
  auto env = NewEnvelope(type, payload);
  if (!env) {
    std::fprintf(stderr, "%s\n", env.error().message().c_str());
    std::abort();
  }
  return std::move(env).value();
}

base::Result<std::string> Envelope::Bytes() const {
  if (Data) {
    if (auto err = detail::Validate(*Data)) return base::Error("invalid data: " + err->message());
  }
  return detail::Build([&](auto& w) {
    w.Raw("{\"type\":");
    w.Quoted(Type);
    if (Data) {
      w.Raw(",\"data\":");
      w.Compact(*Data);
    }
    w.Raw("}");
  });
}

std::string SessionDataMessage(std::string_view id, std::span<const std::uint8_t> chunk) {
  // Base64 needs no escaping, so it goes straight into its place in the message.
  return detail::Build([&](auto& w) {
    w.Raw("{\"type\":\"session.data\",\"data\":{\"session_id\":");
    w.Quoted(id);
    w.Raw(",\"data\":\"");
    w.Base64(chunk);
    w.Raw("\"}}");
  });
}

std::string SessionDataMessage(std::string_view id, std::string_view text) {
  return detail::Build([&](auto& w) {
    w.Raw("{\"type\":\"session.data\",\"data\":{\"session_id\":");
    w.Quoted(id);
    w.Raw(",\"data\":");
    w.Quoted(text);
    w.Raw("}}");
  });
}

base::Result<Envelope> DecodeEnvelope(std::string_view message) {
  Envelope env;
  const Field fields[] = {{"type", &env.Type}, {"data", &env.Data}};
  if (auto err = detail::ReadRecord(message, "Envelope", fields, false)) return *err;
  return env;
}

base::Status Envelope::ParsePayload(AgentHello& target) const {
  const Field fields[] = {{"active_sessions", &target.ActiveSessions}};
  return Parse(*this, "AgentHello", fields);
}

base::Status Envelope::ParsePayload(SessionCreate& target) const {
  const Field fields[] = {{"session_id", &target.SessionID},
                          {"cols", &target.Cols},
                          {"rows", &target.Rows},
                          {"shell", &target.Shell}};
  return Parse(*this, "SessionCreate", fields);
}

base::Status Envelope::ParsePayload(SessionStarted& target) const {
  const Field fields[] = {{"session_id", &target.SessionID}};
  return Parse(*this, "SessionStarted", fields);
}

base::Status Envelope::ParsePayload(SessionData& target) const {
  const Field fields[] = {{"session_id", &target.SessionID}, {"data", &target.Data}};
  return Parse(*this, "SessionData", fields);
}

base::Status Envelope::ParsePayload(SessionResize& target) const {
  const Field fields[] = {
      {"session_id", &target.SessionID}, {"cols", &target.Cols}, {"rows", &target.Rows}};
  return Parse(*this, "SessionResize", fields);
}

base::Status Envelope::ParsePayload(SessionClose& target) const {
  const Field fields[] = {{"session_id", &target.SessionID}, {"reason", &target.Reason}};
  return Parse(*this, "SessionClose", fields);
}

base::Status Envelope::ParsePayload(SessionClosed& target) const {
  const Field fields[] = {{"session_id", &target.SessionID}, {"exit_code", &target.ExitCode}};
  return Parse(*this, "SessionClosed", fields);
}

}  // namespace proto
