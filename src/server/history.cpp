// The shot history: every session the shots database keeps, newest first, and each of them in the
// current session's shapes (JSON and CSV). Read on a pool thread of its own: the event loop never
// waits for the disk.
#include <charconv>

#include "core/spawn.hpp"
#include "server/server.hpp"
#include "server/session_csv.hpp"
#include "server/session_view.hpp"

namespace server {

namespace {

struct PastSession {
  std::int64_t ID = 0;
  std::string Start;                    // ISO 8601, local, with the zone's offset
  std::optional<std::string> LastShot;  // the same; absent without a shot with a time
  std::int64_t Shots = 0;
  std::vector<std::string> Clubs;  // in the order each was first used
  bool Current = false;            // the session the pages show
};

constexpr auto jsonFields(std::type_identity<PastSession>) {
  using P = PastSession;
  return std::tuple{
      json::F("id", &P::ID),       json::F("start", &P::Start), json::F("lastShot", &P::LastShot),
      json::F("shots", &P::Shots), json::F("clubs", &P::Clubs), json::F("current", &P::Current)};
}

overlay::TimePoint atNanos(std::int64_t ns) {
  return overlay::TimePoint(
      std::chrono::duration_cast<overlay::TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// "12" or "12.csv": the session's id, and whether the file is asked for.
std::optional<std::pair<std::int64_t, bool>> pastSessionId(std::string_view name) {
  bool csv = false;
  if (name.ends_with(".csv")) {
    name.remove_suffix(4);
    csv = true;
  }
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size() || id <= 0) {
    return std::nullopt;
  }
  return std::pair{id, csv};
}

}  // namespace

asio::awaitable<std::optional<Reply>> Server::getSessions(Exchange& exch) {
  if (!Shots) co_return writeJSON(exch.req, http::status::ok, std::vector<PastSession>{});
  auto read = core::OnPool(startedPool(historyPool_, historyPoolMade_),
                           [shots = Shots] { return shots->Sessions(); });
  auto rows = co_await std::move(read);
  if (!rows) {
    co_return Refuse(exch.req, http::status::service_unavailable, rows.error().What());
  }
  const auto current = Shots->CurrentId();
  std::vector<PastSession> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    PastSession p;
    p.ID = row.Id;
    p.Start = isoLocalTime(atNanos(row.Started));
    if (row.LastShot) p.LastShot = isoLocalTime(atNanos(*row.LastShot));
    p.Shots = row.Shots;
    p.Clubs = std::move(row.Clubs);
    p.Current = current == row.Id;
    out.push_back(std::move(p));
  }
  co_return writeJSON(exch.req, http::status::ok, out);
}

asio::awaitable<std::optional<Reply>> Server::getPastSession(Exchange& exch, const Params& p) {
  const auto it = p.find("id");
  const auto asked = it == p.end() ? std::nullopt : pastSessionId(it->second);
  if (!asked || !Shots) co_return Refuse(exch.req, http::status::not_found, "no such session");
  auto read = core::OnPool(startedPool(historyPool_, historyPoolMade_),
                           [shots = Shots, id = asked->first] { return shots->Session(id); });
  auto shots = co_await std::move(read);
  if (!shots) {
    co_return Refuse(exch.req, http::status::service_unavailable, shots.error().What());
  }
  if (!*shots) co_return Refuse(exch.req, http::status::not_found, "no such session");
  const auto settings = Settings();
  if (asked->second) co_return csvReply(exch.req, **shots, *settings);
  co_return writeJSON(exch.req, http::status::ok,
                      sessionView(**shots, overlay::State{}, *settings, /*max_rows=*/0));
}

}  // namespace server
