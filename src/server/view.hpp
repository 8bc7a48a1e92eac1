// The View: what every page receives over "/ws", built from the hub's state and the settings,
// and its encoder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "config/config.hpp"
#include "json/json.hpp"
#include "metrics/metrics.hpp"
#include "metrics/units.hpp"
#include "overlay/hub.hpp"

namespace server {

// One metric as a page shows it: the formatted metric, its switch and its effective look.
struct MetricView : metrics::Display {
  bool On = false;
  config::Style Style;
};

constexpr auto jsonFields(std::type_identity<MetricView>) {
  return std::tuple{json::F("key", &MetricView::Key),     json::F("label", &MetricView::Label),
                    json::F("value", &MetricView::Value), json::F("unit", &MetricView::Unit),
                    json::F("side", &MetricView::Side),   json::F("missing", &MetricView::Missing),
                    json::F("on", &MetricView::On),       json::F("style", &MetricView::Style)};
}

// The video page's settings.
struct VideoCfg {
  std::int64_t Replays = 0;
  std::string After;
  double Speed = 0;
};

constexpr auto jsonFields(std::type_identity<VideoCfg>) {
  return std::tuple{json::F("replays", &VideoCfg::Replays), json::F("after", &VideoCfg::After),
                    json::F("speed", &VideoCfg::Speed)};
}

struct View {
  bool Live = false;
  bool Connected = false;
  std::string ClipURL;
  std::int64_t ClipSeq = 0;
  std::string ClipStatus;
  std::string Korvane;
  std::string ShotTime;  // "HH:MM:SS" in local time, or empty
  std::string Source;    // "live", "history", or empty without a shot
  bool Misread = false;
  bool MisreadTag = false;
  std::map<std::string, MetricView> Metrics;  // by catalogue key
  std::vector<std::string> Order;             // catalogue keys in catalogue order
  VideoCfg Video;
};

constexpr auto jsonFields(std::type_identity<View>) {
  return std::tuple{json::F("live", &View::Live),
                    json::F("connected", &View::Connected),
                    json::F("clipURL", &View::ClipURL),
                    json::F("clipSeq", &View::ClipSeq),
                    json::F("clipStatus", &View::ClipStatus),
                    json::F("korvane", &View::Korvane),
                    json::F("shotTime", &View::ShotTime),
                    json::F("source", &View::Source),
                    json::F("misread", &View::Misread),
                    json::F("misreadTag", &View::MisreadTag),
                    json::F("metrics", &View::Metrics),
                    json::F("order", &View::Order),
                    json::F("video", &View::Video)};
}

// The time of day of `at` as "HH:MM:SS" in local time; empty without a time.
std::string clockTime(const std::optional<overlay::TimePoint>& at);

// The View of `state` under `settings`; changes neither.
View view(const overlay::State& state, const config::Config& settings);

// Encodes Views for one settings snapshot: what the settings decide (labels, units, switches,
// looks, the order, the video settings) is encoded once, and each state only fills in what the
// shot and the connection decide. Encode(state) is exactly json::Marshal(view(state, settings)).
class ViewEncoder {
 public:
  // Fails only where encoding the settings' View would (a number JSON cannot hold).
  static core::Result<ViewEncoder> For(const config::Config& settings);
  std::string Encode(const overlay::State& state) const;

 private:
  struct metricText {
    const metrics::Def* def;
    std::int64_t decimals;
    double factor;      // from the launch monitor's unit to the one shown
    std::string open;   // the key, and the metric up to its value
    std::string unit;   // from its unit up to its side
    std::string close;  // from its switch to the end of the metric
  };
  std::string afterClipStatus_;      // from "korvane" up to "shotTime"
  std::string afterMisread_;         // from "misreadTag" up to the first metric
  std::vector<metricText> metrics_;  // in the order of their keys
  std::string tail_;                 // from the end of "metrics" to the end of the View
  std::size_t sizeHint_ = 0;
};

}  // namespace server
