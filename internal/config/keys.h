// The file's keys and the fields of the record they fill, in the order the file lists them;
// the reader and the writer both go by this table. Internal to config.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace config::detail {

struct Key {
  std::string_view name;
  std::string Config::*field;
};

inline constexpr std::array kKeys = {
    Key{"api_url", &Config::APIURL},         Key{"gateway_url", &Config::GatewayURL},
    Key{"agent_token", &Config::AgentToken}, Key{"host_id", &Config::HostID},
    Key{"device_name", &Config::DeviceName},
};

}  // namespace config::detail
