// The portable program's bindings to glibc 2.28 (RHEL 8 and its rebuilds), in one place. The
// program is linked against Debian's glibc 2.36, whose newest version of a function is the one
// a plain link binds; these stand-ins, defined in the program and hidden, take every reference
// of the program's own code and of its static libraries (the C++ runtime, OpenSSL, libyaml) and
// call the oldest version that does the job instead:
// - the pthread and dl functions that moved from libpthread and libdl into libc in 2.34, and
//   pthread_sigmask (2.32), bound to their first versions, which libpthread.so.0 and
//   libdl.so.2 provide on older hosts (the program names both, which newer glibc keeps as
//   empty libraries) and libc.so.6 on newer ones;
// - __libc_start_main, which 2.34 versioned again when the start files stopped passing the
//   program's constructors to it: the old one is given a function that runs them, as the old
//   start files did (the new version runs them itself only when it is given none);
// - what has no older version: stat, fstat and lstat and their 64-bit names (2.33; before,
//   inline wrappers of
//   __xstat) straight from the kernel, whose struct stat is glibc's on x86_64 and aarch64,
//   __libc_single_threaded (2.32), held at 0, so that the C++ runtime always takes its
//   thread-safe paths, and sigabbrev_np (2.32), a table of the signals' names.
// Nothing here is exported: libraries loaded at run time (libcurl) keep the host's own.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

// The bindings: each compat_NAME is NAME at the version the target's glibc first had it.
#if defined(__x86_64__)
__asm__(
    ".symver compat___libc_start_main, __libc_start_main@GLIBC_2.2.5\n"
    ".symver compat_pthread_sigmask, pthread_sigmask@GLIBC_2.2.5\n"
    ".symver compat_pthread_create, pthread_create@GLIBC_2.2.5\n"
    ".symver compat_pthread_detach, pthread_detach@GLIBC_2.2.5\n"
    ".symver compat_pthread_join, pthread_join@GLIBC_2.2.5\n"
    ".symver compat_pthread_once, pthread_once@GLIBC_2.2.5\n"
    ".symver compat_pthread_key_create, pthread_key_create@GLIBC_2.2.5\n"
    ".symver compat___pthread_key_create, __pthread_key_create@GLIBC_2.2.5\n"
    ".symver compat_pthread_key_delete, pthread_key_delete@GLIBC_2.2.5\n"
    ".symver compat_pthread_getspecific, pthread_getspecific@GLIBC_2.2.5\n"
    ".symver compat_pthread_setspecific, pthread_setspecific@GLIBC_2.2.5\n"
    ".symver compat_pthread_condattr_setclock, pthread_condattr_setclock@GLIBC_2.3.3\n"
    ".symver compat_pthread_rwlock_init, pthread_rwlock_init@GLIBC_2.2.5\n"
    ".symver compat_pthread_rwlock_destroy, pthread_rwlock_destroy@GLIBC_2.2.5\n"
    ".symver compat_pthread_rwlock_rdlock, pthread_rwlock_rdlock@GLIBC_2.2.5\n"
    ".symver compat_pthread_rwlock_wrlock, pthread_rwlock_wrlock@GLIBC_2.2.5\n"
    ".symver compat_pthread_rwlock_unlock, pthread_rwlock_unlock@GLIBC_2.2.5\n"
    ".symver compat_dlopen, dlopen@GLIBC_2.2.5\n"
    ".symver compat_dlclose, dlclose@GLIBC_2.2.5\n"
    ".symver compat_dlsym, dlsym@GLIBC_2.2.5\n"
    ".symver compat_dlerror, dlerror@GLIBC_2.2.5\n"
    ".symver compat_dladdr, dladdr@GLIBC_2.2.5\n");
#elif defined(__aarch64__)
// 2.17 is the first glibc for aarch64.
__asm__(
    ".symver compat___libc_start_main, __libc_start_main@GLIBC_2.17\n"
    ".symver compat_pthread_sigmask, pthread_sigmask@GLIBC_2.17\n"
    ".symver compat_pthread_create, pthread_create@GLIBC_2.17\n"
    ".symver compat_pthread_detach, pthread_detach@GLIBC_2.17\n"
    ".symver compat_pthread_join, pthread_join@GLIBC_2.17\n"
    ".symver compat_pthread_once, pthread_once@GLIBC_2.17\n"
    ".symver compat_pthread_key_create, pthread_key_create@GLIBC_2.17\n"
    ".symver compat___pthread_key_create, __pthread_key_create@GLIBC_2.17\n"
    ".symver compat_pthread_key_delete, pthread_key_delete@GLIBC_2.17\n"
    ".symver compat_pthread_getspecific, pthread_getspecific@GLIBC_2.17\n"
    ".symver compat_pthread_setspecific, pthread_setspecific@GLIBC_2.17\n"
    ".symver compat_pthread_condattr_setclock, pthread_condattr_setclock@GLIBC_2.17\n"
    ".symver compat_pthread_rwlock_init, pthread_rwlock_init@GLIBC_2.17\n"
    ".symver compat_pthread_rwlock_destroy, pthread_rwlock_destroy@GLIBC_2.17\n"
    ".symver compat_pthread_rwlock_rdlock, pthread_rwlock_rdlock@GLIBC_2.17\n"
    ".symver compat_pthread_rwlock_wrlock, pthread_rwlock_wrlock@GLIBC_2.17\n"
    ".symver compat_pthread_rwlock_unlock, pthread_rwlock_unlock@GLIBC_2.17\n"
    ".symver compat_dlopen, dlopen@GLIBC_2.17\n"
    ".symver compat_dlclose, dlclose@GLIBC_2.17\n"
    ".symver compat_dlsym, dlsym@GLIBC_2.17\n"
    ".symver compat_dlerror, dlerror@GLIBC_2.17\n"
    ".symver compat_dladdr, dladdr@GLIBC_2.17\n");
#else
#error "the portable program is built for x86_64 and aarch64 only"
#endif

// The C library's types are opaque here: no header that declares these functions is included,
// so the stand-ins' declarations cannot conflict with the C library's.
extern "C" {

using Init = void (*)(int, char**, char**);
using Main = int (*)(int, char**, char**);
using Routine = void* (*)(void*);
using Destructor = void (*)(void*);

int compat___libc_start_main(Main, int, char**, Init, void (*)(), void (*)(), void*);
int compat_pthread_sigmask(int, const void*, void*);
int compat_pthread_create(void*, const void*, Routine, void*);
int compat_pthread_detach(unsigned long);
int compat_pthread_join(unsigned long, void**);
int compat_pthread_once(void*, void (*)());
int compat_pthread_key_create(void*, Destructor);
int compat___pthread_key_create(void*, Destructor);
int compat_pthread_key_delete(unsigned);
void* compat_pthread_getspecific(unsigned);
int compat_pthread_setspecific(unsigned, const void*);
int compat_pthread_condattr_setclock(void*, int);
int compat_pthread_rwlock_init(void*, const void*);
int compat_pthread_rwlock_destroy(void*);
int compat_pthread_rwlock_rdlock(void*);
int compat_pthread_rwlock_wrlock(void*);
int compat_pthread_rwlock_unlock(void*);
void* compat_dlopen(const char*, int);
int compat_dlclose(void*);
void* compat_dlsym(void*, const char*);
char* compat_dlerror();
int compat_dladdr(const void*, void*);

// The program's start file (crti.o) and the linker's bounds of its constructors.
void _init();
extern const Init __init_array_start[] __attribute__((visibility("hidden")));
extern const Init __init_array_end[] __attribute__((visibility("hidden")));

}  // extern "C"

namespace {

// What the start files before glibc 2.34 passed as init (__libc_csu_init): the program's
// _init, then its constructors. (Its pre-constructors are the dynamic loader's to run.)
void runConstructors(int argc, char** argv, char** envp) {
  _init();
  for (const Init* f = __init_array_start; f < __init_array_end; ++f) (*f)(argc, argv, envp);
}

}  // namespace

extern "C" [[gnu::visibility("hidden")]] int __libc_start_main(Main main, int argc, char** argv,
                                                               Init, void (*)(), void (*rtldFini)(),
                                                               void* stackEnd) {
  // The program's destructors are the dynamic loader's to run, in every version.
  return compat___libc_start_main(main, argc, argv, runConstructors, nullptr, rtldFini, stackEnd);
}

extern "C" [[gnu::visibility("hidden")]] int pthread_sigmask(int how, const void* set, void* old) {
  return compat_pthread_sigmask(how, set, old);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_create(void* t, const void* attr, Routine f,
                                                            void* arg) {
  return compat_pthread_create(t, attr, f, arg);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_detach(unsigned long t) {
  return compat_pthread_detach(t);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_join(unsigned long t, void** ret) {
  return compat_pthread_join(t, ret);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_once(void* once, void (*f)()) {
  return compat_pthread_once(once, f);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_key_create(void* key, Destructor d) {
  return compat_pthread_key_create(key, d);
}
extern "C" [[gnu::visibility("hidden")]] int __pthread_key_create(void* key, Destructor d) {
  return compat___pthread_key_create(key, d);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_key_delete(unsigned key) {
  return compat_pthread_key_delete(key);
}
extern "C" [[gnu::visibility("hidden")]] void* pthread_getspecific(unsigned key) {
  return compat_pthread_getspecific(key);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_setspecific(unsigned key, const void* v) {
  return compat_pthread_setspecific(key, v);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_condattr_setclock(void* attr, int clock) {
  return compat_pthread_condattr_setclock(attr, clock);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_rwlock_init(void* l, const void* attr) {
  return compat_pthread_rwlock_init(l, attr);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_rwlock_destroy(void* l) {
  return compat_pthread_rwlock_destroy(l);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_rwlock_rdlock(void* l) {
  return compat_pthread_rwlock_rdlock(l);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_rwlock_wrlock(void* l) {
  return compat_pthread_rwlock_wrlock(l);
}
extern "C" [[gnu::visibility("hidden")]] int pthread_rwlock_unlock(void* l) {
  return compat_pthread_rwlock_unlock(l);
}
extern "C" [[gnu::visibility("hidden")]] void* dlopen(const char* file, int mode) {
  return compat_dlopen(file, mode);
}
extern "C" [[gnu::visibility("hidden")]] int dlclose(void* h) { return compat_dlclose(h); }
extern "C" [[gnu::visibility("hidden")]] void* dlsym(void* h, const char* name) {
  return compat_dlsym(h, name);
}
extern "C" [[gnu::visibility("hidden")]] char* dlerror() { return compat_dlerror(); }
extern "C" [[gnu::visibility("hidden")]] int dladdr(const void* addr, void* info) {
  return compat_dladdr(addr, info);
}

// The 64-bit names are the same calls on a 64-bit system (the C++ runtime's filesystem calls
// them).
extern "C" [[gnu::visibility("hidden")]] int stat(const char* path, void* buf) {
  return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, buf, 0));
}
extern "C" [[gnu::visibility("hidden")]] int lstat(const char* path, void* buf) {
  return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW));
}
extern "C" [[gnu::visibility("hidden")]] int fstat(int fd, void* buf) {
  return static_cast<int>(::syscall(SYS_fstat, fd, buf));
}
extern "C" [[gnu::visibility("hidden")]] int stat64(const char* path, void* buf) {
  return stat(path, buf);
}
extern "C" [[gnu::visibility("hidden")]] int lstat64(const char* path, void* buf) {
  return lstat(path, buf);
}
extern "C" [[gnu::visibility("hidden")]] int fstat64(int fd, void* buf) { return fstat(fd, buf); }

extern "C" {
[[gnu::visibility("hidden")]] char __libc_single_threaded = 0;
}

// The names of signals 1 to 31 without "SIG", as glibc's table has them on x86_64 and aarch64;
// nothing for any other number, real-time signals included.
extern "C" [[gnu::visibility("hidden")]] const char* sigabbrev_np(int sig) {
  static constexpr const char* kNames[] = {
      nullptr, "HUP",  "INT",  "QUIT", "ILL",    "TRAP",   "ABRT",  "BUS",  "FPE",  "KILL", "USR1",
      "SEGV",  "USR2", "PIPE", "ALRM", "TERM",   "STKFLT", "CHLD",  "CONT", "STOP", "TSTP", "TTIN",
      "TTOU",  "URG",  "XCPU", "XFSZ", "VTALRM", "PROF",   "WINCH", "IO",   "PWR",  "SYS"};
  if (sig <= 0 || sig >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return nullptr;
  return kNames[sig];
}
