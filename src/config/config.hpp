// The program's settings: records, defaults, validation and the settings file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/error.hpp"
#include "json/json.hpp"
#include "metrics/units.hpp"

namespace config {

// The launch monitor's own name on the local network.
inline constexpr std::string_view kDefaultKorvane = "korvane.local";
inline constexpr std::int64_t kDefaultPort = 8765;

// A look. Absent fields are not set by this look and are left out of the JSON.
struct Style {
  std::optional<std::string> ValueFont{};
  std::optional<std::string> LabelFont{};
  std::optional<std::string> LegacyFont{};  // "font" of older files; folded into the two above
  std::optional<double> ValueSize{};        // percent of the metric box's smaller side
  std::optional<double> LabelSize{};        // factor of the value size
  std::optional<std::string> ValueColor{};
  std::optional<std::string> LabelColor{};
  std::optional<std::string> BgColor{};
  std::optional<double> BgOpacity{};
  std::optional<bool> ShowLabel{};
  std::optional<bool> ShowUnit{};
  std::optional<std::string> Align{};  // "left", "center" or "right"

  bool operator==(const Style&) const = default;
};

constexpr auto jsonFields(std::type_identity<Style>) {
  return std::tuple{
      json::F("valueFont", &Style::ValueFont),   json::F("labelFont", &Style::LabelFont),
      json::F("font", &Style::LegacyFont),       json::F("valueSize", &Style::ValueSize),
      json::F("labelSize", &Style::LabelSize),   json::F("valueColor", &Style::ValueColor),
      json::F("labelColor", &Style::LabelColor), json::F("bgColor", &Style::BgColor),
      json::F("bgOpacity", &Style::BgOpacity),   json::F("showLabel", &Style::ShowLabel),
      json::F("showUnit", &Style::ShowUnit),     json::F("align", &Style::Align),
  };
}

// The settings of one metric.
struct MetricCfg {
  bool On = false;
  std::string Label{};         // empty: the catalogue caption
  std::int64_t Decimals = -1;  // 0 to 4; -1: the catalogue default
  config::Style Style{};       // the metric's own look, laid over the common one

  bool operator==(const MetricCfg&) const = default;
};

constexpr auto jsonFields(std::type_identity<MetricCfg>) {
  return std::tuple{json::F("on", &MetricCfg::On), json::F("label", &MetricCfg::Label),
                    json::F("decimals", &MetricCfg::Decimals), json::F("style", &MetricCfg::Style)};
}

// The units the pages show. An absent member keeps the launch monitor's unit (yd, ft, mph);
// after validation a member is only present when it differs from it.
struct Units {
  std::optional<std::string> Distance{};  // "yd" or "m": carry, total, offline, apex distance
  std::optional<std::string> Height{};    // "ft" or "m"
  std::optional<std::string> Speed{};     // "mph", "km/h" or "m/s": ball and club speed

  bool operator==(const Units&) const = default;
};

constexpr auto jsonFields(std::type_identity<Units>) {
  return std::tuple{json::F("distance", &Units::Distance), json::F("height", &Units::Height),
                    json::F("speed", &Units::Speed)};
}

// The settings.
struct Config {
  std::string Korvane;  // launch monitor: host or IP, optionally ":port"
  std::int64_t Port = 0;
  std::int64_t Replays = 0;  // plays of each clip; 0 loops until the next one
  std::string After;         // after the last play: "hold" or "hide"
  double Speed = 0;          // 0.5, 1 or 2
  bool MisreadTag = false;
  // Absent while every unit is the launch monitor's, so that such settings read and write as
  // they did before units could be chosen.
  std::optional<config::Units> Units;
  Style Look;                                // the common look of every metric
  std::map<std::string, MetricCfg> Metrics;  // by catalogue key

  // Corrects every field into its allowed range in place; idempotent.
  void Validate();
  // The look of one metric: its own style over the common look.
  Style EffectiveStyle(std::string_view key) const;
  // The settings of one metric, or the defaults of one that has none.
  MetricCfg MetricSettings(std::string_view key) const;
  // The units to show metrics in.
  metrics::Units ShownUnits() const;

  bool operator==(const Config&) const = default;
};

constexpr auto jsonFields(std::type_identity<Config>) {
  return std::tuple{
      json::F("korvane", &Config::Korvane), json::F("port", &Config::Port),
      json::F("replays", &Config::Replays), json::F("after", &Config::After),
      json::F("speed", &Config::Speed),     json::F("misreadTag", &Config::MisreadTag),
      json::F("units", &Config::Units),     json::F("look", &Config::Look),
      json::F("metrics", &Config::Metrics),
  };
}

// Fresh default settings.
Config Defaults();
// The default look: every field set except LegacyFont.
Style defaultLook();
// `lower` with every field that `upper` sets laid over it; LegacyFont stays `lower`'s.
Style overlay(const Style& lower, const Style& upper);

// ---- the settings file --------------------------------------------------------------------

// "<user settings folder>/korvane-overlay/config.json", in "." when that folder is unknown.
std::string DefaultPath();

// Reads a settings text over the defaults, upgrades the old single font and validates. A unit
// this program does not know fails it.
core::Result<Config> Decode(std::string_view text);
// The settings as the file holds them: indented JSON, no line feed at the end.
core::Result<std::string> Encode(const Config& cfg);

// Reads the settings file. A missing file gives the defaults; an unreadable one is moved to
// path + ".bad" (with a log line) and gives the defaults; other read failures are returned. A
// unit it does not know is logged and leaves the launch monitor's unit in its place.
// A UTF-8 byte order mark at the start is skipped.
core::Result<Config> Load(std::string_view path);

// Replaces the settings file atomically and durably: readers see the whole old or the whole
// new file, also after a crash or power cut. No temporary file is left behind, whatever the
// outcome.
core::Result<void> Save(std::string_view path, const Config& cfg);

// How old a save's temporary file must be (since it was last written) to count as left over.
// A save writes its file at once and then only flushes, closes and renames it: seconds on the
// slowest disk, about a second more where another program holds the settings file. Ten minutes
// is far beyond that, so the file of a save still running (in another copy of the program on
// the same folder) is never taken, and what a killed program left goes at the next start.
inline constexpr std::chrono::minutes kLeftoverAge{10};

// Removes the temporary files of saves that a killed program left next to the settings file:
// those last written kLeftoverAge ago or longer.
void RemoveTempFiles(std::string_view path);

}  // namespace config
