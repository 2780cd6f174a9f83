// The development gateway's network side: one HTTP and WebSocket server on loopback that
// carries the control-plane API, the agents' gateway connections and the web page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/log/log.h"
#include "tools/devgateway/hub.h"
#include "tools/devgateway/state.h"
#include "tools/devgateway/web.h"

namespace devgw {

struct ServerOptions {
  std::uint16_t port = 8080;  // 0 picks a free one
  std::string setupKey;
};

// Listens on 127.0.0.1 and serves until SIGINT or SIGTERM; onListening is told the port
// once the socket is bound. Fails only when it cannot listen.
base::Status Serve(const ServerOptions& options, State& state, Hub& hub, const WebRoot& web,
                   logging::Logger& logger, const std::function<void(std::uint16_t)>& onListening);

}  // namespace devgw
