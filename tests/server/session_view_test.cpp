// The session's shots as the flight and session pages get them: the "/ws/session" stream and
// the session API.
#include "server/session_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "harness.hpp"
#include "server/view.hpp"

namespace servertest {
namespace {

// Builds a shot with fixed readings, apart from the ID, club, carry, offline and success passed
// in, so the tests can expect exact text. Total follows the carry by 8: a carry of 150 gives the
// 158 that the units test converts. The success flag sets both the ball's and the club's reading,
// so a misread here has neither.
korvane::Shot shotOf(std::string id, std::string club, double carry, double offline,
                     bool success = true) {
  korvane::Shot s;
  s.ShotID = std::move(id);
  s.ClubName = std::move(club);
  s.IsSuccess = success;
  s.ClubIsSuccess = success;
  s.Carry = carry;
  s.Offline = offline;
  s.Total = carry + 8;
  s.BallSpeed = 120.25;
  s.HLA = -3.24;
  s.SpinRate = 6000;
  s.SpinAxis = -10;
  s.Height = 80;
  s.ClubAoA = -0.04;
  s.Smash = 1.333;
  return s;
}

// Reads session messages until `match` accepts one.
std::optional<server::SessionView> readUntil(
    WsClient& page, const std::function<bool(const server::SessionView&)>& match) {
  // Messages that do not match are dropped, so a later call goes on after the one returned here.
  // The loop has no limit of its own: it ends on a match, on text that cannot be parsed, or when
  // Read returns nothing. The last two both give nullopt, but only unreadable text also fails the
  // test at this point.
  for (;;) {
    auto text = page.Read();
    if (!text) return std::nullopt;
    server::SessionView v;
    if (!json::Unmarshal(*text, v)) {
      ADD_FAILURE() << "not a session message: " << *text;
      return std::nullopt;
    }
    if (match(v)) return v;
  }
}

TEST(SessionStream, CellsAreFormattedExactlyAsTheMetricPagesShowThem) {
  auto cfg = config::Defaults();
  // Carry gets no decimals and a caption of its own, and spin rate is switched off, so the columns
  // and cells must show that these settings were used and not the defaults.
  cfg.Metrics["carry"].Decimals = 0;
  cfg.Metrics["carry"].Label = "Flight";
  cfg.Metrics["spinRate"].On = false;
  TestServer ts({.cfg = cfg, .with_shots = true});
  WsClient session(ts.port(), {}, "/ws/session");
  WsClient view(ts.port());

  // Accepts whatever comes first. No shot has been pushed yet, so this message has to describe the
  // empty session: a count of 0 and no current shot.
  auto first = readUntil(session, [](const auto&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Count, 0);
  EXPECT_FALSE(first->Current);
  EXPECT_EQ(first->Units.Distance, "yd");
  EXPECT_EQ(first->Units.Height, "ft");
  // The metrics that are on, in catalogue order, with their configured captions.
  std::vector<std::string> keys;
  // The expected keys are gathered by walking the catalogue and not the settings, because the
  // columns are compared by index and have to stand in catalogue order.
  for (const auto& d : metrics::Defs) {
    if (cfg.Metrics[std::string(d.Key)].On) keys.emplace_back(d.Key);
  }
  // An assertion that stops the test, since the loop after it indexes both lists by the same
  // number.
  ASSERT_EQ(first->Columns.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(first->Columns[i].Key, keys[i]);
  // The place of "carry" among the expected keys is also its column, as the loop above has just
  // compared the two lists entry by entry.
  EXPECT_EQ(first->Columns[std::find(keys.begin(), keys.end(), "carry") - keys.begin()].Label,
            "Flight");

  ts.PushShot(shotOf("a", "7 Iron", 150.46, -3.2));
  auto got = readUntil(session, [](const auto& v) { return v.Count == 1; });
  ASSERT_TRUE(got);
  // Skips the Views sent before the shot, whose source is empty, and takes the first one that
  // shows a live shot. The scan of the members can stop at "source", whatever its value.
  auto v = view.ReadUntil([](const json::Value& j) {
    for (const auto& [k, m] : j.members) {
      if (k == "source") return m.str == "live";
    }
    return false;
  });
  ASSERT_TRUE(v);
  server::View shown;
  ASSERT_TRUE(json::Unmarshal(v->raw, shown));
  const auto& row = got->Shots.at(0);
  ASSERT_EQ(row.Cells.size(), keys.size());
  // Compares each cell with the entry of the same key in the metric page's View. The cast leaves
  // only the Display part to compare, since the View's entry also has things a session cell lacks,
  // such as its style.
  for (const auto& cell : row.Cells) {
    const auto& m = shown.Metrics.at(cell.Key);
    EXPECT_EQ(cell, static_cast<const metrics::Display&>(m)) << cell.Key;
  }
  EXPECT_EQ(row.ID, "a");
  // The raw number keeps its decimals although the carry cell is set to show none; only the cell's
  // text is rounded.
  EXPECT_EQ(row.Carry, 150.46);
  EXPECT_EQ(row.LaunchDirection, -3.24);
  ASSERT_TRUE(got->Current);
  EXPECT_EQ(got->Current->ID, "a");
}

TEST(SessionStream, ClubAveragesAndSpreadLeaveMisreadsOut) {
  TestServer ts({.with_shots = true});
  WsClient session(ts.port(), {}, "/ws/session");
  // Two good shots and one misread with the same club, then a single shot with another. Counted as
  // a shot of 0, the misread would pull the mean carry of the 7 Iron from 155 down to about 103.
  ts.PushShot(shotOf("1", "7 Iron", 150, -4));
  ts.PushShot(shotOf("2", "7 Iron", 160, 6));
  ts.PushShot(shotOf("3", "7 Iron", 0, 0, /*success=*/false));
  ts.PushShot(shotOf("4", "Driver", 250, 12.5));
  auto got = readUntil(session, [](const auto& v) { return v.Count == 4; });
  ASSERT_TRUE(got);

  // Newest first.
  ASSERT_EQ(got->Shots.size(), 4u);
  // The ID tells the order: the shot pushed last, "4", has index 0. The misread "3" therefore sits
  // at index 1; it stays in the list and in the count of 4, though the averages leave it out.
  EXPECT_EQ(got->Shots[0].ID, "4");
  EXPECT_EQ(got->Shots[3].ID, "1");
  EXPECT_TRUE(got->Shots[1].Misread);

  // Each club is checked twice: as raw numbers, and as the text with unit and side that is made
  // from them.
  struct Want {
    const char* club;
    std::int64_t shots, misreads;
    double mean_carry, sd_carry, mean_offline, sd_offline;
    const char *carry, *sd, *offline, *offline_side, *sd_offline_text;
  };
  // For the 7 Iron, carries of 150 and 160 lie 5 either side of 155, so the squares add up to 50;
  // divided by n - 1 = 1 that gives a spread of sqrt(50), shown as 7.1. Offlines of -4 and 6 have
  // mean 1 and the same spread. One Driver shot leaves nothing to divide by, and its spread has to
  // be 0. The misread counts among the 7 Iron's 3 shots. Clubs are matched by index, so their
  // order is checked as well.
  const Want want[] = {
      {"7 Iron", 3, 1, 155, std::sqrt(50.0), 1, std::sqrt(50.0), "155.0", "7.1", "1.0", "R", "7.1"},
      {"Driver", 1, 0, 250, 0, 12.5, 0, "250.0", "0.0", "12.5", "R", "0.0"},
  };
  ASSERT_EQ(got->Clubs.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& c = got->Clubs[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.club);
    EXPECT_EQ(c.Club, w.club);
    EXPECT_EQ(c.Shots, w.shots);
    EXPECT_EQ(c.Misreads, w.misreads);
    EXPECT_NEAR(c.MeanCarryRaw, w.mean_carry, 1e-9);
    EXPECT_NEAR(c.SdCarryRaw, w.sd_carry, 1e-9);
    EXPECT_NEAR(c.MeanOfflineRaw, w.mean_offline, 1e-9);
    EXPECT_NEAR(c.SdOfflineRaw, w.sd_offline, 1e-9);
    EXPECT_EQ(c.MeanCarry.Value, w.carry);
    EXPECT_EQ(c.MeanCarry.Unit, "yd");
    EXPECT_EQ(c.SdCarry.Value, w.sd);
    EXPECT_EQ(c.MeanOffline.Value, w.offline);
    // The sign of an offline mean goes into the side and the text has only its size: a mean of +1
    // is "1.0" with "R".
    EXPECT_EQ(c.MeanOffline.Side, w.offline_side);
    EXPECT_EQ(c.SdOffline.Value, w.sd_offline_text);
    EXPECT_EQ(c.SdOffline.Side, "") << "a spread has no side";
  }
}

// A session page asks for the rows it shows, read as the page reads its own "?rows".
TEST(SessionStream, RowsAskedForInTheQuery) {
  // Three outcomes are told apart. Without "rows" the page gets 100. A readable number is used up
  // to 100, even one too long for an integer. A "rows" that is there but has no positive number
  // gives 10. Reading stops at the first character that is no digit, so "7px" is 7, and it takes a
  // leading plus or space once the escapes are decoded. When "rows" is repeated, the first one
  // counts.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"/ws/session", 100},  // the flight page: all the stream carries
      {"/ws/session?rows=3", 3},
      {"/ws/session?rows=100", 100},
      {"/ws/session?rows=101", 100},
      {"/ws/session?rows=99999999999999999999999", 100},
      {"/ws/session?rows=7px", 7},
      {"/ws/session?rows=%2B5", 5},
      {"/ws/session?rows=%205", 5},
      {"/ws/session?other=1&rows=2", 2},
      {"/ws/session?rows=2&rows=5", 2},
      // Unreadable: the page's default.
      {"/ws/session?rows=0", 10},
      {"/ws/session?rows=-4", 10},
      {"/ws/session?rows=abc", 10},
      {"/ws/session?rows=", 10},
      {"/ws/session?rows", 10},
      {"/ws/session?rows=%zz", 10},
  };
  for (const auto& [target, want] : cases) {
    EXPECT_EQ(server::sessionAsk(target).rows, want) << target;
  }
}

TEST(SessionStream, EachPageGetsTheRowsItShows) {
  TestServer ts({.with_shots = true});
  const std::string origin = "http://" + ts.host();
  struct Page {
    std::string path;
    std::size_t rows;
  };
  // Two pages ask for the same rows, so one page's message must not use up the other's. Asking for
  // 500 is cut to 100, and the session has just 12 shots to fill that, as for the page that names
  // no number.
  const Page pages[] = {{"/ws/session?rows=3", 3},
                        {"/ws/session?rows=3", 3},
                        {"/ws/session?rows=abc", 10},
                        {"/ws/session?rows=500", 12},
                        {"/ws/session", 12}};
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const auto& p : pages)
    clients.push_back(std::make_unique<WsClient>(ts.port(), origin, p.path));
  // The pages are connected before the first shot. Even numbers go to the 9 Iron and odd ones to
  // the PW, which gives six shots to each of two clubs.
  for (int i = 0; i < 12; ++i)
    ts.PushShot(shotOf(std::to_string(i), i % 2 ? "PW" : "9 Iron", 100 + i, 0));

  // The clients are read one after the other, so the later ones have their messages waiting by the
  // time their turn comes.
  for (std::size_t k = 0; k < std::size(pages); ++k) {
    SCOPED_TRACE(pages[k].path);
    auto got = readUntil(*clients[k], [](const auto& v) { return v.Count == 12; });
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Shots.size(), pages[k].rows);
    // Shot 11 was the last, so row i holds 11 - i: a page with three rows gets 11, 10 and 9.
    for (std::size_t i = 0; i < pages[k].rows; ++i)
      EXPECT_EQ(got->Shots[i].ID, std::to_string(11 - i));
    // The averages still cover the whole session.
    ASSERT_EQ(got->Clubs.size(), 2u);
    EXPECT_EQ(got->Clubs[0].Shots + got->Clubs[1].Shots, 12);
    ASSERT_TRUE(got->Current);
    EXPECT_EQ(got->Current->ID, "11");
  }
}

TEST(SessionStream, ShortCellsLeaveOutOnlyTheCellsKeyAndLabel) {
  // The second value of an ask says whether cells are short. Only the exact word "short" turns it
  // on, in lower case, and it does not depend on how "rows" was read: with "rows=abc" the page
  // still gets 10 rows with short cells.
  const std::pair<std::string_view, server::SessionAsk> asks[] = {
      {"/ws/session?rows=3&cells=short", {3, true}},
      {"/ws/session?cells=short", {100, true}},
      {"/ws/session?cells=short&rows=abc", {10, true}},
      {"/ws/session?rows=3", {3, false}},
      {"/ws/session?rows=3&cells=long", {3, false}},
      {"/ws/session?rows=3&cells=SHORT", {3, false}},
  };
  for (const auto& [target, want] : asks) {
    EXPECT_EQ(server::sessionAsk(target), want) << target;
  }

  TestServer ts({.with_shots = true});
  const std::string origin = "http://" + ts.host();
  WsClient full(ts.port(), origin, "/ws/session?rows=3");
  WsClient bare(ts.port(), origin, "/ws/session?rows=3&cells=short");
  for (int i = 0; i < 4; ++i) ts.PushShot(shotOf(std::to_string(i), "PW", 100 + i, 0));
  // Returns the message's text and not the parsed view, because the test measures its length and
  // walks its JSON. An empty string means that the stream ended first. Unlike readUntil, it passes
  // over a message that does not parse.
  const auto textOf = [](WsClient& page) {
    for (;;) {
      auto text = page.Read();
      if (!text) return std::string();
      server::SessionView v;
      if (json::Unmarshal(*text, v) && v.Count == 4) return *text;
    }
  };
  const std::string long_text = textOf(full), short_text = textOf(bare);
  ASSERT_FALSE(long_text.empty());
  ASSERT_FALSE(short_text.empty());
  // The short message must be under three quarters of the long one. Multiplying both sides keeps
  // this in whole numbers: against 1000 bytes, 749 passes (2996 < 3000) and 750 does not.
  EXPECT_LT(short_text.size() * 4, long_text.size() * 3);

  // No cell has a key or a label; the columns keep theirs.
  auto doc = json::Parse(short_text);
  ASSERT_TRUE(doc);
  std::size_t cells = 0;
  // Walks the whole document. The flag says whether a value belongs to the columns: an array hands
  // it on to its items, and an object sets it afresh for each member by that member's name. It is
  // a std::function because the lambda has to call itself.
  const std::function<void(const json::Value&, bool)> look = [&](const json::Value& v,
                                                                 bool column) {
    if (v.kind == json::Kind::Array) {
      for (const auto& item : v.items) look(item, column);
    } else if (v.kind == json::Kind::Object) {
      bool cell = false, named = false;
      for (const auto& [name, m] : v.members) {
        // An object with a "value" is taken for a cell. The count is compared further down, so a
        // message with no cells in it cannot pass unnoticed.
        cell = cell || name == "value";
        named = named || name == "key" || name == "label";
        look(m, name == "columns");
      }
      if (cell) ++cells;
      // Holds for each object visited, not just cells: a key or a label has to be there inside the
      // columns and nowhere else.
      EXPECT_EQ(named, column) << v.raw;
    }
  };
  look(*doc, false);

  // Everything else is the same.
  server::SessionView a, b;
  ASSERT_TRUE(json::Unmarshal(long_text, a));
  ASSERT_TRUE(json::Unmarshal(short_text, b));
  ASSERT_EQ(b.Shots.size(), 3u);
  // Three shots and the current one make four rows, each with a cell for every column; each club
  // adds four more, the mean and the spread of carry and of offline. With one club and ten columns
  // that would be 4 * 10 + 4 = 44.
  EXPECT_EQ(cells, (b.Shots.size() + 1) * b.Columns.size() + 4 * b.Clubs.size());
  // Takes from the long message just what the short one leaves out. After this is applied to the
  // rows, the clubs and the current shot, the two must encode to the same text, so a difference in
  // any other encoded field shows up.
  const auto unname = [](metrics::Display& d) { d.Key.clear(), d.Label.clear(); };
  for (auto& shot : a.Shots) std::ranges::for_each(shot.Cells, unname);
  for (auto& c : a.Clubs) {
    for (auto* d : {&c.MeanCarry, &c.MeanOffline, &c.SdCarry, &c.SdOffline}) unname(*d);
  }
  ASSERT_TRUE(a.Current);
  std::ranges::for_each(a.Current->Cells, unname);
  EXPECT_EQ(json::Marshal(a).value(), json::Marshal(b).value());
}

// States that leave the session as it was (a clip, a touch) send the pages nothing.
TEST(SessionStream, NeverSendsAPageTheMessageItHas) {
  TestServer ts({.with_shots = true});
  WsClient page(ts.port(), {}, "/ws/session?rows=5");
  ts.PushShot(shotOf("a", "PW", 100, 0));
  for (int i = 0; i < 5; ++i) {
    // Touch stands for a state that changes nothing in the session. The callable gives back a 0
    // that nobody uses, as OnLoop returns its result.
    ts.OnLoop([&] {
      ts.hub->Touch();
      return 0;
    });
    // Lets the recorder take this state before the next comes.
    ts.OnLoop([] { return 0; });
    ts.OnLoop([] { return 0; });
  }
  // This shot marks the end of the test's messages. Whatever the touches made the server send lies
  // before the message with a count of 2, so the loop below cannot stop too early to see it.
  ts.PushShot(shotOf("b", "PW", 110, 0));
  std::vector<std::string> texts;
  for (;;) {
    auto text = page.Read();
    ASSERT_TRUE(text) << page.err.message();
    texts.push_back(*text);
    server::SessionView v;
    ASSERT_TRUE(json::Unmarshal(*text, v)) << *text;
    if (v.Count == 2) break;
  }
  // Only neighbours are compared, as a page holds just the last message it got.
  for (std::size_t i = 1; i < texts.size(); ++i) {
    EXPECT_NE(texts[i], texts[i - 1]) << "message " << i << " repeats the one before";
  }
}

TEST(SessionApi, WholeSessionNewSessionAndItsGuard) {
  TestServer ts({.with_shots = true});
  WsClient session(ts.port(), {}, "/ws/session");
  for (int i = 0; i < 3; ++i) ts.PushShot(shotOf(std::to_string(i), "PW", 100 + i, 0));
  // Waits until the session has taken all three shots; a request sent sooner could be answered
  // with fewer.
  ASSERT_TRUE(readUntil(session, [](const auto& v) { return v.Count == 3; }));

  auto res = Do(ts.port(), {.target = "/api/session"});
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  server::SessionView whole;
  ASSERT_TRUE(json::Unmarshal(res.body(), whole)) << res.body();
  EXPECT_EQ(whole.Count, 3);
  EXPECT_EQ(whole.Shots.size(), 3u);

  // Refused like every other change that lacks the pages' header.
  res = Do(ts.port(), {.method = http::verb::post, .target = "/api/session/new"});
  EXPECT_EQ(res.result_int(), 403);
  res = Api(ts.port(), http::verb::get, "/api/session/new");
  EXPECT_EQ(res.result_int(), 405);

  res = Api(ts.port(), http::verb::post, "/api/session/new");
  EXPECT_EQ(res.result_int(), 204);
  // Reads on to the empty session before going further, which also uses up the messages of the old
  // one.
  ASSERT_TRUE(readUntil(session, [](const auto& v) { return v.Count == 0; }));
  // The shot still on show stays in the old session, whatever happens to it.
  ts.OnLoop([&] {
    ts.hub->Replay();
    return 0;
  });
  ts.PushShot(shotOf("new", "PW", 90, 0));
  // Matches any count above 0 and not just 1. Had the replay put the old shot into the new
  // session, that message would be caught here and fail the checks below, where a wait for the
  // right count might read past it.
  auto got = readUntil(session, [](const auto& v) { return v.Count > 0; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Count, 1);
  EXPECT_EQ(got->Shots.at(0).ID, "new");
}

// Every number of the session in the units chosen: the cells, the clubs' averages and spread,
// and the numbers the flight picture is drawn from, with the units they are in.
TEST(SessionApi, FollowsTheUnits) {
  auto cfg = config::Defaults();
  // Distance and height are set apart from each other, so metres for the one do not bring metres
  // for the other.
  cfg.Units = config::Units{.Distance = "m", .Height = "m", .Speed = "km/h"};
  TestServer ts({.cfg = cfg, .with_shots = true});
  WsClient session(ts.port(), {}, "/ws/session");
  ts.PushShot(shotOf("1", "7 Iron", 150, -10));
  ts.PushShot(shotOf("2", "7 Iron", 160, 6));
  ASSERT_TRUE(readUntil(session, [](const auto& v) { return v.Count == 2; }));

  auto res = Do(ts.port(), {.target = "/api/session"});
  ASSERT_EQ(res.result_int(), 200);
  server::SessionView v;
  ASSERT_TRUE(json::Unmarshal(res.body(), v)) << res.body();
  EXPECT_EQ(v.Units.Distance, "m");
  EXPECT_EQ(v.Units.Height, "m");
  // Finds a column's index by its key. A missing key fails the test and gives 0, so that the lines
  // after it still run. The 0 is written as std::size_t because both returns of the lambda must
  // have one type.
  auto column = [&](std::string_view key) {
    for (std::size_t i = 0; i < v.Columns.size(); ++i) {
      if (v.Columns[i].Key == key) return i;
    }
    ADD_FAILURE() << key;
    return std::size_t{0};
  };
  EXPECT_EQ(v.Columns[column("carry")].Unit, "m");
  EXPECT_EQ(v.Columns[column("ballSpeed")].Unit, "km/h");
  EXPECT_EQ(v.Columns[column("spinRate")].Unit, "rpm");
  const auto& oldest = v.Shots.at(1);
  EXPECT_EQ(oldest.ID, "1");
  // A yard is 0.9144 m and a foot 0.3048 m. The raw numbers are converted but not rounded: 150
  // yards are 137.16 m here, and "137.2" in the cell below.
  EXPECT_DOUBLE_EQ(oldest.Carry, 150 * 0.9144);
  EXPECT_DOUBLE_EQ(oldest.Total, 158 * 0.9144);
  EXPECT_DOUBLE_EQ(oldest.Offline, -10 * 0.9144);
  EXPECT_DOUBLE_EQ(oldest.Height, 80 * 0.3048);
  EXPECT_EQ(oldest.LaunchDirection, -3.24);  // angles stay
  // Cells have no lookup of their own here: the cell at an index belongs to the column at the same
  // index.
  const auto cell = [&](const server::SessionShot& s, std::string_view key) {
    return s.Cells.at(column(key));
  };
  EXPECT_EQ(cell(oldest, "carry").Value, "137.2");
  EXPECT_EQ(cell(oldest, "offline").Value, "9.1");
  EXPECT_EQ(cell(oldest, "offline").Side, "L");
  // 120.25 mph times 1.609344 is 193.52 km/h.
  EXPECT_EQ(cell(oldest, "ballSpeed").Value, "193.5");
  EXPECT_EQ(cell(oldest, "ballSpeed").Unit, "km/h");
  EXPECT_EQ(cell(oldest, "launchDirection").Value, "3.2");

  ASSERT_EQ(v.Clubs.size(), 1u);
  const auto& c = v.Clubs[0];
  // Mean and spread scale with the unit. The offlines -10 and 6 have mean -2 and lie 8 from it on
  // either side, so the squares add up to 128 and the spread is sqrt(128) = 11.31 yards, or 10.35
  // m, shown as "10.3". The carry's spread of 7.07 yards becomes 6.47 m, shown as "6.5".
  EXPECT_DOUBLE_EQ(c.MeanCarryRaw, 155 * 0.9144);
  EXPECT_DOUBLE_EQ(c.MeanOfflineRaw, -2 * 0.9144);
  EXPECT_DOUBLE_EQ(c.SdCarryRaw, std::sqrt(50.0) * 0.9144);
  EXPECT_DOUBLE_EQ(c.SdOfflineRaw, std::sqrt(128.0) * 0.9144);
  EXPECT_EQ(c.MeanCarry.Value, "141.7");
  EXPECT_EQ(c.MeanCarry.Unit, "m");
  EXPECT_EQ(c.SdCarry.Value, "6.5");
  EXPECT_EQ(c.MeanOffline.Value, "1.8");
  EXPECT_EQ(c.MeanOffline.Side, "L");
  EXPECT_EQ(c.SdOffline.Value, "10.3");
  EXPECT_EQ(c.SdOffline.Unit, "m");
}

TEST(SessionStream, FollowsTheSettings) {
  TestServer ts({.with_shots = true});
  WsClient session(ts.port(), {}, "/ws/session");
  // Takes the message sent on connecting, so the ones awaited below come after it.
  ASSERT_TRUE(readUntil(session, [](const auto&) { return true; }));
  auto cfg = config::Defaults();
  cfg.Metrics["carry"].On = false;
  // The colour serves as a mark: the message that has it was made under the new settings, and its
  // columns can then be checked for the missing carry.
  cfg.Look.ValueColor = "#123456";
  auto res = Api(ts.port(), http::verb::put, "/api/config", json::Marshal(cfg).value());
  ASSERT_EQ(res.result_int(), 200) << res.body();
  auto got = readUntil(session, [](const auto& v) { return v.Look.ValueColor == "#123456"; });
  ASSERT_TRUE(got);
  for (const auto& c : got->Columns) EXPECT_NE(c.Key, "carry");
  EXPECT_EQ(got->Units.Distance, "yd");

  // Names only the distance, so height keeps its default of feet, which the last check relies on.
  cfg.Units = config::Units{.Distance = "m"};
  res = Api(ts.port(), http::verb::put, "/api/config", json::Marshal(cfg).value());
  ASSERT_EQ(res.result_int(), 200) << res.body();
  got = readUntil(session, [](const auto& v) { return v.Units.Distance == "m"; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Units.Height, "ft");
}

}  // namespace
}  // namespace servertest

namespace servertest {
namespace {

// One entry of "/api/sessions", as a page reads it.
struct PastSessionEntry {
  std::int64_t id = 0;
  std::string start;
  // Optional, so that a time that was given can be told from none at all.
  std::optional<std::string> lastShot;
  std::int64_t shots = 0;
  std::vector<std::string> clubs;
  bool current = false;
};

// Ties the JSON names to the members for json::Unmarshal. The type_identity argument only carries
// the type; it lets a call find this overload in the namespace of PastSessionEntry without an
// object of that type.
constexpr auto jsonFields(std::type_identity<PastSessionEntry>) {
  using P = PastSessionEntry;
  return std::tuple{
      json::F("id", &P::id),       json::F("start", &P::start), json::F("lastShot", &P::lastShot),
      json::F("shots", &P::shots), json::F("clubs", &P::clubs), json::F("current", &P::current)};
}

TEST(SessionApi, HistoryKeepsEverySessionInTheCurrentSessionsShapes) {
  TestServer ts({.with_shots = true});
  WsClient session(ts.port(), {}, "/ws/session");
  ts.PushShot(shotOf("1", "7 Iron", 150, -10));
  ts.PushShot(shotOf("2", "Driver", 250, 6));
  ASSERT_TRUE(readUntil(session, [](const auto& v) { return v.Count == 2; }));
  // Fetched while the session is still the current one, to be compared with the file the history
  // gives for it later.
  const auto csv_before = Do(ts.port(), {.target = "/api/session.csv"}).body();
  ASSERT_EQ(Api(ts.port(), http::verb::post, "/api/session/new").result_int(), 204);
  ts.PushShot(shotOf("3", "PW", 100, 0));
  // The first session's count of 1 cannot match here, because the wait for 2 above has already
  // read past it.
  ASSERT_TRUE(readUntil(session, [](const auto& v) { return v.Count == 1; }));

  auto res = Do(ts.port(), {.target = "/api/sessions"});
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res[http::field::content_type], "application/json");
  std::vector<PastSessionEntry> list;
  ASSERT_TRUE(json::Unmarshal(res.body(), list)) << res.body();
  ASSERT_EQ(list.size(), 2u) << res.body();
  // The list starts with the newest session: index 0 is the one begun by the POST, index 1 the one
  // it closed.
  EXPECT_TRUE(list[0].current);
  EXPECT_EQ(list[0].shots, 1);
  EXPECT_EQ(list[0].clubs, (std::vector<std::string>{"PW"}));
  EXPECT_FALSE(list[1].current);
  EXPECT_EQ(list[1].shots, 2);
  EXPECT_EQ(list[1].clubs, (std::vector<std::string>{"7 Iron", "Driver"}));
  EXPECT_TRUE(list[1].lastShot);
  // Compared as text, and equal starts are allowed, since the two sessions begin almost at the
  // same moment.
  EXPECT_GE(list[0].start, list[1].start);

  // The ID is taken from the list, so the test does not depend on how sessions are numbered.
  const auto old = fmt::format("/api/sessions/{}", list[1].id);
  res = Do(ts.port(), {.target = old});
  ASSERT_EQ(res.result_int(), 200) << res.body();
  server::SessionView v;
  ASSERT_TRUE(json::Unmarshal(res.body(), v)) << res.body();
  EXPECT_EQ(v.Count, 2);
  ASSERT_EQ(v.Shots.size(), 2u);
  EXPECT_EQ(v.Shots[0].ID, "2") << "newest first, as the current session";
  EXPECT_FALSE(v.Current);
  res = Do(ts.port(), {.target = old + ".csv"});
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), csv_before) << "the file it gave while it was the current one";

  // An unknown number, a word, a suffix other than ".csv", a negative number and a zero all get
  // the same answer, so a page has one case to handle.
  for (const char* missing : {"/api/sessions/999", "/api/sessions/x", "/api/sessions/1.txt",
                              "/api/sessions/-1", "/api/sessions/0.csv"}) {
    SCOPED_TRACE(missing);
    res = Do(ts.port(), {.target = missing});
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), "no such session\n");
  }
  // The path is the one that gave 200 above; only the Host differs, so the 403 comes from that.
  res = Do(ts.port(), {.target = old, .host = "evil.example"});
  EXPECT_EQ(res.result_int(), 403);
}

}  // namespace
}  // namespace servertest
