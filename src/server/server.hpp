// The web server object: the route table behind the request guard, the pages, the static
// files, the cached clips, the View stream and the settings and control API.
#pragma once

#include <array>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "core/gate.hpp"
#include "core/token.hpp"
#include "obsws/sources.hpp"
#include "overlay/hub.hpp"
#include "overlay/session.hpp"
#include "overlay/shot_log.hpp"
#include "server/add_sources.hpp"
#include "server/http_server.hpp"
#include "server/page_stream.hpp"
#include "server/router.hpp"

namespace server {

class ViewEncoder;

// One encoded session message, shared read-only by every page it goes to.
using SessionMessage = PageMessage;

// The most shots a session stream carries, and what a page that names no count is sent (the
// flight page looks back that far for the shot it keeps through a misread).
inline constexpr std::size_t kSessionStreamRows = 100;

// What a session page asks its stream for: how many of the newest shots, and whether its cells
// may come without their "key" and "label".
struct SessionAsk {
  std::size_t rows = kSessionStreamRows;
  bool shortCells = false;
  auto operator<=>(const SessionAsk&) const = default;
};

// Creates the browser sources in OBS: token, settings, the program's base URL, what to add
// beyond the video and the metrics.
using AddSourcesFunc = std::function<asio::awaitable<core::Result<obsws::Result>>(
    core::Token, config::Config, std::string, SourceOptions)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  std::shared_ptr<overlay::Hub> Hub;
  // The device session: the link to the launch monitor (not a session of shots, which `Shots`
  // keeps). May be absent.
  std::shared_ptr<overlay::Session> Device;
  std::string ConfigPath;
  AddSourcesFunc AddSources;
  std::vector<std::string> FontDirs;
  // Lists the font families in the folders given (fonts::Families); runs on a thread of its own.
  std::function<std::vector<std::string>(std::span<const std::string>)> ListFonts;
  // The shots of the current session; may be absent (the session routes then have none).
  std::shared_ptr<overlay::ShotLog> Shots;

  // Timings of the page streams; tests shorten them.
  StreamTimings Stream;

  // The request handler: the router with every route, behind the guard.
  server::Handler Handler();

  // The current settings: an immutable, normalised snapshot, replaced whole when a save
  // installs new ones. Taking it costs a pointer copy.
  std::shared_ptr<const config::Config> Settings();
  // A normalised deep copy of the current settings.
  config::Config Config();

  // Keeps every shot the hub shows in `Shots` and sends the session to its pages, until `run`
  // ends. Started once, beside the device session.
  asio::awaitable<void> RecordSession(core::Token run);

  // The session stream of a page that asks for `ask`: a mailbox that already holds the current
  // message; `wake` is called after each new one is put (it may only post or cancel). On the
  // event loop only, as the feeds are the loop's alone.
  std::shared_ptr<core::Mailbox<SessionMessage>> subscribeSession(SessionAsk ask,
                                                                  std::function<void()> wake);
  void unsubscribeSession(SessionAsk ask,
                          const std::shared_ptr<core::Mailbox<SessionMessage>>& box);

  // Waits for a settings save in progress to end; for the program's last moments, after the
  // event loop has stopped (saves not yet started are dropped).
  void FinishSaves();

  // The View of `state` under the current settings as JSON text, built once for every page
  // that asks for the same state under the same settings. Empty when it can't be encoded (logged
  // once for those settings). On the loop's thread only.
  std::shared_ptr<const std::string> EncodedView(const overlay::State& state);

  ~Server();

 private:
  friend std::shared_ptr<Server> New(std::shared_ptr<overlay::Hub>,
                                     std::shared_ptr<overlay::Session>, std::string,
                                     const config::Config&);
  Server() = default;

  void routes(Router& r);
  asio::awaitable<std::optional<Reply>> page(Exchange& exch, std::string_view file);
  asio::awaitable<std::optional<Reply>> metricPage(Exchange& exch, const Params& p);
  asio::awaitable<std::optional<Reply>> staticFiles(Exchange& exch);
  asio::awaitable<std::optional<Reply>> favicon(Exchange& exch);
  asio::awaitable<std::optional<Reply>> clip(Exchange& exch, const Params& p);
  // The View stream.
  asio::awaitable<std::optional<Reply>> feed(Exchange& exch);
  // The settings and control API.
  asio::awaitable<std::optional<Reply>> getConfig(Exchange& exch);
  asio::awaitable<std::optional<Reply>> putConfig(Exchange& exch);
  asio::awaitable<std::optional<Reply>> getFonts(Exchange& exch);
  asio::awaitable<std::optional<Reply>> replay(Exchange& exch);
  asio::awaitable<std::optional<Reply>> loadLatest(Exchange& exch);
  asio::awaitable<std::optional<Reply>> addSources(Exchange& exch);
  asio::awaitable<std::optional<Reply>> logLine(Exchange& exch);
  // The session: its stream, the whole of it as JSON and as a spreadsheet file, a new one.
  asio::awaitable<std::optional<Reply>> feedSession(Exchange& exch);
  asio::awaitable<std::optional<Reply>> getSession(Exchange& exch);
  asio::awaitable<std::optional<Reply>> getSessionCSV(Exchange& exch);
  asio::awaitable<std::optional<Reply>> newSession(Exchange& exch);
  // The shot history: every session kept, newest first; one of them as JSON or CSV.
  asio::awaitable<std::optional<Reply>> getSessions(Exchange& exch);
  asio::awaitable<std::optional<Reply>> getPastSession(Exchange& exch, const Params& p);
  // Builds the session messages anew and hands each one that changed to its pages.
  void sendSessionToPages();

  std::mutex mu_;
  std::shared_ptr<const config::Config> cfg_;
  // The last Views built, by hub publish and settings snapshot; pages that lag one publish
  // behind still find theirs. Only the loop touches them, so no lock guards them.
  struct builtView {
    std::uint64_t version = 0;
    std::shared_ptr<const config::Config> settings;
    std::shared_ptr<const std::string> text;
  };
  std::array<builtView, 2> views_;
  std::size_t nextView_ = 0;
  // The encoder for the settings snapshot last used.
  std::shared_ptr<const config::Config> encoderFor_;
  std::shared_ptr<const ViewEncoder> encoder_;
  // The settings snapshot whose View could not be encoded, once that has been logged.
  std::shared_ptr<const config::Config> unencodable_;

  std::mutex fontMu_;
  std::optional<std::vector<std::string>> fontList_;
  // Blocking work runs on these threads, never on the event loop: one for font scans and one
  // for settings saves, so a save never queues behind a scan. Having one thread, the save pool
  // runs saves one at a time, each with its install: the file and memory always end equal.
  // Each is started by its first job (most runs never scan fonts or save): startedPool() gives it.
  std::unique_ptr<asio::thread_pool> fontPool_, savePool_, historyPool_;
  std::once_flag fontPoolMade_, savePoolMade_, historyPoolMade_;
  static asio::thread_pool& startedPool(std::unique_ptr<asio::thread_pool>& p,
                                        std::once_flag& made);
  // Adding sources runs one request at a time.
  core::Gate addGate_;
  // The session pages that show the same number of rows, and the message they all have.
  struct sessionFeed {
    SessionMessage msg;  // none when it could not be encoded
    // Every such page's mailbox with its wake-up.
    std::unordered_map<std::shared_ptr<core::Mailbox<SessionMessage>>, std::function<void()>> pages;
  };
  // By what the pages ask for, the most rows first; a feed leaves with its last page.
  std::map<SessionAsk, sessionFeed, std::greater<>> sessionFeeds_;
};

// Makes the server with a validated copy of `cfg`; the caller's value is left unchanged.
std::shared_ptr<Server> New(std::shared_ptr<overlay::Hub> hub,
                            std::shared_ptr<overlay::Session> session, std::string config_path,
                            const config::Config& cfg);

// `cfg` validated and normalised exactly as a settings file is read: written as JSON and read
// back, so missing metric entries are filled in and unknown ones dropped.
config::Config normalised(config::Config cfg);

// True for "127.0.0.1", "localhost" and "::1", with or without a port.
bool loopbackHost(std::string_view host);

// The host and port of an origin scheme://host[:port], as written, whatever path, query or
// fragment follows; nothing for any other text (user info, anything else after the port).
std::optional<std::string_view> originHost(std::string_view origin);

// What a session stream's request target asks for. Its rows ("/ws/session?rows=N"), read as the
// session page reads its own "?rows=N": the leading digits, at most kSessionStreamRows; anything
// else gives the page's default of 10; no "rows" at all, kSessionStreamRows. With "cells=short"
// each shot's and club's metric cells come without their "key" and "label", which the columns
// already give (the session page's form: a third less to send and to parse).
SessionAsk sessionAsk(std::string_view target);

// The guard every request passes before the router.
std::optional<Reply> sameOrigin(const Request& req);

// A JSON reply: "application/json", compact, one line feed after it, and `headers` besides.
template <class T>
Reply writeJSON(const Request& req, http::status status, const T& value,
                std::initializer_list<std::pair<http::field, std::string_view>> headers = {});

// The entity tag of the settings as "GET /api/config" serves them: strong and quoted, the same
// for equal settings, another one for any change.
std::string settingsTag(const config::Config& cfg);

// Whether the "If-Match" value `field` (a list of entity tags, or "*") admits a change of what
// now has the strong tag `tag`. Weak tags never match; neither does a malformed or empty list.
bool ifMatchAdmits(std::string_view field, std::string_view tag);

// Splits "host:port" at the last colon, "[v6]:port" included; false when there is no port.
bool splitHostPort(std::string_view hostport, std::string_view* host, std::string_view* port);

}  // namespace server

#include "json/json.hpp"

namespace server {

template <class T>
Reply writeJSON(const Request& req, http::status status, const T& value,
                std::initializer_list<std::pair<http::field, std::string_view>> headers) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "application/json");
  for (const auto& [name, v] : headers) res.set(name, v);
  // A failure to encode is ignored: the status is what counts.
  if (auto text = json::Marshal(value)) res.body() = std::move(*text);
  res.body().push_back('\n');
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return ReplyTo(std::move(res), req);
}

}  // namespace server
