// The agent's peak resident memory for one large "session.data": the agent is started against
// the bench gateway, a session reads the bytes on a raw terminal, and the peak (VmHWM) is read
// before the message and once the session has read it all.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BENCH=ON
//   cmake --build build-bench --target message_memory
//   build-bench/bench/message_memory --agent build/agent [--mib 32]
//
// --mib is the size of the message's base64 text; the terminal bytes are three quarters of it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/children.h"
#include "bench/gateway.h"
#include "bench/messages.h"
#include "internal/config/config.h"

namespace {

using namespace std::chrono_literals;

std::size_t peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  throw std::runtime_error("no VmHWM for the agent");
}

// Reads messages until the session's output holds needle.
void awaitOutput(bench::Link& link, const std::string& needle) {
  std::string seen;
  bench::Received m;
  while (seen.find(needle) == std::string::npos) {
    if (!bench::Decode(link.Read(), m)) continue;
    if (m.type == "session.data") seen += m.bytes;
    if (m.type == "session.closed") throw std::runtime_error("the session ended");
  }
}

int run(int argc, char** argv) {
  std::string agent;
  std::size_t mib = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--agent") {
      agent = argv[i + 1];
    } else if (flag == "--mib") {
      mib = std::stoul(argv[i + 1]);
    } else {
      throw std::runtime_error("unknown option " + flag);
    }
  }
  if (agent.empty()) throw std::runtime_error("usage: message_memory --agent PATH [--mib N]");

  namespace fs = std::filesystem;
  const fs::path home =
      fs::temp_directory_path() / ("message-memory-" + std::to_string(::getpid()));
  const fs::path dir = home / "config" / "brackwell";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  bench::Gateway gw;
  config::Config cfg{"http://127.0.0.1:9", gw.url(), "bench-token", "bench-host", "bench"};
  {
    std::ofstream out(dir / "agent.yaml");
    out << config::Encode(cfg);
  }
  fs::permissions(dir / "agent.yaml", fs::perms::owner_read | fs::perms::owner_write);
  bench::LoggedChild child(
      agent, {"run"},
      {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(), "SHELL=/bin/sh",
       "LANG=C", "PATH=/usr/bin:/bin"},
      (home / "agent.log").string());
  auto link = gw.Accept(30s);
  bench::Received m;
  while (!bench::Decode(link->Read(), m) || m.type != "agent.hello") {
  }
  link->Send(bench::CreateMessage("m", ""));
  while (!bench::Decode(link->Read(), m) || m.type != "session.started") {
  }

  const std::size_t bytes = mib * (1 << 20) / 4 * 3;
  link->Send(bench::DataMessage(
      "m", "stty raw -echo; echo rea''dy; head -c " + std::to_string(bytes) + " | wc -c\r"));
  awaitOutput(*link, "ready");
  const std::size_t before = peakKiB(child.pid());

  std::string payload(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) payload[i] = static_cast<char>('a' + i % 26);
  const std::string message = bench::DataMessage("m", payload);
  payload.clear();
  payload.shrink_to_fit();
  link->Send(message);
  awaitOutput(*link, std::to_string(bytes));
  const std::size_t after = peakKiB(child.pid());

  const double messageMiB = static_cast<double>(message.size()) / (1 << 20);
  const double grownMiB = static_cast<double>(after - before) / 1024;
  std::printf(
      "message %.1f MiB (%zu terminal bytes): VmHWM %.1f MiB before, %.1f MiB after, "
      "grown %.1f MiB = %.2f x the message\n",
      messageMiB, bytes, static_cast<double>(before) / 1024, static_cast<double>(after) / 1024,
      grownMiB, grownMiB / messageMiB);
  child.Signal(SIGTERM);
  child.Wait(20s);
  fs::remove_all(home);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "message_memory: %s\n", e.what());
    return 1;
  }
}
