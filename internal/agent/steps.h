// The agent's steps one at a time, for tests that drive them singly: one dial, one connection
// served from beginning to end, one message sent, and the whole run. The program itself knows
// the agent only through New (agent.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/link.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/log/log.h"
#include "internal/session/session.h"
#include "proto/proto.h"

namespace agent {

class AgentImpl;

class Steps {
 public:
  Steps(net::any_io_executor ex, config::Config& cfg, session::Manager& sessions,
        logging::Logger& logger, Timings timings, Observer& observer = NoObserver());
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;
  ~Steps();

  // The whole run, as Agent::Run.
  net::awaitable<base::Status> Run(StopToken& stop);
  // Dials gatewayURL with the configured token, within the dial's time budget.
  net::awaitable<base::Result<std::shared_ptr<Conn>>> dial(StopToken& stop, std::string gatewayURL);
  // Dials the configured gateway, or takes the connection installed, and serves it until it
  // fails; ends with the reason.
  net::awaitable<base::Error> connectAndServe(StopToken& stop);
  // Puts a connection in place for the next connectAndServe, as supervision does after a
  // reconnect: a test's own transport, or one it dialled. On the loop's thread only.
  void install(std::shared_ptr<Conn> c);
  // Sends env on the current connection, in turn with every other sender.
  net::awaitable<base::Status> sendEnvelope(proto::Envelope env);
  // Whether a connection is installed. On the loop's thread only.
  bool connected() const;
  // What the agent holds for the gateway, as Agent::State gives it for the next program.
  base::Result<std::string> State() const;
  // Keeps the outboxes and the input queues in store, as Agent::Keep. On the loop's thread only.
  void Keep(keep::Store* store);

 private:
  std::unique_ptr<AgentImpl> impl_;
};

}  // namespace agent
