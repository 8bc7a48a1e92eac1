// End to end, from outside: the program and a minimal relay built on the same Boost.Beast, side
// by side in one run, with a simulated launch monitor pushing shots and many pages on "/ws".
//
// The relay is the yardstick: it subscribes to the same launch monitor, pads each frame to the
// size of the program's View and hands every page the newest message only, as the hub does.
// Figures: push -> every page has the shot (median, p99), deliveries per second with shots
// pushed faster than any page can take them, CPU per delivery, the program's idle memory, and the
// time from a start to the first message on a page.
// Then every page drops at once during a fast run of shots, again and again, and the crashes
// are counted. Speed is only printed, never judged: a run fails only when something breaks.
#define BOOST_PROCESS_USE_STD_FS 1

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clip_bench.hpp"
#include "fonts_bench.hpp"
#include "process_stats.hpp"
#include "sim/sim.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bp = boost::process;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the minimal relay (its own process) --------------------------------------------------

struct RelayPage {
  explicit RelayPage(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::shared_ptr<const std::string> pending;  // the newest message not yet sent
  bool writing = false;
  bool dead = false;
};

class Relay {
 public:
  Relay(asio::io_context& io, std::size_t pad) : io_(io), pad_(pad) {}

  // Like the hub, the relay holds a state (the newest shot frame and the newest club-data frame)
  // and every message carries all of it, so a page that only gets the newest misses nothing.
  void publish(std::string_view frame) {
    if (frame.find("\"updateShotClubData\"") != std::string_view::npos) {
      club_ = frame;
    } else if (frame.find("\"event\":\"shot\"") != std::string_view::npos) {
      shot_ = frame;
    }
    std::string msg = R"({"shot":)";
    msg += shot_.empty() ? "null" : shot_;
    msg += R"(,"club":)";
    msg += club_.empty() ? "null" : club_;
    msg += R"(,"pad":")";
    if (msg.size() + 2 < pad_) msg.append(pad_ - msg.size() - 2, 'x');
    msg += "\"}";
    latest_ = std::make_shared<const std::string>(std::move(msg));
    for (const auto& p : pages_) {
      p->pending = latest_;
      deliver(p);
    }
  }

  asio::awaitable<void> page(tcp::socket sock) {
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);  // a View goes out whole, at once
    auto p = std::make_shared<RelayPage>(std::move(sock));
    auto op1 = p->ws.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [aec] = co_await std::move(op1);
    if (aec) co_return;
    p->ws.text(true);
    pages_.insert(p);
    p->pending = latest_;
    deliver(p);
    beast::flat_buffer buf;
    for (;;) {
      auto op2 = p->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(op2);
      if (ec) break;
      buf.clear();
    }
    p->dead = true;
    pages_.erase(p);
    beast::get_lowest_layer(p->ws).socket().close(ignored);
  }

 private:
  void deliver(const std::shared_ptr<RelayPage>& p) {
    if (p->writing || p->dead || !p->pending) return;
    p->writing = true;
    auto msg = std::move(p->pending);
    p->ws.async_write(asio::buffer(*msg), [this, p, msg](beast::error_code ec, std::size_t) {
      p->writing = false;
      if (ec) {
        p->dead = true;
        pages_.erase(p);
        return;
      }
      deliver(p);
    });
  }

  asio::io_context& io_;
  std::size_t pad_;
  std::string shot_, club_;
  std::shared_ptr<const std::string> latest_;
  std::set<std::shared_ptr<RelayPage>> pages_;
};

asio::awaitable<void> relayLink(Relay& relay, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    websocket::stream<beast::tcp_stream> ws(ex);
    tcp::resolver resolver(ex);
    auto op3 = resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    auto [rec, eps] = co_await std::move(op3);
    if (!rec) {
      auto op4 =
          beast::get_lowest_layer(ws).async_connect(eps, asio::as_tuple(asio::use_awaitable));
      auto [cec, ep] = co_await std::move(op4);
      if (!cec) {
        auto op5 = ws.async_handshake(host + ":" + port, "/ws/subscribe",
                                      asio::as_tuple(asio::use_awaitable));
        auto [hec] = co_await std::move(op5);
        beast::flat_buffer buf;
        while (!hec) {
          auto op6 = ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
          auto [ec, n] = co_await std::move(op6);
          if (ec) break;
          relay.publish(beast::buffers_to_string(buf.data()));
          buf.clear();
        }
      }
    }
    asio::steady_timer wait(ex, 200ms);
    auto op7 = wait.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(op7);
  }
}

asio::awaitable<void> relayAccept(Relay& relay, tcp::acceptor& acceptor) {
  for (;;) {
    auto op8 = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [ec, sock] = co_await std::move(op8);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), relay.page(std::move(sock)), asio::detached);
  }
}

int relayMain(std::uint16_t port, const std::string& korvane, std::size_t pad) {
  asio::io_context io;
  Relay relay(io, pad);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const auto colon = korvane.rfind(':');
  asio::co_spawn(io, relayLink(relay, korvane.substr(0, colon), korvane.substr(colon + 1)),
                 asio::detached);
  asio::co_spawn(io, relayAccept(relay, acceptor), asio::detached);
  io.run();
  return 0;
}

// ---- pages --------------------------------------------------------------------------------

// The shot number a message carries in its ball speed: the View's formatted metric, or the
// relayed frame's raw number. Nothing for anything else (club data, states without a shot).
std::optional<int> shotNumber(std::string_view msg) {
  constexpr std::string_view kKey = "\"ballSpeed\":";
  auto at = msg.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  at += kKey.size();
  if (at < msg.size() && msg[at] == '{') {
    constexpr std::string_view kValue = "\"value\":\"";
    at = msg.find(kValue, at);
    if (at == std::string_view::npos) return std::nullopt;
    at += kValue.size();
  }
  double v = 0;
  auto [p, ec] = std::from_chars(msg.data() + at, msg.data() + msg.size(), v);
  if (ec != std::errc() || v < 1) return std::nullopt;
  return static_cast<int>(v + 0.5);
}

struct Board;

struct Page {
  explicit Page(asio::io_context& io) : ws(io) {}
  websocket::stream<beast::tcp_stream> ws;
  int last = 0;  // the newest shot number this page has
  bool open = false;
};

// Every page of one target, and what they have received.
struct Board {
  explicit Board(asio::io_context& io) : io(io), done(io) {}
  asio::io_context& io;
  std::uint16_t port = 0;
  std::vector<std::shared_ptr<Page>> pages;
  int want = 0;          // the shot number being waited for
  std::size_t have = 0;  // pages that have it
  std::size_t opened = 0;
  std::size_t first_views = 0;  // pages that got their first message
  Clock::time_point last_at;
  std::uint64_t deliveries = 0;
  std::size_t message_size = 0;
  asio::steady_timer done;  // cancelled when every page has `want`, or every page is open

  void message(Page& p, std::string_view msg) {
    ++deliveries;
    if (p.last == 0) {
      p.last = -1;
      if (++first_views == pages.size()) done.cancel();
    }
    const auto n = shotNumber(msg);
    if (!n) return;
    message_size = msg.size();
    if (*n == want && p.last != want) {
      p.last = want;
      if (++have == pages.size()) {
        last_at = Clock::now();
        done.cancel();
      }
    }
  }
};

asio::awaitable<void> runPage(Board& b, std::shared_ptr<Page> p) {
  auto& sock = beast::get_lowest_layer(p->ws);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), b.port);
  // A target that has just been started may not listen yet.
  for (int tries = 0;; ++tries) {
    auto connect = sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    auto [cec] = co_await std::move(connect);
    if (!cec) {
      beast::error_code ignored;
      sock.socket().set_option(tcp::no_delay(true), ignored);
      break;
    }
    if (tries == 100) co_return;
    sock.close();
    asio::steady_timer pause(b.io, 50ms);
    auto wait = pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
  auto op9 = p->ws.async_handshake(fmt::format("127.0.0.1:{}", b.port), "/ws",
                                   asio::as_tuple(asio::use_awaitable));
  auto [hec] = co_await std::move(op9);
  if (hec) co_return;
  p->open = true;
  beast::flat_buffer buf;
  for (;;) {
    auto op10 = p->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op10);
    if (ec || !p->open) break;
    const auto data = buf.cdata();
    b.message(*p, std::string_view(static_cast<const char*>(data.data()), data.size()));
    buf.consume(buf.size());
  }
  p->open = false;
}

// Waits until `ready` holds or `limit` passes; the board's timer wakes it early.
asio::awaitable<bool> waitFor(Board& b, std::function<bool()> ready, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= end) co_return false;
    b.done.expires_at(std::min(end, Clock::now() + 50ms));
    auto op11 = b.done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(op11);
  }
  co_return true;
}

void dropAll(Board& b) {
  for (auto& p : b.pages) {
    p->open = false;
    beast::error_code ignored;
    beast::get_lowest_layer(p->ws).socket().close(ignored);
  }
  b.pages.clear();
}

// Opens `n` pages and waits until every one has its first message.
asio::awaitable<bool> openPages(Board& b, std::size_t n) {
  dropAll(b);
  b.first_views = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto p = std::make_shared<Page>(b.io);
    b.pages.push_back(p);
    asio::co_spawn(b.io, runPage(b, p), asio::detached);
  }
  auto ready = [&] { return b.first_views == b.pages.size(); };
  auto opened = waitFor(b, ready, 20s);
  const bool ok = co_await std::move(opened);
  co_return ok;
}

// ---- the launch monitor and the targets ---------------------------------------------------

std::shared_ptr<sim::Simulator> g_lm;
int g_shot = 0;

int pushShot() {
  g_shot = g_shot % 8000 + 1;
  korvane::Shot s;
  s.IsSuccess = s.ClubIsSuccess = true;
  s.BallSpeed = 100 + g_shot;  // the shot number, readable from every message
  s.VLA = 12.1, s.HLA = -1.3, s.SpinRate = 2650, s.SpinAxis = -3.2, s.Carry = 251.6;
  s.Total = 274.9, s.Offline = -6.2, s.Height = 88.4, s.ClubSpeed = 104.1, s.Smash = 1.46;
  s.ClubName = "Driver";
  g_lm->PushShot(std::move(s));
  return 100 + g_shot;
}

std::uint16_t freePort(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

struct Target {
  std::string name;
  std::vector<std::string> args;  // program and arguments
  std::unique_ptr<bp::child> proc;
  std::unique_ptr<Board> board;
  int crashes = 0;

  void start(asio::io_context& io, const fs::path& log) {
    // One board for the target's whole life: pages of an earlier process may still finish.
    if (!board) board = std::make_unique<Board>(io);
    board->port = freePort(io);
    auto a = args;
    a.push_back(std::to_string(board->port));
    proc = std::make_unique<bp::child>(a, bp::std_out > bp::null, bp::std_err > log.string(),
                                       bp::std_in < bp::null);
  }
  bool running() { return proc && proc->running(); }
  void stop() {
    if (proc && proc->running()) {
      proc->terminate();
    }
    if (proc) proc->wait();
  }
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Options {
  std::string program = "build/korvane-overlay";
  std::vector<std::size_t> pages{1, 20, 200, 500};
  int shots = 200;             // per page count, for the latency figures
  Clock::duration flood = 3s;  // the deliveries-per-second run
  std::size_t flood_pages = 500;
  int drops = 50;  // repetitions of the all-pages-drop scenario
  std::size_t drop_pages = 200;
  std::vector<std::string> font_dirs;
  bool fonts = true;
  bool clips = true;
  int starts = 20;  // starts of each target for the start-up figure
};

// Push -> every page has the shot, one sample per shot, and the shots that never arrived.
struct Latency {
  std::vector<double> ms;
  int lost = 0;
};

asio::awaitable<void> measureLatency(Board& b, std::size_t n, int shots, Latency& out) {
  auto opening = openPages(b, n);
  const bool opened = co_await std::move(opening);
  if (!opened) {
    out.lost += shots;
    co_return;
  }
  for (int i = 0; i < shots; ++i) {
    b.have = 0;
    const auto t0 = Clock::now();
    b.want = pushShot();
    auto all = [&] { return b.have == b.pages.size(); };
    auto waiting = waitFor(b, all, 10s);
    const bool got = co_await std::move(waiting);
    if (!got) {
      ++out.lost;
      continue;
    }
    out.ms.push_back(std::chrono::duration<double, std::milli>(b.last_at - t0).count());
  }
}

struct Flood {
  double per_second = 0;
  std::optional<double> cpu_us;  // target CPU per delivery
};

// Shots every `gap` for `run`: deliveries counted over the run after a short warm-up.
asio::awaitable<void> pushFor(asio::io_context& io, Clock::duration run, Clock::duration gap) {
  asio::steady_timer t(io);
  const auto end = Clock::now() + run;
  auto next = Clock::now();
  while (Clock::now() < end) {
    pushShot();
    next += gap;
    t.expires_at(next);
    auto op12 = t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(op12);
  }
}

asio::awaitable<Flood> measureFlood(Target& t, std::size_t n, Clock::duration run) {
  Flood out;
  Board& b = *t.board;
  auto opening = openPages(b, n);
  const bool opened = co_await std::move(opening);
  if (!opened) co_return out;
  auto& io = b.io;
  auto warm = pushFor(io, 300ms, 500us);
  co_await std::move(warm);
  const auto d0 = b.deliveries;
  const auto c0 = cpuSeconds(t.proc->id());
  const auto t0 = Clock::now();
  auto flood = pushFor(io, run, 500us);
  co_await std::move(flood);
  const auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto c1 = cpuSeconds(t.proc->id());
  const auto got = b.deliveries - d0;
  out.per_second = static_cast<double>(got) / secs;
  if (c0 && c1 && got > 0) out.cpu_us = (*c1 - *c0) * 1e6 / static_cast<double>(got);
  // Let the last shots drain before the next measurement.
  asio::steady_timer settle(io, 300ms);
  auto op13 = settle.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(op13);
  co_return out;
}

// Every page drops at once in the middle of a fast run of shots; the target must stay up and
// serve a new page. Gives the number of repetitions after which it was gone (then restarted).
asio::awaitable<int> measureDrops(Target& t, fs::path log, std::size_t n, int reps) {
  int crashes = 0;
  for (int i = 0; i < reps; ++i) {
    Board& b = *t.board;
    auto opening = openPages(b, n);
    const bool opened = co_await std::move(opening);
    if (opened) {
      auto run = pushFor(b.io, 30ms, 200us);
      co_await std::move(run);
      dropAll(b);
      auto more = pushFor(b.io, 30ms, 200us);
      co_await std::move(more);
    }
    bool alive = t.running();
    if (alive) {
      auto probe = openPages(b, 1);
      alive = co_await std::move(probe);
    }
    if (!alive) {
      ++crashes;
      t.stop();
      t.start(b.io, log);
      auto up = openPages(*t.board, 1);
      co_await std::move(up);
    }
  }
  dropAll(*t.board);
  co_return crashes;
}

std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}x", a / b) : "-"; }

// From the start of a process of `t` to the first message on a page of its "/ws", in ms: the
// page tries to connect every 0.1 ms until the process listens. A program starts as on a new
// machine, with settings of its own in `fresh` (none yet). Nothing when no message came.
std::optional<double> firstMessageMs(const Target& t, const fs::path& log, const fs::path& fresh) {
  asio::io_context io;
  const auto port = freePort(io);
  auto args = t.args;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-config") args[i + 1] = (fresh / "config.json").string();
  }
  args.push_back(std::to_string(port));
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  const auto t0 = Clock::now();
  const auto spawned = spawnQuiet(std::move(args), log.string());
  if (!spawned) return std::nullopt;
  const pid_t pid = *spawned;
  bool reaped = false;  // it ended by itself (and its pid may be another process's now)
  auto running = [&] {
    reaped = reaped || waitpid(pid, nullptr, WNOHANG) == pid;
    return !reaped;
  };
  std::optional<double> out;
  while (Clock::now() - t0 < 5s && running()) {
    websocket::stream<tcp::socket> ws(io);
    beast::error_code ec;
    ws.next_layer().connect(ep, ec);
    if (ec) {
      std::this_thread::sleep_for(100us);
      continue;
    }
    ws.handshake(fmt::format("127.0.0.1:{}", port), "/ws", ec);
    beast::flat_buffer buf;
    if (!ec) ws.read(buf, ec);
    if (!ec) out = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    break;
  }
  if (!reaped) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  return out;
}

// Start -> first message, program and relay taking turns, each program with new settings.
void printStartTimes(const Target& prog, const Target& relay, const fs::path& work, int runs) {
  fmt::print("\nstart -> first message on a page ({} starts each, ms)\n", runs);
  std::vector<double> p, r;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    const fs::path fresh = work / fmt::format("start-{}", i);
    fs::create_directories(fresh);
    const auto pt = firstMessageMs(prog, work / "program-start.log", fresh);
    const auto rt = firstMessageMs(relay, work / "relay-start.log", fresh);
    if (pt) p.push_back(*pt);
    if (rt) r.push_back(*rt);
    failed += !pt + !rt;
  }
  fmt::print("  program median {:.2f}, min {:.2f}\n  relay   median {:.2f}, min {:.2f}\n{}",
             quantile(p, 0.5), quantile(p, 0), quantile(r, 0.5), quantile(r, 0),
             failed ? fmt::format("  ({} starts gave no message)\n", failed) : "");
  std::fflush(stdout);
}

asio::awaitable<int> run(asio::io_context& io, Options opt, fs::path self, fs::path work) {
  Target prog;
  prog.name = "program";
  prog.args = {fs::absolute(opt.program).string(), "-korvane", g_lm->Host(), "-config",
               (work / "config.json").string(),    "-port"};
  prog.start(io, work / "program.log");
  auto up = openPages(*prog.board, 1);
  const bool up_ok = co_await std::move(up);
  if (!up_ok) {
    fmt::print(stderr, "the program did not serve a View; see {}\n",
               (work / "program.log").string());
    co_return 1;
  }
  // Idle memory, then one shot for the size of a View with a shot.
  asio::steady_timer settle(io, 500ms);
  auto op14 = settle.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(op14);
  const auto rss = rssMiB(prog.proc->id());
  prog.board->have = 0;
  prog.board->want = pushShot();
  auto one = waitFor(
      *prog.board, [&] { return prog.board->have == 1; }, 10s);
  co_await std::move(one);
  const std::size_t view_size = prog.board->message_size;

  Target relay;
  relay.name = "relay";
  relay.args = {self.string(), "--relay", "--korvane",
                g_lm->Host(),  "--pad",   std::to_string(view_size),
                "--port"};
  relay.start(io, work / "relay.log");
  auto rup = openPages(*relay.board, 1);
  const bool rup_ok = co_await std::move(rup);
  if (!rup_ok) {
    fmt::print(stderr, "the relay did not start; see {}\n", (work / "relay.log").string());
    co_return 1;
  }

  fmt::print("View {} bytes; program idle RSS {}\n", view_size,
             rss ? fmt::format("{:.2f} MiB", *rss) : "-");
  fmt::print("\npush -> all pages have the shot ({} shots each, ms)\n", opt.shots);
  fmt::print("{:>6} | {:>9} {:>9} | {:>9} {:>9} | {:>8} {:>8}\n", "pages", "prog med", "prog p99",
             "relay med", "relay p99", "med x", "p99 x");
  for (auto n : opt.pages) {
    // Program and relay take turns, a block of shots each, so that a change in the machine's
    // load during the run weighs on both alike.
    constexpr int kBlocks = 5;
    Latency p, r;
    for (int k = 0; k < kBlocks; ++k) {
      const int shots = opt.shots / kBlocks + (k < opt.shots % kBlocks ? 1 : 0);
      auto pl = measureLatency(*prog.board, n, shots, p);
      co_await std::move(pl);
      dropAll(*prog.board);
      auto rl = measureLatency(*relay.board, n, shots, r);
      co_await std::move(rl);
      dropAll(*relay.board);
    }
    const double pmed = quantile(p.ms, 0.5), pp99 = quantile(p.ms, 0.99);
    const double rmed = quantile(r.ms, 0.5), rp99 = quantile(r.ms, 0.99);
    fmt::print(
        "{:>6} | {:>9.3f} {:>9.3f} | {:>9.3f} {:>9.3f} | {:>8} {:>8}{}\n", n, pmed, pp99, rmed,
        rp99, ratio(pmed, rmed), ratio(pp99, rp99),
        p.lost + r.lost ? fmt::format("  (lost: program {}, relay {})", p.lost, r.lost) : "");
    std::fflush(stdout);
  }

  fmt::print("\ndeliveries per second, {} pages, a shot every 0.5 ms for {:.1f} s\n",
             opt.flood_pages, std::chrono::duration<double>(opt.flood).count());
  auto pf = measureFlood(prog, opt.flood_pages, opt.flood);
  const Flood pfl = co_await std::move(pf);
  dropAll(*prog.board);
  auto rf = measureFlood(relay, opt.flood_pages, opt.flood);
  const Flood rfl = co_await std::move(rf);
  dropAll(*relay.board);
  auto cpu = [](const Flood& f) {
    return f.cpu_us ? fmt::format("{:.1f} us CPU each", *f.cpu_us) : std::string("-");
  };
  fmt::print("  program {:>9.0f}/s ({})\n  relay   {:>9.0f}/s ({})\n  program/relay {}\n",
             pfl.per_second, cpu(pfl), rfl.per_second, cpu(rfl),
             ratio(pfl.per_second, rfl.per_second));
  std::fflush(stdout);

  fmt::print("\nevery page drops at once during a fast run of shots: {} pages, {} times\n",
             opt.drop_pages, opt.drops);
  auto pd = measureDrops(prog, work / "program.log", opt.drop_pages, opt.drops);
  const int pcrash = co_await std::move(pd);
  auto rd = measureDrops(relay, work / "relay.log", opt.drop_pages, opt.drops);
  const int rcrash = co_await std::move(rd);
  fmt::print("  crashes: program {}, relay {}\n", pcrash, rcrash);
  std::fflush(stdout);

  printStartTimes(prog, relay, work, opt.starts);

  if (opt.clips) {
    // A shot with its clip, fetched by the program, then served to wrk beside nginx: the
    // simulator's short clip, then one of the size a launch monitor's impact video can have.
    std::string large(4u << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 7);
    for (const std::string_view clip : {sim::Clip(), std::string_view(large)}) {
      g_lm->SetClip(std::string(clip));
      const auto shot = g_lm->PushShot();
      g_lm->MakeClipReady(shot.ShotID);
      asio::steady_timer fetch(io, 1500ms);
      auto op15 = fetch.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(op15);
      PrintClipFigures(
          fmt::format("http://127.0.0.1:{}/clip/{}.mp4", prog.board->port, shot.ShotID),
          prog.proc->id(), clip, work);
      if (!prog.proc->running()) {
        fmt::print("  the program ended during the clip figures (exit {}); see {}\n",
                   prog.proc->native_exit_code(), (work / "program.log").string());
        co_return 2;
      }
    }
  }
  if (opt.fonts) PrintFontFigures(opt.font_dirs);

  prog.stop();
  relay.stop();
  co_return pcrash > 0 ? 2 : 0;
}

constexpr std::string_view kUsage = R"(usage: korvane-stream-bench [flags]
  --program PATH     the program to measure (default build/korvane-overlay)
  --pages N,N,...    page counts for the latency figures (default 1,20,200,500)
  --shots N          shots per page count (default 200)
  --flood SECONDS    length of the deliveries-per-second run (default 3)
  --flood-pages N    pages in that run (default 500)
  --drops N          repetitions of the all-pages-drop scenario (default 50)
  --drop-pages N     pages in it (default 200)
  --font-dir DIR     a font folder for the font figures (repeatable; default the system's)
  --no-fonts         leave out the font figures
  --no-clips         leave out the clip figures (they need wrk and nginx)
  --starts N         starts of each for the start-up figure (default 20)
)";

std::vector<std::size_t> parseList(std::string_view s) {
  std::vector<std::size_t> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    out.push_back(std::stoul(std::string(s.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::optional<std::uint16_t> relay_port;
  std::string korvane;
  std::size_t pad = 0;
  bool relay = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(fmt::format("{} needs a value", a));
        return argv[++i];
      };
      if (a == "--relay") {
        relay = true;
      } else if (a == "--port") {
        relay_port = static_cast<std::uint16_t>(std::stoul(next()));
      } else if (a == "--korvane") {
        korvane = next();
      } else if (a == "--pad") {
        pad = std::stoul(next());
      } else if (a == "--program") {
        opt.program = next();
      } else if (a == "--pages") {
        opt.pages = parseList(next());
      } else if (a == "--shots") {
        opt.shots = std::stoi(next());
      } else if (a == "--flood") {
        opt.flood = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::stod(next())));
      } else if (a == "--flood-pages") {
        opt.flood_pages = std::stoul(next());
      } else if (a == "--drops") {
        opt.drops = std::stoi(next());
      } else if (a == "--drop-pages") {
        opt.drop_pages = std::stoul(next());
      } else if (a == "--font-dir") {
        opt.font_dirs.push_back(next());
      } else if (a == "--no-fonts") {
        opt.fonts = false;
      } else if (a == "--starts") {
        opt.starts = std::stoi(next());
      } else if (a == "--no-clips") {
        opt.clips = false;
      } else if (a == "-h" || a == "--help") {
        fmt::print("{}", kUsage);
        return 0;
      } else {
        throw std::runtime_error(fmt::format("unknown flag {}", a));
      }
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "korvane-stream-bench: {}\n{}", e.what(), kUsage);
    return 2;
  }
  if (relay) return relayMain(relay_port.value_or(0), korvane, pad);

  // The launch monitor runs on a thread of its own, like a device on the network.
  asio::io_context lm_io;
  sim::Options so;
  so.ClubDelay = Clock::duration::zero();
  so.Clip = sim::ClipMode::Manual;
  so.Seed = 1;
  auto lm = sim::Simulator::Start(lm_io, so);
  if (!lm) {
    fmt::print(stderr, "korvane-stream-bench: {}\n", lm.error().What());
    return 1;
  }
  g_lm = *lm;
  auto guard = asio::make_work_guard(lm_io);
  std::thread lm_thread([&] { lm_io.run(); });

  const fs::path work = fs::temp_directory_path() / fmt::format("korvane-bench-{}", getpid());
  fs::create_directories(work);
  const fs::path self = fs::canonical("/proc/self/exe");

  asio::io_context io;
  int rc = 1;
  asio::co_spawn(io, run(io, opt, self, work), [&](std::exception_ptr e, int r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        fmt::print(stderr, "korvane-stream-bench: {}\n", ex.what());
      }
    }
    rc = e ? 1 : r;
    io.stop();
  });
  io.run();
  g_lm->Stop();
  guard.reset();
  lm_io.stop();
  lm_thread.join();
  std::error_code ignored;
  // KO_BENCH_KEEP=1 keeps the folder with the program's log.
  if (!std::getenv("KO_BENCH_KEEP")) fs::remove_all(work, ignored);
  return rc;
}
