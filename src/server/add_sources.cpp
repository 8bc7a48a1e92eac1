#include "server/add_sources.hpp"

#include <fmt/format.h>

#include <boost/asio/thread_pool.hpp>

#include "core/spawn.hpp"
#include "metrics/metrics.hpp"

namespace server {

namespace {

// Reads OBS's settings files off the event loop. Never destroyed: a read still under way when
// the program ends goes with it.
boost::asio::thread_pool& settingsReader() {
  static auto* pool = new boost::asio::thread_pool(1);
  return *pool;
}

}  // namespace

std::vector<obsws::Item> sourceItems(const config::Config& settings, std::string_view base,
                                     SourceOptions opt) {
  // The names carry an en dash; OBS recognises an existing source by its name alone.
  constexpr std::string_view kPrefix = "Korvane \u2013 ";
  std::vector<obsws::Item> items;
  items.push_back({fmt::format("{}Video", kPrefix), fmt::format("{}/video", base), 402, 200});
  for (const auto& def : metrics::Defs) {
    const auto it = settings.Metrics.find(std::string(def.Key));
    if (it == settings.Metrics.end() || !it->second.On) continue;
    const std::string_view label = it->second.Label.empty() ? def.Label : it->second.Label;
    items.push_back({fmt::format("{}{}", kPrefix, label),
                     fmt::format("{}/metric/{}", base, def.Key), 300, 120});
  }
  if (opt.ExtraPages) {
    items.push_back(
        {fmt::format("{}Ball flight", kPrefix), fmt::format("{}/flight", base), 960, 540});
    items.push_back({fmt::format("{}Session", kPrefix), fmt::format("{}/session", base), 720, 400});
  }
  return items;
}

boost::asio::awaitable<core::Result<obsws::Result>> addSourcesWith(ObsSettingsFiles files,
                                                                   core::Token tok,
                                                                   config::Config settings,
                                                                   std::string base,
                                                                   SourceOptions opt) {
  // The files may sit on a slow or stalled disk: they are read on a thread of their own.
  auto reading = core::OnPool(settingsReader(), [files = std::move(files)] {
    return obsws::FindConfig(files.json, files.ini);
  });
  auto obs = co_await std::move(reading);
  if (!obs) co_return core::Fail(obs.error());
  // (Awaitables are named before they are awaited: GCC 12 mishandles temporaries there.)
  auto dial = obsws::Dial(tok, fmt::format("ws://localhost:{}", obs->port), obs->password);
  auto conn = co_await std::move(dial);
  if (!conn) co_return core::Fail(conn.error());
  obsws::Result out;
  auto adding = obsws::AddSources(tok, *conn, sourceItems(settings, base, opt), out);
  auto done = co_await std::move(adding);
  auto closing = conn->Close(tok);
  (void)co_await std::move(closing);  // a failing close changes nothing for the caller
  if (!done) co_return core::Fail(done.error());
  co_return out;
}

boost::asio::awaitable<core::Result<obsws::Result>> DefaultAddSources(core::Token tok,
                                                                      config::Config settings,
                                                                      std::string base,
                                                                      SourceOptions opt) {
  return addSourcesWith({obsws::DefaultConfigPath(), obsws::DefaultGlobalIniPath()}, std::move(tok),
                        std::move(settings), std::move(base), opt);
}

}  // namespace server
