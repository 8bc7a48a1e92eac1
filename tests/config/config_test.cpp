/*
 * Checks settings from memory to disk and back: how bad values are corrected, how one style is
 * laid over another, the exact text a save writes, and what loading makes of good, partial and
 * broken input. The tables state each expected result as a change to config::Defaults(), so a case
 * names only what it is about, whereas kDefaultFile and kOddFile spell out whole files and must be
 * edited by hand when the written form changes. Tests on TempDir use real files in a folder of
 * their own, and compare its listing as well as the content, so that a stray temporary file shows
 * up. Two of them redirect the process-wide logger while they run.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "metrics/metrics.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;
using config::Config;
using config::Style;
using config::Units;

namespace {

// ---- validation -----------------------------------------------------------------------------

struct ValidateCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores only.
  const char* name;
  std::function<void(Config&)> input;  // applied to the defaults
  // Left empty by a nullptr in the table, which means that the input must be corrected all the way
  // back to the defaults.
  std::function<void(Config&)> want;   // applied to the defaults
};

class Validate : public testing::TestWithParam<ValidateCase> {};

// Corrects a changed copy of the defaults in place and compares the whole Config, so a correction
// that also disturbs an unrelated field fails as well.
TEST_P(Validate, Corrects) {
  Config got = config::Defaults();
  GetParam().input(got);
  got.Validate();
  Config want = config::Defaults();
  // Calling an empty std::function throws std::bad_function_call, hence the test first.
  if (GetParam().want) GetParam().want(want);
  EXPECT_EQ(got, want);
  // A second pass over corrected settings must change nothing: Replays goes from 11 to 10 in the
  // first and has to stay 10 in the second.
  Config again = got;
  again.Validate();
  EXPECT_EQ(again, got) << "not idempotent";
}

// Numbers above their range are handled in two ways. Replays and Decimals are pulled down to the
// top of it, 11 to 10 and 7 to 4, while a Port of 65536 or a Speed of 1.5 falls back to the
// default, 8765 or 1. Replays of -3 and Decimals of -5 end at 0 and -1, which are also the
// defaults. An empty address is replaced, but one made of blanks counts as a value and stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    testing::Values(
        ValidateCase{"ReplaysBelowRange", [](Config& c) { c.Replays = -3; }, nullptr},
        ValidateCase{"ReplaysAboveRange", [](Config& c) { c.Replays = 11; },
                     [](Config& c) { c.Replays = 10; }},
        ValidateCase{"ReplaysTopOfRange", [](Config& c) { c.Replays = 10; },
                     [](Config& c) { c.Replays = 10; }},
        ValidateCase{"AfterIsCaseSensitive", [](Config& c) { c.After = "Hold"; }, nullptr},
        ValidateCase{"AfterUnknown", [](Config& c) { c.After = ""; }, nullptr},
        ValidateCase{"AfterHide", [](Config& c) { c.After = "hide"; },
                     [](Config& c) { c.After = "hide"; }},
        ValidateCase{"SpeedOffList", [](Config& c) { c.Speed = 1.5; }, nullptr},
        ValidateCase{"SpeedHalf", [](Config& c) { c.Speed = 0.5; },
                     [](Config& c) { c.Speed = 0.5; }},
        ValidateCase{"SpeedDouble", [](Config& c) { c.Speed = 2; }, [](Config& c) { c.Speed = 2; }},
        ValidateCase{"PortZero", [](Config& c) { c.Port = 0; }, nullptr},
        ValidateCase{"PortNegative", [](Config& c) { c.Port = -1; }, nullptr},
        ValidateCase{"PortTooHigh", [](Config& c) { c.Port = 65536; }, nullptr},
        ValidateCase{"PortLowest", [](Config& c) { c.Port = 1; }, [](Config& c) { c.Port = 1; }},
        ValidateCase{"PortHighest", [](Config& c) { c.Port = 65535; },
                     [](Config& c) { c.Port = 65535; }},
        ValidateCase{"EmptyAddress", [](Config& c) { c.Korvane = ""; }, nullptr},
        ValidateCase{"BlankAddressKept", [](Config& c) { c.Korvane = "  "; },
                     [](Config& c) { c.Korvane = "  "; }},
        ValidateCase{"LookFilledFromDefault", [](Config& c) { c.Look = Style{.ValueSize = 60}; },
                     [](Config& c) { c.Look.ValueSize = 60; }},
        ValidateCase{"LookZeroesKept",
                     [](Config& c) {
                       // Zero, false and the empty string are values, not gaps. Only a field
                       // without a value is filled in, as in LookFilledFromDefault, where a Style
                       // holding nothing but ValueSize gets its other fields back from the default
                       // look.
                       c.Look.BgOpacity = 0;
                       c.Look.ShowLabel = false;
                       c.Look.ValueFont = "";
                     },
                     [](Config& c) {
                       c.Look.BgOpacity = 0;
                       c.Look.ShowLabel = false;
                       c.Look.ValueFont = "";
                     }},
        ValidateCase{"LookLegacyFontDropped",
                     [](Config& c) { c.Look = Style{.LegacyFont = "Arial"}; }, nullptr},
        ValidateCase{"LookAlignUnknown", [](Config& c) { c.Look.Align = "Left"; }, nullptr},
        ValidateCase{"LookAlignRight", [](Config& c) { c.Look.Align = "right"; },
                     [](Config& c) { c.Look.Align = "right"; }},
        ValidateCase{"MetricStylePassesUnchanged",
                     [](Config& c) {
                       // A metric's own style is left as written. The same LegacyFont is dropped
                       // from the look, and an unknown Align there is replaced, but here both must
                       // survive.
                       c.Metrics["carry"].Style = Style{.LegacyFont = "Arial", .Align = "middle"};
                     },
                     [](Config& c) {
                       c.Metrics["carry"].Style = Style{.LegacyFont = "Arial", .Align = "middle"};
                     }},
        ValidateCase{"MissingEntriesAdded",
                     [](Config& c) {
                       // Both keys are in the catalogue, so validation puts them back with the
                       // catalogue's own setting, club on and apexDistance off.
                       c.Metrics.erase("club");
                       c.Metrics.erase("apexDistance");
                     },
                     nullptr},
        ValidateCase{"NoMetricsAtAll", [](Config& c) { c.Metrics.clear(); }, nullptr},
        ValidateCase{"UnknownAndMiscasedKeysRemoved",
                     [](Config& c) {
                       // Nothing is carried over from the miscased key: BallSpeed is dropped, and
                       // ballSpeed comes back as its plain default, without the label "x" or the
                       // two decimals.
                       c.Metrics.erase("ballSpeed");
                       c.Metrics["BallSpeed"] = {.On = false, .Label = "x", .Decimals = 2};
                       c.Metrics["nope"] = {};
                     },
                     nullptr},
        ValidateCase{"DecimalsClamped",
                     [](Config& c) {
                       c.Metrics["carry"].Decimals = -5;
                       c.Metrics["total"].Decimals = 7;
                       c.Metrics["height"].Decimals = 2;
                     },
                     [](Config& c) {
                       // The entry for carry is not changed here because its -5 comes back as -1,
                       // the value it has in the defaults.
                       c.Metrics["total"].Decimals = 4;
                       c.Metrics["height"].Decimals = 2;
                     }},
        // Units: only what differs from the launch monitor's is kept, and nothing when nothing
        // does, so that such settings stay as they were.
        ValidateCase{
            "LaunchMonitorUnitsAreNone",
            [](Config& c) { c.Units = Units{.Distance = "yd", .Height = "ft", .Speed = "mph"}; },
            nullptr},
        ValidateCase{"EmptyUnitsAreNone", [](Config& c) { c.Units = Units{}; }, nullptr},
        ValidateCase{"UnknownUnitsDropped",
                     [](Config& c) {
                       // "M" is refused for its case alone, since "m" is a height unit. Validation
                       // drops bad units without a word, whereas config::Decode reports the same
                       // mistake as an error.
                       c.Units = Units{.Distance = "furlong", .Height = "M", .Speed = "km/h"};
                     },
                     [](Config& c) { c.Units = Units{.Speed = "km/h"}; }},
        ValidateCase{"LaunchMonitorMemberDropped",
                     [](Config& c) { c.Units = Units{.Distance = "m", .Height = "ft"}; },
                     [](Config& c) { c.Units = Units{.Distance = "m"}; }},
        ValidateCase{
            "MetricUnitsKept",
            [](Config& c) { c.Units = Units{.Distance = "m", .Height = "m", .Speed = "m/s"}; },
            [](Config& c) { c.Units = Units{.Distance = "m", .Height = "m", .Speed = "m/s"}; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit the settings leave unset is shown as the launch monitor's: with only distance and speed
// given, the height is still "ft".
TEST(ShownUnits, FollowTheSettings) {
  Config c = config::Defaults();
  EXPECT_EQ(c.ShownUnits(), metrics::Units{});
  c.Units = Units{.Distance = "m", .Speed = "m/s"};
  EXPECT_EQ(c.ShownUnits(), (metrics::Units{.Distance = "m", .Height = "ft", .Speed = "m/s"}));
  // The texts are the catalogue's own, not views of the settings' strings.
  const auto shown = c.ShownUnits();
  // This destroys the strings the settings held. A result that merely viewed them would now
  // dangle, and the two reads below would be undefined.
  c.Units.reset();
  EXPECT_EQ(shown.Distance, "m");
  EXPECT_EQ(shown.Speed, "m/s");
}

// Starts from a default-constructed Config rather than from config::Defaults(), so that it is the
// outcome of Validate() itself that is checked.
TEST(ValidateDefaults, EntriesFollowTheCatalogue) {
  Config c;
  c.Validate();
  // With the sizes equal, finding each catalogue key in the loop leaves no room for an extra
  // entry. For a missing key at() throws, which fails the test.
  ASSERT_EQ(c.Metrics.size(), metrics::Defs.size());
  for (const auto& d : metrics::Defs) {
    const config::MetricCfg want{.On = d.DefaultOn, .Label = "", .Decimals = -1, .Style = {}};
    EXPECT_EQ(c.Metrics.at(std::string(d.Key)), want) << d.Key;
  }
  // The loop above takes its expected values from the catalogue and would follow any change there.
  // These literals pin two of its switches, and the address and port, independently of it.
  EXPECT_FALSE(c.Metrics.at("apexDistance").On);
  EXPECT_TRUE(c.Metrics.at("club").On);
  EXPECT_EQ(c.Korvane, "korvane.local");
  EXPECT_EQ(c.Port, 8765);
}

// Only fields that have a value in the metric's style win over the look. A metric with none set
// and a key that is no metric both give the look unchanged.
TEST(Style, EffectiveStyleLaysTheMetricsOwnFieldsOverTheLook) {
  Config c = config::Defaults();
  c.Look.ValueSize = 50;
  c.Metrics["carry"].Style.ValueColor = "#ff0000";
  Style want = c.Look;
  want.ValueColor = "#ff0000";
  EXPECT_EQ(c.EffectiveStyle("carry"), want);
  EXPECT_EQ(c.EffectiveStyle("total"), c.Look);
  EXPECT_EQ(c.EffectiveStyle("notAMetric"), c.Look);
}

// Each field comes from the upper style if it has a value there, otherwise from the lower one, so
// ShowUnit = false wins and Align = "left" shows through. LegacyFont is the exception: it is taken
// from the lower style even when that has none, so "Comic" appears in neither result.
TEST(Style, OverlayKeepsTheLowerLegacyFont) {
  const Style lower{.LegacyFont = "Arial", .Align = "left"};
  const Style upper{.LabelFont = "Segoe UI", .LegacyFont = "Comic", .ShowUnit = false};
  EXPECT_EQ(
      config::overlay(lower, upper),
      (Style{.LabelFont = "Segoe UI", .LegacyFont = "Arial", .ShowUnit = false, .Align = "left"}));
  EXPECT_EQ(config::overlay(Style{}, upper).LegacyFont, std::nullopt);
}

// ---- the file form --------------------------------------------------------------------------

// One entry of the "metrics" object as the file holds it.
std::string entry(std::string_view key, bool on, std::string_view style = "{}", bool last = false) {
  // A doubled brace is fmt's way to write a single one. The style text is pasted in as it stands,
  // so a caller passing more than "{}" has to supply the line breaks and indentation that the file
  // has at that depth.
  return fmt::format(
      "    \"{}\": {{\n      \"on\": {},\n      \"label\": \"\",\n      \"decimals\": -1,\n"
      "      \"style\": {}\n    }}{}\n",
      key, on, style, last ? "" : ",");
}

// The "metrics" object of the defaults, with `replace` standing for some entries.
std::string defaultMetrics(const std::map<std::string, std::string>& replace = {}) {
  // Byte order of the keys.
  const std::pair<const char*, bool> keys[] = {{"apexDistance", false}, {"attackAngle", true},
                                               {"backSpin", true},      {"ballSpeed", true},
                                               {"carry", true},         {"club", true},
                                               {"clubImpact", false},   {"clubPath", true},
                                               {"clubSpeed", true},     {"descentAngle", true},
                                               {"flightTime", true},    {"height", true},
                                               {"launchAngle", true},   {"launchDirection", true},
                                               {"offline", true},       {"sideSpin", true},
                                               {"smash", true},         {"spinAxis", true},
                                               {"spinRate", true},      {"total", true}};
  // The listing is compared with the file as one string, so the order of the keys above matters as
  // much as their values. A new metric in the catalogue needs its row here, at its place in byte
  // order.
  std::string out = "  \"metrics\": {\n";
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    const bool last = i + 1 == std::size(keys);
    // A replacement states its own "on" and carries no comma or line break at its end; both are
    // added here, while entry() writes its own. A name in `replace` that is not among the keys is
    // silently left out.
    const auto it = replace.find(keys[i].first);
    out += it != replace.end() ? it->second + (last ? "\n" : ",\n")
                               : entry(keys[i].first, keys[i].second, "{}", last);
  }
  // No comma follows the closing brace, because the metrics are the last member of the file.
  return out + "  }\n";
}

// The look's members are listed in a fixed order, not sorted by name like the metrics. This
// constant has to stay above kDefaultFile: globals of one source file are initialized in the order
// they are defined, and the other way round the concatenation would read a string that has not
// been constructed yet.
const std::string kDefaultLook =
    "  \"look\": {\n"
    "    \"valueFont\": \"Bahnschrift\",\n"
    "    \"labelFont\": \"Bahnschrift\",\n"
    "    \"valueSize\": 45,\n"
    "    \"labelSize\": 0.4,\n"
    "    \"valueColor\": \"#ffffff\",\n"
    "    \"labelColor\": \"#b8c4cc\",\n"
    "    \"bgColor\": \"#000000\",\n"
    "    \"bgOpacity\": 0.6,\n"
    "    \"showLabel\": true,\n"
    "    \"showUnit\": true,\n"
    "    \"align\": \"center\"\n"
    "  },\n";

// The exact bytes include the end of the file, where no line break follows the last brace. Units
// without a value are left out altogether rather than written as null, and the speed of 1 appears
// without a fraction.
const std::string kDefaultFile =
    "{\n"
    "  \"korvane\": \"korvane.local\",\n"
    "  \"port\": 8765,\n"
    "  \"replays\": 0,\n"
    "  \"after\": \"hold\",\n"
    "  \"speed\": 1,\n"
    "  \"misreadTag\": true,\n" +
    kDefaultLook + defaultMetrics() + "}";

// Every escape and float form the writer has, in a value that validation keeps as it is.
Config oddSettings(std::string_view bad_byte) {
  // The caller chooses the last bytes of the address. Saving is tested with a byte that is not
  // valid UTF-8, and the same settings are then built with the replacement character, which is
  // what reading the file gives back.
  Config c = config::Defaults();
  // A \x escape in C++ takes in as many hex digits as follow it. The slash after \x7f ends that
  // escape, so a digit or a letter from a to f must not be put in its place.
  c.Korvane =
      fmt::format("a<b>&c\"q\\\n\r\t\b\f\x01\x1f\x7f/\u00e9\u2028\u2029\U0001F600{}", bad_byte);
  // Port and Replays sit at the very top of their ranges, where validation still keeps them.
  c.Port = 65535;
  c.Replays = 10;
  c.After = "hide";
  c.Speed = 0.5;
  c.MisreadTag = false;
  // Together with the carry style below, these fix where the writer changes to an exponent. 1e21
  // is written as 1e+21 but 1e20 in full with its twenty zeros, and 1e-7 keeps its exponent while
  // 0.000001 is written out.
  c.Look.ValueSize = 1e21;
  c.Look.LabelSize = 1e-7;
  // This sum is not the double closest to 0.3. It needs all its digits, 0.30000000000000004, to
  // read back as the same number.
  c.Look.BgOpacity = 0.1 + 0.2;
  c.Look.ShowLabel = false;
  c.Look.ValueFont = "";
  auto& carry = c.Metrics["carry"];
  carry = {.On = false, .Label = "R&D <1>", .Decimals = 4};
  // BgOpacity is set to zero, which must be written, while the fields not named here have no value
  // and must not appear in the file.
  carry.Style = Style{.ValueSize = 1e20, .LabelSize = 0.000001, .BgOpacity = 0, .ShowUnit = true};
  // 5e-324 is the smallest positive double and 1.7976931348623157e308 the largest finite one, so
  // both ends of the type must survive the trip through text.
  c.Metrics["club"].Style =
      Style{.ValueSize = 123456789.125, .LabelSize = 5e-324, .BgOpacity = 1.7976931348623157e308};
  return c;
}

// Shows which characters the writer escapes. The signs <, > and &, control characters below 0x20
// and the separators U+2028 and U+2029 become escapes, whereas 0x7f, the slash, the accented
// letter and the emoji go out as they are. The invalid byte turns into the escape for U+FFFD.
const std::string kOddFile =
    "{\n"
    "  \"korvane\": \"a\\u003cb\\u003e\\u0026c\\\"q\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/"
    "\u00e9\\u2028\\u2029\U0001F600\\ufffd\",\n"
    "  \"port\": 65535,\n"
    "  \"replays\": 10,\n"
    "  \"after\": \"hide\",\n"
    "  \"speed\": 0.5,\n"
    "  \"misreadTag\": false,\n"
    "  \"look\": {\n"
    "    \"valueFont\": \"\",\n"
    "    \"labelFont\": \"Bahnschrift\",\n"
    "    \"valueSize\": 1e+21,\n"
    "    \"labelSize\": 1e-7,\n"
    "    \"valueColor\": \"#ffffff\",\n"
    "    \"labelColor\": \"#b8c4cc\",\n"
    "    \"bgColor\": \"#000000\",\n"
    "    \"bgOpacity\": 0.30000000000000004,\n"
    "    \"showLabel\": false,\n"
    "    \"showUnit\": true,\n"
    "    \"align\": \"center\"\n"
    "  },\n" +
    defaultMetrics({{"carry",
                     "    \"carry\": {\n"
                     "      \"on\": false,\n"
                     "      \"label\": \"R\\u0026D \\u003c1\\u003e\",\n"
                     "      \"decimals\": 4,\n"
                     "      \"style\": {\n"
                     "        \"valueSize\": 100000000000000000000,\n"
                     "        \"labelSize\": 0.000001,\n"
                     "        \"bgOpacity\": 0,\n"
                     "        \"showUnit\": true\n"
                     "      }\n"
                     "    }"},
                    {"club",
                     "    \"club\": {\n"
                     "      \"on\": true,\n"
                     "      \"label\": \"\",\n"
                     "      \"decimals\": -1,\n"
                     "      \"style\": {\n"
                     "        \"valueSize\": 123456789.125,\n"
                     "        \"labelSize\": 5e-324,\n"
                     "        \"bgOpacity\": 1.7976931348623157e+308\n"
                     "      }\n"
                     "    }"}}) +
    "}";

// A folder of its own under the system's temporary folder, removed afterwards.
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers keep test processes that run side by side out of each other's folders.
    dir_ = fs::temp_directory_path() / fmt::format("config-test-{}-{}", rd(), rd());
    // MakeDirs returns something that is true on failure, so ASSERT_FALSE asks for success. A
    // fatal failure in SetUp makes the framework skip the test body.
    ASSERT_FALSE(platform::MakeDirs(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    // A test that ended early may have left the folder without write permission, and then nothing
    // inside it could be deleted.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The form taking an error code does not throw on a failure to delete, so clean-up cannot fail
    // a test that passed.
    fs::remove_all(dir_, ec);
  }
  std::string at(std::string_view rel) const { return platform::FromPath(dir_ / rel); }
  static std::string read(const std::string& p) {
    auto r = platform::ReadFile(platform::ToPath(p), 1 << 30);
    // A failed read is turned into a text that stands out, so the comparison in the test fails and
    // prints the cause.
    return r ? *r : "<unreadable: " + r.error().message() + ">";
  }
  // Creates the file and does not replace one, so a test that writes the same path again has to
  // get the old file out of the way first. A failed assertion in here leaves only this helper; the
  // test itself goes on.
  static void write(const std::string& p, std::string_view text) {
    auto f = platform::File::CreateExclusive(platform::ToPath(p));
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE(f->Write(text));
    ASSERT_FALSE(f->Close());
  }
  // Lists one level only, with folders among the names. The order in which directory_iterator
  // yields entries is unspecified, so the names are sorted, and expected lists must be sorted too.
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

using File = TempDir;

TEST_F(File, SavesTheDefaultsInTheirExactForm) {
  // Neither "new" nor "sub" exists yet, so Save has to create both on the way.
  const auto path = at("new/sub/config.json");
  ASSERT_TRUE(config::Save(path, config::Defaults()).has_value());
  EXPECT_EQ(read(path), kDefaultFile);
  EXPECT_EQ(names(dir_ / "new" / "sub"), std::vector<std::string>{"config.json"});

  auto back = config::Decode(read(path));
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(*back, config::Defaults());
}

TEST_F(File, SavesEveryEscapeAndFloatForm) {
  const auto path = at("config.json");
  // With a file already there, Save has to replace it rather than create the first one.
  write(path, "old");
  ASSERT_TRUE(config::Save(path, oddSettings("\xff")).has_value());
  EXPECT_EQ(read(path), kOddFile);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"config.json"});

  auto back = config::Decode(read(path));
  ASSERT_TRUE(back.has_value()) << back.error().What();
  // The byte 0xff cannot come back from the file, because it was saved as U+FFFD. The expected
  // settings are therefore built with that character in its place.
  EXPECT_EQ(*back, oddSettings("\ufffd"));
  EXPECT_EQ(back->Metrics.at("carry").Label, "R&D <1>");
}

TEST_F(File, FailedSaveLeavesTheOldFile) {
  // Each case makes a different step fail; none may touch what is already there.
  const auto blocker = at("plain");
  write(blocker, "not a folder");
  const auto path = at("config.json");
  write(path, "previous");
  const auto dir_target = at("taken/config.json");
  // Creates a folder at the very path that Save will be given as its file.
  ASSERT_FALSE(platform::MakeDirs(platform::ToPath(dir_target)));
  write(dir_target + "/keep", "inside");

  // The first path has a plain file as its parent; the second would need a folder to be created
  // below that file. Both attempts must leave the blocker's text alone.
  EXPECT_FALSE(config::Save(blocker + "/config.json", config::Defaults()).has_value());
  EXPECT_FALSE(config::Save(blocker + "/deeper/config.json", config::Defaults()).has_value());
  EXPECT_EQ(read(blocker), "not a folder");

  // Renaming over a folder fails after the new text was written in full.
  EXPECT_FALSE(config::Save(dir_target, config::Defaults()).has_value());
  EXPECT_EQ(read(dir_target + "/keep"), "inside");
  EXPECT_EQ(names(dir_ / "taken"), std::vector<std::string>{"config.json"});  // no temporary file

  // A folder nobody may write to (does not stop a privileged user).
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  // Permission bits may not bind the user running the test, so this tries them out by really
  // creating a file. If that works, the Save below is not attempted, and the probe has to be
  // deleted before the final listing.
  const bool enforced = !platform::File::CreateExclusive(dir_ / "probe").has_value();
  if (enforced) {
    EXPECT_FALSE(config::Save(path, config::Defaults()).has_value());
  }
  // Without the write permission back, TearDown could not rely on emptying the folder, nor a later
  // step on changing it.
  fs::permissions(dir_, fs::perms::owner_all);
  if (!enforced) fs::remove(dir_ / "probe");
  EXPECT_EQ(read(path), "previous");
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"config.json", "plain", "taken"}));
}

TEST_F(File, SavesUnitsBeforeTheLook) {
  const auto path = at("config.json");
  Config c = config::Defaults();
  c.Units = Units{.Distance = "m", .Speed = "m/s"};
  ASSERT_TRUE(config::Save(path, c).has_value());
  // The defaults' file with the units between the misread tag and the look.
  std::string want = kDefaultFile;
  // The text goes in front of the line that opens the look. Height has no value and gets no line,
  // and the rest of the file must stay the same to the byte.
  want.insert(want.find("  \"look\""),
              "  \"units\": {\n    \"distance\": \"m\",\n    \"speed\": \"m/s\"\n  },\n");
  EXPECT_EQ(read(path), want);
  auto back = config::Decode(read(path));
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(*back, c);
}

TEST_F(File, LoadKeepsTheLaunchMonitorsUnitInPlaceOfAnUnknownOne) {
  std::vector<std::string> lines;
  // The capture refers to the local `lines`, and the logger outlives this test, so the capture has
  // to be removed before `lines` goes out of scope.
  core::Logger::Get().SetCapture([&](const std::string& l) { lines.push_back(l); });
  core::Logger::Get().SetConsole(false);
  const auto path = at("config.json");
  const std::string text =
      R"({"port": 9000, "units": {"distance": "furlong", "height": "m", "speed": "knots"}})";
  write(path, text);
  auto got = config::Load(path);
  // Put back before the next ASSERT, which leaves the test at once when it fails and would skip
  // anything after it.
  core::Logger::Get().SetCapture(nullptr);
  core::Logger::Get().SetConsole(true);
  ASSERT_TRUE(got.has_value());
  Config want = config::Defaults();
  want.Port = 9000;
  // Decode alone refuses a text with an unknown unit. Load keeps the rest of it: the port and the
  // height hold, while distance and speed are left without a value.
  want.Units = Units{.Height = "m"};
  EXPECT_EQ(*got, want);
  // One line, and the file stays where it is as it is.
  EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                       "config {}: units.distance: unknown unit \"furlong\" (yd or m), "
                       "units.speed: unknown unit \"knots\" (mph, km/h or m/s); showing the "
                       "launch monitor's unit instead",
                       path)});
  EXPECT_EQ(read(path), text);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"config.json"});
}

// Each field of the settings, set to a value that is not its default, comes back from the
// file as it was saved. The table has a row for every field, in the settings' order, so a new
// setting cannot be left out of it.
TEST_F(File, EverySettingComesBackFromTheFile) {
  struct Case {
    std::string_view key;
    std::function<void(Config&)> set;
  };
  const Case cases[] = {
      {"korvane", [](Config& c) { c.Korvane = "10.0.0.9:8080"; }},
      {"port", [](Config& c) { c.Port = 9001; }},
      {"replays", [](Config& c) { c.Replays = 3; }},
      {"after", [](Config& c) { c.After = "hide"; }},
      {"speed", [](Config& c) { c.Speed = 0.5; }},
      {"misreadTag", [](Config& c) { c.MisreadTag = !c.MisreadTag; }},
      {"units", [](Config& c) { c.Units = config::Units{.Distance = "m", .Speed = "km/h"}; }},
      {"look",
       [](Config& c) {
         c.Look.ValueFont = "Inter";
         c.Look.BgOpacity = 0.4;
       }},
      {"metrics",
       [](Config& c) {
         c.Metrics["carry"].Label = "Air";
         c.Metrics["carry"].Style.Align = "left";
         c.Metrics["smash"].On = !c.Metrics["smash"].On;
       }},
  };
  std::vector<std::string_view> keys;
  // std::type_identity passes the type alone, so no Config has to be built. std::apply spreads the
  // field descriptions over the lambda's parameters, and the comma fold appends their keys from
  // left to right, which preserves the settings' order.
  std::apply([&keys](const auto&... f) { (keys.push_back(f.key), ...); },
             jsonFields(std::type_identity<Config>{}));
  std::vector<std::string_view> rows;
  for (const auto& c : cases) rows.push_back(c.key);
  ASSERT_EQ(rows, keys) << "a row for every setting";

  const auto path = at("config.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Config want = config::Defaults();
    c.set(want);
    // Checks the row itself: if it set a field to its default, the comparison at the end would
    // pass even if the field were never saved.
    ASSERT_NE(want, config::Defaults());
    // Load corrects what it reads. A value outside the allowed range would come back changed, and
    // the failure would wrongly point at the file form.
    Config valid = want;
    valid.Validate();
    ASSERT_EQ(valid, want) << "a value the settings allow";
    ASSERT_TRUE(config::Save(path, want).has_value());
    const auto got = config::Load(path);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(*got, want);
  }
}

TEST_F(File, LoadWithoutFileGivesDefaultsAndWritesNothing) {
  // The second path lacks its folder as well. That too counts as having no settings yet, and the
  // folder must not be created by a load.
  for (const char* rel : {"config.json", "missing/config.json"}) {
    auto got = config::Load(at(rel));
    ASSERT_TRUE(got.has_value()) << rel;
    EXPECT_EQ(*got, config::Defaults());
  }
  EXPECT_TRUE(names(dir_).empty());
}

TEST_F(File, LoadMovesAnUnreadableFileAside) {
  std::vector<std::string> lines;
  core::Logger::Get().SetCapture([&](const std::string& l) { lines.push_back(l); });
  core::Logger::Get().SetConsole(false);
  const auto path = at("config.json");
  // One text for each way to be unreadable: nothing at all, a wrong type, text after the object, a
  // list in place of the object, and a list in place of the metrics.
  for (const std::string text : {"", "{\"port\": \"8765\"}", "{} x", "[]", "{\"metrics\": []}"}) {
    lines.clear();
    // The path is free in every round because the Load before it renamed the file, so this step
    // also depends on the move having worked.
    write(path, text);
    auto got = config::Load(path);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, config::Defaults()) << text;
    EXPECT_EQ(read(path + ".bad"), text);  // an earlier .bad is replaced
    ASSERT_EQ(lines.size(), 1u) << text;
    // The expected line takes its cause from Decode's own error for the same text. The test thus
    // fixes the sentence around the cause without fixing how each cause is worded.
    auto cause = config::Decode(text);
    ASSERT_FALSE(cause.has_value()) << text;
    EXPECT_EQ(lines[0], fmt::format("config {} is unreadable ({}); keeping it as {}.bad and using "
                                    "defaults",
                                    path, cause.error().What(), path));
    EXPECT_EQ(names(dir_), std::vector<std::string>{"config.json.bad"});
  }
  core::Logger::Get().SetCapture(nullptr);
  core::Logger::Get().SetConsole(true);
}

TEST_F(File, LoadReturnsOtherReadFailures) {
  // A folder in the file's place is neither a missing file nor one with broken content. Load must
  // hand the error on, without using defaults and without renaming the folder to .bad.
  ASSERT_FALSE(platform::MakeDirs(dir_ / "config.json"));
  EXPECT_FALSE(config::Load(at("config.json")).has_value());
  EXPECT_EQ(names(dir_), std::vector<std::string>{"config.json"});
}

TEST_F(File, LoadRefusesAHugeFileAndKeepsIt) {
  // Not read whole, and not taken for a broken file either: it stays where it is.
  const auto path = at("config.json");
  // 17 << 20 is 17 MiB of the letter x. The text around it is well-formed JSON, so the size is the
  // only thing left to object to.
  const std::string text = "{\"labelX\": \"" + std::string(17 << 20, 'x') + "\"}";
  write(path, text);
  auto got = config::Load(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().What().find("too large"), std::string::npos) << got.error().What();
  EXPECT_EQ(names(dir_), std::vector<std::string>{"config.json"});
  EXPECT_EQ(read(path), text);
}

TEST_F(File, LoadReadsAGoodFile) {
  const auto path = at("config.json");
  const std::string text = R"({"PORT": 9000, "look": {"font": "Arial"}})";
  Config want = config::Defaults();
  want.Port = 9000;
  // The single older "font" key stands for both fonts, so it must arrive in ValueFont and
  // LabelFont alike.
  want.Look.ValueFont = want.Look.LabelFont = "Arial";
  // Notepad saves UTF-8 with a byte order mark in front.
  for (const std::string& prefix : {std::string(), std::string("\xEF\xBB\xBF")}) {
    // Clears the file saved in the round before, since write() needs a free path. In the first
    // round there is nothing to remove, and fs::remove just returns false.
    fs::remove(path);
    write(path, prefix + text);
    auto got = config::Load(path);
    // The size of the prefix, 0 or 3, tells which round failed.
    ASSERT_TRUE(got.has_value()) << prefix.size();
    EXPECT_EQ(*got, want) << prefix.size();
    EXPECT_EQ(names(dir_), std::vector<std::string>{"config.json"}) << prefix.size();
    // Written back without the mark.
    ASSERT_TRUE(config::Save(path, *got).has_value());
    EXPECT_EQ(read(path).substr(0, 1), "{");
  }
}

TEST_F(File, RemoveTempFilesTakesOnlyLeftoverSaves) {
  const auto path = at("config.json");
  const auto now = fs::file_time_type::clock::now();
  const auto old = now - std::chrono::hours(1);
  struct Case {
    const char* name;
    fs::file_time_type written;
    bool removed;
  };
  // A file goes only if its name is ".config-", digits and ".json", and it is older than
  // kLeftoverAge. Two rows lie one minute either side of that limit and move with the constant,
  // the minute leaving time for the test to run. `old` is one hour back, so the limit must stay
  // below an hour for its rows to hold. The longest number is the largest unsigned 64-bit value.
  const Case cases[] = {
      {".config-123.json", old, true},
      {".config-18446744073709551615.json", old, true},
      {".config-11.json", now - config::kLeftoverAge - std::chrono::minutes(1), true},
      // Saves that may still be running, in another copy of the program.
      {".config-9.json", now - config::kLeftoverAge + std::chrono::minutes(1), false},
      {".config-0.json", now, false},
      {".config-5.json", now + std::chrono::hours(1), false},  // a clock set back since
      // Not a save's name.
      {"config.json", old, false},
      {".config-.json", old, false},
      {".config-1.json.bak", old, false},
      {"config-1.json", old, false},
      {"other.json", old, false},
  };
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    write(at(c.name), "x");
    // Has to come after the write, which stamps the file with the current time.
    fs::last_write_time(dir_ / c.name, c.written);
    if (!c.removed) kept.push_back(c.name);
  }
  // A folder with a save's name is not a save's file. (Windows keeps a folder's time as it is.)
  ASSERT_FALSE(platform::MakeDirs(dir_ / ".config-7.json"));
  std::error_code no_time;
  // The error is collected and ignored: where the time cannot be set the folder merely looks new,
  // and it has to be kept either way.
  fs::last_write_time(dir_ / ".config-7.json", old, no_time);
  kept.push_back(".config-7.json");
  // The names were gathered in the order of the table, but names() returns them sorted.
  std::sort(kept.begin(), kept.end());
  // Takes the path of the settings file, not of its folder. The config.json at that path is an
  // hour old here and must still be kept.
  config::RemoveTempFiles(path);
  EXPECT_EQ(names(dir_), kept);
}

TEST_F(File, SaveWaitsForAReaderToLetGo) {
  // A virus scanner or the search indexer reading the file for a moment: on Windows the
  // file cannot be replaced until it lets go.
  const auto path = at("config.json");
  write(path, "old");
  std::ifstream reader(platform::ToPath(path), std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  // Closes the reader from a second thread while Save is at work. The test thread leaves the
  // reader alone until the join, so the two never use the stream at the same time.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reader.close();
  });
  auto saved = config::Save(path, config::Defaults());
  // Must come before the ASSERT: a return that destroys a std::thread still joinable ends the
  // whole process.
  closer.join();
  ASSERT_TRUE(saved.has_value()) << saved.error().What();
  EXPECT_EQ(read(path), kDefaultFile);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"config.json"});
}

TEST_F(File, SaveOverAFileHeldOpenLeavesNoTemporaryFile) {
  const auto path = at("config.json");
  write(path, "old");
  // Stays open until the end of the test body and is closed by its destructor, which runs before
  // TearDown deletes the folder.
  std::ifstream reader(platform::ToPath(path), std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  auto saved = config::Save(path, config::Defaults());
  // Windows refuses to replace it (after trying for a while); elsewhere it is replaced.
  EXPECT_EQ(read(path), saved ? kDefaultFile : "old");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"config.json"});
}

TEST(DefaultPath, IsInTheProgramsOwnFolder) {
  const auto p = platform::ToPath(config::DefaultPath());
  EXPECT_EQ(p.filename(), "config.json");
  EXPECT_EQ(p.parent_path().filename(), "korvane-overlay");
  const std::string base = platform::UserConfigDir();
  // Without a folder for user settings, the program's folder is expected below the current one,
  // ".".
  EXPECT_EQ(p.parent_path().parent_path(), platform::ToPath(base.empty() ? "." : base));
}

// ---- decoding -------------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string text;
  std::function<void(Config&)> want;  // applied to the defaults; unused for an error
  // For such a case the test asks only that Decode returns an error. What the errors say is
  // checked in the DecodeError tests.
  bool fails = false;
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Gives) {
  const auto& c = GetParam();
  // The qualification is needed, as plain Decode names the test fixture here.
  auto got = config::Decode(c.text);
  if (c.fails) {
    EXPECT_FALSE(got.has_value());
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().What();
  Config want = config::Defaults();
  if (c.want) c.want(want);
  // Compares the complete settings, so members missing from the text are shown to have kept their
  // defaults, and the corrections of Validate() are seen to be applied by Decode as well.
  EXPECT_EQ(*got, want);
}

auto port(std::int64_t p) {
  // Captures by value, because the returned function is called long after the parameter is gone.
  return [p](Config& c) { c.Port = p; };
}
auto fonts(std::string value, std::string label) {
  // Works on a Style rather than a Config, so the same helper serves the look and a metric's own
  // style. It names both fonts because a "font" key fills whichever of the two is not given: with
  // "labelFont" set to Segoe UI, Arial goes to the value font only.
  return [=](Style& s) {
    s.ValueFont = value;
    s.LabelFont = label;
  };
}

// A value of the right type but out of range is corrected, so port 70000 gives the default, while
// a wrong type such as "9000" in quotes fails the whole text. A null counts as not given. Member
// names ignore case, but the keys of metrics are exact: "Carry" is an unknown entry and is skipped
// without its content being checked. That is why "nope": 5 passes and "carry": 5 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    testing::Values(
        DecodeCase{"EmptyObject", "{}", nullptr},
        DecodeCase{"OnlyPort", R"({"port": 9000})", port(9000)},
        DecodeCase{"KeysIgnoreCase", R"({"PORT": 9000, "MisReadTag": false})",
                   [](Config& c) {
                     c.Port = 9000;
                     c.MisreadTag = false;
                   }},
        DecodeCase{"LaterRepeatWins", R"({"port": 1, "Port": 2})", port(2)},
        DecodeCase{"UnknownMembersIgnored", R"({"colour": [1, {}], "port": 9000})", port(9000)},
        DecodeCase{"ValuesValidated", R"({"port": 70000, "speed": 3, "replays": 99})",
                   [](Config& c) { c.Replays = 10; }},
        DecodeCase{"NullTopLevelKeepsDefaults",
                   R"({"korvane": null, "port": null, "speed": null, "misreadTag": null,
                       "look": null, "metrics": null})",
                   nullptr},
        DecodeCase{"NullLookFieldIsDefault", R"({"look": {"valueSize": null, "align": null}})",
                   nullptr},
        DecodeCase{"LookFieldSet", R"({"look": {"valueSize": 60, "showUnit": false}})",
                   [](Config& c) {
                     c.Look.ValueSize = 60;
                     c.Look.ShowUnit = false;
                   }},
        DecodeCase{"LegacyFontInLook", R"({"look": {"font": "Arial"}})",
                   [](Config& c) { fonts("Arial", "Arial")(c.Look); }},
        DecodeCase{"LegacyFontUnderExplicitFont",
                   R"({"look": {"labelFont": "Segoe UI", "Font": "Arial"}})",
                   [](Config& c) { fonts("Arial", "Segoe UI")(c.Look); }},
        DecodeCase{"LegacyFontInMetricStyle", R"({"metrics": {"carry": {"style": {"font": "X"}}}})",
                   [](Config& c) { fonts("X", "X")(c.Metrics["carry"].Style); }},
        DecodeCase{"MetricEntryOverItsDefault",
                   R"({"metrics": {"apexDistance": {"label": "Apex"}}})",
                   [](Config& c) { c.Metrics["apexDistance"].Label = "Apex"; }},
        DecodeCase{"MetricTurnedOff", R"({"metrics": {"carry": {"on": false}}})",
                   [](Config& c) { c.Metrics["carry"].On = false; }},
        DecodeCase{
            "MetricFieldsIgnoreCase",
            R"({"Metrics": {"carry": {"ON": false, "Decimals": 9, "STYLE": {"Align": "x"}}}})",
            [](Config& c) {
              // The 9 is brought down to 4, but the unknown Align is kept, because a metric's own
              // style is not corrected the way the look is.
              c.Metrics["carry"] = {.On = false, .Decimals = 4, .Style = {.Align = "x"}};
            }},
        DecodeCase{"NullMetricEntryAndFields",
                   R"({"metrics": {"carry": null, "total": {"on": null, "style": null},
                                   "height": {"style": {"bgColor": null}}}})",
                   nullptr},
        DecodeCase{"MetricKeysAreExact", R"({"metrics": {"Carry": {"on": false}}})", nullptr},
        DecodeCase{"MalformedOutsideCatalogueIgnored",
                   R"({"metrics": {"nope": 5, "CARRY": {"on": "yes"}, "total": {"on": false}}})",
                   [](Config& c) { c.Metrics["total"].On = false; }},
        DecodeCase{"MalformedInsideCatalogue", R"({"metrics": {"carry": 5}})", nullptr, true},
        DecodeCase{"WrongTypeInMetricField", R"({"metrics": {"carry": {"decimals": 1.5}}})",
                   nullptr, true},
        DecodeCase{"WrongTypeInMetricStyle",
                   R"({"metrics": {"carry": {"style": {"showUnit": 1}}}})", nullptr, true},
        DecodeCase{"MetricsAsList", R"({"metrics": []})", nullptr, true},
        DecodeCase{"PortAsText", R"({"port": "9000"})", nullptr, true},
        DecodeCase{"PortAsFraction", R"({"port": 9000.5})", nullptr, true},
        DecodeCase{"WrongTypeInLook", R"({"look": {"valueSize": "big"}})", nullptr, true},
        DecodeCase{"LookAsText", R"({"look": "plain"})", nullptr, true},
        DecodeCase{"Empty", "", nullptr, true}, DecodeCase{"NotAnObject", "[1]", nullptr, true},
        DecodeCase{"Null", "null", nullptr}, DecodeCase{"TextAfterObject", "{} {}", nullptr, true},
        DecodeCase{"Truncated", R"({"port": 9000)", nullptr, true},
        DecodeCase{"UnitsRead", R"({"units": {"distance": "m", "speed": "km/h"}})",
                   [](Config& c) { c.Units = Units{.Distance = "m", .Speed = "km/h"}; }},
        DecodeCase{"UnitKeysIgnoreCase", R"({"Units": {"HEIGHT": "m"}})",
                   [](Config& c) { c.Units = Units{.Height = "m"}; }},
        DecodeCase{"LaunchMonitorUnits",
                   R"({"units": {"distance": "yd", "height": "ft", "speed": "mph"}})", nullptr},
        DecodeCase{"NullUnits", R"({"units": null})", nullptr},
        DecodeCase{"NullUnit", R"({"units": {"distance": null, "speed": "m/s"}})",
                   [](Config& c) { c.Units = Units{.Speed = "m/s"}; }},
        DecodeCase{"UnknownUnit", R"({"units": {"distance": "furlong"}})", nullptr, true},
        DecodeCase{"UnitInOtherCase", R"({"units": {"speed": "KM/H"}})", nullptr, true},
        DecodeCase{"UnitAsNumber", R"({"units": {"speed": 3}})", nullptr, true},
        DecodeCase{"UnitsAsText", R"({"units": "metric"})", nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeError, NamesTheUnitAndTheChoices) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The allowed units depend on the member: "ft" is a height but not a distance, "yd" the reverse.
  // The second text has two bad units and expects only the first to be named, unlike the line that
  // Load logs, which lists them all.
  for (const auto& c : {
           Case{R"({"units": {"distance": "ft"}})",
                R"(units.distance: unknown unit "ft" (yd or m))"},
           Case{R"({"units": {"height": "yd", "speed": "knots"}})",
                R"(units.height: unknown unit "yd" (ft or m))"},
           Case{R"({"units": {"speed": "knots"}})",
                R"(units.speed: unknown unit "knots" (mph, km/h or m/s))"},
       }) {
    auto got = config::Decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().What(), c.want);
  }
}

TEST(DecodeError, NamesTheMetricField) {
  auto got = config::Decode(R"({"metrics": {"carry": {"on": "yes"}}})");
  ASSERT_FALSE(got.has_value());
  // Looks only for the dotted path to the field, which leaves the wording around it free to
  // change.
  EXPECT_NE(got.error().What().find("metrics.carry.on"), std::string::npos) << got.error().What();
}

}  // namespace
