#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/gate.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "core/text.hpp"
#include "core/token.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

TEST(Error, SentinelIsFoundThroughWraps) {
  const core::Error sentinel("no clip");
  const core::Error other("no clip");
  core::Error e = core::Wrap("outer: ", core::Wrap("middle: ", sentinel));
  EXPECT_EQ(e.What(), "outer: middle: no clip");
  EXPECT_TRUE(core::Is(e, sentinel));
  EXPECT_FALSE(core::Is(e, other));  // same text, other identity
  EXPECT_FALSE(core::Is(other, sentinel));
  core::Error copy = sentinel;
  EXPECT_TRUE(core::Is(copy, sentinel));
}

TEST(Error, CodesAreFoundThroughWraps) {
  core::Error sys(std::make_error_code(std::errc::address_in_use));
  core::Error e = core::Wrap("listen: ", sys);
  EXPECT_TRUE(e.HasCode(std::make_error_code(std::errc::address_in_use)));
  EXPECT_FALSE(e.HasCode(std::make_error_code(std::errc::permission_denied)));
}

TEST(Text, Quote) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\t\x01", R"("line\nnext\t\x01")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::Quote(c.in), c.want) << c.in;
}

TEST(Text, EscapePathSegment) {
  EXPECT_EQ(core::EscapePathSegment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(core::EscapePathSegment("Az09-_.~$&+:=@"), "Az09-_.~$&+:=@");
  EXPECT_EQ(core::EscapePathSegment(";,?#%\xc3\xa9"), "%3B%2C%3F%23%25%C3%A9");
}

TEST(Text, TruncateRunesCountsCodePoints) {
  EXPECT_EQ(core::TruncateRunes("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(core::TruncateRunes("abc", 10), "abc");
  EXPECT_EQ(core::TruncateRunes("\xff\xfe"
                                "a",
                                2),
            "\xff\xfe");
}

TEST(Text, TrimSpaceAndUtf8Repair) {
  EXPECT_EQ(core::TrimSpace(" \t\xc2\xa0"
                            "Arial \xe3\x80\x80"),
            "Arial");
  EXPECT_EQ(core::TrimSpace("   "), "");
  EXPECT_EQ(core::ToValidUtf8("a\xff"
                              "b\xe2\x82"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Logger, PrefixForms) {
  const auto t = std::chrono::system_clock::now();
  const auto time = core::LogPrefix(core::Logger::Prefix::TimeOfDay, t);
  ASSERT_EQ(time.size(), 9u);
  EXPECT_EQ(time[2], ':');
  EXPECT_EQ(time[5], ':');
  EXPECT_EQ(time[8], ' ');
  const auto date = core::LogPrefix(core::Logger::Prefix::DateAndTime, t);
  ASSERT_EQ(date.size(), 20u);
  EXPECT_EQ(date[4], '/');
  EXPECT_EQ(date[7], '/');
  EXPECT_EQ(date.substr(11), time);
}

// A console that takes nothing until it is opened, like a window with a selection in it.
class StuckConsole {
 public:
  void Write(std::string_view text) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
    got_ += text;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::string got_;
};

// The lines of a log text without their time prefix.
std::vector<std::string> Messages(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    out.emplace_back(line.size() >= 9 ? line.substr(9) : line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

TEST(Logger, BlockedConsoleNeverHoldsUpPrint) {
  StuckConsole console;
  core::Logger log([&](std::string_view t) { console.Write(t); }, 4096);
  constexpr int kLines = 2000;
  // Would never return if Print waited for the console.
  for (int i = 0; i < kLines; ++i) log.Print(fmt::format("line {}", i));
  console.Open();
  ASSERT_TRUE(log.Flush(std::chrono::seconds(30)));
  log.Print("after");
  ASSERT_TRUE(log.Flush(std::chrono::seconds(30)));

  // What got through is every line in order, except where the queue was full: there a count
  // of the lines lost stands in their place (once the writer frees room, which may be while the
  // lines are still coming). Every line is either shown or counted, and "after" comes last.
  const auto lines = Messages(console.Got());
  ASSERT_GE(lines.size(), 3u);
  ASSERT_EQ(lines.back(), "after");
  int next = 0;
  int notices = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    int lost = 0;
    char rest[64] = {};
    if (std::sscanf(lines[i].c_str(), "log: %d lines dropped: %63[^\n]", &lost, rest) == 2) {
      EXPECT_EQ(std::string(rest), "the console or log file was not taking output");
      EXPECT_GT(lost, 0);
      next += lost;
      ++notices;
      continue;
    }
    ASSERT_EQ(lines[i], fmt::format("line {}", next)) << "at output line " << i;
    ++next;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_GE(notices, 1);
}

TEST(Logger, LinesReachConsoleAndFileInOrder) {
  const auto path =
      std::filesystem::temp_directory_path() /
      fmt::format("ko-log-{}.log", std::chrono::steady_clock::now().time_since_epoch().count());
  std::string console;
  {
    core::Logger log([&](std::string_view t) { console += t; });
    auto file = platform::File::OpenAppend(path);
    ASSERT_TRUE(file);
    log.Print("console only");
    log.SetFile(std::make_shared<platform::File>(std::move(*file)));
    log.Print("both\n");
    log.SetConsole(false);
    log.Print("file only");
    log.SetFile(nullptr);
    log.Print("nowhere");
    log.SetConsole(true);
    log.Print("console again");
  }  // the destructor writes what is still queued
  EXPECT_EQ(Messages(console), (std::vector<std::string>{"console only", "both", "console again"}));
  auto text = platform::ReadFile(path, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(Messages(*text), (std::vector<std::string>{"both", "file only"}));
  std::filesystem::remove(path);
}

template <class F>
void runCoro(asio::io_context& io, F f) {
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto op = f();
        co_await std::move(op);
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(finished);
}

TEST(Token, CancelReachesChildrenNotParents) {
  core::Token root;
  core::Token child = root.Child();
  core::Token grandchild = child.Child();
  core::Token sibling = root.Child();
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_TRUE(core::Is(*grandchild.Err(), core::ErrCanceled));
  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(root.Child().Done());  // a child of an ended token is born ended
}

TEST(Token, DeadlineEndsTokenAndChildren) {
  asio::io_context io;
  core::Token root;
  runCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    core::Token t = root.WithTimeout(ex, 20ms);
    core::Token child = t.Child();
    const auto start = std::chrono::steady_clock::now();
    auto waiting = child.Wait();
    co_await std::move(waiting);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
    EXPECT_TRUE(core::Is(*child.Err(), core::ErrDeadline));
    EXPECT_FALSE(root.Done());
  });
}

TEST(Token, SleepEndsEarlyWhenCancelled) {
  asio::io_context io;
  core::Token tok;
  runCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 10ms);
    t.async_wait([&](auto) { tok.Cancel(); });
    const auto start = std::chrono::steady_clock::now();
    auto sleeping = core::Sleep(tok, 10s);
    EXPECT_FALSE(co_await std::move(sleeping));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto short_sleep = core::Sleep(core::Token(), 1ms);
    EXPECT_TRUE(co_await std::move(short_sleep));
  });
}

TEST(Token, WaitLosesARaceCleanly) {
  asio::io_context io;
  core::Token tok;
  core::Mailbox<int> box;
  runCoro(io, [&]() -> asio::awaitable<void> {
    box.Put(1);
    box.Put(2);  // replaces the unread 1
    auto taking = box.Take() || tok.Wait();
    auto r = co_await std::move(taking);
    EXPECT_EQ(r.index(), 0u);
    if (r.index() == 0) {
      EXPECT_EQ(std::get<0>(r), 2);
    }
    // Nothing in the box: the token wins, and the abandoned Take leaves no waiter behind.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 5ms);
    t.async_wait([&](auto) { tok.Cancel(); });
    auto taking_again = box.Take() || tok.Wait();
    auto r2 = co_await std::move(taking_again);
    EXPECT_EQ(r2.index(), 1u);
    box.Put(3);
    EXPECT_EQ(box.TryTake(), 3);
  });
}

TEST(Token, MailboxWakesWaiter) {
  asio::io_context io;
  core::Mailbox<std::string> box;
  runCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 5ms);
    t.async_wait([&](auto) { box.Put("x"); });
    auto taking = box.Take();
    auto v = co_await std::move(taking);
    EXPECT_EQ(v, "x");
  });
}

TEST(Token, CancellableCancelsOperation) {
  asio::io_context io;
  core::Token tok;
  runCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer never(ex, 1h);
    asio::steady_timer t(ex, 5ms);
    t.async_wait([&](auto) { tok.Cancel(); });
    auto waiting = core::Cancellable(tok, never.async_wait(asio::deferred));
    auto [ec] = co_await std::move(waiting);
    EXPECT_EQ(ec, asio::error::operation_aborted);
  });
}

// A wait on `t` that notes the thread its cancellation slot is called on, then cancels `t`.
template <class CompletionToken>
auto waitNotingCancel(asio::steady_timer& t, std::thread::id* on, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [&t, on](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&t, on](asio::cancellation_type) {
            *on = std::this_thread::get_id();
            t.cancel();
          });
        }
        t.async_wait(
            [h = std::move(handler)](boost::system::error_code ec) mutable { std::move(h)(ec); });
      },
      token);
}

// The token's end reaches the operation on the loop's own thread: the token is single-thread,
// and so are the operations it ends.
TEST(Token, CancellableEndsTheOperationOnTheLoopsThread) {
  asio::io_context io;
  core::Token tok;
  asio::steady_timer never(io, 1h);
  std::thread::id on;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto wait = core::Cancellable(tok, waitNotingCancel(never, &on, asio::deferred));
        auto [ec] = co_await std::move(wait);
        EXPECT_EQ(ec, asio::error::operation_aborted);
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.poll();  // the wait has begun
  tok.Cancel();
  io.run_for(5s);  // a bound for a failing run only
  EXPECT_TRUE(finished);
  EXPECT_EQ(on, std::this_thread::get_id());
}

// The coroutine's own cancellation (the losing side of `||`, a parallel group that is done)
// reaches an operation that runs under a token, while the token itself stays untouched.
TEST(Token, CancellableHearsTheCallersCancellation) {
  using Case = std::function<asio::awaitable<void>(const core::Token&, asio::steady_timer&)>;
  const std::vector<std::pair<const char*, Case>> cases = {
      {"awaitable ||",
       [](const core::Token& tok, asio::steady_timer& never) -> asio::awaitable<void> {
         auto ex = co_await asio::this_coro::executor;
         asio::steady_timer soon(ex, 1ms);
         auto race = core::Cancellable(tok, never.async_wait(asio::deferred)) ||
                     soon.async_wait(asio::use_awaitable);
         auto r = co_await std::move(race);
         EXPECT_EQ(r.index(), 1u);
       }},
      {"parallel group",
       [](const core::Token& tok, asio::steady_timer& never) -> asio::awaitable<void> {
         auto ex = co_await asio::this_coro::executor;
         asio::steady_timer soon(ex, 1ms);
         auto group = asio::experimental::make_parallel_group(
             asio::co_spawn(ex, core::Cancellable(tok, never.async_wait(asio::deferred)),
                            asio::deferred),
             soon.async_wait(asio::deferred));
         auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
         auto [order, e, results, ec] = co_await std::move(waiting);
         EXPECT_EQ(order[0], 1u);
         EXPECT_EQ(std::get<0>(results), asio::error::operation_aborted);
       }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    asio::io_context io;
    core::Token tok;
    asio::steady_timer never(io, 1h);
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto op = run(tok, never);
          co_await std::move(op);
          finished = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run_for(5s);  // a bound for a failing run only
    EXPECT_TRUE(finished);
    EXPECT_FALSE(tok.Done());
  }
}

// A token that ends after its bound operation has completed, but before the coroutine saw the
// completion; the coroutine then releases the object the operation ran on. The cancellation
// that the token's end sends must not reach that object.
TEST(Token, EndingAfterCompletionTouchesNothing) {
  using tcp = asio::ip::tcp;
  using Case = std::function<asio::awaitable<void>(const core::Token&)>;
  const auto now = std::chrono::steady_clock::now();
  // Ends `tok` from a timer that is due before the operation's, so both complete in one pass
  // of the loop with this one first.
  auto endFirst = [now](const asio::any_io_executor& ex, const core::Token& tok) {
    auto t = std::make_shared<asio::steady_timer>(ex, now - 2s);
    t->async_wait([t, tok](auto) { tok.Cancel(); });
  };
  const std::vector<std::pair<const char*, Case>> cases = {
      {"timer",
       [&](const core::Token& tok) -> asio::awaitable<void> {
         auto ex = co_await asio::this_coro::executor;
         endFirst(ex, tok);
         auto timer = std::make_unique<asio::steady_timer>(ex, now - 1s);
         auto wait = core::Cancellable(tok, timer->async_wait(asio::deferred));
         auto [ec] = co_await std::move(wait);
         EXPECT_FALSE(ec);
         timer.reset();
       }},
      {"sleep",
       [&](const core::Token& tok) -> asio::awaitable<void> {
         auto ex = co_await asio::this_coro::executor;
         endFirst(ex, tok);
         auto sleep = core::Sleep(tok, 0ms);
         co_await std::move(sleep);
       }},
      {"socket read",
       [](const core::Token& tok) -> asio::awaitable<void> {
         auto ex = co_await asio::this_coro::executor;
         tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
         auto client = std::make_unique<tcp::socket>(ex);
         client->connect(acceptor.local_endpoint());
         tcp::socket peer = acceptor.accept();
         asio::write(peer, asio::buffer("x", 1));
         // The byte is there: the read completes as it starts, ahead of the token's end.
         asio::post(ex, [tok] { tok.Cancel(); });
         char byte = 0;
         auto read = core::Cancellable(
             tok, client->async_read_some(asio::buffer(&byte, 1), asio::deferred));
         auto [ec, n] = co_await std::move(read);
         EXPECT_FALSE(ec);
         EXPECT_EQ(byte, 'x');
         client.reset();
       }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    asio::io_context io;
    core::Token tok;
    runCoro(io, [&]() -> asio::awaitable<void> {
      auto op = run(tok);
      co_await std::move(op);
      EXPECT_TRUE(tok.Done());
      // Whatever the token's end sent lands within these turns of the loop.
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 3; ++i) {
        auto turn = asio::post(ex, asio::use_awaitable);
        co_await std::move(turn);
      }
    });
  }
}

TEST(Token, GateLetsOneInAtATimeInArrivalOrder) {
  // Each step is run to its end before the next (poll), so the order checked never depends on how
  // soon a timer fires on a busy machine.
  asio::io_context io;
  core::Gate gate;
  std::vector<std::string> log;
  core::Token impatient;
  // Goes through the gate, noting when it got in and when it left; holds it until `hold` is
  // cancelled, when there is one.
  auto visit = [&](std::string name, core::Token tok,
                   asio::steady_timer* hold) -> asio::awaitable<void> {
    auto entering = gate.Enter(tok);
    auto pass = co_await std::move(entering);
    if (!pass) {
      log.push_back(name + " gave up");
      co_return;
    }
    log.push_back(name + " in");
    if (hold) {
      auto waiting = hold->async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
    }
    log.push_back(name + " out");
  };
  asio::steady_timer hold_a(io, asio::steady_timer::time_point::max());
  asio::co_spawn(io, visit("a", core::Token(), &hold_a), asio::detached);
  asio::co_spawn(io, visit("b", impatient, nullptr), asio::detached);
  asio::co_spawn(io, visit("c", core::Token(), nullptr), asio::detached);
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a in"}));
  impatient.Cancel();  // b gives up while it waits behind a
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "b gave up"}));
  hold_a.cancel();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "b gave up", "a out", "c in", "c out"}));

  // Free again: the next one enters at once.
  log.clear();
  io.restart();
  asio::co_spawn(io, visit("d", core::Token(), nullptr), asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"d in", "d out"}));
}

// A background task that ends by an exception is logged with what it was, and only then is its
// follow-up run; one that ends normally leaves nothing.
TEST(Spawn, ReportsHowABackgroundTaskFailed) {
  std::vector<std::string> lines;
  std::mutex mu;
  core::Logger::Get().SetCapture([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  struct NotAStdException {};
  struct Case {
    std::string what;
    std::function<asio::awaitable<int>()> task;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"page stream", []() -> asio::awaitable<int> { co_return 1; }, {}},
      {"page stream",
       []() -> asio::awaitable<int> {
         throw std::runtime_error("out of memory");
         co_return 1;
       },
       {"page stream: out of memory"}},
      {"session recorder",
       []() -> asio::awaitable<int> {
         throw NotAStdException{};
         co_return 1;
       },
       {"session recorder: unknown exception"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    asio::io_context io;
    std::vector<std::string> order;
    core::Spawn(io, c.task(), c.what, [&] {
      std::lock_guard lock(mu);
      order = lines;
      order.push_back("after");
    });
    io.run();
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(lines, c.logged);
    }
    auto expected_order = c.logged;
    if (!c.logged.empty()) expected_order.push_back("after");
    EXPECT_EQ(order, expected_order);
  }
  // A follow-up that fails itself is logged too, and the loop runs on.
  lines.clear();
  asio::io_context io;
  core::Spawn(
      io,
      []() -> asio::awaitable<void> {
        throw std::runtime_error("first");
        co_return;
      },
      "shutdown", [] { throw std::runtime_error("second"); });
  io.run();
  core::Logger::Get().SetCapture(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"shutdown: first", "shutdown: second"}));
}

// Work on a pool gives its result, or its exception, to the coroutine that awaits it; the pool's
// thread lives on.
TEST(Spawn, PoolWorkCarriesItsExceptionBack) {
  asio::io_context io;
  asio::thread_pool pool(1);
  runCoro(io, [&]() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    auto failing = core::OnPool(pool, []() -> std::string {
      throw std::runtime_error("a file name that is not valid UTF-16");
    });
    std::string caught;
    try {
      auto never = co_await std::move(failing);
      ADD_FAILURE() << "no exception, got " << never;
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "a file name that is not valid UTF-16");
    EXPECT_EQ(std::this_thread::get_id(), caller);

    auto working = core::OnPool(pool, [] { return std::this_thread::get_id(); });
    const auto worker = co_await std::move(working);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
  });
  pool.join();
}

}  // namespace
