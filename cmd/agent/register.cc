// The register command: check the options, choose the device name, register, report.
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/commands.h"
#include "cmd/agent/flags.h"
#include "internal/agent/agent.h"
#include "internal/config/config.h"

namespace cmd {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The kernel's node name, the same reading as agent::hostname, but telling a failure apart
// from an empty name.
std::optional<std::string> nodeName() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.nodename);
}

}  // namespace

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
  if (device.empty()) device = nodeName().value_or("unknown");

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
