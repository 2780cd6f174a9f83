// Child processes of the bench and what /proc says about processes: a program on a
// pseudo-terminal of its own (the raw reader's side of the comparison), a program on pipes
// (the ssh client), and resident memory, threads and processor time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release();
  void reset();

 private:
  int fd_;
};

// A running child; killed with SIGKILL and reaped on destruction unless waited for.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The wait status; -1 when the child is not there or the timeout passes.
  int Wait(std::chrono::milliseconds timeout = std::chrono::minutes(2));

 protected:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// A program started as the agent starts a shell: leader of a new session, on a new 80x24
// pseudo-terminal that is its controlling terminal and standard input, output and error, with
// no other descriptor of ours. The bench keeps the leader side.
class PtyChild : public Child {
 public:
  PtyChild(const std::string& program, const std::vector<std::string>& args);
  int leader() const { return leader_.get(); }

 private:
  Fd leader_;
};

// A program whose standard input and output are pipes to us; standard error goes to errFile.
class PipeChild : public Child {
 public:
  PipeChild(const std::string& program, const std::vector<std::string>& args,
            const std::string& errFile);
  int in() const { return in_.get(); }    // its standard input, for writing
  int out() const { return out_.get(); }  // its standard output, for reading

 private:
  Fd in_, out_;
};

// A program with standard output and error sent to logFile and the given environment.
class LoggedChild : public Child {
 public:
  // The passed descriptors are the child's 3, 4, … in that order, as a service manager passes
  // them.
  LoggedChild(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::string& logFile,
              const std::vector<int>& passed = {});
};

// Reads until needle has been seen in what arrives on fd; what came, or throws.
std::string ReadUntil(int fd, std::string_view needle);

// From /proc.
std::size_t RssKiB(pid_t pid);
std::size_t Threads(pid_t pid);
// User plus system time of every thread of the process, in seconds (10 ms resolution).
double CpuSeconds(pid_t pid);
// Its user time alone: the part that the program's own code and libraries spend, where the
// system time is the kernel's work for its system calls.
double UserCpuSeconds(pid_t pid);
// The same for the children the process has waited for.
double ReapedCpuSeconds(pid_t pid);
// Processor seconds of this process, and of the children it has waited for.
double OwnCpuSeconds();
double OwnReapedCpuSeconds();
// Processes below root (children, their children, …).
std::vector<pid_t> Descendants(pid_t root);
std::string Comm(pid_t pid);
// The one-minute load average.
double LoadAverage();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view text, int mode = 0644);
// All of text to fd, blocking; what names fd in an error.
void WriteAll(int fd, std::string_view text, const std::string& what);

}  // namespace bench
