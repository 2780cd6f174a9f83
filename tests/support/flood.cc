#include "tests/support/flood.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/fd.h"
#include "proto/proto.h"
#include "tests/support/lines.h"
#include "tests/support/running_agent.h"

namespace testsupport {

namespace {

// Bytes a process has written, from /proc/<pid>/io; -1 once it is gone.
long long BytesWritten(pid_t pid) {
  std::istringstream in(ProcFile(pid, "io"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("wchar:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// The decoded output of a session in one message, if the message is that session's output.
bool DataOf(const RawMessage& m, const std::string& id, std::string& bytes) {
  auto env = proto::DecodeEnvelope(m.data);
  proto::SessionData d;
  return env && !env->ParsePayload(d) && d.SessionID == id && base::DecodeBase64(d.Data, bytes);
}

}  // namespace

std::string FloodCommand(const std::string& go, long lines, const std::string& marker) {
  return "stty -echo; read go < " + go + "; seq 1 " + std::to_string(lines) +
         " | sed s/^/n-/; echo $$ > " + marker + "\r";
}

bool StartFlood(const std::string& go, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::Fd fifo;
  // Opening for writing without waiting fails with ENXIO until the shell has it open to read.
  while ((fifo = base::Fd(::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC))).get() < 0) {
    if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::write(fifo.get(), "go\n", 3) == 3;
}

const char* Name(FloodState s) {
  switch (s) {
    case FloodState::kWriterHeld:
      return "the flood's writer waited on the terminal";
    case FloodState::kOver:
      return "the flood ran to its end";
    case FloodState::kNeither:
      return "neither the flood's writer waited nor the flood ended";
  }
  return "?";
}

void PrintTo(FloodState s, std::ostream* os) { *os << Name(s); }

FloodState WaitForFloodHeldOrOver(pid_t root, const std::string& marker) {
  // "wait_woken" is where a write to a full terminal sleeps. A writer whose reader keeps pace is
  // seen there now and then for a moment, so one look proves nothing: it must have written
  // nothing more over several looks in a row.
  constexpr int kSteadyLooks = 5;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int steady = 0;
  long long lastWritten = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(marker)) return FloodState::kOver;
    const pid_t sed = Descendant(root, "sed");
    const long long written = sed > 0 ? BytesWritten(sed) : -1;
    const bool waits = sed > 0 && ProcFile(sed, "wchan") == "wait_woken";
    if (waits && written > 0 && written == lastWritten) {
      if (++steady >= kSteadyLooks) return FloodState::kWriterHeld;
    } else {
      steady = 0;
    }
    lastWritten = waits ? written : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return FloodState::kNeither;
}

std::vector<long> FloodLines(const RawState& s, const std::string& id, int connections) {
  const std::vector<RawMessage> data = s.OfType("session.data");
  std::vector<long> out;
  for (int connection = 0; connection < connections; ++connection) {
    std::string text;
    for (const RawMessage& m : data) {
      std::string bytes;
      if (m.connection == connection && DataOf(m, id, bytes)) text += bytes;
    }
    for (long n : LineNumbers(text)) out.push_back(n);
  }
  return out;
}

std::string TailOn(const RawState& s, const std::string& id, int fromConnection) {
  std::vector<std::string> last;
  const std::vector<RawMessage> data = s.OfType("session.data");
  for (auto it = data.rbegin(); it != data.rend() && last.size() < 2; ++it) {
    std::string bytes;
    if (it->connection >= fromConnection && DataOf(*it, id, bytes)) last.push_back(bytes);
  }
  if (last.empty()) return {};
  return last.size() == 2 ? last[1] + last[0] : last[0];
}

pid_t Descendant(pid_t pid, const std::string& comm) {
  for (pid_t child : Children(pid)) {
    if (ProcFile(child, "comm") == comm + "\n") return child;
    if (const pid_t found = Descendant(child, comm)) return found;
  }
  return 0;
}

}  // namespace testsupport
