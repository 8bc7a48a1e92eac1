// The session recorder: every shot the hub shows goes into the session file, and every change
// becomes a new session message for the session pages. With the session's two routes.
#include "core/logger.hpp"
#include "server/page_stream.hpp"
#include "server/server.hpp"
#include "server/session_view.hpp"

namespace server {

namespace {

// The session stream carries only the newest shots; the API gives them all.
constexpr std::size_t kStreamRows = 100;

}  // namespace

void Server::sendSessionToPages() {
  std::lock_guard lock(sessionMu_);
  // With no session page open the message is only built once one asks for it: a change costs
  // nothing more than forgetting the old one.
  if (sessionSubs_.empty()) {
    sessionMsg_.reset();
    return;
  }
  buildSessionMessageLocked();
  for (const auto& [box, wake] : sessionSubs_) {
    box->TryTake();
    box->Put(sessionMsg_);
    wake();
  }
}

void Server::buildSessionMessageLocked() {
  overlay::SessionShots shots;
  if (Shots) shots = Shots->Shots();
  auto text = json::Marshal(sessionView(shots, Hub->Snapshot(), *Settings(), kStreamRows));
  if (text) sessionMsg_ = std::make_shared<const std::string>(std::move(*text));
}

std::shared_ptr<core::Mailbox<SessionMessage>> Server::subscribeSession(
    std::function<void()> wake) {
  auto box = std::make_shared<core::Mailbox<SessionMessage>>();
  std::lock_guard lock(sessionMu_);
  sessionSubs_.emplace(box, std::move(wake));
  if (!sessionMsg_) buildSessionMessageLocked();
  box->Put(sessionMsg_);
  return box;
}

void Server::unsubscribeSession(const std::shared_ptr<core::Mailbox<SessionMessage>>& box) {
  std::lock_guard lock(sessionMu_);
  sessionSubs_.erase(box);
}

asio::awaitable<void> Server::RecordSession(core::Token run) {
  // Every shot the hub shows is kept, even one that a busy page stream would skip.
  if (Shots) {
    Shots->Record(Hub->Snapshot());
    Hub->Watch([shots = Shots](const overlay::State& s) { shots->Record(s); });
  }
  // One timer for the whole run, woken by every publish and by the run's end: following the
  // hub costs no new coroutine or registration per state. The cancel runs on this loop's
  // executor, so it can only land while the loop waits or before it looks at the mailbox again.
  const auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<asio::steady_timer>(ex);
  auto poke = [ex, w = std::weak_ptr<asio::steady_timer>(wake)] { wakeTimer(ex, w); };
  auto sub = Hub->Subscribe();
  auto& box = sub.mailbox();
  sub.OnPut(poke);
  const auto on_end = run.OnDone(poke);
  while (!run.Done()) {
    if (box.TryTake()) {
      // Every state is sent on, changed session or not: a settings change comes as one too.
      sendSessionToPages();
      continue;
    }
    wake->expires_at(asio::steady_timer::time_point::max());
    auto wait = wake->async_wait(asio::as_tuple(asio::deferred));
    co_await std::move(wait);
  }
  sub.Unsubscribe();
  Hub->Watch(nullptr);
}

asio::awaitable<std::optional<Reply>> Server::getSession(Exchange& exch) {
  overlay::SessionShots shots;
  if (Shots) shots = Shots->Shots();
  co_return writeJSON(exch.req, http::status::ok,
                      sessionView(shots, Hub->Snapshot(), Config(), /*max_rows=*/0));
}

asio::awaitable<std::optional<Reply>> Server::newSession(Exchange& exch) {
  if (!Shots) co_return Refuse(exch.req, http::status::service_unavailable, "no session file");
  // The shot on show belongs to the session that ends here.
  Shots->Clear(Hub->Snapshot());
  core::Log("started a new session");
  Hub->Touch();
  co_return ReplyTo(http::response<http::empty_body>{http::status::no_content, exch.req.version()},
                    exch.req);
}

}  // namespace server
