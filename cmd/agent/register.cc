// The register command: check the options, read the setup key's file, choose the device name,
// register, report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/commands.h"
#include "cmd/agent/flags.h"
#include "internal/config/config.h"
#include "internal/controlplane/controlplane.h"

namespace cmd {
namespace {

// A key is a short text; a first line longer than this is not one.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

// The first line of the file, without its line end. No one but the file's owner may read it:
// the key it holds is as secret as the agent token it buys.
[[gnu::cold]] base::Result<std::string> readSetupKey(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return base::Error::Os("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::Os("stat", path, errno);
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::Error(path + " may be read by users other than its owner (mode " + mode +
                       "); make it the owner's alone: chmod 600 " + path);
  }
  std::string text;
  char buf[4096];
  while (text.find('\n') == std::string::npos && text.size() <= kMaxKeyFile) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::Os("read", path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  text.resize(std::min(text.find('\n'), text.size()));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > kMaxKeyFile) return base::Error("the first line of " + path + " is too long");
  if (text.empty()) return base::Error("the first line of " + path + " is empty");
  return text;
}

}  // namespace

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
  RegisterFlags flags = parsed.flags;
  if (!flags.setupKey.empty() && !flags.setupKeyFile.empty()) {
    base::WriteAll(STDERR_FILENO, RegisterHelp());
    return base::Error("--setup-key and --setup-key-file cannot both be given");
  }
  if ((flags.setupKey.empty() && flags.setupKeyFile.empty()) || flags.api.empty()) {
    base::WriteAll(STDERR_FILENO, RegisterHelp());
    return base::Error("--setup-key and --api are required");
  }
  if (!flags.setupKeyFile.empty()) {
    auto key = readSetupKey(flags.setupKeyFile);
    if (!key) return base::Error::Wrap("read setup key", key.error());
    flags.setupKey = std::move(*key);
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
