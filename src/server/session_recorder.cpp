// The session recorder: every shot the hub shows goes into the session (and so into the shots
// database), and every change becomes a new session message for the session pages. With the
// session's two routes.
#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>

#include "core/logger.hpp"
#include "server/page_stream.hpp"
#include "server/server.hpp"
#include "server/session_view.hpp"

namespace server {

namespace {

// The page's own default, for a count it can't read.
constexpr std::size_t kPageRows = 10;

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `v` written again, each metric's cell (an object with a "value") without its "key" and
// "label".
void writeShortCells(json::Writer& w, const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Array:
      w.BeginArray();
      for (const auto& item : v.items) writeShortCells(w, item);
      w.EndArray();
      return;
    case json::Kind::Object: {
      const bool cell =
          std::ranges::any_of(v.members, [](const auto& m) { return m.first == "value"; });
      w.BeginObject();
      for (const auto& [name, member] : v.members) {
        if (cell && (name == "key" || name == "label")) continue;
        w.Key(name);
        writeShortCells(w, member);
      }
      w.EndObject();
      return;
    }
    default:
      w.RawText(v.raw);
  }
}

// The session as a page that asks for `ask` gets it: `v` holds at least as many shots as will
// be sent, and loses the rest.
SessionMessage encodeFor(SessionView& v, SessionAsk ask) {
  if (v.Shots.size() > ask.rows) v.Shots.resize(ask.rows);
  auto text = json::Marshal(v);
  if (!text) return nullptr;
  if (ask.shortCells) {
    auto parsed = json::Parse(*text);
    if (!parsed) return nullptr;
    json::Writer w;
    writeShortCells(w, *parsed);
    text = std::move(w).Finish();
    if (!text) return nullptr;
  }
  return std::make_shared<const std::string>(std::move(*text));
}

}  // namespace

SessionAsk sessionAsk(std::string_view target) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return {.rows = kPageRows};
  const auto params = u->params();
  SessionAsk ask;
  const auto cells = params.find("cells");
  ask.shortCells = cells != params.end() && (*cells).value == "short";
  const auto it = params.find("rows");
  if (it == params.end()) return ask;  // kSessionStreamRows
  const std::string value = (*it).value;
  std::size_t i = 0;
  while (i < value.size() && isSpace(value[i])) ++i;
  if (i < value.size() && value[i] == '+') ++i;
  std::size_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = std::min(n * 10 + static_cast<std::size_t>(value[i] - '0'), kSessionStreamRows + 1);
  }
  ask.rows = n == 0 ? kPageRows : std::min(n, kSessionStreamRows);
  return ask;
}

void Server::sendSessionToPages() {
  // With no session page open nothing is built: a page that comes builds its own.
  if (sessionFeeds_.empty()) return;
  overlay::SessionShots shots;
  if (Shots) shots = Shots->Shots();
  // One View for every feed, the largest first; each takes its own rows from it.
  auto view = sessionView(shots, Hub->Snapshot(), *Settings(), sessionFeeds_.begin()->first.rows);
  for (auto& [ask, feed] : sessionFeeds_) {
    auto msg = encodeFor(view, ask);
    // Several states in a row often show the same session: the pages already have it.
    if (!msg || (feed.msg && *feed.msg == *msg)) continue;
    feed.msg = std::move(msg);
    for (const auto& [box, wake] : feed.pages) {
      box->Put(feed.msg);
      wake();
    }
  }
}

std::shared_ptr<core::Mailbox<SessionMessage>> Server::subscribeSession(
    SessionAsk ask, std::function<void()> wake) {
  auto box = std::make_shared<core::Mailbox<SessionMessage>>();
  auto [it, fresh] = sessionFeeds_.try_emplace(ask);
  auto& feed = it->second;
  if (fresh) {
    overlay::SessionShots shots;
    if (Shots) shots = Shots->Shots();
    auto view = sessionView(shots, Hub->Snapshot(), *Settings(), ask.rows);
    feed.msg = encodeFor(view, ask);
  }
  feed.pages.emplace(box, std::move(wake));
  box->Put(feed.msg);
  return box;
}

void Server::unsubscribeSession(SessionAsk ask,
                                const std::shared_ptr<core::Mailbox<SessionMessage>>& box) {
  const auto it = sessionFeeds_.find(ask);
  if (it == sessionFeeds_.end()) return;
  it->second.pages.erase(box);
  if (it->second.pages.empty()) sessionFeeds_.erase(it);
}

asio::awaitable<void> Server::RecordSession(core::Token run) {
  const auto ex = co_await asio::this_coro::executor;
  // One timer for the whole run, woken by every publish, by a session the store changed by itself
  // and by the run's end: following the hub costs no new coroutine or registration per state. The
  // cancel runs on this loop's executor, so it can only land while the loop waits or before it
  // looks at the mailbox again.
  auto wake = std::make_shared<asio::steady_timer>(ex);
  auto poke = [ex, w = std::weak_ptr<asio::steady_timer>(wake)] { wakeTimer(ex, w); };
  auto reloaded = std::make_shared<std::atomic<bool>>(false);
  // Every shot the hub shows is kept, even one that a busy page stream would skip.
  if (Shots) {
    Shots->Record(Hub->Snapshot());
    Hub->Watch([shots = Shots](const overlay::State& s) { shots->Record(s); });
    Shots->OnReload([reloaded, poke] {
      reloaded->store(true);
      poke();
    });
  }
  auto sub = Hub->Subscribe();
  auto& box = sub.mailbox();
  sub.OnPut(poke);
  const auto on_end = run.OnDone(poke);
  while (!run.Done()) {
    // Every state may change the session's messages: a settings change comes as one too.
    const bool took = box.TryTake().has_value();
    if (took || reloaded->exchange(false)) {
      sendSessionToPages();
      continue;
    }
    wake->expires_at(asio::steady_timer::time_point::max());
    auto wait = wake->async_wait(asio::as_tuple(asio::deferred));
    co_await std::move(wait);
  }
  sub.Unsubscribe();
  Hub->Watch(nullptr);
  if (Shots) Shots->OnReload(nullptr);
}

asio::awaitable<std::optional<Reply>> Server::getSession(Exchange& exch) {
  overlay::SessionShots shots;
  if (Shots) shots = Shots->Shots();
  co_return writeJSON(exch.req, http::status::ok,
                      sessionView(shots, Hub->Snapshot(), Config(), /*max_rows=*/0));
}

asio::awaitable<std::optional<Reply>> Server::newSession(Exchange& exch) {
  if (!Shots) co_return Refuse(exch.req, http::status::service_unavailable, "no shots database");
  // The shot on show belongs to the session that ends here.
  Shots->Clear(Hub->Snapshot());
  core::Log("started a new session");
  Hub->Touch();
  co_return ReplyTo(http::response<http::empty_body>{http::status::no_content, exch.req.version()},
                    exch.req);
}

}  // namespace server
