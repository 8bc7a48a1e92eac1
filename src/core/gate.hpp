// An asynchronous gate: one holder at a time, the others waiting in order, each wait bound to
// a cancellation token.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/token.hpp"

namespace core {

// One holder at a time; the others wait their turn in the order they came. A Pass lets the
// next one in when it is destroyed.
class Gate {
 public:
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }

   private:
    friend class Gate;
    explicit Pass(Gate* g) : gate_(g) {}
    Gate* gate_;
  };

  // Waits for the gate; gives nothing when `tok` ends first.
  asio::awaitable<std::optional<Pass>> Enter(const Token& tok);

 private:
  struct Waiter;
  void leave();

  std::mutex mu_;
  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace core
