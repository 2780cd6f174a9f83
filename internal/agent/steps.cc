// The test seam: each step forwards to the serving agent.
#include "internal/agent/steps.h"

#include "internal/agent/agent_impl.h"

namespace agent {

Steps::Steps(net::any_io_executor ex, config::Config& cfg, session::Manager& sessions,
             logging::Logger& logger, Timings timings, Observer& observer)
    : impl_(std::make_unique<AgentImpl>(std::move(ex), cfg, sessions, logger, timings, observer)) {}

Steps::~Steps() = default;

net::awaitable<base::Status> Steps::Run(StopToken& stop) { return impl_->Run(stop); }

net::awaitable<base::Result<std::shared_ptr<Conn>>> Steps::dial(StopToken& stop,
                                                                std::string gatewayURL) {
  return impl_->dial(stop, std::move(gatewayURL));
}

net::awaitable<base::Error> Steps::connectAndServe(StopToken& stop) {
  return impl_->connectAndServe(stop);
}

net::awaitable<base::Status> Steps::sendEnvelope(proto::Envelope env) {
  return impl_->sendEnvelope(std::move(env));
}

void Steps::install(std::shared_ptr<Conn> c) { impl_->install(std::move(c)); }

bool Steps::connected() const { return impl_->connected(); }

base::Result<std::string> Steps::State() const { return impl_->State(); }

void Steps::Keep(keep::Store* store) { impl_->Keep(store); }

}  // namespace agent
