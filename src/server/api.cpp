// The settings and control API behind the dock and the video page.
#include <fmt/format.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/url/parse.hpp>

#include "config/config.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "metrics/metrics.hpp"
#include "platform/platform.hpp"
#include "server/server.hpp"

namespace server {

namespace {

// One catalogue row as the dock sees it.
struct defView {
  std::string_view Key;
  std::string_view Label;
  std::string_view Unit;
  std::int64_t Decimals = 0;
};
constexpr auto jsonFields(std::type_identity<defView>) {
  return std::tuple{json::F("key", &defView::Key), json::F("label", &defView::Label),
                    json::F("unit", &defView::Unit), json::F("decimals", &defView::Decimals)};
}

struct configAnswer {
  config::Config Config;
  std::vector<defView> Defs;
};
constexpr auto jsonFields(std::type_identity<configAnswer>) {
  return std::tuple{json::F("config", &configAnswer::Config), json::F("defs", &configAnswer::Defs)};
}

struct fontsAnswer {
  std::vector<std::string> Families;
};
constexpr auto jsonFields(std::type_identity<fontsAnswer>) {
  return std::tuple{json::F("families", &fontsAnswer::Families)};
}

struct logBody {
  std::string Page;
  std::string Msg;
};
constexpr auto jsonFields(std::type_identity<logBody>) {
  return std::tuple{json::F("page", &logBody::Page), json::F("msg", &logBody::Msg)};
}

Reply noContent(const Request& req) {
  http::response<http::empty_body> res{http::status::no_content, req.version()};
  res.keep_alive(req.keep_alive());
  return Reply(std::move(res));
}

// True when the query's first `name` value is exactly "1".
bool queryFlag(std::string_view target, std::string_view name) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return false;
  const auto params = u->params();
  const auto it = params.find(name);
  return it != params.end() && (*it).has_value && (*it).value == "1";
}

// What a settings save on the pool gives back to the request.
struct installed {
  std::optional<core::Error> err;
  bool host_changed = false;
  std::string host;    // the address just installed
  bool stale = false;  // "If-Match" named settings that are no longer the current ones
};

// Every "If-Match" field of the request joined into one list, as HTTP reads repeated fields;
// nothing when there is none.
std::optional<std::string> ifMatchField(const Request& req) {
  std::optional<std::string> out;
  for (auto [it, end] = req.equal_range(http::field::if_match); it != end; ++it) {
    out = out ? *out + "," + std::string(it->value()) : std::string(it->value());
  }
  return out;
}

}  // namespace

std::string settingsTag(const config::Config& cfg) {
  const auto text = json::Marshal(cfg);
  const auto sum = platform::Sha256(text ? std::string_view(*text) : std::string_view());
  // Half of the digest is plenty to tell two settings apart.
  std::string tag = "\"";
  for (std::size_t i = 0; i < sum.size() / 2; ++i) tag += fmt::format("{:02x}", sum[i]);
  tag += '"';
  return tag;
}

bool ifMatchAdmits(std::string_view field, std::string_view tag) {
  constexpr std::string_view kBetween = " \t,";
  for (auto i = field.find_first_not_of(kBetween); i != std::string_view::npos;
       i = field.find_first_not_of(kBetween, i)) {
    bool admits = false;
    if (field[i] == '*') {
      admits = true;
      ++i;
    } else {
      const bool weak = field.substr(i).starts_with("W/");
      if (weak) i += 2;
      // A tag is quoted, and may hold commas.
      const auto close =
          i < field.size() && field[i] == '"' ? field.find('"', i + 1) : std::string_view::npos;
      if (close == std::string_view::npos) return false;
      admits = !weak && field.substr(i, close + 1 - i) == tag;
      i = close + 1;
    }
    if (i < field.size() && kBetween.find(field[i]) == std::string_view::npos) return false;
    if (admits) return true;
  }
  return false;
}

asio::awaitable<std::optional<Reply>> Server::getConfig(Exchange& exch) {
  configAnswer answer;
  answer.Defs.reserve(metrics::Defs.size());
  for (const auto& d : metrics::Defs) answer.Defs.push_back({d.Key, d.Label, d.Unit, d.Decimals});
  answer.Config = Config();
  const auto tag = settingsTag(answer.Config);
  co_return writeJSON(exch.req, http::status::ok, answer, {{http::field::etag, tag}});
}

asio::awaitable<std::optional<Reply>> Server::putConfig(Exchange& exch) {
  auto decoded = config::Decode(exch.req.body());
  if (!decoded) {
    co_return Refuse(exch.req, http::status::bad_request,
                     "bad settings: " + decoded.error().What());
  }
  // The save touches the disk, so it runs on its own thread; one save at a time, each followed by
  // its install, so the file and the settings in memory always end up the same. A save made on
  // condition ("If-Match": the settings the page read) checks it in the same step, so that of
  // two saves of one read only the first goes through.
  auto install = [this, next = std::move(*decoded), if_match = ifMatchField(exch.req)]() mutable {
    if (if_match && !ifMatchAdmits(*if_match, settingsTag(*Settings()))) {
      installed refused;
      refused.stale = true;
      return refused;
    }
    if (auto saved = config::Save(ConfigPath, next); !saved)
      return installed{saved.error(), false, {}};
    auto snapshot = std::make_shared<const config::Config>(normalised(std::move(next)));
    std::lock_guard lock(mu_);
    const bool changed = snapshot->Korvane != cfg_->Korvane;
    std::string host = snapshot->Korvane;
    cfg_ = std::move(snapshot);
    return installed{std::nullopt, changed, std::move(host)};
  };
  // (Awaitables are named before they are awaited: GCC 12 mishandles temporaries there.)
  auto saving = core::OnPool(startedPool(savePool_, savePoolMade_), std::move(install));
  installed done;
  try {
    auto result = co_await std::move(saving);
    done = std::move(result);
  } catch (const std::exception& e) {
    // A save that failed in an unexpected way fails like any other.
    done.err = core::Error(e.what());
  }
  if (done.stale) {
    co_return Refuse(exch.req, http::status::precondition_failed,
                     "the settings changed since they were read");
  }
  if (done.err) {
    co_return Refuse(exch.req, http::status::internal_server_error,
                     "saving settings: " + done.err->What());
  }
  if (done.host_changed && Device) {
    core::Logf("Korvane address changed to {}", done.host);
    Device->SetHost(done.host);
  }
  Hub->Touch();
  co_return writeJSON(exch.req, http::status::ok, Config());
}

asio::awaitable<std::optional<Reply>> Server::getFonts(Exchange& exch) {
  const bool refresh = queryFlag(exch.req.target(), "refresh");
  // The scan reads every font file: it runs on its own thread, under the font lock, so a second
  // request waits for the first one's list instead of scanning again.
  auto scan = [this, refresh] {
    std::lock_guard lock(fontMu_);
    if (!fontList_ || refresh) fontList_ = ListFonts(FontDirs);
    return *fontList_;
  };
  // A scan that throws fails the request (500) through the handler's usual way.
  auto scanning = core::OnPool(startedPool(fontPool_, fontPoolMade_), std::move(scan));
  auto list = co_await std::move(scanning);
  co_return writeJSON(exch.req, http::status::ok, fontsAnswer{std::move(list)});
}

asio::awaitable<std::optional<Reply>> Server::replay(Exchange& exch) {
  Hub->Replay();
  co_return noContent(exch.req);
}

asio::awaitable<std::optional<Reply>> Server::loadLatest(Exchange& exch) {
  if (!Device) co_return Refuse(exch.req, http::status::service_unavailable, "no Korvane session");
  const auto ex = co_await asio::this_coro::executor;
  const auto tok = exch.token.WithTimeout(ex, std::chrono::seconds(15));
  auto loading = Device->LoadLatest(tok);
  auto loaded = co_await std::move(loading);
  tok.Cancel();
  if (!loaded) {
    co_return Refuse(exch.req, http::status::bad_gateway,
                     "loading from the Korvane: " + loaded.error().What());
  }
  co_return noContent(exch.req);
}

asio::awaitable<std::optional<Reply>> Server::addSources(Exchange& exch) {
  const auto ex = co_await asio::this_coro::executor;
  const auto tok = exch.token.WithTimeout(ex, std::chrono::seconds(20));
  auto settings = Config();
  std::string_view host;
  std::string_view port;
  std::string port_text;
  if (splitHostPort(exch.req[http::field::host], &host, &port)) {
    port_text = std::string(port);
  } else {
    port_text = std::to_string(settings.Port);
  }
  // Runs never overlap: two at once would both find a source missing and both create it. A
  // second request waits for the first (within its own deadline) and then finds its sources.
  auto entering = addGate_.Enter(tok);
  auto pass = co_await std::move(entering);
  if (!pass) {
    tok.Cancel();
    co_return Refuse(exch.req, http::status::bad_gateway,
                     "adding sources: the run before this one did not end in time");
  }
  // "?extra=1" also adds the ball-flight and the session page.
  const SourceOptions opt{.ExtraPages = queryFlag(exch.req.target(), "extra")};
  auto adding = AddSources(tok, std::move(settings), "http://localhost:" + port_text, opt);
  auto result = co_await std::move(adding);
  pass.reset();
  tok.Cancel();
  if (!result) co_return Refuse(exch.req, http::status::bad_gateway, result.error().What());
  co_return writeJSON(exch.req, http::status::ok, *result);
}

asio::awaitable<std::optional<Reply>> Server::logLine(Exchange& exch) {
  constexpr std::size_t kLimit = 4096;
  const std::string_view body = std::string_view(exch.req.body()).substr(0, kLimit);
  logBody got;
  // One JSON value from the start of the body; anything malformed leaves both texts empty.
  if (auto v = json::ParseFirst(body); !v || !json::Decode(*v, got)) got = logBody{};
  // Both texts are the page's own: quoted, so that they can neither forge log lines nor reach
  // the console's controls.
  core::Logf("[{} page] {}", core::Quote(core::TruncateRunes(got.Page, 20)),
             core::Quote(core::TruncateRunes(got.Msg, 300)));
  co_return noContent(exch.req);
}

}  // namespace server
