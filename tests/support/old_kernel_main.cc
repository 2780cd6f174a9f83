// The main of a test program run as on Linux 4.18: before GoogleTest starts, the system calls
// that kernel lacks fail with ENOSYS for this process and everything it starts (the agent, its
// shells).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/nosys.h"

int main(int argc, char** argv) {
  std::vector<std::string> missing = testsupport::OldKernelMissing();
  // A kernel other than 4.18, where the program says which calls it lacks.
  // OLD_KERNEL_CALLS: "a,b", or empty for Linux 4.18's.
  if (std::string_view calls = OLD_KERNEL_CALLS; !calls.empty()) {
    missing.clear();
    for (std::size_t at = 0; at <= calls.size();) {
      const std::size_t comma = std::min(calls.find(',', at), calls.size());
      missing.emplace_back(calls.substr(at, comma - at));
      at = comma + 1;
    }
  }
  if (auto err = testsupport::DenySystemCalls(missing)) {
    std::fprintf(stderr, "%s\n", err->message().c_str());
    return 1;
  }
  // The tests that start shells, unless the command line names others.
  GTEST_FLAG_SET(filter, OLD_KERNEL_FILTER);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
