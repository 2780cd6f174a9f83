// What the development gateway must remember: the hosts it registered (their agent tokens),
// and the access token of its web page. Kept in memory, and in a state directory when one
// is given, so that a restarted gateway still knows its agents and its page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace devgw {

// A registered host: the agent token it was given, its identifier and its device name.
struct HostRecord {
  std::string token;
  std::string id;
  std::string name;
};

// Compares two secrets in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// n bytes from the kernel's random source, in lower-case hexadecimal.
std::string RandomHex(std::size_t n);

class State {
 public:
  // Reads the state directory (created with mode 0700 if missing); without one, starts empty.
  // A fresh access token is made when none is stored.
  static base::Result<State> Open(std::optional<std::string> dir);

  const std::string& accessToken() const { return accessToken_; }
  const std::vector<HostRecord>& hosts() const { return hosts_; }

  // A new host with a fresh token and identifier, saved before it is returned.
  base::Result<HostRecord> Register(std::string_view deviceName);

  // The host holding this token. Every stored token is compared, in constant time each, so
  // the time taken tells nothing about which one, if any, matched.
  const HostRecord* FindByToken(std::string_view token) const;

 private:
  base::Status save() const;

  std::optional<std::string> dir_;
  std::string accessToken_;
  std::vector<HostRecord> hosts_;
};

}  // namespace devgw
