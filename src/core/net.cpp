#include "core/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace core {

using tcp = asio::ip::tcp;

Token::Registration CloseOnDone(const Token& tok, tcp::socket& sock) {
  return tok.OnDone([&sock] {
    boost::system::error_code ignored;
    sock.close(ignored);
  });
}

asio::awaitable<Result<tcp::resolver::results_type>> Resolve(
    const Token& tok, const std::string& host, const std::string& port,
    std::chrono::steady_clock::time_point deadline) {
  if (tok.Done()) co_return Fail(tok.ErrOrCanceled());
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer limit(ex, deadline);
  limit.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver),
                    expired](const boost::system::error_code& ec) {
    if (ec) return;
    *expired = true;
    if (auto r = weak.lock()) r->cancel();
  });
  auto stop = tok.OnDone([weak = std::weak_ptr<tcp::resolver>(resolver)] {
    if (auto r = weak.lock()) r->cancel();
  });
  auto lookup = resolver->async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  auto [ec, results] = co_await std::move(lookup);
  limit.cancel();
  if (tok.Done()) co_return Fail(tok.ErrOrCanceled());
  if (*expired) co_return Fail(ErrDeadline);
  if (ec) co_return Fail(OpError(tok, ec));
  co_return results;
}

}  // namespace core
