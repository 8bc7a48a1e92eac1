// A launch-monitor simulator: the device side of the WebSocket and HTTP interface the program
// talks to, for tests (in-process, on loopback) and for trying the program without a device.
//
//   WebSocket /ws/subscribe                  "shot", "updateShotClubData", "impactVideoReady"
//                                            and "appStatus" frames to every subscriber
//   GET  /api/shot/1?page=0&pageSize=1       {"data":[newest shot]} or {"data":[]}
//   GET  /static/video/<id>/marker_club_s.mp4 the shot's clip (video/mp4), 404 until ready
//   POST /shot                               pushes a new shot, answers it as JSON; with a
//                                            shot in that JSON as the body, exactly that one
//
// Every public operation may be called from any thread; network work runs on the io_context.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/token.hpp"
#include "korvane/shot.hpp"

namespace sim {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

enum class ClipMode {
  Delayed,  // a shot's clip is ready Options::ClipDelay after the shot
  Manual,   // only MakeClipReady makes a clip ready
  Never,    // no clip at all: the clip path answers 404
};

struct Options {
  std::uint16_t Port = 0;                 // 0: any free port
  Duration ShotEvery = Duration::zero();  // automatic shots; 0: none
  // The first automatic shot this long after the first client subscribes, then one every
  // ShotEvery; unset: the first one ShotEvery after the start.
  std::optional<Duration> FirstShot{};
  Duration ClubDelay = std::chrono::milliseconds(400);  // shot frame to club data
  Duration ClipDelay = std::chrono::seconds(2);         // shot to clip ready
  ClipMode Clip = ClipMode::Delayed;
  bool VideoReady = true;  // push "impactVideoReady" when a clip is ready
  std::uint64_t Seed = 0;  // random shots; 0: a random seed
};

// The embedded clip every ready shot answers with.
std::string_view Clip();

class Simulator : public std::enable_shared_from_this<Simulator> {
 public:
  // Listens on 127.0.0.1 (Options::Port) and serves on `io`.
  static core::Result<std::shared_ptr<Simulator>> Start(asio::io_context& io, Options opt);

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the address to give a client.
  std::string Host() const;

  // Makes a plausible shot, stores it as the newest in the history and pushes it: the "shot"
  // frame at once (ball data and club name), the club data as "updateShotClubData" after
  // ClubDelay, the clip as the clip mode says. Returns the whole shot (club data included).
  korvane::Shot PushShot();
  // The same with a given shot; its club members go out in the club-data frame.
  korvane::Shot PushShot(korvane::Shot shot);

  // Makes the clip of shot `id` ready now and pushes "impactVideoReady" unless notices are
  // off. False for an unknown shot or in ClipMode::Never.
  bool MakeClipReady(const std::string& id);
  void SetClipMode(ClipMode mode);
  // The clip every ready shot answers with from now on; empty: the embedded one.
  void SetClip(std::string bytes);
  void SetVideoReady(bool on);

  // The stored history, newest first; replacing it makes every listed shot's clip ready.
  std::vector<korvane::Shot> History() const;
  void SetHistory(std::vector<korvane::Shot> newest_first);

  // Sends `frame` as it is to every subscriber (text, or binary).
  void SendRaw(std::string frame, bool binary = false);
  // With false, connections opened from now on do not read, so their pings go unanswered (they
  // stay open); a connection already reading goes on answering. True resumes every one.
  void SetAnswerPings(bool on);
  std::size_t Subscribers() const;
  // How many clip requests came in so far, for any shot.
  std::size_t ClipRequests() const;
  // The close status of the last subscriber that closed with a closing handshake.
  std::optional<int> LastCloseCode() const;
  // Closes every subscriber's connection at once.
  void DropAll();
  // Stops listening, drops every connection and ends every timer.
  void Stop();

  struct conn;

 private:
  Simulator(asio::io_context& io, Options opt);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(asio::ip::tcp::socket sock);
  asio::awaitable<void> subscriber(std::shared_ptr<conn> c);
  asio::awaitable<void> writer(std::shared_ptr<conn> c);
  asio::awaitable<void> autoShots();
  void after(Duration d, std::function<void()> fn);
  void broadcast(std::string frame, bool binary = false);
  korvane::Shot makeShot();

  asio::io_context& io_;
  const Options opt_;
  std::uint16_t port_ = 0;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  core::Token stop_;
  core::Token subscribed_;  // ends when the first client subscribes (or at the stop)

  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  // A golfer hits a few shots with one club before changing: the club and the shots left.
  std::size_t club_ = 0;
  int clubShotsLeft_ = 0;
  std::int64_t next_id_ = 1;
  std::deque<korvane::Shot> history_;  // newest first
  std::set<std::string> ready_;        // shot ids whose clip is ready
  ClipMode clip_mode_;
  std::shared_ptr<const std::string> clip_;  // set by SetClip, else the embedded clip
  bool video_ready_;
  std::set<std::shared_ptr<conn>> conns_;
  std::optional<int> last_close_;
  std::size_t clip_requests_ = 0;
  std::atomic<bool> answer_pings_{true};
};

}  // namespace sim
