/*
 * Holds the one live state behind a mutex and pushes a numbered snapshot of it to the subscribers'
 * mailboxes and the watch after each change. Changes go through update, or through the Locked
 * methods by a caller that already holds mu(). A Subscription refers to its hub weakly, so it may
 * outlive the hub.
 */
#include "overlay/hub.hpp"

#include <algorithm>

namespace overlay {

std::shared_ptr<Hub> NewHub() { return std::make_shared<Hub>(); }

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // The hub's map shares ownership of the old mailbox, so it must be taken out before box_ is
    // overwritten; otherwise it would go on receiving publishes.
    Unsubscribe();
    hub_ = std::move(o.hub_);
    box_ = std::move(o.box_);
  }
  return *this;
}

Subscription::~Subscription() { Unsubscribe(); }

void Subscription::Unsubscribe() {
  // box_ is kept, so mailbox() still works afterwards.
  if (auto hub = hub_.lock(); hub && box_) hub->unsubscribe(box_);
  hub_.reset();
}

State Hub::copyLocked() const {
  State s;
  // A deep copy: a later change to the hub's shot in place, such as merging club data, cannot
  // alter a snapshot already handed out.
  if (state_.Shot) s.Shot = std::make_shared<const korvane::Shot>(*state_.Shot);
  s.Live = state_.Live;
  s.ClipID = state_.ClipID;
  s.ClipSeq = state_.ClipSeq;
  s.ClipStatus = state_.ClipStatus;
  s.Connected = state_.Connected;
  s.LastShotAt = state_.LastShotAt;
  s.Version = version_;
  return s;
}

void Hub::publishLocked() {
  // One copy of the shot per publish, shared by every subscriber; a put never waits. Every
  // change of the state is followed by a publish under the same lock, so a number always
  // stands for one state.
  ++version_;
  const State snap = copyLocked();
  for (const auto& [box, wake] : subs_) {
    box->Put(snap);
    if (wake) wake();
  }
  if (watch_) watch_(snap);
}

void Hub::Watch(std::function<void(const State&)> watch) {
  std::lock_guard lock(mu_);
  watch_ = std::move(watch);
}

void Hub::putClipLocked(std::string id, ClipBytes bytes) {
  // Storing a known id again moves it to the back as the newest. A sixth different id pushes out
  // the one at the front.
  auto same =
      std::find_if(clips_.begin(), clips_.end(), [&](const clipEntry& e) { return e.id == id; });
  if (same != clips_.end()) clips_.erase(same);
  clips_.push_back({std::move(id), std::move(bytes)});
  while (clips_.size() > kMaxClips) clips_.pop_front();
}

State Hub::Snapshot() {
  std::lock_guard lock(mu_);
  return copyLocked();
}

Subscription Hub::Subscribe() {
  Subscription sub;
  sub.hub_ = weak_from_this();
  sub.box_ = std::make_shared<Mailbox>();
  std::lock_guard lock(mu_);
  subs_.emplace(sub.box_, nullptr);
  // Registering and the first put share one lock, so no publish can come between them and then be
  // overwritten by an older state.
  sub.box_->Put(copyLocked());
  return sub;
}

void Subscription::OnPut(std::function<void()> wake) {
  if (auto hub = hub_.lock(); hub && box_) hub->onPut(box_, std::move(wake));
}

void Hub::onPut(const std::shared_ptr<Mailbox>& box, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  if (auto it = subs_.find(box); it != subs_.end()) it->second = std::move(wake);
}

void Hub::unsubscribe(const std::shared_ptr<Mailbox>& box) {
  std::lock_guard lock(mu_);
  subs_.erase(box);
}

void Hub::update(const std::function<void(LiveState&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
  publishLocked();
}

void Hub::Touch() {
  update([](LiveState&) {});
}

void Hub::Replay() {
  update([](LiveState& s) {
    if (s.Shot) {
      ++s.ClipSeq;
      s.Live = true;
    }
  });
}

std::optional<ClipBytes> Hub::Clip(std::string_view id) {
  std::lock_guard lock(mu_);
  for (const auto& e : clips_) {
    // The returned pointer keeps the bytes alive even if the cache drops the entry.
    if (e.id == id) return e.data;
  }
  return std::nullopt;
}

}  // namespace overlay
