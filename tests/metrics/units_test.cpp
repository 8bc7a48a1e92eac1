// Metrics in other units than the launch monitor's: converted first, then formatted as always.
#include "metrics/units.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using metrics::Units;

// One of each kind of value: distances, a height, speeds, an angle, spin, time, smash, a club.
korvane::Shot shot() {
  // Designated initializers must follow the order in which Shot declares its members. Members not
  // named here keep their defaults.
  return {.ShotID = {},
          .Date = {},
          .IsSuccess = true,
          .ClubIsSuccess = true,
          .BallSpeed = 100,
          .HLA = -3.24,
          .SpinRate = 3000,
          .Carry = 150,
          .Total = 158.5,
          .Offline = -10,
          .Height = 90,
          .ApexDistance = 80,
          .FlightTime = 6.5,
          .ClubSpeed = 90,
          .Smash = 1.5,
          .ClubName = "7 Iron"};
}

// Left at its defaults, Units means yd, ft and mph, so this value must change nothing.
constexpr Units kLaunchMonitor{};
constexpr Units kKmh{.Distance = "m", .Height = "m", .Speed = "km/h"};
constexpr Units kMps{.Distance = "m", .Height = "m", .Speed = "m/s"};
// Metres for distances with feet for heights shows that the two are chosen separately, although
// both are lengths.
constexpr Units kMixed{.Distance = "m", .Height = "ft", .Speed = "mph"};

struct UnitsCase {
  const char* name;
  const char* key;
  Units units;
  std::int64_t decimals;
  // Left null when the shot is used as it is.
  std::function<void(korvane::Shot&)> set;  // over shot()
  std::string value, side, unit;
  // Defaults to false, so only the rows that expect a placeholder spell it out.
  bool missing = false;
};

class InUnits : public testing::TestWithParam<UnitsCase> {};

TEST_P(InUnits, Gives) {
  const UnitsCase& c = GetParam();
  korvane::Shot s = shot();
  if (c.set) c.set(s);
  const auto* found = metrics::Lookup(c.key);
  ASSERT_NE(found, nullptr) << c.key;
  const auto& d = *found;
  // The conversion carries both a unit and a factor. Format uses the factor on the value and shows
  // the unit, while the label stays that of the row.
  const auto conv = metrics::ConversionOf(d, c.units);
  const auto got = metrics::Format(d, &s, "", c.decimals, conv);
  EXPECT_EQ(got.Value, c.value);
  EXPECT_EQ(got.Side, c.side);
  EXPECT_EQ(got.Unit, c.unit);
  EXPECT_EQ(got.Missing, c.missing);
  EXPECT_EQ(got.Label, d.Label);
  // What the View's encoder reads gives the same text.
  const auto read = metrics::Read(d, &s, c.decimals, conv.Factor);
  EXPECT_EQ(read.Value, c.value);
  EXPECT_EQ(read.Side, c.side);
}

auto offline(double v) {
  return [v](korvane::Shot& s) { s.Offline = v; };
}
// Hides every metric, while noClubData hides only the rows that need club data.
void misread(korvane::Shot& s) { s.IsSuccess = false; }
void noClubData(korvane::Shot& s) { s.ClubIsSuccess = false; }

// Conversion comes before rounding. A total of 158.5 yd is 144.93 m and prints "145"; rounding to
// 158 yd first would give 144. The side is also decided before rounding: 0.054 yd is 0.0494 m and
// gets none, 0.0547 yd is 0.05002 m and gets "L", though both print "0.05". Since these rows ask
// for two decimals, they also show that the threshold does not move with the number of decimals.
INSTANTIATE_TEST_SUITE_P(
    Cases, InUnits,
    testing::Values(
        // The example: 150 yd, 100 mph, 90 ft and 10 yd left in metres and km/h.
        UnitsCase{"CarryInMetres", "carry", kKmh, -1, nullptr, "137.2", "", "m"},
        UnitsCase{"BallSpeedInKmh", "ballSpeed", kKmh, -1, nullptr, "160.9", "", "km/h"},
        UnitsCase{"HeightInMetres", "height", kKmh, -1, nullptr, "27.4", "", "m"},
        UnitsCase{"OfflineInMetres", "offline", kKmh, -1, nullptr, "9.1", "L", "m"},
        // Every unit, with every number of decimals.
        UnitsCase{"CarryInYards", "carry", kLaunchMonitor, -1, nullptr, "150.0", "", "yd"},
        UnitsCase{"TotalNoDecimals", "total", kKmh, 0, nullptr, "145", "", "m"},
        UnitsCase{"ApexFourDecimals", "apexDistance", kMps, 4, nullptr, "73.1520", "", "m"},
        UnitsCase{"HeightThreeDecimals", "height", kMps, 3, nullptr, "27.432", "", "m"},
        UnitsCase{"HeightInFeet", "height", kMixed, 2, nullptr, "90.00", "", "ft"},
        UnitsCase{"CarryMixed", "carry", kMixed, 2, nullptr, "137.16", "", "m"},
        UnitsCase{"BallSpeedInMps", "ballSpeed", kMps, -1, nullptr, "44.7", "", "m/s"},
        UnitsCase{"BallSpeedInMpsFourDecimals", "ballSpeed", kMps, 4, nullptr, "44.7040", "",
                  "m/s"},
        UnitsCase{"BallSpeedInKmhNoDecimals", "ballSpeed", kKmh, 0, nullptr, "161", "", "km/h"},
        UnitsCase{"BallSpeedInKmhTwoDecimals", "ballSpeed", kKmh, 2, nullptr, "160.93", "", "km/h"},
        UnitsCase{"BallSpeedInMph", "ballSpeed", kMixed, 1, nullptr, "100.0", "", "mph"},
        UnitsCase{"ClubSpeedInKmh", "clubSpeed", kKmh, -1, nullptr, "144.8", "", "km/h"},
        // The side's threshold applies to the converted value: 0.054 yd left is 0.049 m.
        UnitsCase{"LeftInYards", "offline", kLaunchMonitor, 2, offline(-0.054), "0.05", "L", "yd"},
        UnitsCase{"InsideTheBandInMetres", "offline", kKmh, 2, offline(-0.054), "0.05", "", "m"},
        UnitsCase{"JustLeftInMetres", "offline", kKmh, 2, offline(-0.0547), "0.05", "L", "m"},
        UnitsCase{"RightInMetres", "offline", kMps, 1, offline(0.06), "0.1", "R", "m"},
        // Nothing to show stays nothing, in the chosen unit.
        UnitsCase{"MisreadCarry", "carry", kKmh, -1, misread, "\u2014", "", "m", true},
        UnitsCase{"NoClubDataClubSpeed", "clubSpeed", kMps, 2, noClubData, "\u2014", "", "m/s",
                  true},
        // Angles, spin, time, smash and the club never change.
        UnitsCase{"AngleStays", "launchDirection", kKmh, -1, nullptr, "3.2", "L", "\u00b0"},
        UnitsCase{"SpinStays", "spinRate", kMps, -1, nullptr, "3000", "", "rpm"},
        UnitsCase{"TimeStays", "flightTime", kKmh, 1, nullptr, "6.5", "", "s"},
        UnitsCase{"SmashStays", "smash", kKmh, -1, nullptr, "1.50", "", ""},
        UnitsCase{"ClubStays", "club", kKmh, 2, nullptr, "7 Iron", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With no shot there is no value to convert, so the unit has to come from the conversion alone. A
// display can then keep its unit while it waits for a shot.
TEST(InUnits, NoShotShowsThePlaceholderInTheChosenUnit) {
  const auto& carry = metrics::Defs[7];
  // The index depends on the catalogue order. If a row is added or moved ahead of carry, this
  // stops the test instead of checking another metric.
  ASSERT_EQ(carry.Key, "carry");
  const auto got = metrics::Format(carry, nullptr, "", -1, metrics::ConversionOf(carry, kKmh));
  EXPECT_EQ(got.Value, "\u2014");
  EXPECT_EQ(got.Unit, "m");
  EXPECT_TRUE(got.Missing);
}

// Only distances, heights and speeds follow the units, by the exact factors; the launch
// monitor's own units change nothing.
TEST(ConversionOf, ChangesOnlyWhatTheUnitsName) {
  // Goes through the whole catalogue, so a new row is checked as well. What is expected follows
  // from the row's unit, not its key: a new metric in yd has to convert like carry does.
  for (const auto& d : metrics::Defs) {
    const auto same = metrics::ConversionOf(d, kLaunchMonitor);
    EXPECT_EQ(same.Unit, d.Unit) << d.Key;
    // The factor must be exactly 1, so that multiplying by it leaves the value, and with it the
    // rounding, untouched.
    EXPECT_EQ(same.Factor, 1) << d.Key;
    for (const Units& u : {kKmh, kMps, kMixed}) {
      const auto c = metrics::ConversionOf(d, u);
      if (d.Unit == "yd") {
        EXPECT_EQ(c.Unit, u.Distance);
        // The factors are compared exactly, not within a tolerance. A yard is 0.9144 m by
        // definition and a foot is a third of that, 0.3048 m.
        EXPECT_EQ(c.Factor, u.Distance == "m" ? 0.9144 : 1);
      } else if (d.Unit == "ft") {
        EXPECT_EQ(c.Unit, u.Height);
        EXPECT_EQ(c.Factor, u.Height == "m" ? 0.3048 : 1);
      } else if (d.Unit == "mph") {
        EXPECT_EQ(c.Unit, u.Speed);
        // Both speed factors start from mph. One derived from the other, such as 1.609344 / 3.6
        // for m/s, could differ in the last bit and fail here.
        EXPECT_EQ(c.Factor, u.Speed == "km/h" ? 1.609344 : u.Speed == "m/s" ? 0.44704 : 1);
      } else {
        // Rows in degrees, rpm or seconds, and those with no unit, end up here and must come back
        // unchanged whatever units are chosen.
        EXPECT_EQ(c.Unit, d.Unit) << d.Key;
        EXPECT_EQ(c.Factor, 1) << d.Key;
      }
    }
  }
}

TEST(Units, EachListStartsWithTheLaunchMonitorsUnit) {
  // Copying into vectors lets one comparison check length, order and names. The names must be
  // spelled as in the Units fields above, since ConversionOf is given those same strings. The
  // parentheses around the expected vector keep the commas in its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(std::vector<std::string_view>(metrics::DistanceUnits().begin(),
                                          metrics::DistanceUnits().end()),
            (std::vector<std::string_view>{"yd", "m"}));
  EXPECT_EQ(
      std::vector<std::string_view>(metrics::HeightUnits().begin(), metrics::HeightUnits().end()),
      (std::vector<std::string_view>{"ft", "m"}));
  // Speed is the only list with three entries; mph comes first, as it is the unit a default Units
  // uses.
  EXPECT_EQ(
      std::vector<std::string_view>(metrics::SpeedUnits().begin(), metrics::SpeedUnits().end()),
      (std::vector<std::string_view>{"mph", "km/h", "m/s"}));
}

}  // namespace
