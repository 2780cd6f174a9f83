// A program linked as the portable one is (the C++ runtime static, internal/compat's stand-ins
// and bindings in place): its constructors run once and its destructors once, a thread starts
// and is joined, the dynamic loader opens a library and finds a function, stat, fstat and
// lstat describe the program's own file, and signals have their short names. tests/debian11_test.cc
// and tests/glibc234_test.cc run it, on glibc 2.31 and on this machine's.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

int constructed = 0;

[[gnu::constructor]] void early() { ++constructed; }

struct Counted {
  Counted() { ++constructed; }
  ~Counted() { std::puts("destroyed"); }
} counted;

bool statAnswers(const char* self) {
  struct stat byPath {
  }, byFd{}, byLink{}, target{};
  const int fd = ::open(self, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::stat(self, &byPath) != 0 || ::fstat(fd, &byFd) != 0) return false;
  ::close(fd);
  const std::string link = std::string("/tmp/glibc228-probe-") + std::to_string(::getpid());
  if (::symlink(self, link.c_str()) != 0) return false;
  const bool linked = ::lstat(link.c_str(), &byLink) == 0 && ::stat(link.c_str(), &target) == 0;
  ::unlink(link.c_str());
  return linked && S_ISREG(byPath.st_mode) && byPath.st_size > 0 && byPath.st_ino == byFd.st_ino &&
         byPath.st_size == byFd.st_size && S_ISLNK(byLink.st_mode) &&
         target.st_ino == byPath.st_ino &&
         std::filesystem::file_size(self) == static_cast<std::uintmax_t>(byPath.st_size);
}

}  // namespace

int main(int, char** argv) {
  int ran = 0;
  std::thread t([&ran] { ran = 1; });
  t.join();
  void* m = ::dlopen("libm.so.6", RTLD_NOW);
  const bool dl = m != nullptr && ::dlsym(m, "cos") != nullptr;
  const char* term = ::sigabbrev_np(SIGTERM);
  const char* sys = ::sigabbrev_np(SIGSYS);
  const bool names = term != nullptr && std::string(term) == "TERM" && sys != nullptr &&
                     std::string(sys) == "SYS" && ::sigabbrev_np(0) == nullptr &&
                     ::sigabbrev_np(SIGRTMIN + 1) == nullptr;
  std::printf("constructed %d; thread %s, dl %s, stat %s, signal names %s\n", constructed,
              ran ? "ran" : "did not run", dl ? "found cos" : ::dlerror(),
              statAnswers(argv[0]) ? "answers" : "fails", names ? "known" : "wrong");
  return 0;
}
