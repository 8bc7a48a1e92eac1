// The fixed catalogue of the twenty shot metrics and their display text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/json.hpp"
#include "korvane/shot.hpp"

namespace metrics {

// One catalogue row.
struct Def {
  std::string_view Key;                   // settings key, URL part and View key
  std::string_view Label;                 // default caption
  std::string_view Unit;                  // may be empty
  std::int64_t Decimals;                  // default digits after the decimal point
  bool Sided;                             // shown as |value| with a side "L" or "R"
  bool NeedsClub;                         // shown only when the shot's club data is valid
  bool DefaultOn;                         // shown by default
  double (*Value)(const korvane::Shot&);  // nullptr for "club", which shows the club name
};

// The catalogue in display order; constant.
extern const std::array<Def, 20> Defs;

// The row whose key equals `key` exactly, or nullptr.
const Def* Lookup(std::string_view key);

// One formatted metric.
struct Display {
  std::string Key;
  std::string Label;
  std::string Value;  // the value text, or kPlaceholder
  std::string Unit;
  std::string Side;  // "L", "R" or empty
  bool Missing = true;

  bool operator==(const Display&) const = default;
};

constexpr auto jsonFields(std::type_identity<Display>) {
  return std::tuple{json::F("key", &Display::Key),     json::F("label", &Display::Label),
                    json::F("value", &Display::Value), json::F("unit", &Display::Unit),
                    json::F("side", &Display::Side),   json::F("missing", &Display::Missing)};
}

// Shown when there is no value (an em dash).
inline constexpr std::string_view kPlaceholder = "\u2014";

// What one metric of a shot shows: the part of its Display that depends on the shot.
struct Reading {
  std::string Value;      // the value text, or kPlaceholder
  std::string_view Side;  // "L", "R" or empty
  bool Missing = true;
};

// How one metric is shown: in `Unit`, its value multiplied by `Factor` before it is formatted.
struct Conversion {
  std::string_view Unit;
  double Factor = 1;
};

// Reads one metric of `shot` (nullptr: no shot), its value multiplied by `factor` first. A
// negative `decimals` means the row's default.
Reading Read(const Def& def, const korvane::Shot* shot, std::int64_t decimals, double factor = 1);

// Formats one metric of `shot` (nullptr: no shot). An empty `label` means the row's caption; a
// negative `decimals` means the row's default.
Display Format(const Def& def, const korvane::Shot* shot, std::string_view label,
               std::int64_t decimals);
// The same in another unit (see ConversionOf).
Display Format(const Def& def, const korvane::Shot* shot, std::string_view label,
               std::int64_t decimals, const Conversion& in);

// `x` in fixed-point notation with `decimals` digits after the point, correctly rounded (ties to
// even) from the exact binary value; "-" stays on a negative x that rounds to zero. Fewer than
// no decimals count as none.
std::string Fixed(double x, std::int64_t decimals);

// Degrees to radians, as (pi * degrees) / 180.
double rad(double degrees);

}  // namespace metrics
