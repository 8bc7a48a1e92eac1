// The live state: the current shot, its clip and the connection flag, a small cache of clips,
// and every change handed to any number of subscribers.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/token.hpp"
#include "korvane/shot.hpp"

namespace overlay {

// Clip bytes are stored once and shared read-only: never copied into or out of the cache.
using ClipBytes = std::shared_ptr<const std::string>;

using TimePoint = std::chrono::system_clock::time_point;

// A snapshot of the live state, passed around by value. Its shot is a copy made under the hub's
// lock and shared read-only by every subscriber of one publish.
struct State {
  std::shared_ptr<const korvane::Shot> Shot;  // absent until the first shot
  bool Live = false;
  std::string ClipID;
  std::int64_t ClipSeq = 0;
  std::string ClipStatus;  // "waiting", "ok", "missing" or empty
  bool Connected = false;
  std::optional<TimePoint> LastShotAt;  // absent: the zero time
  // Counts the hub's publishes: two states of one hub with the same number are equal, so work
  // done for one (the View every page receives) serves them all.
  std::uint64_t Version = 0;
};

// The hub's own, mutable state; only ever touched under the hub's lock.
struct LiveState {
  std::optional<korvane::Shot> Shot;
  bool Live = false;
  std::string ClipID;
  std::int64_t ClipSeq = 0;
  std::string ClipStatus;
  bool Connected = false;
  std::optional<TimePoint> LastShotAt;
};

using Mailbox = core::Mailbox<State>;

class Hub;

// One subscriber's mailbox; unsubscribes when destroyed.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription();

  Mailbox& mailbox() const { return *box_; }
  // Stops further publishes reaching the mailbox; the mailbox is neither emptied nor closed.
  // Calling it again does nothing.
  void Unsubscribe();
  // Has every publish that reaches the mailbox call `wake` after its put, under the hub's lock
  // (so it may only post or cancel, never block): for a reader that waits on a wake-up of its
  // own instead of with Take.
  void OnPut(std::function<void()> wake);

 private:
  friend class Hub;
  std::weak_ptr<Hub> hub_;
  std::shared_ptr<Mailbox> box_;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  static constexpr std::size_t kMaxClips = 5;

  // A consistent snapshot with its own copy of the shot.
  State Snapshot();
  // A new mailbox that already holds the current state.
  Subscription Subscribe();
  // Publishes the unchanged state.
  void Touch();
  // With a shot: next clip sequence and live. Publishes in every case.
  void Replay();
  // The cached bytes for `id`, shared without a copy.
  std::optional<ClipBytes> Clip(std::string_view id);

  // Hands every published state to `watch` too, at once and in order, under the hub's lock: a
  // subscriber may skip states, this never does. `watch` must be quick, take no lock that is
  // held while calling into the hub, and not call back into the hub. There is one watch, and the
  // session recorder holds it (a second call replaces the first; nullptr ends it): anything else
  // that follows the hub takes a Subscribe, whose mailbox always holds the newest state.
  void Watch(std::function<void(const State&)> watch);

  // ---- for the device session -------------------------------------------------------------

  // Applies `change` to the state under the lock, then publishes. The change must not call
  // back into the hub.
  void update(const std::function<void(LiveState&)>& change);

  // The lock and the steps below, for callers that hold it across several of them.
  std::mutex& mu() { return mu_; }
  LiveState& stateLocked() { return state_; }
  State copyLocked() const;
  void publishLocked();
  void putClipLocked(std::string id, ClipBytes bytes);

 private:
  friend class Subscription;
  void unsubscribe(const std::shared_ptr<Mailbox>& box);
  void onPut(const std::shared_ptr<Mailbox>& box, std::function<void()> wake);

  struct clipEntry {
    std::string id;
    ClipBytes data;
  };

  std::mutex mu_;
  LiveState state_;
  std::uint64_t version_ = 0;  // publishes so far
  std::deque<clipEntry> clips_;
  // Every subscriber's mailbox, with its wake-up if it has one.
  std::unordered_map<std::shared_ptr<Mailbox>, std::function<void()>> subs_;
  std::function<void(const State&)> watch_;
};

std::shared_ptr<Hub> NewHub();

}  // namespace overlay
