// An agent in the test's own process: the session manager and the agent on an event loop of
// their own thread, logging to a file the test reads, with timings the test chooses.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/steps.h"
#include "internal/config/config.h"
#include "internal/log/log.h"
#include "internal/session/session.h"
#include "tests/support/process.h"

namespace agenttest {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Generous, for a loaded machine; nothing waits this long when all is well.
constexpr auto kWait = 60s;

// A registered host's configuration whose gateway is gatewayURL; the API is nowhere.
inline config::Config ConfigFor(const std::string& gatewayURL, const std::string& token = "tok") {
  config::Config c;
  c.APIURL = "http://127.0.0.1:1";
  c.GatewayURL = gatewayURL;
  c.AgentToken = token;
  c.HostID = "host-1";
  c.DeviceName = "dev";
  return c;
}

// The agent's pauses made short, so that tests never wait out the real ones.
inline agent::Timings Short(std::chrono::seconds keepalive = 60s) {
  agent::Timings t;
  t.dial = 5s;
  t.keepalive = keepalive;
  t.reconnectStep = 100ms;
  t.retryPause = 300ms;
  return t;
}

// Passes each link state to a hook, on the agent's loop, before the step the state announces:
// what the hook does is in place by then, however slowly the test's own thread runs.
class StateHook : public agent::Observer {
 public:
  void OnLinkState(const agent::LinkState& s) override {
    if (hook_) hook_(s);
  }
  // Set before the run starts.
  void Set(std::function<void(const agent::LinkState&)> hook) { hook_ = std::move(hook); }

 private:
  std::function<void(const agent::LinkState&)> hook_;
};

class Harness {
 public:
  Harness(config::Config cfg, agent::Timings timings,
          agent::Observer& observer = agent::NoObserver())
      : cfg_(std::move(cfg)),
        logFile_(dir_.path() + "/log"),
        logFd_(::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
        logger_(logFd_),
        stop_(loop_.get_executor()),
        sessions_(session::NewManager(loop_.get_executor(), logger_)),
        agent_(loop_.get_executor(), cfg_, *sessions_, logger_, timings, observer),
        work_(net::make_work_guard(loop_)),
        thread_([this] { loop_.run(); }) {}

  ~Harness() {
    Stop();
    if (run_) run_->wait_for(kWait);
    OnLoop([this] { sessions_->CloseAll(); });
    // Lets the killed shells be reaped before the loop goes.
    for (int i = 0; i < 200 && !OnLoop([this] { return sessions_->ActiveIDs().empty(); }); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    work_.reset();
    loop_.stop();
    thread_.join();
    // Pending tasks go while everything they refer to still exists.
    loop_.shutdown();
    ::close(logFd_);
  }

  agent::Steps& agent() { return agent_; }
  net::any_io_executor executor() { return loop_.get_executor(); }
  session::Manager& sessions() { return *sessions_; }
  agent::StopToken& stop() { return stop_; }
  // Only while the loop does not touch it (before Run, or after it has returned).
  config::Config& cfg() { return cfg_; }

  // Runs f on the loop and returns its result.
  template <class F>
  auto OnLoop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    net::post(loop_, [&task] { task(); });
    return result.get();
  }

  // Runs a coroutine of the agent on the loop; its result comes through the future.
  template <class T>
  std::future<T> Spawn(net::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    net::co_spawn(
        loop_,
        [promise, op = std::move(op)]() mutable -> net::awaitable<void> {
          promise->set_value(co_await std::move(op));
        },
        net::detached);
    return result;
  }

  void StartRun() { run_ = Spawn(agent_.Run(stop_)); }
  // Waits for Run to return; false on timeout.
  bool WaitRun(std::chrono::milliseconds timeout = kWait) {
    return run_ && run_->wait_for(timeout) == std::future_status::ready;
  }
  void Stop() {
    OnLoop([this] { stop_.Stop(); });
  }

  std::string Log() const { return testsupport::ReadFile(logFile_); }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits until the log holds needle count times; false on timeout.
  bool WaitForLog(const std::string& needle, std::size_t count = 1,
                  std::chrono::milliseconds timeout = kWait) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string log = Log();
      std::size_t n = 0;
      for (auto pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) {
        ++n;
      }
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  class Loop : public net::io_context {
   public:
    Loop() : net::io_context(1) {}
    using net::io_context::shutdown;
  };

  testsupport::TempDir dir_;
  config::Config cfg_;
  std::string logFile_;
  int logFd_;
  logging::Logger logger_;
  Loop loop_;
  agent::StopToken stop_;
  std::unique_ptr<session::Manager> sessions_;
  agent::Steps agent_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::optional<std::future<base::Status>> run_;
  std::thread thread_;
};

// The log's records with this message text, whole lines.
inline std::vector<std::string> Records(const std::vector<std::string>& lines,
                                        const std::string& msg) {
  std::vector<std::string> out;
  const std::string quoted = "msg=\"" + msg + "\"";
  const std::string bare = "msg=" + msg + " ";
  for (const auto& l : lines) {
    if (l.find(quoted) != std::string::npos || l.find(bare) != std::string::npos ||
        l.ends_with("msg=" + msg)) {
      out.push_back(l);
    }
  }
  return out;
}

// What follows "msg=…" in a record: its attributes, " key=value" each.
inline std::string Attrs(const std::string& line) {
  auto msg = line.find(" msg=");
  if (msg == std::string::npos) return {};
  std::size_t i = msg + 5;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
    ++i;
  } else {
    while (i < line.size() && line[i] != ' ') ++i;
  }
  return line.substr(i);
}

}  // namespace agenttest
