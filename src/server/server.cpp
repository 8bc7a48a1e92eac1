/*
 * Answers the overlay's HTTP requests: embedded web files, clips from the hub, and the API routes.
 * New fills in a Server, and Handler builds the router around it; a request then passes sameOrigin
 * before the router picks the method that answers it. Settings are an immutable snapshot behind a
 * shared pointer, copied under the mutex, so readers hold no lock while using them. Background
 * work has single-thread pools made on first use, which the destructor waits for.
 */
#include "server/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

#include "core/embed.hpp"
#include "core/text.hpp"
#include "fonts/fonts.hpp"
#include "metrics/metrics.hpp"
#include "server/add_sources.hpp"
#include "server/files.hpp"

// Declared outside the namespace to name the global table. A const object has internal linkage by
// default, so its definition has to be extern as well.
extern const std::span<const core::EmbeddedFile> kWebFiles;

namespace server {

namespace {

// Finds an embedded file by its exact name, or gives null. The pointer leads into the table
// itself, so nobody frees it.
const core::EmbeddedFile* webFile(std::string_view name) {
  for (const auto& f : kWebFiles) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Goes by what follows the last dot, dot included: "a.min.js" counts as ".js". Case matters, and a
// name without a dot gets the general binary type.
std::string_view contentTypeFor(std::string_view name) {
  const auto dot = name.rfind('.');
  const auto ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace

// Splits "localhost:8080" or "[::1]:8080" at the last colon; the brackets are not part of the host
// given back. False when there is no port part or the brackets are misplaced, and then the outputs
// are left untouched. The port may be empty and is not checked for digits.
bool splitHostPort(std::string_view hp, std::string_view* host, std::string_view* port) {
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h;
  if (!hp.empty() && hp.front() == '[') {
    // The closing bracket must stand right before the last colon; otherwise that colon belongs to
    // the address.
    const auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    h = hp.substr(1, end - 1);
  } else {
    h = hp.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
  }
  const auto p = hp.substr(colon + 1);
  if (h.find_first_of("[]") != std::string_view::npos ||
      p.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  *host = h;
  *port = p;
  return true;
}

bool loopbackHost(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  // A value without a port, such as "localhost", is compared whole.
  if (!splitHostPort(value, &host, &port)) host = value;
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::optional<std::string_view> originHost(std::string_view origin) {
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isAlpha(origin[0])) return std::nullopt;
  for (const char c : origin.substr(0, sep)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // The host part ends where a path, a query or a fragment begins; what follows it does not
  // matter, as long as the whole is a URL.
  const auto after = origin.substr(sep + 3);
  const auto rest = after.substr(0, after.find_first_of("/?#"));
  // The checks below cover only the host part, so the full URL parse is needed just when something
  // follows it.
  if (rest.size() < after.size() && !boost::urls::parse_uri(origin)) return std::nullopt;
  std::size_t i = 0;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (const char c : rest.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return std::nullopt;
      }
    }
    i = close + 1;
  } else {
    while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '-' ||
                               rest[i] == '.' || rest[i] == '_' || rest[i] == '~')) {
      ++i;
    }
    if (i == 0) return std::nullopt;
  }
  if (i < rest.size()) {
    // Only a port may follow the host: at least one digit, at most five.
    const auto port = rest.substr(i + 1);
    if (rest[i] != ':' || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), isDigit)) {
      return std::nullopt;
    }
  }
  return rest;
}

// Gives the refusal, or nothing when the request may go on. Host must name this machine whatever
// the method. Methods other than GET and HEAD also need "X-Overlay: 1", a header that a browser
// lets a page of another origin send only after a preflight has allowed it.
std::optional<Reply> sameOrigin(const Request& req) {
  const std::string_view host = req[http::field::host];
  if (!loopbackHost(host)) return Refuse(req, http::status::forbidden, "use http://localhost");
  if (req.method() == http::verb::get || req.method() == http::verb::head) return std::nullopt;
  const auto xo = req.find("X-Overlay");
  if (xo == req.end() || xo->value() != "1") {
    return Refuse(req, http::status::forbidden, "missing X-Overlay header");
  }
  const std::string_view origin = req[http::field::origin];
  // Clients other than browsers usually send no Origin; for them the checks above decide.
  if (origin.empty()) return std::nullopt;
  if (originHost(origin) != host) {
    return Refuse(req, http::status::forbidden, "cross-origin request refused");
  }
  return std::nullopt;
}

std::shared_ptr<Server> New(std::shared_ptr<overlay::Hub> hub,
                            std::shared_ptr<overlay::Session> session, std::string config_path,
                            const config::Config& cfg) {
  // A shared pointer has to own the server from the start, because Handler calls shared_from_this.
  std::shared_ptr<Server> s(new Server());
  s->Hub = std::move(hub);
  s->Device = std::move(session);
  s->ConfigPath = std::move(config_path);
  s->cfg_ = std::make_shared<const config::Config>(normalised(cfg));
  s->FontDirs = fonts::DefaultDirs();
  s->ListFonts = fonts::Families;
  s->AddSources = DefaultAddSources;
  return s;
}

// Makes the pool on first use, once even when several threads ask together. Its one thread runs
// the jobs posted to it one at a time.
asio::thread_pool& Server::startedPool(std::unique_ptr<asio::thread_pool>& p,
                                       std::once_flag& made) {
  std::call_once(made, [&p] { p = std::make_unique<asio::thread_pool>(1); });
  return *p;
}

// Joining without a stop lets queued jobs finish while the members they may use still exist. A
// pool that was never used is null and is skipped.
Server::~Server() {
  for (auto* pool : {fontPool_.get(), savePool_.get(), historyPool_.get()}) {
    if (pool) pool->join();
  }
}

void Server::FinishSaves() {
  if (savePool_) {
    savePool_->stop();  // queued saves never start; the one running finishes
    savePool_->join();
  }
}

// Validates, then encodes to JSON and decodes again, so the settings in use equal what their own
// JSON text reads back as. If either step fails, the validated value is returned.
config::Config normalised(config::Config cfg) {
  cfg.Validate();
  if (auto text = json::Marshal(cfg)) {
    if (auto copy = config::Decode(*text)) return std::move(*copy);
  }
  return cfg;
}

// The lock covers only the copy of the pointer. The caller's snapshot stays valid and unchanged
// when cfg_ is later pointed at other settings.
std::shared_ptr<const config::Config> Server::Settings() {
  std::lock_guard lock(mu_);
  return cfg_;
}

// Copies the whole configuration; Settings shares it instead.
config::Config Server::Config() { return *Settings(); }

void Server::routes(Router& r) {
  // A plain pointer is enough: the routes live in the router, and the handler that holds the
  // router also holds the server.
  auto self = this;
  auto pageRoute = [self](std::string file) {
    // The route owns the file name as a string, because page is a coroutine that takes only a view
    // of it.
    return [self, file](Exchange& exch, const Params&) { return self->page(exch, file); };
  };
  r.Handle("GET /{$}", [](Exchange& exch, const Params&) -> asio::awaitable<std::optional<Reply>> {
    co_return ReplyTo(Redirect(exch.req, http::status::found, "/dock"), exch.req);
  });
  r.Handle("GET /video", pageRoute("video.html"));
  r.Handle("GET /panel", pageRoute("panel.html"));
  r.Handle("GET /dock", pageRoute("dock.html"));
  r.Handle("GET /metric/{key}",
           [self](Exchange& exch, const Params& p) { return self->metricPage(exch, p); });
  r.Handle("GET /static/",
           [self](Exchange& exch, const Params&) { return self->staticFiles(exch); });
  // Browsers ask for it on every page; from the same tree as the other files.
  r.Handle("GET /favicon.ico",
           [self](Exchange& exch, const Params&) { return self->favicon(exch); });
  r.Handle("GET /clip/{file}",
           [self](Exchange& exch, const Params& p) { return self->clip(exch, p); });
  r.Handle("GET /ws", [self](Exchange& exch, const Params&) { return self->feed(exch); });
  r.Handle("GET /api/config",
           [self](Exchange& exch, const Params&) { return self->getConfig(exch); });
  r.Handle("GET /api/fonts",
           [self](Exchange& exch, const Params&) { return self->getFonts(exch); });
  r.Handle("PUT /api/config",
           [self](Exchange& exch, const Params&) { return self->putConfig(exch); });
  r.Handle("POST /api/replay",
           [self](Exchange& exch, const Params&) { return self->replay(exch); });
  r.Handle("POST /api/load-latest",
           [self](Exchange& exch, const Params&) { return self->loadLatest(exch); });
  r.Handle("POST /api/add-sources",
           [self](Exchange& exch, const Params&) { return self->addSources(exch); });
  r.Handle("POST /api/log", [self](Exchange& exch, const Params&) { return self->logLine(exch); });
  r.Handle("GET /flight", pageRoute("flight.html"));
  r.Handle("GET /session", pageRoute("session.html"));
  r.Handle("GET /ws/session",
           [self](Exchange& exch, const Params&) { return self->feedSession(exch); });
  r.Handle("GET /api/session",
           [self](Exchange& exch, const Params&) { return self->getSession(exch); });
  r.Handle("GET /api/session.csv",
           [self](Exchange& exch, const Params&) { return self->getSessionCSV(exch); });
  r.Handle("GET /api/sessions",
           [self](Exchange& exch, const Params&) { return self->getSessions(exch); });
  r.Handle("GET /api/sessions/{id}",
           [self](Exchange& exch, const Params& p) { return self->getPastSession(exch, p); });
  r.Handle("POST /api/session/new",
           [self](Exchange& exch, const Params&) { return self->newSession(exch); });
}

server::Handler Server::Handler() {
  auto router = std::make_shared<Router>();
  routes(*router);
  // The handler keeps the server alive for as long as it is in use.
  return
      [self = shared_from_this(), router](Exchange& exch) -> asio::awaitable<std::optional<Reply>> {
        // Runs ahead of the routing, so a refused request gets 403 even for a path that does not
        // exist. As a coroutine, this lambda reads its captures from the handler object, which
        // must outlive the call.
        if (auto refused = sameOrigin(exch.req)) co_return std::move(refused);
        auto serving = router->Serve(exch);
        co_return co_await std::move(serving);
      };
}

asio::awaitable<std::optional<Reply>> Server::page(Exchange& exch, std::string_view file) {
  const auto* f = webFile(file);
  // The name comes from the route table, not from the client, so a missing file is a server error
  // and not a 404.
  if (f == nullptr) {
    co_return Refuse(exch.req, http::status::internal_server_error,
                     fmt::format("open web/{}: file does not exist", file));
  }
  http::response<SharedBody> res{http::status::ok, exch.req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  // Copies nothing: the buffer points at the embedded bytes. It has to be in place before
  // prepare_payload, which works out the length from the body.
  res.body().buffers.push_back(asio::buffer(f->data.data(), f->data.size()));
  res.keep_alive(exch.req.keep_alive());
  res.prepare_payload();
  co_return ReplyTo(std::move(res), exch.req);
}

asio::awaitable<std::optional<Reply>> Server::metricPage(Exchange& exch, const Params& p) {
  // The route's "{key}" guarantees this entry; renaming the wildcard there would leave find with
  // nothing to dereference.
  const auto& key = p.find("key")->second;
  for (const auto& def : metrics::Defs) {
    if (def.Key != key) continue;
    auto serving = page(exch, "metric.html");
    co_return co_await std::move(serving);
  }
  co_return Refuse(exch.req, http::status::not_found, "404 page not found");
}

asio::awaitable<std::optional<Reply>> Server::staticFiles(Exchange& exch) {
  http::fields headers;
  // These headers go into the refusals too, so a 404 is not cached either.
  headers.set(http::field::cache_control, "no-store");
  std::string rest =
      exch.path.substr(std::min(exch.path.size(), std::string_view("/static/").size()));
  if (rest.empty()) {
    // The root of the tree: a small listing.
    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& f : kWebFiles) {
      body += fmt::format("<a href=\"{}\">{}</a>\n", core::EscapePathSegment(f.name),
                          HtmlEscape(f.name));
    }
    body += "</pre>\n";
    http::response<http::string_body> res{http::status::ok, exch.req.version()};
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(exch.req.keep_alive());
    res.prepare_payload();
    co_return ReplyTo(std::move(res), exch.req);
  }
  // `rest` is not empty here, so back() is valid. A final slash is taken off before the lookup,
  // since the table is searched by exact name.
  const bool trailing = rest.back() == '/';
  if (trailing) rest.pop_back();
  const auto* f = webFile(rest);
  if (f == nullptr)
    co_return RefuseWithHeaders(exch.req, headers, http::status::not_found, "404 page not found");
  // From "/static/a.css/" the relative "../a.css" leads to "/static/a.css".
  if (trailing) {
    // A file named like a folder: send the client to the file itself.
    auto res = Redirect(exch.req, http::status::moved_permanently,
                        "../" + core::EscapePathSegment(f->name));
    res.set(http::field::cache_control, "no-store");
    co_return ReplyTo(std::move(res), exch.req);
  }
  co_return ServeContent(exch.req, headers, contentTypeFor(f->name), f->data, nullptr);
}

asio::awaitable<std::optional<Reply>> Server::favicon(Exchange& exch) {
  http::fields headers;
  headers.set(http::field::cache_control, "no-store");
  const auto* f = webFile("favicon.ico");
  if (f == nullptr)
    co_return RefuseWithHeaders(exch.req, headers, http::status::not_found, "404 page not found");
  co_return ServeContent(exch.req, headers, contentTypeFor(f->name), f->data, nullptr);
}

asio::awaitable<std::optional<Reply>> Server::clip(Exchange& exch, const Params& p) {
  const auto& file = p.find("file")->second;
  if (file.size() < 4 || !file.ends_with(".mp4")) {
    co_return Refuse(exch.req, http::status::not_found, "404 page not found");
  }
  // "12.mp4" asks the hub for clip "12"; the check above keeps the subtraction from going below
  // zero.
  auto bytes = Hub->Clip(std::string_view(file).substr(0, file.size() - 4));
  if (!bytes) co_return Refuse(exch.req, http::status::not_found, "404 page not found");
  http::fields headers;
  headers.set(http::field::cache_control, "no-store");
  const auto& data = **bytes;
  // The pointer to the clip goes along with its bytes, where the embedded files pass null.
  co_return ServeContent(exch.req, headers, "video/mp4", data, *bytes, &exch.directBody);
}

}  // namespace server
