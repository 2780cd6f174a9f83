// The gateway connection's write lock: a queue of waiting coroutines, each woken by a timer of
// its own when the lock passes to it.
#include "internal/agent/async_mutex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace agent {

net::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  Waiter w{net::steady_timer(ex_, std::chrono::steady_clock::time_point::max())};
  // Leaves the queue however the wait ends, unless unlock has already handed the lock over.
  struct Queued {
    std::list<Waiter*>& list;
    std::list<Waiter*>::iterator it;
    Waiter& w;
    ~Queued() {
      if (!w.granted) list.erase(it);
    }
  } queued{waiters_, waiters_.insert(waiters_.end(), &w), w};
  co_await w.wake.async_wait(net::as_tuple(net::use_awaitable));
  if (!w.granted) co_return std::nullopt;
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the next waiter, so nobody can take it in between.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->wake.cancel();
}

}  // namespace agent
