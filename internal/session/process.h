// A shell's process handle: how the session manager signals, watches and reaps the shell it
// started. Private to internal/session.
//
// Where the kernel has pidfds and waits through them (Linux 5.4 and later) the handle is one: a
// signal through it can never reach a recycled process number, and the event loop watches it
// for the exit. On older kernels (Linux 4.18 of RHEL 8) the handle is the shell's /proc
// directory with its process number. The shell is a child of this process that only
// Process::tryReap reaps (or KillAndReap, for a shell never watched), so until then its number
// cannot be given to another process and a signal by number reaches the shell; the exit is seen
// through SIGCHLD. Which of the two the kernel allows is decided once, at the first use.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/session/session.h"

namespace session {

namespace net = boost::asio;

class ChildExits;

// Whether this kernel opens pidfds and waits through them, decided at the first call
// (WhyNoPidfds, session.h, says why not).
bool KernelHasPidfds();

class Process {
 public:
  // The handle of a child just started, which nobody has reaped yet: a pidfd where the kernel
  // has them, else its /proc directory. Fails with the child left as it is.
  static base::Result<base::Fd> OpenHandle(pid_t pid);
  // Takes a handle from OpenHandle (or from a previous program of this process), once it is
  // known to be one of a child of this process (WaitError), emptying handle. Fails, with
  // handle left as it was, when it cannot be watched on the event loop.
  static base::Result<Process> Take(net::any_io_executor ex, base::Fd& handle);
  // 0 when handle is the process handle of an unreaped child of this process (found without
  // reaping it), else the wait's errno: ECHILD for a process that is no child.
  static int WaitError(int handle);
  // Whether handle is a pidfd, not a /proc directory.
  static bool IsPidfd(int handle);
  // SIGKILL to the child and the wait for it, for one that will be watched no more.
  static void KillAndReap(int handle);
  // SIGKILL through a pidfd, to a process that is no child (nothing for a /proc directory,
  // whose number may have been given to another process).
  static void Kill(int handle);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // SIGKILL to the child alone; nothing once it has been reaped.
  void kill();
  // The exit code once the child has ended (-1 when a signal ended it, 0 when its end cannot
  // be read), reaping it; nothing while it runs.
  std::optional<std::int64_t> tryReap();
  // Returns when the child may have ended: its pidfd turned readable, or a child of this
  // process ended. False when nothing can be waited on any more.
  net::awaitable<bool> waitForExit();
  // Gives the handle up, off the event loop, for a handover; the Process then holds nothing.
  base::Fd release();
  // The handle's descriptor, still held; -1 once released.
  int handle() const;

 private:
  Process() = default;
  // With a pidfd.
  std::unique_ptr<net::posix::stream_descriptor> pidfd_;
  // Without: the /proc directory, the number, and the notice of children's ends.
  base::Fd procDir_;
  pid_t pid_ = -1;
  std::shared_ptr<ChildExits> exits_;
  bool reaped_ = false;
};

}  // namespace session
