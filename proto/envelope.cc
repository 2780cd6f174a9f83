// Gateway envelopes: building them from payload records, their JSON text, and reading received
// messages and their payloads.
#include "internal/base/base64.h"
#include "proto/json_read.h"
#include "proto/json_write.h"
#include "proto/proto.h"
#include "proto/records.h"

namespace proto {
namespace {

template <class W>
void writePayload(W& w, std::monostate) {
  w.Raw("null");
}

template <class W, class Record>
void writePayload(W& w, const Record& r) {
  detail::WriteRecord(w, r);
}

}  // namespace

Envelope NewEnvelope(std::string_view type, const Payload& payload) {
  // No record can fail to encode: text that is not UTF-8 is written with replacement characters.
  Envelope env;
  env.Type = type;
  env.Data = std::visit(
      [](const auto& p) { return detail::Build([&](auto& w) { writePayload(w, p); }); }, payload);
  env.written_ = true;
  return env;
}

base::Result<std::string> Envelope::Bytes() const {
  // Data that NewEnvelope wrote is compact, valid JSON already; other data is checked and
  // compacted here.
  if (Data && !written_) {
    if (auto err = detail::Validate(*Data)) return base::Error("invalid data: " + err->message());
  }
  return detail::Build([&](auto& w) {
    w.Raw("{\"type\":");
    w.Quoted(Type);
    if (Data) {
      w.Raw(",\"data\":");
      if (written_) {
        w.Raw(*Data);
      } else {
        w.Compact(*Data);
      }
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

std::optional<DataInput> ReadDataInput(std::string_view text, std::size_t capacity) {
  DataInput in;
  std::string_view base64;
  if (!detail::ReadPlainData(text, capacity, in.SessionID, base64)) return std::nullopt;
  if (!base::DecodeBase64(base64, in.Bytes)) in.Bytes.clear();
  return in;
}

namespace {

template <class Record>
void readPayload(const std::optional<std::string_view>& data, Received& into) {
  Record& record = into.Payload.emplace<Record>();
  if constexpr (std::is_empty_v<Record>) {
    return;  // nothing to read
  } else if (!data) {
    into.Invalid = base::Error("no data in message type " + into.Type);
  } else {
    // Read into a copy, so that a record that fails keeps every field as it was constructed.
    Record read;
    const auto fields = std::apply(
        [&](const auto&... m) {
          return std::array<detail::Field, sizeof...(m)>{
              detail::Field{m.name, &(read.*m.field)}...};
        },
        detail::Table<Record>::kMembers);
    into.Invalid = detail::ReadInPlace(*data, detail::Table<Record>::kName, fields, true);
    if (!into.Invalid) record = std::move(read);
  }
}

}  // namespace

base::Result<Received> ReadMessage(std::string_view message) {
  Received r;
  std::optional<std::string_view> data;
  const detail::Field envelope[] = {{"type", &r.Type}, {"data", &data}};
  if (auto err = detail::ReadRecord(message, detail::Table<Envelope>::kName, envelope, false)) {
    return *err;
  }
  // The first entry of that name, if any, reads the payload.
  std::apply(
      [&](const auto&... m) {
        static_cast<void>(
            ((r.Type == m.type &&
              (readPayload<typename std::remove_cvref_t<decltype(m)>::record>(data, r), true)) ||
             ...));
      },
      kMessages);
  return r;
}

std::string MessageText(const Message& message) {
  return std::visit(
      [](const auto& record) -> std::string {
        using Record = std::remove_cvref_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, std::monostate>) {
          return {};
        } else {
          constexpr std::string_view type = TypeOf<Record>();
          return detail::Build([&](auto& w) {
            w.Raw("{\"type\":");
            w.Quoted(type);
            w.Raw(",\"data\":");
            if constexpr (std::is_empty_v<Record>) {
              w.Raw("null");
            } else {
              detail::WriteRecord(w, record);
            }
            w.Raw("}");
          });
        }
      },
      message);
}

base::Result<Envelope> DecodeEnvelope(std::string_view message) {
  Envelope env;
  if (auto err = detail::ReadInto(message, env, false)) return *err;
  return env;
}

template <class Record>
base::Status Envelope::ParsePayload(Record& target) const {
  if (!Data) return base::Error("no data in message type " + Type);
  return detail::ReadInto(*Data, target, true);
}

template base::Status Envelope::ParsePayload(AgentHello&) const;
template base::Status Envelope::ParsePayload(SessionCreate&) const;
template base::Status Envelope::ParsePayload(SessionStarted&) const;
template base::Status Envelope::ParsePayload(SessionData&) const;
template base::Status Envelope::ParsePayload(SessionResize&) const;
template base::Status Envelope::ParsePayload(SessionClose&) const;
template base::Status Envelope::ParsePayload(SessionClosed&) const;

}  // namespace proto
