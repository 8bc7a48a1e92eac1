#include "core/gate.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace core {

struct Gate::Waiter {
  explicit Waiter(const asio::any_io_executor& ex)
      : ex(ex), timer(ex, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor ex;
  asio::steady_timer timer;
  bool admitted = false;  // under the gate's lock
};

asio::awaitable<std::optional<Gate::Pass>> Gate::Enter(const Token& tok) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (!busy_) {
      busy_ = true;
      co_return Pass(this);
    }
    if (tok.Done()) co_return std::nullopt;
    w = std::make_shared<Waiter>(ex);
    waiters_.push_back(w);
  }
  // Built first, then awaited: GCC 12 mishandles temporaries inside a co_await expression.
  auto wait = Cancellable(tok, w->timer.async_wait(asio::deferred));
  (void)co_await std::move(wait);
  std::lock_guard lock(mu_);
  // Let in while the token was ending: the turn is taken, and passed on with the Pass.
  if (w->admitted) co_return Pass(this);
  std::erase(waiters_, w);
  co_return std::nullopt;
}

void Gate::leave() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->admitted = true;
  asio::post(next->ex, [next] { next->timer.cancel(); });
}

}  // namespace core
