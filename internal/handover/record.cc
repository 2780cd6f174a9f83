// The handover record: little-endian integers and length-prefixed byte strings (base/bytes.h)
// behind a magic and the format number, and the memfd that carries it across the exec.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "internal/base/bytes.h"
#include "internal/handover/handover.h"

namespace handover {

namespace {

constexpr std::string_view kMagic{"AGENTHO\n"};

using Writer = base::ByteWriter;
using Reader = base::ByteReader;

}  // namespace

std::string Serialise(const Record& r) {
  Writer w;
  w.raw(kMagic);
  w.u32(kFormat);
  w.str(r.fromVersion);
  w.i64(r.askedAtNs);
  w.str(r.configPath);
  w.str(r.config.APIURL);
  w.str(r.config.GatewayURL);
  w.str(r.config.AgentToken);
  w.str(r.config.HostID);
  w.str(r.config.DeviceName);
  w.u8(r.shellFileLimit ? 1 : 0);
  w.u64(r.shellFileLimit.value_or(0));
  w.u64(r.sessions.size());
  for (const Session& s : r.sessions) {
    w.str(s.id);
    w.i32(s.terminal);
    w.i32(s.process);
    w.u16(s.cols);
    w.u16(s.rows);
    w.str(s.pendingInput);
  }
  w.str(r.agentState);
  return w.take();
}

base::Result<Record> Parse(std::string_view bytes) {
  Reader in(bytes);
  if (in.take(kMagic.size()) != kMagic) return base::Error("not a handover record");
  const std::uint32_t format = in.u32();
  if (!in.ok()) return base::Error("handover record truncated");
  if (format != kFormat) {
    return base::Error("handover record of format " + std::to_string(format) +
                       ", this program reads format " + std::to_string(kFormat));
  }
  Record r;
  r.fromVersion = in.str();
  r.askedAtNs = in.i64();
  r.configPath = in.str();
  r.config.APIURL = in.str();
  r.config.GatewayURL = in.str();
  r.config.AgentToken = in.str();
  r.config.HostID = in.str();
  r.config.DeviceName = in.str();
  const bool hasLimit = in.u8() != 0;
  const std::uint64_t limit = in.u64();
  if (hasLimit) r.shellFileLimit = limit;
  const std::uint64_t count = in.u64();
  // Each session takes at least its fixed fields: a count beyond what the bytes can hold is
  // refused before anything is reserved for it.
  constexpr std::uint64_t kSmallestSession = 8 + 4 + 4 + 2 + 2 + 8;
  if (!in.ok() || count > bytes.size() / kSmallestSession) {
    return base::Error("handover record truncated");
  }
  std::set<int> descriptors;
  std::set<std::string, std::less<>> ids;
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
    Session s;
    s.id = in.str();
    s.terminal = in.i32();
    s.process = in.i32();
    s.cols = in.u16();
    s.rows = in.u16();
    s.pendingInput = in.str();
    if (!in.ok()) break;
    if (s.process < 3 || (s.terminal != -1 && s.terminal < 3) ||
        !descriptors.insert(s.process).second ||
        (s.terminal != -1 && !descriptors.insert(s.terminal).second)) {
      return base::Error("handover record: bad descriptors for a session (terminal " +
                         std::to_string(s.terminal) + ", process " + std::to_string(s.process) +
                         ")");
    }
    if (!ids.insert(s.id).second) return base::Error("handover record: a session given twice");
    r.sessions.push_back(std::move(s));
  }
  r.agentState = in.str();
  if (!in.ok()) return base::Error("handover record truncated");
  if (!in.atEnd()) return base::Error("handover record: bytes after its end");
  return r;
}

base::Result<base::Fd> WriteMemfd(std::string_view bytes) {
  base::Fd fd(::memfd_create("agent-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return base::Error::Os("memfd_create", "agent-handover", errno);
  if (int err = base::WriteAll(fd.get(), bytes); err != 0) {
    return base::Error::Os("write", "agent-handover", err);
  }
  // Nothing changes the record once written, whoever holds the descriptor.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
          0 ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return base::Error::Os("seal", "agent-handover", errno);
  }
  return fd;
}

base::Result<std::string> ReadAll(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::Error::Os("seek", "handover record", errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Os("read", "handover record", errno);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace handover
