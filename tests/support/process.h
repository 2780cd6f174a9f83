// Test helpers: temporary directories, environments, the real binary run as a child process
// with its standard output and error collected, a loopback port that refuses connections, and
// the loopback of a network namespace of the test's own brought up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The current environment with some variables replaced (a value) or removed (nullopt).
std::vector<std::string> Env(const std::map<std::string, std::optional<std::string>>& changes);

void WriteFile(const std::string& path, std::string_view text, int mode = 0644);
std::string ReadFile(const std::string& path);

// A child process whose standard output and error are collected by a reader thread.
class Process {
 public:
  // The descriptors passed are the child's 3, 4, … in that order, as a service manager passes
  // them; nothing else of the test's reaches it.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const std::vector<int>& passed = {});
  ~Process();  // kills the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout();
  std::string Stderr();
  // Waits until standard error holds needle (counting from the start); false on timeout.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout,
                     std::size_t occurrences = 1);
  void Signal(int sig);
  // The exit status (0 to 255), or 128 plus the signal that ended it; nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  void readLoop();

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1, stopFd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
  std::optional<int> status_;
  std::thread reader_;
};

// Brings up the loopback interface of the network namespace the process is in (one a test
// made with unshare(CLONE_NEWNET) starts with it down); false, with errno set, when it cannot.
bool LoopbackUp();

// A loopback port that refuses every connection: bound, never listening, and held for the life
// of the object so that nothing else can take it, not even as the local end of a dial. (A port
// merely left by a server that has gone may be taken again at any moment.)
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs the agent binary to completion (at most 60 seconds).
RunResult RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& env);

}  // namespace testsupport
