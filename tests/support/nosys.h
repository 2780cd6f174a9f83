// System calls made to fail with ENOSYS, as on a kernel that predates them, through a seccomp
// filter that every child and every program it executes inherits.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace testsupport {

// The calls an agent on Linux 4.18 (RHEL 8) lacks of those it uses where they exist:
// pidfd_open, pidfd_send_signal and clone3 (Linux 5.3) and close_range (5.9).
const std::vector<std::string>& OldKernelMissing();

// Installs the filter on the calling thread (before any other thread starts, it covers the
// whole process); names it does not know are an error.
base::Status DenySystemCalls(const std::vector<std::string>& calls);

}  // namespace testsupport
