/*
 * Chooses the unit and factor for showing a metric on a page. A row's own unit selects which of
 * the three choices applies to it; a row outside those, or one already in the wanted unit, keeps
 * its unit with factor 1.
 */
#include "metrics/units.hpp"

#include <array>

namespace metrics {

namespace {

constexpr std::string_view kMetres = "m";
constexpr std::string_view kKmh = "km/h";
constexpr std::string_view kMps = "m/s";

// A unit added here also needs its branch in ConversionOf, or values stay in the launch monitor's
// unit.
constexpr std::array kDistances = {kYards, kMetres};
constexpr std::array kHeights = {kFeet, kMetres};
constexpr std::array kSpeeds = {kMph, kKmh, kMps};

// Exact by definition: the international yard and foot, and the mile of 1,760 yards.
constexpr double kMetresPerYard = 0.9144;
constexpr double kMetresPerFoot = 0.3048;
constexpr double kKmhPerMph = 1.609344;
constexpr double kMpsPerMph = 0.44704;

}  // namespace

std::span<const std::string_view> DistanceUnits() { return kDistances; }
std::span<const std::string_view> HeightUnits() { return kHeights; }
std::span<const std::string_view> SpeedUnits() { return kSpeeds; }

// 100 mph shown in m/s becomes 100 * 0.44704 = 44.704 before formatting.
Conversion ConversionOf(const Def& def, const Units& units) {
  if (def.Unit == kYards && units.Distance == kMetres) return {kMetres, kMetresPerYard};
  if (def.Unit == kFeet && units.Height == kMetres) return {kMetres, kMetresPerFoot};
  if (def.Unit == kMph && units.Speed == kKmh) return {kKmh, kKmhPerMph};
  if (def.Unit == kMph && units.Speed == kMps) return {kMps, kMpsPerMph};
  return {def.Unit, 1};
}

}  // namespace metrics
