// Blocking calls (the system's name lookup, the control-plane exchange) run on a worker thread
// while the event loop goes on.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace agent {

namespace net = boost::asio;

// Runs call on a thread of its own and completes on the loop with its result. The awaiting
// coroutine may end first (a deadline, a stop, the loop going away): the result is then
// abandoned, and the thread finishes alone, touching nothing of the coroutine's. A call that can
// be interrupted is interrupted by its caller (a stop that cancels the exchange); one that
// cannot, such as the system resolver, simply runs out. nullopt when the wait ended without a
// result or no thread could be started.
template <class T>
net::awaitable<std::optional<T>> runOffLoop(std::function<T()> call) {
  struct Shared {
    std::mutex mu;
    bool abandoned = false;             // guarded by mu
    std::optional<T> result;            // written under mu before the wake is posted
    net::steady_timer* wake = nullptr;  // touched on the loop only, while not abandoned
  };
  auto ex = co_await net::this_coro::executor;
  auto shared = std::make_shared<Shared>();
  net::steady_timer wake(ex, std::chrono::steady_clock::time_point::max());
  shared->wake = &wake;
  struct Abandon {
    Shared& s;
    ~Abandon() {
      std::lock_guard lock(s.mu);
      s.abandoned = true;
    }
  } abandon{*shared};

  try {
    std::thread([shared, ex, call = std::move(call)] {
      T result = call();
      std::lock_guard lock(shared->mu);
      if (shared->abandoned) return;
      shared->result.emplace(std::move(result));
      net::post(ex, [shared] {
        std::lock_guard lock(shared->mu);
        if (!shared->abandoned) shared->wake->cancel();
      });
    }).detach();
  } catch (const std::system_error&) {
    co_return std::nullopt;
  }

  co_await wake.async_wait(net::as_tuple(net::use_awaitable));
  std::lock_guard lock(shared->mu);
  co_return std::move(shared->result);
}

}  // namespace agent
