// Descriptors: an owner that closes its descriptor, and a write that does not stop short.
#pragma once

#include <string_view>
#include <utility>

namespace base {

// Owns one descriptor (or none, -1) and closes it when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }

  int get() const noexcept { return fd_; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any.
  void reset() noexcept;
  // Closes now and returns close's result, for callers that must see it: a file's last write
  // errors may show only there.
  int close() noexcept;

 private:
  int fd_;
};

// Writes all of text to fd, going on after short writes and interruptions. Returns 0, or the
// errno of the write that failed.
int WriteAll(int fd, std::string_view text);

}  // namespace base
