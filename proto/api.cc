// Bodies of the control-plane API: the register request, and the two answers, each read from the
// first JSON value of a body.
#include "proto/json_read.h"
#include "proto/json_write.h"
#include "proto/proto.h"

namespace proto {
namespace {

using detail::Field;

// Reads the first JSON value of body into a fresh record that replaces out only on success.
template <class Record, std::size_t N>
base::Status ReadBody(std::string_view body, std::string_view name, Record& out, Record& fresh,
                      const Field (&fields)[N]) {
  auto len = detail::FirstValueLen(body);
  if (!len) return len.error();
  if (auto err = detail::ReadRecord(body.substr(0, *len), name, fields, true)) return err;
  out = std::move(fresh);
  return std::nullopt;
}

}  // namespace

std::string Marshal(const AgentRegisterRequest& req) {
  return detail::Build([&](auto& w) {
    w.Raw("{\"setup_key\":");
    w.Quoted(req.SetupKey);
    w.Raw(",\"device_name\":");
    w.Quoted(req.DeviceName);
    w.Raw(",\"os\":");
    w.Quoted(req.OS);
    w.Raw(",\"hostname\":");
    w.Quoted(req.Hostname);
    w.Raw(",\"arch\":");
    w.Quoted(req.Arch);
    w.Raw("}");
  });
}

base::Status Unmarshal(std::string_view body, AgentRegisterResponse& out) {
  AgentRegisterResponse fresh;
  const Field fields[] = {{"agent_token", &fresh.AgentToken},
                          {"gateway_url", &fresh.GatewayURL},
                          {"host_id", &fresh.HostID}};
  return ReadBody(body, "AgentRegisterResponse", out, fresh, fields);
}

base::Status Unmarshal(std::string_view body, AgentReconnectResponse& out) {
  AgentReconnectResponse fresh;
  const Field fields[] = {{"gateway_url", &fresh.GatewayURL}};
  return ReadBody(body, "AgentReconnectResponse", out, fresh, fields);
}

}  // namespace proto
