// The run's stop token: a flag, the coroutines waiting for it, and the callbacks to run.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/agent/agent.h"

namespace agent {

StopToken::StopToken(net::any_io_executor ex)
    : timer_(ex, std::chrono::steady_clock::time_point::max()) {}

StopToken::~StopToken() = default;

void StopToken::Stop() {
  if (stopped_) return;
  stopped_ = true;
  timer_.cancel();
  // A callback may drop its own registration; walk a copy.
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& fn : callbacks) fn();
}

net::awaitable<void> StopToken::Wait() {
  // A wait that is itself cancelled (the losing arm of a race) ends too.
  auto cs = co_await net::this_coro::cancellation_state;
  while (!stopped_ && cs.cancelled() == net::cancellation_type::none) {
    co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
  }
}

StopToken::Registration StopToken::OnStop(std::function<void()> fn) {
  if (stopped_) {
    fn();
    return {};
  }
  callbacks_.push_back(std::move(fn));
  return Registration(this, std::prev(callbacks_.end()));
}

std::unique_ptr<StopToken> StopToken::Child() {
  auto child = std::make_unique<StopToken>(timer_.get_executor());
  StopToken* raw = child.get();
  child->parentLink_ = std::make_unique<Registration>(OnStop([raw] { raw->Stop(); }));
  return child;
}

StopToken::Registration& StopToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    this->~Registration();
    token_ = o.token_;
    it_ = o.it_;
    o.token_ = nullptr;
  }
  return *this;
}

StopToken::Registration::~Registration() {
  if (token_ != nullptr && !token_->stopped_) token_->callbacks_.erase(it_);
  token_ = nullptr;
}

}  // namespace agent
