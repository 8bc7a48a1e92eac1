// The default behind "POST /api/add-sources": the overlay's browser sources, created in OBS's
// current program scene over a fresh obs-websocket connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/token.hpp"
#include "obsws/sources.hpp"

namespace server {

// What a run adds beyond the video and the metrics; nothing by default.
struct SourceOptions {
  bool ExtraPages = false;  // the ball-flight and the session page, after the metrics
};

// The sources for `settings`: the video page first, then one per metric that is on, in
// catalogue order, then the extra pages when asked for, each pointing at a page under `base`
// ("http://localhost:8765").
std::vector<obsws::Item> sourceItems(const config::Config& settings, std::string_view base,
                                     SourceOptions opt = {});

// Where OBS's websocket settings may be: its own file, or OBS's global settings (OBS 28, 29).
struct ObsSettingsFiles {
  std::string json;
  std::string ini;
};

// Finds OBS's websocket settings in `files`, connects, creates the sources and closes the
// connection again on every way out.
boost::asio::awaitable<core::Result<obsws::Result>> addSourcesWith(ObsSettingsFiles files,
                                                                   core::Token tok,
                                                                   config::Config settings,
                                                                   std::string base,
                                                                   SourceOptions opt = {});

// The same with OBS's own settings files.
boost::asio::awaitable<core::Result<obsws::Result>> DefaultAddSources(core::Token tok,
                                                                      config::Config settings,
                                                                      std::string base,
                                                                      SourceOptions opt);

}  // namespace server
