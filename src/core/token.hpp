// Cancellation tokens: cancel, optional deadline, children that end with their parent, an
// awaitable wait, and binding one asynchronous operation to a token.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace core {

namespace asio = boost::asio;

// The errors a token ends with.
extern const Error ErrCanceled;  // "context canceled"
extern const Error ErrDeadline;  // "context deadline exceeded"

struct TokenState;

class Token {
 public:
  // A new root token; it ends only when cancelled.
  Token();

  // A token that ends when this one ends, or when it is cancelled itself.
  Token Child() const;
  // A child that also ends with ErrDeadline once `d` has passed (timed on `ex`).
  Token WithTimeout(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d) const;

  // Ends the token (and its children) with ErrCanceled. Later calls do nothing.
  void Cancel() const;
  bool Done() const;
  // The error the token ended with; ErrCanceled-like only once Done().
  std::optional<Error> Err() const;
  // Err() when done, otherwise ErrCanceled (for operations that were aborted because of it).
  Error ErrOrCanceled() const;

  // A callback registration; destroying it removes the callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void Release();

   private:
    friend class Token;
    std::weak_ptr<struct TokenState> state_;
    std::uint64_t id_ = 0;
  };

  // Calls `fn` once when the token ends: at once (on this thread) when it has already ended,
  // otherwise on the thread that ends it. `fn` must be quick and must not block.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Resumes once the token has ended. The wait also ends when the awaiting coroutine is
  // cancelled (for example as the losing side of an awaitable `||`).
  asio::awaitable<void> Wait() const;

  using State = TokenState;

 private:
  explicit Token(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Sleeps for `d`. True when the whole time passed, false when the token ended first.
asio::awaitable<bool> Sleep(Token tok, std::chrono::steady_clock::duration d);

namespace detail {

// The cancellation of one bound operation. It lives only as long as the Bind call, and only
// the executor's thread touches it: the posted emit finds it gone or inactive once the
// operation has completed, so it can never reach a socket or timer that is already released.
struct BoundOp {
  asio::cancellation_signal sig;
  bool active = true;
};

// Registers on `tok`: once it ends, the operation still running under `op` gets terminal
// cancellation on `ex`.
Token::Registration CancelOnDone(const Token& tok, const asio::any_io_executor& ex,
                                 const std::shared_ptr<BoundOp>& op);

}  // namespace detail

// Runs one asynchronous operation (an asio::deferred operation, or any callable taking a
// completion token) bound to `tok`: when the token ends while the operation runs, the
// operation gets terminal cancellation. Gives the operation's results as a tuple, the error
// code first.
template <class Op>
auto Bind(Token tok, Op op)
    -> decltype(std::move(op)(asio::bind_cancellation_slot(std::declval<asio::cancellation_slot>(),
                                                           asio::as_tuple(asio::use_awaitable)))) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::BoundOp>();
  // Whatever way this frame ends (completion, exception, destruction), the operation is over
  // for the token: no emit can find the state afterwards.
  struct finish {
    detail::BoundOp& s;
    Token::Registration reg;
    ~finish() {
      s.active = false;
      s.sig.slot().clear();
      reg.Release();
    }
  } done{*state, detail::CancelOnDone(tok, ex, state)};
  auto pending = std::move(op)(
      asio::bind_cancellation_slot(state->sig.slot(), asio::as_tuple(asio::use_awaitable)));
  auto result = co_await std::move(pending);
  co_return result;
}

// A single-slot mailbox: Put replaces whatever is unread, Take waits for a value.
template <class T>
class Mailbox {
 public:
  void Put(T value) {
    std::shared_ptr<asio::steady_timer> waiter;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mu_);
      slot_ = std::move(value);
      waiter = std::exchange(waiter_, {}).lock();
      ex = waiter_ex_;
    }
    if (waiter) asio::post(ex, [waiter] { waiter->cancel(); });
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }

  // Waits for a value. Gives nothing when the awaiting coroutine is cancelled first.
  asio::awaitable<std::optional<T>> Take() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(mu_);
        if (slot_) {
          std::optional<T> out = std::move(slot_);
          slot_.reset();
          co_return out;
        }
        waiter_ = timer;
        waiter_ex_ = ex;
      }
      auto wait = timer->async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        std::lock_guard lock(mu_);
        waiter_.reset();
        co_return std::nullopt;
      }
    }
  }

 private:
  std::mutex mu_;
  std::optional<T> slot_;
  // The waiting Take's timer, owned by its frame: a Put after that wait has ended (or after its
  // event loop is gone) finds nothing to wake.
  std::weak_ptr<asio::steady_timer> waiter_;
  asio::any_io_executor waiter_ex_;
};

}  // namespace core
