// Host registration: trade a setup key for credentials and store them.
#include "internal/controlplane/controlplane.h"

namespace controlplane {

base::Result<config::Config> Register(std::string_view apiURL, std::string_view setupKey,
                                      std::string_view deviceName) {
  proto::AgentRegisterRequest req;
  req.SetupKey = setupKey;
  req.DeviceName = deviceName;
  req.OS = "linux";
  req.Hostname = Hostname();
  req.Arch = Arch();

  auto resp = RegisterExchange(apiURL, req);
  if (!resp) return resp.error();

  config::Config cfg;
  cfg.APIURL = apiURL;
  cfg.GatewayURL = resp->GatewayURL;
  cfg.AgentToken = resp->AgentToken;
  cfg.HostID = resp->HostID;
  cfg.DeviceName = deviceName;
  if (auto err = config::Save(cfg)) return base::Error::Wrap("save config", *err);
  return cfg;
}

}  // namespace controlplane
