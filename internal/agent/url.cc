// The connection URL: where a configured gateway URL leads, with the agent token in its query.
// The configured URL is parsed as written, by the rules of URLs; anything it cannot hold is
// refused with the reason.
#include <cctype>
#include <string>
#include <string_view>

#include "internal/agent/agent_impl.h"

namespace agent {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

base::Error invalidURL(std::string_view reason) {
  return base::Error("invalid gateway URL: " + std::string(reason));
}

// Checks that every '%' starts a two-digit escape; the first bad one is named.
base::Status checkEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return invalidURL("invalid escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    i += 2;
  }
  return std::nullopt;
}

// A port part is empty, or a colon followed by nothing but digits.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold as written (besides escapes and bytes beyond ASCII).
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool userinfoChar(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// The host with its port, as written, after escapes are decoded.
base::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return invalidURL("missing ']' in host");
    const auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return invalidURL("invalid port \"" + std::string(colonPort) + "\" after host");
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return invalidURL("invalid port \"" + std::string(colonPort) + "\" after host");
    }
  }
  if (auto err = checkEscapes(host)) return *err;
  std::string out;
  out.reserve(host.size());
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      out += static_cast<char>(unhex(host[i + 1]) * 16 + unhex(host[i + 2]));
      i += 2;
      continue;
    }
    if (!hostChar(host[i])) {
      return invalidURL("invalid character \"" + std::string(1, host[i]) + "\" in host name");
    }
    out += host[i];
  }
  return out;
}

}  // namespace

std::string formEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

base::Result<ConnectionURL> connectionURL(std::string_view gatewayURL, std::string_view token) {
  for (char c : gatewayURL) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return invalidURL("invalid control character in URL");
  }
  std::string_view rest = gatewayURL;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto err = checkEscapes(rest.substr(hash + 1))) return *err;
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then a colon.
  std::string scheme;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return invalidURL("missing scheme");
      for (char s : rest.substr(0, i)) {
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));

  std::string authority;
  const bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted && scheme.empty()) {
    // "host:port" without a scheme would read as a scheme; a colon before the first slash of
    // a relative reference is refused rather than guessed at.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return invalidURL("colon in first path segment");
    }
  }
  if (rooted || scheme.empty()) {
    std::string_view path = rest;
    if (rest.substr(0, 2) == "//" && (!scheme.empty() || rest.substr(0, 3) != "///")) {
      std::string_view auth = rest.substr(2);
      const auto slash = auth.find('/');
      path = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
      auth = auth.substr(0, slash);
      std::string_view hostPart = auth;
      if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
        hostPart = auth.substr(at + 1);
        for (char c : auth.substr(0, at)) {
          if (!userinfoChar(c)) return invalidURL("invalid user information");
        }
      }
      auto host = parseHost(hostPart);
      if (!host) return host.error();
      authority = std::move(*host);
    }
    if (auto err = checkEscapes(path)) return *err;
  }
  // Otherwise the URL is opaque ("host:port" read as scheme and opaque part): no host.

  ConnectionURL u;
  u.tls = scheme == "https" || scheme == "wss";
  u.authority = authority;
  std::string_view hostPort = u.authority;
  std::string_view port;
  if (!hostPort.empty() && hostPort[0] == '[') {
    const auto close = hostPort.rfind(']');
    port = hostPort.substr(close + 1);
    hostPort = hostPort.substr(1, close - 1);
  } else if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    port = hostPort.substr(colon);
    hostPort = hostPort.substr(0, colon);
  }
  if (!port.empty()) port.remove_prefix(1);  // the colon
  u.host = std::string(hostPort);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.target = "/ws/agent?token=" + formEncode(token);
  u.url = std::string(u.tls ? "wss" : "ws") + "://" + u.authority + u.target;
  return u;
}

}  // namespace agent
