// Units a page may show in place of the launch monitor's own (yards, feet, miles per hour).
#pragma once

#include <span>
#include <string_view>

#include "metrics/metrics.hpp"

namespace metrics {

// The launch monitor's units: distances in yards, heights in feet, speeds in miles per hour.
inline constexpr std::string_view kYards = "yd";
inline constexpr std::string_view kFeet = "ft";
inline constexpr std::string_view kMph = "mph";

// The units to show. Each is one of the texts that its list below allows.
struct Units {
  std::string_view Distance = kYards;  // carry, total, offline, apex distance
  std::string_view Height = kFeet;
  std::string_view Speed = kMph;  // ball and club speed

  bool operator==(const Units&) const = default;
};

// What each quantity may be shown in, the launch monitor's unit first.
std::span<const std::string_view> DistanceUnits();
std::span<const std::string_view> HeightUnits();
std::span<const std::string_view> SpeedUnits();

// Angles, spin, time, smash and the club never change; the rest follows `units`.
Conversion ConversionOf(const Def& def, const Units& units);

}  // namespace metrics
