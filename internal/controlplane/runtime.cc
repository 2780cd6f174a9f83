// What the agent reports about the machine it runs on: the host's name and the architecture
// it was built for.
#include <sys/utsname.h>

#include "internal/controlplane/controlplane.h"

namespace controlplane {

std::optional<std::string> NodeName() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.nodename);
}

std::string Hostname() { return NodeName().value_or(""); }

std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "mips64le";
#elif defined(__mips64)
  return "mips64";
#elif defined(__mips__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "mipsle";
#elif defined(__mips__)
  return "mips";
#else
  return "unknown";
#endif
}

}  // namespace controlplane
