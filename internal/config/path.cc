// Where the configuration file lives: the user's configuration directory from the environment.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"

namespace config {

namespace {

// A variable counts only when it is set and not empty.
std::optional<std::string> defined(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0 || rooted) out += '/';
    out += parts[k];
  }
  return out;
}

base::Result<std::string> Path() {
  const auto xdg = defined("XDG_CONFIG_HOME");
  const auto home = defined("HOME");

  std::string dir;
  std::string reason;
  if (xdg && xdg->front() == '/') {
    dir = *xdg;
  } else if (xdg) {
    reason = "path in $XDG_CONFIG_HOME is relative";
  } else if (home) {
    dir = *home + "/.config";
  } else {
    reason = "neither $XDG_CONFIG_HOME nor $HOME are defined";
  }

  if (!reason.empty()) {
    if (!home) {
      return base::Error::Wrap("cannot determine config directory",
                               base::Error(reason + "\n$HOME is not defined"));
    }
    dir = *home + "/.config";
  }
  return Clean(dir + "/brackwell/agent.yaml");
}

}  // namespace config
