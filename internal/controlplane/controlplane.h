// The control-plane client: the two exchanges with the API over libcurl, which is opened on
// first use (curl_lib.h says why), host registration, and what the agent reports about the
// machine it runs on.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "proto/proto.h"

namespace controlplane {

// Abandons a blocking control-plane exchange from any thread.
class Canceller {
 public:
  void Cancel();
  bool cancelled() const;
  // Used by the exchange while it runs: the libcurl multi handle to wake.
  void attach(void* multi);
  void detach();

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  void* multi_ = nullptr;
};

// The register exchange: POST {apiURL}/api/v1/agent/register. Blocking, not cancellable.
// Its errors read "register request: " and the transfer's error, "registration failed: HTTP "
// and the status, or "decode response: " and the reader's error.
[[gnu::cold]] base::Result<proto::AgentRegisterResponse> RegisterExchange(
    std::string_view apiURL, const proto::AgentRegisterRequest& req);

// The reconnect exchange: POST {apiURL}/api/v1/agent/reconnect with the Bearer token.
// Blocking; a Cancel from another thread abandons it at once. Its errors read
// "create request: " or "api request: " and the transfer's error, "api returned " and the
// status, or "decode response: " and the reader's error.
[[gnu::cold]] base::Result<proto::AgentReconnectResponse> ReconnectExchange(
    std::string_view apiURL, std::string_view agentToken, Canceller& cancel);

// Trades a setup key for credentials and writes the configuration file.
[[gnu::cold]] base::Result<config::Config> Register(std::string_view apiURL,
                                                    std::string_view setupKey,
                                                    std::string_view deviceName);

// The kernel's node name, or the empty text when it cannot be read.
std::string Hostname();
// The kernel's node name, or nullopt when it cannot be read (an empty name is a name).
std::optional<std::string> NodeName();
// The processor architecture the agent is built for ("amd64" on x86-64).
std::string_view Arch();

}  // namespace controlplane
