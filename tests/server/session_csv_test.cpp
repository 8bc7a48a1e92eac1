// The session as a spreadsheet file: "GET /api/session.csv".
#include "server/session_csv.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "harness.hpp"

namespace servertest {
namespace {

using namespace std::chrono;

// A zone that is always `offset` from UTC, whatever the machine's.
server::LocalClock fixedZone(seconds offset) {
  // The offset is added before the time is split into day and clock time, so the date can change
  // with it: 20:00 UTC at +05:30 is 01:30 the next day. floor rounds towards the past, which keeps
  // times before 1970 on the right day. The last field is the offset in seconds, 19800 for +05:30.
  return [offset](overlay::TimePoint at) {
    const auto local = floor<seconds>(at) + offset;
    const auto day = floor<days>(local);
    const year_month_day ymd(day);
    const hh_mm_ss hms(local - day);
    return platform::CivilTime{static_cast<int>(ymd.year()),
                               static_cast<int>(static_cast<unsigned>(ymd.month())),
                               static_cast<int>(static_cast<unsigned>(ymd.day())),
                               static_cast<int>(hms.hours().count()),
                               static_cast<int>(hms.minutes().count()),
                               static_cast<int>(hms.seconds().count()),
                               static_cast<int>(offset.count())};
  };
}

// 2024-05-03 08:52:07 UTC.
const overlay::TimePoint kMorning = sys_days(2024y / May / 3) + 8h + 52min + 7s;

korvane::Shot shotOf(const std::string& club) {
  // Designated initialisers must follow the order in which Shot declares its members. Several
  // values sit near a rounding edge: 6.125 prints as 6.12, and -0.04 as 0.0 without a sign. Spin
  // 3000 on an axis of 10 degrees gives back spin 3000 * cos 10 = 2954 and side spin 3000 * sin 10
  // = 521.
  return {.ShotID = club,
          .Date = {},
          .IsSuccess = true,
          .ClubIsSuccess = true,
          .BallSpeed = 120.25,
          .VLA = 14.04,
          .HLA = -3.24,
          .SpinRate = 3000,
          .SpinAxis = 10,
          .Carry = 150.46,
          .Total = 158.5,
          .Offline = -10,
          .Height = 90,
          .ApexDistance = 80,
          .DescAngle = 45.05,
          .FlightTime = 6.125,
          .ClubSpeed = 90,
          .ClubAoA = -0.04,
          .ClubPath = 2,
          .ClubImpact = 0.5,
          .Smash = 1.333,
          .ClubName = club};
}

overlay::SessionShots sessionOf(std::vector<overlay::LoggedShot> shots) {
  overlay::SessionShots out;
  // An hour before the first sample time, so a test can tell the session's start from its first
  // shot.
  out.Started = kMorning - 1h;
  for (auto& s : shots) out.Shots.push_back(std::make_shared<const overlay::LoggedShot>(s));
  return out;
}

// Splits at CR LF, so a lone CR or LF inside a quoted cell does not end a row. Text after the last
// CR LF fails the test and is left out.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find("\r\n", at);
    EXPECT_NE(end, std::string_view::npos) << "every row ends in CR LF";
    // EXPECT_NE records the failure but goes on, so the loop has to be left here. Otherwise npos +
    // 2 would wrap round to 1 and the loop would not end.
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding. It is cut off
// before the rows are compared.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

TEST(SessionCSV, HeaderNamesEveryMetricWithItsUnitAndCaption) {
  auto cfg = config::Defaults();
  // The comma forces quotes around the whole cell, unit included. The caption on the next line has
  // no unit after it and gets an apostrophe because it starts with "=".
  cfg.Metrics["total"].Label = "Roll-out, total";
  cfg.Metrics["smash"].Label = "=1+1";     // a caption is text like any other
  cfg.Metrics["apexDistance"].On = false;  // every metric is in the file, on or not
  const auto file = server::sessionCSV(sessionOf({}), cfg, fixedZone(0s));
  ASSERT_TRUE(file.Text.starts_with(kBom));
  const auto lines = linesOf(std::string_view(file.Text).substr(kBom.size()));
  // A session without shots still has its header row.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Time,Club,Misread,Ball Speed (mph),Launch Angle (\u00b0),Launch Dir (\u00b0),"
            "Spin (rpm),Spin Axis (\u00b0),Back Spin (rpm),Side Spin (rpm),Carry (yd),"
            "\"Roll-out, total (yd)\",Offline (yd),Height (ft),Apex Dist (yd),Descent (\u00b0),"
            "Hang Time (s),Club Speed (mph),Attack Angle (\u00b0),Club Path (\u00b0),Impact,'=1+1");
}

TEST(SessionCSV, OneRowPerShotOldestFirst) {
  auto cfg = config::Defaults();
  // With no decimals 150.46 becomes 150; with three, 120.25 is filled up to 120.250.
  cfg.Metrics["carry"].Decimals = 0;
  cfg.Metrics["ballSpeed"].Decimals = 3;

  auto no_club_data = shotOf("PW");
  no_club_data.ClubIsSuccess = false;
  auto misread = shotOf("7 Iron");
  misread.IsSuccess = false;
  auto near_zero = shotOf("9 Iron");
  // Each of these tests a zero: -0.04 rounds to 0.0 and loses its sign, 0.05 rounds up to 0.1, and
  // an axis of 0 leaves all 3000 rpm as back spin and none as side spin.
  near_zero.HLA = -0.04;
  near_zero.Offline = 0.05;
  near_zero.SpinAxis = 0;

  // At +05:30 the first shot's 08:52:07 UTC is written as 14:22:07. The last shot has no time, so
  // its row begins with an empty cell.
  const auto file = server::sessionCSV(sessionOf({
                                           {shotOf("Driver"), true, kMorning},
                                           {no_club_data, false, kMorning + 65s},
                                           {misread, true, kMorning + 2min},
                                           {near_zero, true, std::nullopt},
                                       }),
                                       cfg, fixedZone(5h + 30min));
  const auto lines = linesOf(std::string_view(file.Text).substr(kBom.size()));
  // The header and four shots; the misread keeps its row.
  ASSERT_EQ(lines.size(), 5u);
  // Signed values (left is negative), the metric's decimals, '.' as the decimal point.
  EXPECT_EQ(lines[1],
            "2024-05-03T14:22:07+05:30,Driver,no,120.250,14.0,-3.2,3000,10.0,2954,521,150,158.5,"
            "-10.0,90.0,80.0,45.0,6.12,90.0,0.0,2.0,0.5,1.33");
  // Without valid club data the club's metrics are empty.
  EXPECT_EQ(lines[2],
            "2024-05-03T14:23:12+05:30,PW,no,120.250,14.0,-3.2,3000,10.0,2954,521,150,158.5,"
            "-10.0,90.0,80.0,45.0,6.12,,,,,");
  // A misread has no values at all.
  EXPECT_EQ(lines[3], "2024-05-03T14:24:07+05:30,7 Iron,yes,,,,,,,,,,,,,,,,,,,");
  // No time, no cell; nothing that rounds to zero keeps a minus sign.
  EXPECT_EQ(lines[4],
            ",9 Iron,no,120.250,14.0,0.0,3000,0.0,3000,0,150,158.5,0.1,90.0,80.0,45.0,"
            "6.12,90.0,0.0,2.0,0.5,1.33");
  EXPECT_EQ(file.FileName, "korvane-session-2024-05-03.csv");
}

TEST(SessionCSV, InTheUnitsChosen) {
  auto cfg = config::Defaults();
  cfg.Units = config::Units{.Distance = "m", .Height = "m", .Speed = "km/h"};
  auto shot = shotOf("Driver");
  // Values are converted first and rounded afterwards: 150 yd * 0.9144 = 137.16, printed as 137.2,
  // and 90 ft * 0.3048 = 27.432, printed as 27.4.
  shot.Carry = 150;
  const auto file = server::sessionCSV(sessionOf({{shot, true, kMorning}}), cfg, fixedZone(0s));
  const auto lines = linesOf(std::string_view(file.Text).substr(kBom.size()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Time,Club,Misread,Ball Speed (km/h),Launch Angle (\u00b0),Launch Dir (\u00b0),"
            "Spin (rpm),Spin Axis (\u00b0),Back Spin (rpm),Side Spin (rpm),Carry (m),Total (m),"
            "Offline (m),Height (m),Apex Dist (m),Descent (\u00b0),Hang Time (s),"
            "Club Speed (km/h),Attack Angle (\u00b0),Club Path (\u00b0),Impact,Smash");
  // 150 yd, 10 yd left, 90 ft, 120.25 mph; angles, spin, time and smash as they were.
  EXPECT_EQ(lines[1],
            "2024-05-03T08:52:07+00:00,Driver,no,193.5,14.0,-3.2,3000,10.0,2954,521,137.2,144.9,"
            "-9.1,27.4,73.2,45.0,6.12,144.8,0.0,2.0,0.5,1.33");
}

TEST(SessionCSV, TextThatLooksLikeAFormulaStaysText) {
  struct Case {
    std::string club, cell;
  };
  // Two steps, in this order. A text that starts with =, +, -, @, tab or CR gets an apostrophe in
  // front. Then a cell with a comma, quote, CR or LF is put in quotes, its own quotes doubled,
  // which leaves the apostrophe inside them. "3=Wood" stays as it is because the first character
  // decides.
  const Case cases[] = {
      {"7 Iron", "7 Iron"},
      {"", ""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"+1", "'+1"},
      {"-3 Wood", "'-3 Wood"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTab", "'\tTab"},
      {"\rReturn", "\"'\rReturn\""},
      {"Driver, 10.5\u00b0", "\"Driver, 10.5\u00b0\""},
      {"The \"big\" one", "\"The \"\"big\"\" one\""},
      {"Two\nlines", "\"Two\nlines\""},
      {"3=Wood", "3=Wood"},
  };
  for (const auto& c : cases) {
    auto shot = shotOf(c.club);
    // A misread has empty metrics, so the row depends on the club and the time alone.
    shot.IsSuccess = false;
    const auto file = server::sessionCSV(sessionOf({{shot, true, kMorning}}), config::Defaults(),
                                         fixedZone(-(3h + 30min)));
    const auto text = std::string_view(file.Text);
    // Takes all that follows the header, so the row's closing CR LF is checked and nothing may
    // come after it.
    const auto row = text.substr(text.find("\r\n") + 2);
    EXPECT_EQ(row, "2024-05-03T05:22:07-03:30," + c.cell + ",yes,,,,,,,,,,,,,,,,,,,\r\n") << c.club;
  }
}

TEST(SessionCSV, NamedAfterTheFirstShotsDayOrTheSessionsStart) {
  // At -10:00 the session starts on 2 May at 21:52:07. The shot 16 hours after kMorning is on 4
  // May in UTC but on 3 May at 14:52:07 here, so neither the UTC date nor the start's gives the
  // expected name.
  const auto zone = fixedZone(-10h);
  // The session began the day before its first shot, in that zone.
  EXPECT_EQ(server::sessionCSV(sessionOf({{shotOf("PW"), true, kMorning + 16h}}),
                               config::Defaults(), zone)
                .FileName,
            "korvane-session-2024-05-03.csv");
  EXPECT_EQ(server::sessionCSV(sessionOf({}), config::Defaults(), zone).FileName,
            "korvane-session-2024-05-02.csv");
  // A first shot without a time says nothing of the day.
  EXPECT_EQ(
      server::sessionCSV(sessionOf({{shotOf("PW"), true, std::nullopt}}), config::Defaults(), zone)
          .FileName,
      "korvane-session-2024-05-02.csv");
}

TEST(SessionCSV, ServedAsAnAttachmentBehindTheGuard) {
  TestServer ts({.with_shots = true});
  for (const char* club : {"Driver", "=cmd", "PW"}) ts.PushShot(shotOf(club));
  const auto session = ts.srv->Shots->Shots();
  // Must stop the test on failure, as front() below needs at least one shot.
  ASSERT_EQ(session.Shots.size(), 3u);
  // The route uses the machine's own zone, so the expected day is worked out in that zone too.
  const auto day = platform::LocalTime(*session.Shots.front()->At);

  auto res = Do(ts.port(), {.target = "/api/session.csv"});
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res[http::field::content_type], "text/csv; charset=utf-8");
  EXPECT_EQ(res[http::field::content_disposition],
            fmt::format("attachment; filename=\"korvane-session-{:04d}-{:02d}-{:02d}.csv\"",
                        day.year, day.month, day.day));
  // The served bytes must equal a direct call with the default settings and clock.
  EXPECT_EQ(res.body(), server::sessionCSV(session, config::Defaults()).Text);
  // The byte order mark is still on the first line here, which is why the header is not compared.
  const auto lines = linesOf(res.body());
  ASSERT_EQ(lines.size(), 4u);
  // The times vary from run to run, so the rows are searched for the cells after them.
  EXPECT_NE(lines[1].find(",Driver,no,"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(",'=cmd,no,"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(",PW,no,"), std::string::npos) << lines[3];

  res = Do(ts.port(), {.method = http::verb::head, .target = "/api/session.csv"});
  EXPECT_EQ(res.result_int(), 200);
  res = Do(ts.port(), {.target = "/api/session.csv", .host = "evil.example"});
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(res.body(), "use http://localhost\n");
}

}  // namespace
}  // namespace servertest
