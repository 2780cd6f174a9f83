// Notifications to the service manager: datagrams of KEY=VALUE lines sent to the socket that
// NOTIFY_SOCKET names, as a unit of Type=notify expects ("READY=1", "STATUS=...",
// "WATCHDOG=1", "STOPPING=1"). The few lines of protocol are written here rather than taken
// from libsystemd, which would load its compression and crypto libraries into every agent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace notify {

class Notifier {
 public:
  // Inactive: every Send does nothing.
  Notifier() = default;
  ~Notifier();
  Notifier(Notifier&& o) noexcept;
  Notifier& operator=(Notifier&& o) noexcept;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The socket that NOTIFY_SOCKET names: an absolute path, or "@name" for a name in the
  // abstract namespace. Without the variable, or with an address of another kind, the
  // notifier is inactive. The watchdog is the one WATCHDOG_USEC asks for, when WATCHDOG_PID
  // is unset or names this process.
  static Notifier FromEnvironment();

  bool active() const { return fd_ >= 0; }
  // Sends message as one datagram. Never blocks: when the service manager's queue is full the
  // message is dropped and the error says so. Success without sending when inactive.
  base::Status Send(std::string_view message) const;
  // How often to send "WATCHDOG=1": half the watchdog's time, or zero when none is asked.
  std::chrono::microseconds WatchdogInterval() const { return watchdog_ / 2; }

 private:
  int fd_ = -1;
  std::string address_;  // the socket's address as the kernel takes it (sockaddr_un)
  std::string name_;     // NOTIFY_SOCKET as given, for errors
  std::chrono::microseconds watchdog_{0};
};

}  // namespace notify
