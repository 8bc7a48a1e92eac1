// Cancellation tokens: cancel, optional deadline, children that end with their parent, and an
// asynchronous wait that is an ordinary Asio operation.
//
// The event loop runs on one thread and so do tokens: a token is created, ended and waited on
// from its loop's thread only (another thread posts to the loop to end one). Ending a token
// reaches Asio operations through their own cancellation slots: Wait honours the slot of the
// operation that awaits it, so it composes with awaitable operators (`||`) and parallel groups,
// and Cancellable runs an operation beside the token's wait in a parallel group instead of
// taking the operation's slot for itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "core/error.hpp"

namespace core {

namespace asio = boost::asio;

// The errors a token ends with.
extern const Error ErrCanceled;  // "context canceled"
extern const Error ErrDeadline;  // "context deadline exceeded"

struct TokenState;

namespace detail {

// A handler for a timer's wait that completes an operation of no results: however the wait
// ended, the operation is over.
template <class Handler>
struct waitEnded {
  Handler handler;
  void operator()(boost::system::error_code) { std::move(handler)(); }
};

}  // namespace detail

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
    std::weak_ptr<TokenState> state_;
    std::list<std::function<void()>>::iterator it_;
  };

  // Calls `fn` once when the token ends: at once when it has already ended, otherwise inside
  // whatever ends it. `fn` must be quick and must not block.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Completes once the token has ended, or earlier when the operation is cancelled through its
  // cancellation slot (for example as the losing side of an awaitable `||`). Without a
  // completion token it is an awaitable.
  template <class CompletionToken = asio::use_awaitable_t<>>
  auto Wait(CompletionToken&& done = {}) const {
    return asio::async_initiate<CompletionToken, void()>(
        [](auto handler, const Token& tok) {
          auto ex = asio::get_associated_executor(handler);
          // One timer per wait, owned by the handler: the token's end cancels it, and so does the
          // slot of whoever awaits it; an end after the wait finished finds the timer gone.
          auto timer =
              std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
          if (tok.Done()) timer->expires_at(asio::steady_timer::time_point::min());
          auto reg = std::make_shared<Registration>(
              tok.OnDone([w = std::weak_ptr<asio::steady_timer>(timer)] {
                if (auto t = w.lock()) t->cancel();
              }));
          auto& t = *timer;
          t.async_wait(asio::consign(detail::waitEnded<decltype(handler)>{std::move(handler)},
                                     std::move(timer), std::move(reg)));
        },
        done, *this);
  }

  using State = TokenState;

 private:
  explicit Token(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The error an operation ended with, as the log and the peer are told: the token's when it has
// ended (the operation was cut short because of it), ErrDeadline for a stream whose own deadline
// passed (Beast's timeout), the operation's own otherwise, its code kept.
Error OpError(const Token& tok, const boost::system::error_code& ec);

// Sleeps for `d`. True when the whole time passed, false when the token ended first.
asio::awaitable<bool> Sleep(Token tok, std::chrono::steady_clock::duration d);

namespace detail {

template <class Signature>
struct resultsOf;
template <class... Args>
struct resultsOf<void(Args...)> {
  using type = std::tuple<std::decay_t<Args>...>;
};

// The operation's results out of the group's: the group's order comes first and the token's
// wait last.
template <class Tuple, std::size_t... I>
auto opResults(Tuple&& t, std::index_sequence<I...>) {
  return std::make_tuple(std::get<I + 1>(std::forward<Tuple>(t))...);
}

}  // namespace detail

// Runs one asynchronous operation (an asio::deferred operation) until it completes or `tok`
// ends, whichever comes first; an operation cut short by the token is cancelled as Asio cancels
// it (operation_aborted). The operation and the token's wait run as a parallel group, which
// takes the awaiting coroutine's cancellation slot: a cancellation from `||` or a group of the
// caller's own reaches the operation too. Gives the operation's results as a tuple, the error
// code first.
template <class Op>
auto Cancellable(Token tok, Op op) -> asio::awaitable<
    typename detail::resultsOf<typename asio::completion_signature_of<Op>::type>::type> {
  using Results =
      typename detail::resultsOf<typename asio::completion_signature_of<Op>::type>::type;
  // The token's wait runs on the awaiting coroutine's executor: the group's own handler has none,
  // and a wait without one would run on the system executor's threads, beside the loop.
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      std::move(op), tok.Wait(asio::bind_executor(ex, asio::deferred)));
  auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto all = co_await std::move(waiting);
  co_return detail::opResults(std::move(all),
                              std::make_index_sequence<std::tuple_size_v<Results>>{});
}

// A single-slot mailbox: Put replaces whatever is unread, Take waits for a value. Unlike a
// token it may be filled from any thread.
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

// The wait's handler keeps the executor, allocator and cancellation slot of the one it wraps.
template <template <typename, typename> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, ::core::detail::waitEnded<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const ::core::detail::waitEnded<Handler>& h,
      const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
