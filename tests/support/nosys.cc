// A seccomp filter returning ENOSYS for chosen system calls of the machine's own architecture.
#include "tests/support/nosys.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <utility>

namespace testsupport {

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

constexpr std::pair<const char*, long> kKnown[] = {
    {"pidfd_open", SYS_pidfd_open},   {"pidfd_send_signal", SYS_pidfd_send_signal},
    {"pidfd_getfd", SYS_pidfd_getfd}, {"close_range", SYS_close_range},
    {"clone3", SYS_clone3},           {"openat2", SYS_openat2},
    {"faccessat2", SYS_faccessat2},   {"epoll_pwait2", SYS_epoll_pwait2},
};

}  // namespace

const std::vector<std::string>& OldKernelMissing() {
  static const std::vector<std::string> calls{"pidfd_open", "pidfd_send_signal", "close_range",
                                              "clone3", "faccessat2"};
  return calls;
}

base::Status DenySystemCalls(const std::vector<std::string>& calls) {
  std::vector<sock_filter> f;
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const std::string& name : calls) {
    if (name == "waitid_pidfd") {
      // waitid's first argument, the idtype, is P_PIDFD (3): EINVAL; the number is reloaded
      // for the next comparison either way.
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_waitid, 0, 4));
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 1));
      f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL));
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      continue;
    }
    long nr = -1;
    for (const auto& [known, number] : kKnown) {
      if (name == known) nr = number;
    }
    if (nr < 0) return base::Error("seccomp: unknown system call " + name);
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return base::Error::Os("prctl", "PR_SET_NO_NEW_PRIVS", errno);
  }
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    return base::Error::Os("prctl", "PR_SET_SECCOMP", errno);
  }
  return std::nullopt;
}

}  // namespace testsupport
