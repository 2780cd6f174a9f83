// System calls made to fail with ENOSYS, as on a kernel that predates them, through a seccomp
// filter that every child and every program it executes inherits.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace testsupport {

// The calls an agent on Linux 4.18 (RHEL 8) lacks of those it, its C library and its shells
// use where they exist (strace -f -c over the tests): pidfd_send_signal (Linux 5.1),
// pidfd_open and clone3 (5.3), faccessat2 (5.8) and close_range (5.9).
const std::vector<std::string>& OldKernelMissing();

// Installs the filter on the calling thread (before any other thread starts, it covers the
// whole process); names it does not know are an error. "waitid_pidfd" makes waitid fail with
// EINVAL for P_PIDFD alone, as on Linux 5.3, which has pidfd_open but cannot wait through one.
base::Status DenySystemCalls(const std::vector<std::string>& calls);

}  // namespace testsupport
