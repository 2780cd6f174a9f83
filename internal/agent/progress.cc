// How far the kernel has got with the gateway connection's stream: the bytes written to the
// socket and the bytes the gateway's end has acknowledged. Apart from tcp.cc, and with no header
// of the networking library, because the kernel's own TCP header is the one with the
// acknowledged count, and it cannot be included beside the C library's.
#include <linux/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace agent {

// Declared in tcp.h.
bool streamProgress(int fd, std::uint64_t& written, std::uint64_t& acknowledged);

bool streamProgress(int fd, std::uint64_t& written, std::uint64_t& acknowledged) {
  // Unacknowledged bytes first, then the acknowledged count: an acknowledgement that comes
  // between the two calls can only make the sum larger than the true end of the stream, so a
  // message is never taken for acknowledged before it is.
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // Kernels older than 4.1 do not count acknowledged bytes.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return false;
  acknowledged = info.tcpi_bytes_acked;
  written = acknowledged + static_cast<std::uint64_t>(queued);
  return true;
}

}  // namespace agent
