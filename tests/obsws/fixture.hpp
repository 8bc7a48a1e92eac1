// A fake OBS on a free loopback port and a way to run one coroutine against it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "fake-obs/fake_obs.hpp"
#include "obsws/obsws.hpp"

namespace obsws_test {

namespace asio = boost::asio;

class ObsTest : public ::testing::Test {
 protected:
  void StartFake(fakeobs::Options opts = {}) {
    auto s = fakeobs::Server::Start(io_, std::move(opts));
    ASSERT_TRUE(s) << s.error().What();
    fake_ = std::move(*s);
  }

  // Runs the coroutine that `f` makes until it finishes and gives its result; the fake
  // server's own tasks stay waiting for the next run.
  template <class F>
  auto Run(F f) -> typename decltype(f())::value_type {
    using T = typename decltype(f())::value_type;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto running = f();
          out.emplace(co_await std::move(running));
        },
        [&](std::exception_ptr e) {
          failure = e;
          io_.stop();
        });
    io_.restart();
    io_.run();
    if (failure) std::rethrow_exception(failure);
    if (!out) throw std::runtime_error("the coroutine did not finish");
    return std::move(*out);
  }

  // Dials the fake.
  core::Result<obsws::Conn> Dial(std::string password) {
    return Run([&] { return obsws::Dial(core::Token(), fake_->url(), password); });
  }

  asio::io_context io_;
  std::unique_ptr<fakeobs::Server> fake_;
};

}  // namespace obsws_test
