// Stands in for a shell: reports on its terminal what it inherited at start (descriptors,
// blocked and ignored signals, session and controlling terminal), then waits for a line.
#include <dirent.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

int main() {
  std::set<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != ::dirfd(d)) fds.insert(fd);
    }
    ::closedir(d);
  }
  std::string fdList;
  for (int fd : fds) fdList += (fdList.empty() ? "" : ",") + std::to_string(fd);

  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string blocked, ignored;
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sigismember(&mask, sig) == 1) blocked += " " + std::to_string(sig);
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) {
      ignored += " " + std::to_string(sig);
    }
  }

  const pid_t self = ::getpid();
  const bool leader = ::getsid(0) == self && ::getpgrp() == self;
  const bool ctty = ::tcgetsid(0) == self;
  std::printf("fds=%s blocked=[%s] ignored=[%s] leader=%s ctty=%s\n", fdList.c_str(),
              blocked.c_str(), ignored.c_str(), leader ? "yes" : "no", ctty ? "yes" : "no");
  std::fflush(stdout);

  char line[256];
  return std::fgets(line, sizeof line, stdin) != nullptr ? 0 : 1;
}
