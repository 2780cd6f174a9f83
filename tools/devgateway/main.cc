// devgateway: a development gateway for trying the agent on one machine. It registers
// agents, holds their gateway connections, and serves a web page with terminals on the
// registered hosts, all on 127.0.0.1.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/log/log.h"
#include "tools/devgateway/hub.h"
#include "tools/devgateway/server.h"
#include "tools/devgateway/state.h"
#include "tools/devgateway/web.h"

namespace {

constexpr std::string_view kUsage =
    "usage: devgateway [--port N] [--setup-key-file FILE] [--state-dir DIR] [--web-dir DIR]\n"
    "\n"
    "  --port N               port on 127.0.0.1 to listen on (default 8080; 0 picks a free one)\n"
    "  --setup-key-file FILE  a file whose first line is the key agents register with\n"
    "  --state-dir DIR        where registered hosts and the page's access token are kept, so a\n"
    "                         restart keeps them (default: kept in memory only)\n"
    "  --web-dir DIR          the web page's files (default: web next to this program)\n"
    "\n"
    "Without --setup-key-file the key is $DEVGATEWAY_SETUP_KEY or, when that is unset or empty,\n"
    "a random one. The key is printed, never taken on the command line, where every local\n"
    "user could read it.\n";

constexpr const char* kSetupKeyVariable = "DEVGATEWAY_SETUP_KEY";

// The first line of the file, without its line end.
base::Result<std::string> readSetupKey(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Error::Os("open", path, errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::Os("read", path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  text.resize(std::min(text.find('\n'), text.size()));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return base::Error("the setup key in " + path + " is empty");
  return text;
}

std::string programDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

int usageError(std::string_view message) {
  std::cerr << "error: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  devgw::ServerOptions options;
  std::optional<std::string> stateDir;
  std::optional<std::string> setupKeyFile;
  std::string webDir = programDir() + "/web";

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--setup-key" || arg.starts_with("--setup-key=")) {
      // Refused before its value is even looked at; the value stays out of every message.
      return usageError(
          "--setup-key is not taken: the command line is visible to every local user; use "
          "--setup-key-file FILE or $DEVGATEWAY_SETUP_KEY");
    }
    std::string value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usageError(std::string(arg) + " needs a value");
    }
    if (arg == "--port") {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
        return usageError("invalid port " + value);
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--setup-key-file") {
      setupKeyFile = value;
    } else if (arg == "--state-dir") {
      stateDir = value;
    } else if (arg == "--web-dir") {
      webDir = value;
    } else {
      return usageError("unknown option " + std::string(arg));
    }
  }
  if (setupKeyFile) {
    auto key = readSetupKey(*setupKeyFile);
    if (!key) {
      std::cerr << "error: " << key.error().message() << "\n";
      return 1;
    }
    options.setupKey = std::move(*key);
  } else if (const char* key = std::getenv(kSetupKeyVariable); key != nullptr && *key != '\0') {
    options.setupKey = key;
  } else {
    options.setupKey = devgw::RandomHex(16);
  }

  logging::Logger logger;
  auto state = devgw::State::Open(stateDir);
  if (!state) {
    std::cerr << "error: " << state.error().message() << "\n";
    return 1;
  }
  auto web = devgw::WebRoot::Load(webDir);
  if (!web) {
    std::cerr << "error: " << web.error().message() << "\n";
    return 1;
  }
  if (!web->has("/static/vendor/xterm.js")) {
    logger.Warn("xterm.js is missing: run scripts/vendor-xterm", {{"web_dir", webDir}});
  }

  devgw::Hub hub(logger);
  for (const auto& host : state->hosts()) hub.AddHost(host);

  auto err = devgw::Serve(options, *state, hub, *web, logger, [&](std::uint16_t port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::cout << "Development gateway on " << url << " (loopback only)\n"
              << "  setup key: " << options.setupKey << "\n"
              << "  register:  agent register --setup-key " << options.setupKey << " --api " << url
              << "\n"
              << "  open:      " << url << "/?access=" << state->accessToken() << "\n"
              << std::flush;
    logger.Info("listening", {{"url", url}});
  });
  if (err) {
    std::cerr << "error: " << err->message() << "\n";
    return 1;
  }
  return 0;
}
