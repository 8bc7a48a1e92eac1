// Background work: tasks started on the event loop, whose failures are logged instead of lost,
// and blocking work handed to a thread pool and awaited.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace core {

namespace asio = boost::asio;

// The text of the exception in `e`: what() of a standard exception.
std::string ExceptionText(const std::exception_ptr& e);

// The completion handler of every background task. An exception that ends the task is logged
// as "<what>: <its text>", and then `on_failure` runs if given (to start the task again, say);
// a task that ends normally leaves no trace. It never throws: nothing a task does can end the
// event loop.
class ReportFailure {
 public:
  explicit ReportFailure(std::string what, std::function<void()> on_failure = {});

  void operator()(std::exception_ptr e) const;
  template <class T>
  void operator()(std::exception_ptr e, T&&) const {
    (*this)(std::move(e));
  }

 private:
  std::string what_;
  std::function<void()> on_failure_;
};

// Starts `task` (an awaitable, or a function that gives one) on `ex` (an executor or an
// io_context) as a background task: `what` names it in the log line of its failure (see
// ReportFailure).
template <class ExecutorOrContext, class Task>
void Spawn(ExecutorOrContext&& ex, Task&& task, std::string what,
           std::function<void()> on_failure = {}) {
  asio::co_spawn(std::forward<ExecutorOrContext>(ex), std::forward<Task>(task),
                 ReportFailure(std::move(what), std::move(on_failure)));
}

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the result.
// An exception from `fn` is thrown in the awaiting coroutine instead: it never ends a thread of
// the pool (which would end the process).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> OnPool(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "the work gives a result");
  auto ex = co_await asio::this_coro::executor;
  auto start = [&pool, ex](auto handler, F fn) {
    asio::post(pool, [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
      std::exception_ptr failure;
      std::optional<R> result;
      try {
        result.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(ex, [handler = std::move(handler), failure = std::move(failure),
                      result = std::move(result)]() mutable {
        std::move(handler)(std::move(failure), std::move(result));
      });
    });
  };
  // An exception_ptr first: the awaiting coroutine rethrows it.
  auto op = asio::async_initiate<decltype(asio::use_awaitable),
                                 void(std::exception_ptr, std::optional<R>)>(
      std::move(start), asio::use_awaitable, std::move(fn));
  std::optional<R> result = co_await std::move(op);
  co_return std::move(*result);
}

}  // namespace core
