/*
 * Pins down the metric catalogue and the text that Format makes from a shot. The catalogue tests
 * fix the order and columns of Defs, the shot field behind each plain number, and the exact
 * matching of Lookup. The Format tests start from goodShot, change what a case needs, and pass in
 * a row found by key. They cover hidden values, sides, rounding, and overrides of label and
 * decimals. The last test checks the degree conversion by itself.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numbers>
#include <string>

namespace {

using metrics::Defs;
using metrics::Display;
using metrics::Format;
using metrics::kPlaceholder;

// Returns the row inside the catalogue, not a copy. The key has to match exactly, since Lookup
// neither trims nor ignores case.
const metrics::Def& def(std::string_view key) {
  const auto* d = metrics::Lookup(key);
  EXPECT_NE(d, nullptr) << key;
  return *d;
}

// Both success flags are set because either one, when false, makes Format hide values. Tests that
// need a hidden value clear one flag themselves.
korvane::Shot goodShot() {
  korvane::Shot s;
  s.IsSuccess = true;
  s.ClubIsSuccess = true;
  s.BallSpeed = 150.2;
  s.ClubSpeed = 100;
  s.Smash = 1.5;
  s.ClubName = "7 Iron";
  return s;
}

// Joining all rows into one string checks the order, the columns and the number of rows at once.
// The last column packs three flags: S for sided, C for needs club data, O for on by default, with
// a dash where a flag is off.
TEST(Catalogue, RowsInDisplayOrder) {
  std::string rows;
  for (const auto& d : Defs) {
    rows += fmt::format("{}|{}|{}|{}|{}{}{}\n", d.Key, d.Label, d.Unit, d.Decimals,
                        d.Sided ? 'S' : '-', d.NeedsClub ? 'C' : '-', d.DefaultOn ? 'O' : '-');
  }
  EXPECT_EQ(rows,
            "ballSpeed|Ball Speed|mph|1|--O\n"
            "launchAngle|Launch Angle|\xC2\xB0|1|--O\n"
            "launchDirection|Launch Dir|\xC2\xB0|1|S-O\n"
            "spinRate|Spin|rpm|0|--O\n"
            "spinAxis|Spin Axis|\xC2\xB0|1|S-O\n"
            "backSpin|Back Spin|rpm|0|--O\n"
            "sideSpin|Side Spin|rpm|0|S-O\n"
            "carry|Carry|yd|1|--O\n"
            "total|Total|yd|1|--O\n"
            "offline|Offline|yd|1|S-O\n"
            "height|Height|ft|1|--O\n"
            "apexDistance|Apex Dist|yd|1|---\n"
            "descentAngle|Descent|\xC2\xB0|1|--O\n"
            "flightTime|Hang Time|s|2|--O\n"
            "clubSpeed|Club Speed|mph|1|-CO\n"
            "attackAngle|Attack Angle|\xC2\xB0|1|-CO\n"
            "clubPath|Club Path|\xC2\xB0|1|-CO\n"
            "clubImpact|Impact||1|-C-\n"
            "smash|Smash||2|-CO\n"
            "club|Club||0|--O\n");
  EXPECT_EQ(kPlaceholder, "\xE2\x80\x94");
}

TEST(Catalogue, EachRowReadsItsOwnShotField) {
  // Every field gets its own number, so a row that reads a neighbouring field shows up. Carry is
  // at index 5 in both arrays and must read 1005. The two arrays have to stay in the same order.
  // backSpin and sideSpin are left out because they are worked out from SpinRate and SpinAxis.
  korvane::Shot s;
  double* fields[] = {&s.BallSpeed,  &s.VLA,        &s.HLA,       &s.SpinRate, &s.SpinAxis,
                      &s.Carry,      &s.Total,      &s.Offline,   &s.Height,   &s.ApexDistance,
                      &s.DescAngle,  &s.FlightTime, &s.ClubSpeed, &s.ClubAoA,  &s.ClubPath,
                      &s.ClubImpact, &s.Smash};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = 1000 + double(i);
  const char* keys[] = {
      "ballSpeed", "launchAngle", "launchDirection", "spinRate",     "spinAxis",     "carry",
      "total",     "offline",     "height",          "apexDistance", "descentAngle", "flightTime",
      "clubSpeed", "attackAngle", "clubPath",        "clubImpact",   "smash"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(def(keys[i]).Value(s), 1000 + double(i)) << keys[i];
  }
  // The club row shows text, so it has no number to read. Code that goes through Defs has to check
  // Value before calling it.
  EXPECT_EQ(def("club").Value, nullptr);
}

TEST(Catalogue, LookupIsExact) {
  // Comparing addresses shows that Lookup returns a pointer into Defs itself.
  EXPECT_EQ(metrics::Lookup("spinAxis"), &Defs[4]);
  EXPECT_EQ(metrics::Lookup("SpinAxis"), nullptr);
  EXPECT_EQ(metrics::Lookup("spinAxis "), nullptr);
  EXPECT_EQ(metrics::Lookup(""), nullptr);
}

TEST(Format, NothingToShow) {
  korvane::Shot misread = goodShot();
  misread.IsSuccess = false;
  // No shot and a misread shot must look the same. The misread one still has valid club data and a
  // club name, yet even those are hidden. The casts give both list entries one type, which the
  // braced list needs.
  for (const korvane::Shot* shot :
       {static_cast<const korvane::Shot*>(nullptr), static_cast<const korvane::Shot*>(&misread)}) {
    for (const auto& d : Defs) {
      const Display want{std::string(d.Key),
                         std::string(d.Label),
                         std::string(kPlaceholder),
                         std::string(d.Unit),
                         "",
                         true};
      EXPECT_EQ(Format(d, shot, "", -1), want) << d.Key << " shot=" << (shot != nullptr);
    }
  }
}

TEST(Format, InvalidClubDataHidesOnlyClubMetrics) {
  korvane::Shot s = goodShot();
  s.ClubIsSuccess = false;
  for (const auto& d : Defs) {
    const auto got = Format(d, &s, "", -1);
    // The club name does not depend on ClubIsSuccess: its row has NeedsClub off, so "7 Iron" stays
    // visible here. Only an empty name makes it missing, as checked below.
    EXPECT_EQ(got.Missing, d.NeedsClub) << d.Key;
    EXPECT_EQ(got.Value == kPlaceholder, d.NeedsClub) << d.Key;
  }
  EXPECT_EQ(Format(def("club"), &s, "", -1).Value, "7 Iron");

  s.ClubName.clear();
  const auto club = Format(def("club"), &s, "", -1);
  EXPECT_EQ(club.Value, kPlaceholder);
  EXPECT_TRUE(club.Missing);
}

// An empty set leaves goodShot as it is, an empty label keeps the row's own label, and decimals of
// -1 keeps the row's own count. label is what goes into Format, caption is the label expected
// back.
struct Case {
  const char* name;
  const char* key;
  std::function<void(korvane::Shot&)> set;
  std::string label;
  std::int64_t decimals;
  std::string value, side, caption;
};

class FormatValue : public testing::TestWithParam<Case> {};

TEST_P(FormatValue, Gives) {
  const Case& c = GetParam();
  korvane::Shot s = goodShot();
  if (c.set) c.set(s);
  const auto got = Format(def(c.key), &s, c.label, c.decimals);
  EXPECT_EQ(got.Value, c.value);
  EXPECT_EQ(got.Side, c.side);
  EXPECT_EQ(got.Label, c.caption);
  EXPECT_EQ(got.Unit, def(c.key).Unit);
  EXPECT_EQ(got.Key, c.key);
  EXPECT_FALSE(got.Missing);
}

auto hla(double v) {
  return [v](korvane::Shot& s) { s.HLA = v; };
}
auto spin(double rate, double axis) {
  // Captured by value, because the lambda is stored in a Case and runs long after spin has
  // returned.
  return [=](korvane::Shot& s) {
    s.SpinRate = rate;
    s.SpinAxis = axis;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatValue,
    testing::Values(
        Case{"LeftOfTarget", "launchDirection", hla(-3.24), "", -1, "3.2", "L", "Launch Dir"},
        Case{"RightOfTarget", "launchDirection", hla(3.26), "", -1, "3.3", "R", "Launch Dir"},
        Case{"InsideDeadBand", "launchDirection", hla(0.04), "", -1, "0.0", "", "Launch Dir"},
        Case{"ThresholdIsStrict", "launchDirection", hla(-0.05), "", -1, "0.1", "", "Launch Dir"},
        Case{"NegativeZeroKeptUnsided", "attackAngle", [](korvane::Shot& s) { s.ClubAoA = -0.04; },
             "", -1, "-0.0", "", "Attack Angle"},
        Case{"NegativeUnsided", "clubPath", [](korvane::Shot& s) { s.ClubPath = -2.35; }, "", -1,
             "-2.4", "", "Club Path"},
        Case{"TieToEvenDown", "spinRate", spin(2.5, 0), "", -1, "2", "", "Spin"},
        Case{"TieToEvenUp", "spinRate", spin(3.5, 0), "", -1, "4", "", "Spin"},
        Case{"ExactBinaryValueNotDecimal", "carry", [](korvane::Shot& s) { s.Carry = 0.15; }, "",
             -1, "0.1", "", "Carry"},  // 0.15 is 0.1499999... in binary
        Case{"BackSpin", "backSpin", spin(3000, 10), "", -1, "2954", "", "Back Spin"},
        Case{"SideSpinRight", "sideSpin", spin(3000, 10), "", -1, "521", "R", "Side Spin"},
        Case{"SideSpinLeft", "sideSpin", spin(3000, -10), "", -1, "521", "L", "Side Spin"},
        Case{"DecimalsOverride", "ballSpeed", nullptr, "", 3, "150.200", "", "Ball Speed"},
        Case{"DecimalsZero", "ballSpeed", nullptr, "", 0, "150", "", "Ball Speed"},
        Case{"DecimalsDefault", "ballSpeed", nullptr, "", -1, "150.2", "", "Ball Speed"},
        Case{"LabelOverride", "ballSpeed", nullptr, "Speed", -1, "150.2", "", "Speed"},
        Case{"UnitlessTwoDecimals", "smash", nullptr, "", -1, "1.50", "", "Smash"},
        Case{"ClubName", "club", nullptr, "Stick", 3, "7 Iron", "", "Stick"},
        Case{"LargeValue", "total", [](korvane::Shot& s) { s.Total = 1e20; }, "", 1,
             "100000000000000000000.0", "", "Total"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Format, ManyDecimalsStayExact) {
  korvane::Shot s = goodShot();
  s.BallSpeed = 0.1;
  EXPECT_EQ(Format(def("ballSpeed"), &s, "", 30).Value, "0.100000000000000005551115123126");
  // Past the last binary digit only zeros follow.
  const std::string exact = "0.1000000000000000055511151231257827021181583404541015625";
  // The full length is 1202: "0." and 1200 decimals. The exact value of the double fills 57
  // characters, so 1145 zeros follow. A fixed-size buffer inside Format would have to hold at
  // least this much.
  EXPECT_EQ(Format(def("ballSpeed"), &s, "", 1200).Value,
            exact + std::string(1202 - exact.size(), '0'));
}

TEST(Rad, PiTimesDegreesOver180) {
  EXPECT_EQ(metrics::rad(180), std::numbers::pi);
  // These comparisons are exact, so the order of operations matters: multiplying by a ready-made
  // pi / 180 can differ in the last bit.
  EXPECT_EQ(metrics::rad(10), std::numbers::pi * 10 / 180);
  EXPECT_EQ(metrics::rad(-90), -std::numbers::pi / 2);
}

}  // namespace
