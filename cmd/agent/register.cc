// The register command: check the options, choose the device name, register, report.
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/commands.h"
#include "cmd/agent/flags.h"
#include "internal/config/config.h"
#include "internal/controlplane/controlplane.h"

namespace cmd {

base::Result<int> cmdRegister(Args args) {
  const ParseResult parsed = ParseRegisterFlags(args);
  switch (parsed.outcome) {
    case ParseResult::Outcome::kHelp:
      base::WriteAll(STDERR_FILENO, RegisterHelp());
      return 0;
    case ParseResult::Outcome::kError:
      base::WriteAll(STDERR_FILENO, parsed.message + "\n" + std::string(RegisterHelp()));
      return 2;
    case ParseResult::Outcome::kOk:
      break;
  }
  const RegisterFlags& flags = parsed.flags;
  if (flags.setupKey.empty() || flags.api.empty()) {
    base::WriteAll(STDERR_FILENO, RegisterHelp());
    return base::Error("--setup-key and --api are required");
  }

  std::string device = flags.name;
  if (device.empty()) device = controlplane::NodeName().value_or("unknown");

  auto cfg = controlplane::Register(flags.api, flags.setupKey, device);
  if (!cfg) return cfg.error();

  std::string out = "Registered successfully!\n";
  out += "  Host ID:  " + cfg->HostID + "\n";
  out += "  Gateway:  " + cfg->GatewayURL + "\n";
  out += "  Config:   ";
  if (auto path = config::Path()) out += *path;
  out += "\n";
  base::WriteAll(STDOUT_FILENO, out);
  return 0;
}

}  // namespace cmd
