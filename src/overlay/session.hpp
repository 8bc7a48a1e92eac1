// The device session: keeps the program connected to the launch monitor and turns what it says
// into changes of the hub — shots at once, their clips by pushed notice or by polling, and the
// latest stored shot on connect and on request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/token.hpp"
#include "korvane/client.hpp"
#include "korvane/events.hpp"
#include "overlay/hub.hpp"

namespace overlay {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// The wait before connection attempt `n` (counted from 0): 1 s doubled min(n, 5) times, at most
// 30 s.
Duration DefaultBackoff(int n);

// An RFC 3339 date-time ("2024-05-01T14:03:07.25+02:00"); nothing when it does not parse.
std::optional<TimePoint> ParseRFC3339(std::string_view s);

// Create it with std::make_shared: the tasks it starts keep it alive until they end.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<const korvane::Client> client, std::shared_ptr<overlay::Hub> hub);

  const std::shared_ptr<overlay::Hub> Hub;
  // Zero (or empty) fields get their defaults when Run starts; set them before that.
  Duration ClipWait{};    // first clip poll after a pushed shot; default 3 s
  Duration ClipPoll{};    // between clip polls and video fetch attempts; default 1 s
  Duration ClipGiveUp{};  // a pushed shot's clip is "missing" after this; default 15 s
  std::function<Duration(int)> Backoff;  // default DefaultBackoff

  // Connects, reconnects with back-off and handles every pushed event until `run` ends. Call
  // it once; the tasks it starts run on the caller's executor and end with `run`.
  asio::awaitable<void> Run(core::Token run);

  // Runs Run on `ex` as a background task that lasts as long as `run`: a run that ends by an
  // exception is logged ("link to the Korvane: ...") and started again after the back-off,
  // like a failed connection attempt.
  void Start(const asio::any_io_executor& ex, core::Token run);

  // Installs the launch monitor's newest stored shot and its clip, even when it is the current
  // shot. No stored shot is no error. On error nothing changes.
  asio::awaitable<core::Result<void>> LoadLatest(core::Token tok);

  // Switches to a new launch-monitor address: an open connection ends at once and the next
  // one goes to `host` without back-off. Fetches under way finish with the old client.
  void SetHost(std::string host);

  // The client for the next connection attempt and every new fetch.
  std::shared_ptr<const korvane::Client> client();

 private:
  void defaults();
  bool current(std::int64_t gen);
  // The run's token while Run runs, else `tok`: work that outlives a connection (clip fetches,
  // fallbacks) ends with the run, not with the connection.
  core::Token runTokenOr(const core::Token& tok);
  core::Token runTokenOrLocked(const core::Token& tok);  // mu_ held
  // Starts one of the session's tasks; `what` names it in the log line of its failure.
  void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string what);
  void startRun(const asio::any_io_executor& ex, core::Token run, bool again);
  asio::awaitable<void> runAgain(core::Token run, bool again);
  void endFailedRun();

  std::function<void(korvane::Event)> handle(core::Token conn, asio::any_io_executor ex);
  void onShot(const core::Token& tok, const asio::any_io_executor& ex, korvane::Shot shot);
  void onClubData(const std::string& payload);
  void onVideoReady(const core::Token& conn, const asio::any_io_executor& ex,
                    const std::string& id);
  asio::awaitable<void> fallback(core::Token tok, std::int64_t gen, std::string id);
  asio::awaitable<void> fetchVideo(core::Token tok, std::int64_t gen, std::string id);
  bool publishClip(std::int64_t gen, const std::string& id, const ClipBytes& bytes);
  // Marks clip `id` as being downloaded for as long as the result lives; empty when a download
  // of it is already under way.
  std::shared_ptr<void> claimClip(const std::string& id);
  asio::awaitable<core::Result<void>> load(core::Token tok, bool onlyIfNew);
  asio::awaitable<void> loadIfNew(core::Token tok);

  // Guards every field below. Taken before the hub's lock, never across a wait.
  std::mutex mu_;
  std::shared_ptr<const korvane::Client> client_;
  std::int64_t gen_ = 0;                   // + 1 for every pushed shot and every installed load
  std::optional<core::Token> cancelFall_;  // the current shot's clip fallback
  std::optional<core::Token> cancelConn_;  // the current connection attempt
  bool hostChanged_ = false;
  std::optional<core::Token> runCtx_;
  std::set<std::string> fetching_;  // clips with a download under way
  // Connection attempts that failed in a row; only the run task (and its restart) touch it.
  int attempts_ = 0;
};

}  // namespace overlay
