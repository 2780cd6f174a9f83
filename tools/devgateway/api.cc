// The development gateway's stand-in for the control-plane API: registration with the setup
// key, the reconnect answer, and the reading of request targets.
#include "tools/devgateway/api.h"

#include "proto/json_read.h"
#include "proto/proto.h"

namespace devgw {
namespace {

ApiAnswer failure(int status, std::string_view message) {
  std::string body = R"({"error":)";
  proto::AppendQuoted(body, message);
  body.push_back('}');
  return {status, std::move(body)};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

ApiAnswer HandleRegister(State& state, Hub& hub, std::string_view setupKey,
                         std::string_view gatewayURL, std::string_view body) {
  const std::size_t start = body.find_first_not_of(" \t\r\n");
  if (start == body.npos || body[start] != '{' || proto::detail::Validate(body)) {
    return failure(400, "body is not a JSON object");
  }
  // A member of the wrong type counts as missing.
  std::string key, deviceName, hostname;
  for (auto [name, target] : {std::pair{"setup_key", &key}, std::pair{"device_name", &deviceName},
                              std::pair{"hostname", &hostname}}) {
    const proto::detail::Field f{name, target};
    if (proto::detail::ReadRecord(body, "request", std::span(&f, 1), false)) target->clear();
  }
  if (key.empty() || !ConstantTimeEqual(setupKey, key)) return failure(401, "invalid setup key");

  auto host = state.Register(!deviceName.empty() ? deviceName : hostname);
  if (!host) return failure(500, host.error().message());
  hub.AddHost(*host);

  std::string out = R"({"agent_token":)";
  proto::AppendQuoted(out, host->token);
  out.append(R"(,"gateway_url":)");
  proto::AppendQuoted(out, gatewayURL);
  out.append(R"(,"host_id":)");
  proto::AppendQuoted(out, host->id);
  out.push_back('}');
  return {201, std::move(out)};
}

ApiAnswer HandleReconnect(const State& state, std::string_view gatewayURL,
                          std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return failure(401, "missing agent token");
  if (state.FindByToken(authorization.substr(kBearer.size())) == nullptr) {
    return failure(401, "invalid agent token");
  }
  std::string out = R"({"gateway_url":)";
  proto::AppendQuoted(out, gatewayURL);
  out.push_back('}');
  return {200, std::move(out)};
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string> QueryParam(std::string_view target, std::string_view name) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace devgw
