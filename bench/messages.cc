// Messages as the bench gateway reads and writes them. "session.data" in the agent's own
// compact form is taken apart by a direct scan, so that at full output rate the gateway
// spends its time on base64 rather than on a general JSON reader; every other text goes
// through the general reader.
#include "bench/messages.h"
#include "internal/base/base64.h"

#include <span>

#include "proto/proto.h"

namespace bench {

namespace {

constexpr std::string_view kDataHead = R"({"type":"session.data","data":{"session_id":")";
constexpr std::string_view kDataMiddle = R"(","data":")";
constexpr std::string_view kDataTail = R"("}})";

// The agent's compact "session.data" with an identifier free of escapes; false for anything
// else, which the general reader then takes.
bool decodeCompactData(std::string_view text, Received& out) {
  if (text.substr(0, kDataHead.size()) != kDataHead) return false;
  text.remove_prefix(kDataHead.size());
  const auto idEnd = text.find('"');
  if (idEnd == std::string_view::npos) return false;
  const std::string_view id = text.substr(0, idEnd);
  if (id.find('\\') != std::string_view::npos) return false;
  text.remove_prefix(idEnd);
  if (text.substr(0, kDataMiddle.size()) != kDataMiddle) return false;
  text.remove_prefix(kDataMiddle.size());
  if (text.size() < kDataTail.size() || text.substr(text.size() - kDataTail.size()) != kDataTail) {
    return false;
  }
  const std::string_view b64 = text.substr(0, text.size() - kDataTail.size());
  if (b64.find('"') != std::string_view::npos) return false;
  out.type = "session.data";
  out.id.assign(id);
  return base::DecodeBase64(b64, out.bytes);
}

}  // namespace

bool Decode(std::string_view text, Received& out) {
  out.bytes.clear();
  out.exitCode = 0;
  if (decodeCompactData(text, out)) return true;

  auto env = proto::DecodeEnvelope(text);
  if (!env) return false;
  out.type = env->Type;
  out.id.clear();
  if (out.type == "session.data") {
    proto::SessionData p;
    if (env->ParsePayload(p)) return false;
    out.id = std::move(p.SessionID);
    return base::DecodeBase64(p.Data, out.bytes);
  }
  if (out.type == "session.started") {
    proto::SessionStarted p;
    if (env->ParsePayload(p)) return false;
    out.id = std::move(p.SessionID);
  } else if (out.type == "session.closed") {
    proto::SessionClosed p;
    if (env->ParsePayload(p)) return false;
    out.id = std::move(p.SessionID);
    out.exitCode = p.ExitCode;
  }
  return true;
}

std::string CreateMessage(std::string_view id, std::string_view shell) {
  proto::SessionCreate p{std::string(id), 80, 24, std::string(shell)};
  return *proto::NewEnvelope("session.create", p).Bytes();
}

std::string DataMessage(std::string_view id, std::string_view bytes) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return proto::SessionDataMessage(id, std::span<const std::uint8_t>(b, bytes.size()));
}

std::string CloseMessage(std::string_view id) {
  proto::SessionClose p{std::string(id), {}};
  return *proto::NewEnvelope("session.close", p).Bytes();
}

}  // namespace bench
