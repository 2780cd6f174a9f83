// The handover record: little-endian integers and length-prefixed byte strings (base/bytes.h)
// behind a magic, the format number and a checksum; the two memfds that keep it current; and
// the sorting of what a new process is handed.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/crc32c.h"
#include "internal/handover/handover.h"

namespace handover {

namespace {

constexpr std::string_view kMagic{"AGENTHO\n"};
// The magic, the format, the checksum and the length of what follows.
constexpr std::size_t kHeader = 8 + 4 + 4 + 8;

using Writer = base::ByteWriter;
using Reader = base::ByteReader;

class Nowhere final : public Depot {
 public:
  base::Status Put(std::string_view, int) override { return std::nullopt; }
  base::Status Remove(std::string_view) override { return std::nullopt; }
};

bool isTerminalLeader(int fd) {
  unsigned int number = 0;
  return ::ioctl(fd, TIOCGPTN, &number) == 0;
}

}  // namespace

void KillThrough(int process) {
  struct stat st {};
  if (::fstat(process, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0u);
    return;
  }
  // A /proc directory (a kernel without pidfds): its number is signalled only while it is an
  // unreaped child of this process, which nobody else can have reaped.
  const auto pid = PidOf(process);
  siginfo_t info{};
  if (pid && *pid > 0 &&
      ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    ::kill(*pid, SIGKILL);
  }
}

namespace {

base::Result<base::Fd> newMemfd(std::string_view name) {
  base::Fd fd(::memfd_create(std::string(name).c_str(), MFD_CLOEXEC));
  if (fd.get() < 0) return base::Error::Os("memfd_create", std::string(name), errno);
  return fd;
}

}  // namespace

std::string Serialise(const Record& r) {
  std::string body, out;
  Serialise(r, body, out);
  return out;
}

void Serialise(const Record& r, std::string& bodyBuffer, std::string& outBuffer) {
  Writer w(std::move(bodyBuffer));
  w.u64(r.sequence);
  w.str(r.fromVersion);
  w.u8(r.upgrade ? 1 : 0);
  w.i64(r.askedAtNs);
  w.u32(r.attempts);
  w.str(r.configPath);
  w.str(r.config.APIURL);
  w.str(r.config.GatewayURL);
  w.str(r.config.AgentToken);
  w.str(r.config.HostID);
  w.str(r.config.DeviceName);
  w.u8(r.shellFileLimit ? 1 : 0);
  w.u64(r.shellFileLimit.value_or(0));
  w.u64(r.nextSerial);
  w.u64(r.sessions.size());
  for (const Session& s : r.sessions) {
    w.str(s.id);
    w.u64(s.serial);
    w.i32(s.pid);
    w.u8(s.terminal ? 1 : 0);
    w.u16(s.cols);
    w.u16(s.rows);
    w.str(s.pendingInput);
  }
  w.str(r.agentState);
  bodyBuffer = w.take();
  Writer out(std::move(outBuffer));
  out.raw(kMagic);
  out.u32(kFormat);
  out.u32(base::Crc32c(bodyBuffer));
  out.u64(bodyBuffer.size());
  out.raw(bodyBuffer);
  outBuffer = out.take();
}

base::Result<Record> Parse(std::string_view bytes) {
  Reader head(bytes);
  if (head.take(kMagic.size()) != kMagic) return base::Error("not a handover record");
  const std::uint32_t format = head.u32();
  if (!head.ok()) return base::Error("handover record truncated");
  if (format != kFormat) {
    return base::Error("handover record of format " + std::to_string(format) +
                       ", this program reads format " + std::to_string(kFormat));
  }
  const std::uint32_t crc = head.u32();
  const std::uint64_t length = head.u64();
  if (!head.ok() || length > head.left()) return base::Error("handover record truncated");
  if (length < head.left()) return base::Error("handover record: bytes after its end");
  const std::string_view body = bytes.substr(kHeader);
  if (base::Crc32c(body) != crc) return base::Error("handover record torn (checksum)");

  Reader in(body);
  Record r;
  r.sequence = in.u64();
  r.fromVersion = in.str();
  r.upgrade = in.u8() != 0;
  r.askedAtNs = in.i64();
  r.attempts = in.u32();
  r.configPath = in.str();
  r.config.APIURL = in.str();
  r.config.GatewayURL = in.str();
  r.config.AgentToken = in.str();
  r.config.HostID = in.str();
  r.config.DeviceName = in.str();
  const bool hasLimit = in.u8() != 0;
  const std::uint64_t limit = in.u64();
  if (hasLimit) r.shellFileLimit = limit;
  r.nextSerial = in.u64();
  const std::uint64_t count = in.u64();
  // Each session takes at least its fixed fields: a count beyond what the bytes can hold is
  // refused before anything is reserved for it.
  constexpr std::uint64_t kSmallestSession = 8 + 8 + 4 + 1 + 2 + 2 + 8;
  if (!in.ok() || count > body.size() / kSmallestSession) {
    return base::Error("handover record truncated");
  }
  std::set<std::uint64_t> serials;
  std::set<std::string, std::less<>> ids;
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
    Session s;
    s.id = in.str();
    s.serial = in.u64();
    s.pid = in.i32();
    s.terminal = in.u8() != 0;
    s.cols = in.u16();
    s.rows = in.u16();
    s.pendingInput = in.str();
    if (!in.ok()) break;
    if (s.pid < 1 || s.serial >= r.nextSerial || !serials.insert(s.serial).second) {
      return base::Error("handover record: bad serial or process for a session (serial " +
                         std::to_string(s.serial) + ", process " + std::to_string(s.pid) + ")");
    }
    if (!ids.insert(s.id).second) return base::Error("handover record: a session given twice");
    r.sessions.push_back(std::move(s));
  }
  r.agentState = in.str();
  if (!in.ok()) return base::Error("handover record truncated");
  if (!in.atEnd()) return base::Error("handover record: bytes after its end");
  return r;
}

std::string TerminalName(std::uint64_t serial) { return "pty-" + std::to_string(serial); }
std::string ProcessName(std::uint64_t serial) { return "pid-" + std::to_string(serial); }

Depot& NoDepot() {
  static Nowhere nowhere;
  return nowhere;
}

base::Result<Keeper> Keeper::Create(Depot& depot, Record record) {
  std::array<base::Fd, 2> fds;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    auto fd = newMemfd(kRecordNames[i]);
    if (!fd) return fd.error();
    fds[i] = std::move(*fd);
  }
  Keeper k(depot, std::move(fds), std::move(record));
  // Written before they are kept, so that no process ever finds them empty.
  if (auto err = k.write()) return *err;
  if (auto err = k.write()) return *err;
  for (std::size_t i = 0; i < k.memfds_.size(); ++i) {
    if (auto err = depot.Put(kRecordNames[i], k.memfds_[i].get())) return *err;
  }
  return k;
}

Keeper::Keeper(Depot& depot, std::array<base::Fd, 2> memfds, Record record)
    : depot_(&depot), memfds_(std::move(memfds)), record_(std::move(record)) {}

base::Status Keeper::write() {
  // The copy not written last. A write that stops part of the way leaves bytes whose checksum
  // fails; the reader then takes the other copy, which holds the state before this change.
  ++record_.sequence;
  // Into buffers kept from one write to the next: a record rewritten at every session start,
  // in strings made afresh each time, left the heap in pieces that it never gave back.
  Serialise(record_, body_, bytes_);
  const std::string& bytes = bytes_;
  const int fd = memfds_[record_.sequence % 2].get();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = base::Error::Os("write", "handover record", errno);
      return failure_;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    failure_ = base::Error::Os("truncate", "handover record", errno);
    return failure_;
  }
  return std::nullopt;
}

std::uint64_t Keeper::Add(const std::string& id, std::int32_t pid, int terminal, int process,
                          std::uint16_t cols, std::uint16_t rows) {
  // The descriptors first: a process that dies before the record names them finds them
  // unnamed, and kills the shell that no session holds.
  const std::uint64_t serial = record_.nextSerial++;
  if (terminal >= 0) depot_->Put(TerminalName(serial), terminal);
  depot_->Put(ProcessName(serial), process);
  record_.sessions.push_back({id, serial, pid, terminal >= 0, cols, rows, {}});
  write();
  return serial;
}

void Keeper::Resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  for (Session& s : record_.sessions) {
    if (s.id != id) continue;
    if (s.cols == cols && s.rows == rows) return;
    s.cols = cols;
    s.rows = rows;
    write();
    return;
  }
}

void Keeper::Remove(const std::string& id) {
  for (auto it = record_.sessions.begin(); it != record_.sessions.end(); ++it) {
    if (it->id != id) continue;
    const std::uint64_t serial = it->serial;
    record_.sessions.erase(it);
    write();
    // The terminal too when the record no longer counts it: the depot may still hold it.
    depot_->Remove(TerminalName(serial));
    depot_->Remove(ProcessName(serial));
    return;
  }
}

base::Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Os("read", "handover record", errno);
    }
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

std::optional<std::int32_t> PidOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // A shell's /proc directory, its handle on a kernel without pidfds: the first field of its
    // stat file, which is gone once the process has been reaped.
    base::Fd stat(::openat(fd, "stat", O_RDONLY | O_CLOEXEC));
    if (stat.get() < 0) return errno == ESRCH ? std::optional<std::int32_t>(-1) : std::nullopt;
    char buf[32] = {};
    const ssize_t n = ::read(stat.get(), buf, sizeof buf - 1);
    std::int32_t pid = 0;
    auto [ptr, ec] = std::from_chars(buf, buf + (n > 0 ? n : 0), pid);
    if (ec != std::errc() || ptr == buf || *ptr != ' ') return std::nullopt;
    return pid;
  }
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) != 0) continue;
    std::size_t at = 4;
    while (at < line.size() && (line[at] == '\t' || line[at] == ' ')) ++at;
    std::int32_t pid = 0;
    const char* end = line.data() + line.size();
    auto [ptr, ec] = std::from_chars(line.data() + at, end, pid);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

Taken Take(std::vector<Named> handed, Depot& depot, const std::vector<std::string_view>& claimed) {
  Taken t;
  std::multimap<std::string, base::Fd> byName;
  for (Named& n : handed) byName.emplace(std::move(n.name), std::move(n.fd));
  // Takes the one descriptor of a name; a name given twice is not trusted.
  auto take = [&](const std::string& name) -> base::Fd {
    auto [from, to] = byName.equal_range(name);
    if (from == to || std::next(from) != to) return base::Fd();
    base::Fd fd = std::move(from->second);
    byName.erase(from);
    return fd;
  };

  for (std::string_view name : claimed) {
    base::Fd fd = take(std::string(name));
    if (fd.get() >= 0) t.claimed.emplace(std::string(name), std::move(fd));
  }

  // The newer copy of the record that reads whole.
  std::optional<base::Error> newestError;
  for (std::size_t i = 0; i < kRecordNames.size(); ++i) {
    t.memfds[i] = take(std::string(kRecordNames[i]));
    if (t.memfds[i].get() < 0) continue;
    auto bytes = ReadAll(t.memfds[i].get());
    base::Result<Record> r = bytes ? Parse(*bytes) : base::Result<Record>(bytes.error());
    if (!r) {
      if (!newestError) newestError = r.error();
      continue;
    }
    if (!t.record || r->sequence > t.record->sequence) t.record = std::move(*r);
  }
  if (!t.record) {
    t.unreadable = newestError
                       ? *newestError
                       : base::Error("no handover record among the " +
                                     std::to_string(handed.size()) + " descriptors handed on");
  }

  if (t.record) {
    std::vector<Session> usable;
    for (Session& s : t.record->sessions) {
      base::Fd process = take(ProcessName(s.serial));
      base::Fd terminal = s.terminal ? take(TerminalName(s.serial)) : base::Fd();
      std::optional<std::int32_t> pid;
      if (process.get() >= 0) pid = PidOf(process.get());
      std::string problem;
      if (!pid || (*pid != s.pid && *pid != -1)) {
        // Not the shell the record names: never signalled.
        problem = process.get() < 0 ? "no process handle" : "a process handle of another process";
        process.reset();
      } else if (s.terminal && (terminal.get() < 0 || !isTerminalLeader(terminal.get()))) {
        problem = terminal.get() < 0 ? "no terminal" : "a terminal that is no pseudo-terminal";
      }
      if (!problem.empty()) {
        if (process.get() >= 0) KillThrough(process.get());
        depot.Remove(ProcessName(s.serial));
        depot.Remove(TerminalName(s.serial));
        t.problems.push_back("session " + s.id + ": " + problem);
        t.lost.push_back(s.id);
        continue;
      }
      t.sessions.push_back({s, std::move(terminal), std::move(process)});
      usable.push_back(std::move(s));
    }
    t.record->sessions = std::move(usable);
  }

  // What no usable session holds. A process handle among it is a shell out of everyone's
  // reach: it is ended.
  for (auto& [name, fd] : byName) {
    if (fd.get() < 0) continue;
    if (PidOf(fd.get())) KillThrough(fd.get());
    t.problems.push_back("descriptor " + name + " not in the record");
    depot.Remove(name);
  }
  return t;
}

}  // namespace handover
