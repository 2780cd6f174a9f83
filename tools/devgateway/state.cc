// The development gateway's state: its hosts and its access token, in memory and in a file of
// tab-separated lines.
#include "tools/devgateway/state.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "internal/base/fd.h"

namespace devgw {
namespace {

constexpr std::string_view kStateFile = "devgateway.state";

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Device names arrive from the network; the state file is line- and tab-separated.
std::string cleanName(std::string_view name) {
  std::string out;
  for (char c : name) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  return out.empty() ? std::string("host") : out;
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The loop runs over a whole, whatever b holds; the length difference is folded in.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char other = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(a[i]) ^ other;
  }
  // Keeps the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char result = diff;
  return result == 0;
}

std::string RandomHex(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source does not fail on Linux 3.17 and later
    }
    got += static_cast<std::size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

base::Result<State> State::Open(std::optional<std::string> dir) {
  State s;
  s.dir_ = std::move(dir);
  if (s.dir_) {
    if (::mkdir(s.dir_->c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Error::Os("mkdir", *s.dir_, errno);
    }
    const std::string path = *s.dir_ + "/" + std::string(kStateFile);
    errno = 0;
    std::ifstream in(path);
    if (!in && errno != ENOENT) return base::Error::Os("open", path, errno);
    std::string line;
    while (std::getline(in, line)) {
      auto f = splitTabs(line);
      if (f.size() == 2 && f[0] == "access") {
        s.accessToken_ = f[1];
      } else if (f.size() == 4 && f[0] == "host") {
        s.hosts_.push_back(HostRecord{f[1], f[2], f[3]});
      }
    }
  }
  if (s.accessToken_.empty()) {
    s.accessToken_ = RandomHex(32);
    if (auto err = s.save()) return *err;
  }
  return s;
}

base::Result<HostRecord> State::Register(std::string_view deviceName) {
  HostRecord h{RandomHex(32), RandomHex(8), cleanName(deviceName)};
  hosts_.push_back(h);
  if (auto err = save()) {
    hosts_.pop_back();
    return *err;
  }
  return h;
}

const HostRecord* State::FindByToken(std::string_view token) const {
  const HostRecord* found = nullptr;
  for (const auto& h : hosts_) {
    if (ConstantTimeEqual(h.token, token)) found = &h;
  }
  return found;
}

base::Status State::save() const {
  if (!dir_) return std::nullopt;
  std::ostringstream text;
  text << "access\t" << accessToken_ << "\n";
  for (const auto& h : hosts_)
    text << "host\t" << h.token << "\t" << h.id << "\t" << h.name << "\n";

  // Written aside and renamed over the old file, so a crash never leaves half of it.
  const std::string path = *dir_ + "/" + std::string(kStateFile);
  const std::string tmp = path + ".tmp";
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::Error::Os("open", tmp, errno);
  if (const int err = base::WriteAll(fd.get(), text.str()); err != 0) {
    return base::Error::Os("write", tmp, err);
  }
  if (::fsync(fd.get()) != 0) return base::Error::Os("write", tmp, errno);
  if (fd.close() != 0) return base::Error::Os("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Error::Os("rename", path, errno);
  return std::nullopt;
}

}  // namespace devgw
