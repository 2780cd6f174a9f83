// The control-plane API of the development gateway, apart from its transport: the register
// and reconnect exchanges, and the reading of tokens from URLs and headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/devgateway/hub.h"
#include "tools/devgateway/state.h"

namespace devgw {

struct ApiAnswer {
  int status;
  std::string body;  // JSON
};

// POST /api/v1/agent/register: the setup key in the body buys a host and its token.
ApiAnswer HandleRegister(State& state, Hub& hub, std::string_view setupKey,
                         std::string_view gatewayURL, std::string_view body);

// POST /api/v1/agent/reconnect: a known agent token in "Authorization: Bearer …" is told
// where the gateway is.
ApiAnswer HandleReconnect(const State& state, std::string_view gatewayURL,
                          std::string_view authorization);

// The form-decoded value of one parameter of a request target's query ("/p?a=1&b=2").
std::optional<std::string> QueryParam(std::string_view target, std::string_view name);

// The path of a request target, without its query.
std::string_view TargetPath(std::string_view target);

}  // namespace devgw
