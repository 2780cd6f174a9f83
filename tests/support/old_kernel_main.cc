// The main of a test program run as on Linux 4.18: before GoogleTest starts, the system calls
// that kernel lacks fail with ENOSYS for this process and everything it starts (the agent, its
// shells).
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/nosys.h"

int main(int argc, char** argv) {
  if (auto err = testsupport::DenySystemCalls(testsupport::OldKernelMissing())) {
    std::fprintf(stderr, "%s\n", err->message().c_str());
    return 1;
  }
  // The tests that start shells, unless the command line names others.
  GTEST_FLAG_SET(filter, OLD_KERNEL_FILTER);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
