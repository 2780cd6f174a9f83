// A successor program that carries the right handover note and fails at start, as a broken
// build or a program that cannot find what it needs does: built once to exit with status 1 and
// once to crash.
#include <signal.h>

int main() {
#ifdef FAIL_BY_CRASH
  // The default action, whatever a sanitizer's runtime installed.
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
#endif
  return 1;
}
