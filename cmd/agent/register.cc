// The register command: check the options, choose the device name, register, report.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/commands.h"
#include "cmd/agent/flags.h"
#include "internal/agent/agent.h"
#include "internal/config/config.h"

namespace cmd {

base::Status cmdRegister(Args args) {
  const ParseResult parsed = ParseRegisterFlags(args);
  switch (parsed.outcome) {
    case ParseResult::Outcome::kHelp:
      writeAll(STDERR_FILENO, RegisterHelp());
      std::exit(0);
    case ParseResult::Outcome::kError:
      writeAll(STDERR_FILENO, parsed.message + "\n" + std::string(RegisterHelp()));
      std::exit(2);
    case ParseResult::Outcome::kOk:
      break;
  }
  const RegisterFlags& flags = parsed.flags;
  if (flags.setupKey.empty() || flags.api.empty()) {
    writeAll(STDERR_FILENO, RegisterHelp());
    return base::Error("--setup-key and --api are required");
  }

  std::string device = flags.name;
  if (device.empty()) device = agent::nodeName().value_or("unknown");

  auto cfg = agent::Register(flags.api, flags.setupKey, device);
  if (!cfg) return cfg.error();

  std::string out = "Registered successfully!\n";
  out += "  Host ID:  " + cfg->HostID + "\n";
  out += "  Gateway:  " + cfg->GatewayURL + "\n";
  out += "  Config:   ";
  if (auto path = config::Path()) out += *path;
  out += "\n";
  writeAll(STDOUT_FILENO, out);
  return std::nullopt;
}

}  // namespace cmd
