// Notifications to the service manager: datagrams of KEY=VALUE lines sent to the socket that
// NOTIFY_SOCKET names, as a unit of Type=notify expects ("READY=1", "STATUS=...",
// "WATCHDOG=1", "STOPPING=1"). The few lines of protocol are written here rather than taken
// from libsystemd, which would load its compression and crypto libraries into every agent.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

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
  // Sends message with the descriptors attached (SCM_RIGHTS), as the descriptor store takes
  // them ("FDSTORE=1"). Unlike Send, a full queue is waited out for a moment (up to a second),
  // since a descriptor that never reaches the store is lost with the process. Fails when
  // inactive.
  base::Status Send(std::string_view message, std::span<const int> fds) const;
  // How often to send "WATCHDOG=1": half the watchdog's time, or zero when none is asked.
  std::chrono::microseconds WatchdogInterval() const { return watchdog_ / 2; }

 private:
  int fd_ = -1;
  std::string address_;  // the socket's address as the kernel takes it (sockaddr_un)
  std::string name_;     // NOTIFY_SOCKET as given, for errors
  std::chrono::microseconds watchdog_{0};
};

// The descriptor store's messages. A name is at most 255 printable ASCII characters without
// ':', which separates the names in LISTEN_FDNAMES.
bool ValidStoreName(std::string_view name);
// Puts descriptors in the store under name. With poll false the service manager keeps them
// even when they hang up (FDPOLL=0): a terminal whose shell has ended still holds its last
// output and stays until the agent takes it out.
std::string StoreMessage(std::string_view name, bool poll = false);
// Takes every descriptor stored under name out of the store.
std::string RemoveMessage(std::string_view name);

// A descriptor the service manager passed to this process, with its name.
struct Passed {
  std::string name;
  base::Fd fd;
};
// The descriptors the service manager passed at start (LISTEN_PID naming this process,
// LISTEN_FDS of them from descriptor 3 on, named by LISTEN_FDNAMES), each made
// close-on-exec; the three variables are removed, so that no shell sees them. Empty when none
// were passed; a descriptor without a name gets "unknown", as the service manager names it.
std::vector<Passed> TakePassed();

}  // namespace notify
