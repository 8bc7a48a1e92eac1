/*
 * Turns the numbers of a shot into display text. The constant table Defs ties each metric key to
 * its label, unit, decimals, flags and a function that picks or computes the value from a Shot.
 * Lookup finds a row by key, Read produces the text, side and missing flag for one row and shot,
 * and Format adds key, label and unit to that. No call changes shared state.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

namespace metrics {

namespace {

// Makes a plain function for each Shot member, so a table row can hold its address and Defs stays
// constant-initialised.
template <double korvane::Shot::*M>
double field(const korvane::Shot& s) {
  return s.*M;
}

// Splits the total spin by the axis tilt, given in degrees: 3000 at an axis of 30 gives a back
// spin of about 2598 and a side spin of 1500. A negative axis makes the side spin negative, which
// Read shows as "L".
double backSpin(const korvane::Shot& s) { return s.SpinRate * std::cos(rad(s.SpinAxis)); }
double sideSpin(const korvane::Shot& s) { return s.SpinRate * std::sin(rad(s.SpinAxis)); }

using S = korvane::Shot;
constexpr std::string_view kDeg = "\u00b0";

}  // namespace

std::string Fixed(double x, std::int64_t d) {
  d = std::max<std::int64_t>(d, 0);
  // A double has at most 1074 digits after the point; further digits are all zeros.
  constexpr std::int64_t kExactDigits = 1074;
  const auto p = static_cast<int>(std::min(d, kExactDigits));
  // The longest finite result needs 311 characters besides the decimals, so to_chars cannot run
  // out of room and its error code needs no check.
  std::string out(static_cast<std::size_t>(p) + 330, '\0');  // 309 integer digits, sign, point
  const auto res =
      std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, p);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  // For d = 1080, to_chars writes 1074 decimals and six zeros follow. Infinity and NaN are words,
  // so they get no zeros.
  if (d > kExactDigits && std::isfinite(x)) out.append(static_cast<std::size_t>(d - p), '0');
  return out;
}

// Constant-initialised, so other start-up code may read it at any time.
constinit const std::array<Def, 20> Defs = {{
    {"ballSpeed", "Ball Speed", "mph", 1, false, false, true, &field<&S::BallSpeed>},
    {"launchAngle", "Launch Angle", kDeg, 1, false, false, true, &field<&S::VLA>},
    {"launchDirection", "Launch Dir", kDeg, 1, true, false, true, &field<&S::HLA>},
    {"spinRate", "Spin", "rpm", 0, false, false, true, &field<&S::SpinRate>},
    {"spinAxis", "Spin Axis", kDeg, 1, true, false, true, &field<&S::SpinAxis>},
    {"backSpin", "Back Spin", "rpm", 0, false, false, true, &backSpin},
    {"sideSpin", "Side Spin", "rpm", 0, true, false, true, &sideSpin},
    {"carry", "Carry", "yd", 1, false, false, true, &field<&S::Carry>},
    {"total", "Total", "yd", 1, false, false, true, &field<&S::Total>},
    {"offline", "Offline", "yd", 1, true, false, true, &field<&S::Offline>},
    {"height", "Height", "ft", 1, false, false, true, &field<&S::Height>},
    {"apexDistance", "Apex Dist", "yd", 1, false, false, false, &field<&S::ApexDistance>},
    {"descentAngle", "Descent", kDeg, 1, false, false, true, &field<&S::DescAngle>},
    {"flightTime", "Hang Time", "s", 2, false, false, true, &field<&S::FlightTime>},
    {"clubSpeed", "Club Speed", "mph", 1, false, true, true, &field<&S::ClubSpeed>},
    {"attackAngle", "Attack Angle", kDeg, 1, false, true, true, &field<&S::ClubAoA>},
    {"clubPath", "Club Path", kDeg, 1, false, true, true, &field<&S::ClubPath>},
    {"clubImpact", "Impact", "", 1, false, true, false, &field<&S::ClubImpact>},
    {"smash", "Smash", "", 2, false, true, true, &field<&S::Smash>},
    {"club", "Club", "", 0, false, false, true, nullptr},
}};

// Keys must match exactly, including case. The result points into Defs and stays valid for the
// whole program; an unknown key gives nullptr.
const Def* Lookup(std::string_view key) {
  for (const auto& d : Defs) {
    if (d.Key == key) return &d;
  }
  return nullptr;
}

double rad(double degrees) { return (std::numbers::pi * degrees) / 180; }

Reading Read(const Def& def, const korvane::Shot* shot, std::int64_t decimals, double factor) {
  Reading out{.Value = std::string(kPlaceholder), .Side = {}, .Missing = true};
  // A negative `decimals` selects the metric's own setting; 0 is a real request for no decimals.
  const std::int64_t d = decimals >= 0 ? decimals : def.Decimals;
  if (shot == nullptr || !shot->IsSuccess) return out;
  // Must come before the def.Value call below, since the club row holds a null function. Decimals
  // and factor play no part here.
  if (def.Key == "club" || def.Value == nullptr) {  // shows the club's name
    if (!shot->ClubName.empty()) {
      out.Value = shot->ClubName;
      out.Missing = false;
    }
    return out;
  }
  // Without a successful club reading the placeholder stays, so a default 0 is not shown as a
  // measurement.
  if (def.NeedsClub && !shot->ClubIsSuccess) return out;
  double x = def.Value(*shot);
  // Converted first: the side's threshold and the decimals apply to the value as shown.
  if (factor != 1) x *= factor;
  // The side replaces the minus sign: -3.26 at one decimal becomes "3.3" with "L", while -0.04
  // becomes "0.0" with no side.
  if (def.Sided) {
    // Strict thresholds; NaN compares false both ways and gets no side.
    if (x < -0.05) {
      out.Side = "L";
    } else if (x > 0.05) {
      out.Side = "R";
    }
    x = std::fabs(x);
  }
  out.Value = Fixed(x, d);
  out.Missing = false;
  return out;
}

Display Format(const Def& def, const korvane::Shot* shot, std::string_view label,
               std::int64_t decimals) {
  // Factor 1 makes Read skip the conversion.
  return Format(def, shot, label, decimals, Conversion{.Unit = def.Unit, .Factor = 1});
}

Display Format(const Def& def, const korvane::Shot* shot, std::string_view label,
               std::int64_t decimals, const Conversion& in) {
  Reading r = Read(def, shot, decimals, in.Factor);
  // Unit and label are filled in even when the value is missing.
  return Display{
      .Key = std::string(def.Key),
      .Label = std::string(label.empty() ? def.Label : label),
      .Value = std::move(r.Value),
      .Unit = std::string(in.Unit),
      .Side = std::string(r.Side),
      .Missing = r.Missing,
  };
}

}  // namespace metrics
