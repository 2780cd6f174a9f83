// Bodies of the control-plane API: the register request, and the two answers, each read from the
// first JSON value of a body.
#include "proto/json_read.h"
#include "proto/json_write.h"
#include "proto/proto.h"
#include "proto/records.h"

namespace proto {
namespace {

// Reads the first JSON value of body into a fresh record that replaces out only on success.
template <class Record>
base::Status readBody(std::string_view body, Record& out) {
  auto len = detail::FirstValueLen(body);
  if (!len) return len.error();
  Record fresh;
  if (auto err = detail::ReadInto(body.substr(0, *len), fresh, true)) return err;
  out = std::move(fresh);
  return std::nullopt;
}

}  // namespace

std::string Marshal(const AgentRegisterRequest& req) {
  return detail::Build([&](auto& w) { detail::WriteRecord(w, req); });
}

base::Status Unmarshal(std::string_view body, AgentRegisterResponse& out) {
  return readBody(body, out);
}

base::Status Unmarshal(std::string_view body, AgentReconnectResponse& out) {
  return readBody(body, out);
}

}  // namespace proto
