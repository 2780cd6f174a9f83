// A lock for coroutines on one event loop: the gateway connection's write lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <optional>

namespace agent {

namespace net = boost::asio;

// Not re-entrant; granted in the order of asking. Held through a Guard, so that only a holder
// can release it.
class AsyncMutex {
 public:
  // Holds the lock until it goes.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : mu_(o.mu_) { o.mu_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (mu_ != nullptr) mu_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mu) : mu_(mu) {}
    AsyncMutex* mu_;
  };

  explicit AsyncMutex(net::any_io_executor ex) : ex_(std::move(ex)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes holding the lock; nullopt, without it, when the waiting operation was cancelled.
  [[nodiscard]] net::awaitable<std::optional<Guard>> lock();
  bool locked() const { return locked_; }

 private:
  void unlock();

  struct Waiter {
    net::steady_timer wake;
    bool granted = false;
  };
  net::any_io_executor ex_;
  bool locked_ = false;
  std::list<Waiter*> waiters_;
};

}  // namespace agent
