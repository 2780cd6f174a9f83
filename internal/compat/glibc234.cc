// Two functions of glibc 2.35 and 2.36 that the static C++ runtime of the portable program
// calls, given here in terms of older ones, so that the program runs on glibc 2.34 (RHEL 9,
// Ubuntu 22.04). The runtime was built against Debian's glibc 2.36 and would otherwise need
// it on every host:
// - the unwinder of libgcc_eh finds a frame's unwind tables with _dl_find_object (2.35);
// - std::random_device of libstdc++ can draw from arc4random (2.36), and Beast seeds the
//   masking keys of the gateway connection with it.
// Both are hidden: they serve the program's own static code only and are never exported,
// so libraries loaded at run time (libcurl and its dependencies) keep the host's own.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

struct Search {
  std::uintptr_t pc;
  dl_find_object* result;
  bool found = false;
};

// For dl_iterate_phdr: the object whose loaded segments hold the address, with its
// PT_GNU_EH_FRAME segment, the way the unwinder looked before glibc had _dl_find_object.
int findObject(dl_phdr_info* info, std::size_t, void* data) {
  auto& s = *static_cast<Search*>(data);
  std::uintptr_t start = UINTPTR_MAX, end = 0;
  bool holds = false;
  void* ehFrame = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD) {
      const std::uintptr_t hi = lo + ph.p_memsz;
      if (lo < start) start = lo;
      if (hi > end) end = hi;
      if (s.pc >= lo && s.pc < hi) holds = true;
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      ehFrame = reinterpret_cast<void*>(lo);
    }
  }
  if (!holds) return 0;
  s.result->dlfo_flags = 0;
  s.result->dlfo_map_start = reinterpret_cast<void*>(start);
  s.result->dlfo_map_end = reinterpret_cast<void*>(end);
  s.result->dlfo_link_map = nullptr;  // the unwinder reads only the frame table
  s.result->dlfo_eh_frame = ehFrame;
  s.found = true;
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) int _dl_find_object(
    void* pc, dl_find_object* result) noexcept {
  Search s{reinterpret_cast<std::uintptr_t>(pc), result};
  ::dl_iterate_phdr(findObject, &s);
  return s.found ? 0 : -1;
}

extern "C" __attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
  std::uint32_t v;
  for (;;) {
    const ssize_t n = ::getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    // Like glibc's own: without the kernel's randomness there is nothing sound to return.
    if (n < 0 && errno != EINTR) std::abort();
  }
}
