/*
 * Feeds JSON text to korvane::Parse and Shot::MergeClub and compares the resulting fields. Parse
 * is run over a table of accepted frames and a table of refused ones, with a separate test for the
 * decoded shot. MergeClub is run on copies of one base shot, so no row sees the changes of
 * another. Both report failure through their return value, which the tests look at before the
 * fields.
 */
#include "korvane/events.hpp"

#include <gtest/gtest.h>

namespace {

using korvane::Event;
using korvane::Shot;

TEST(Parse, DecodesKnownFrames) {
  // JSON keys match in any case ("EVENT", "ID"), but event names do not: "Shot" gives kind 0, its
  // payload is left undecoded, and so the wrongly typed ballSpeed does no harm. Message keeps the
  // raw JSON text, which tells an explicit null ("null") from an absent message (""). Of two
  // message keys the last one wins.
  const struct {
    std::string frame;
    korvane::Kind kind;
    std::string name, message, video_id, status;
  } cases[] = {
      {R"({"event":"shot","message":null})", korvane::EventShot, "shot", "null", "", ""},
      {R"({"event":"impactVideoReady","message":null})", korvane::EventVideoReady,
       "impactVideoReady", "null", "", ""},
      {R"({"event":"impactVideoReady","message":{"id":42}})", korvane::EventVideoReady,
       "impactVideoReady", R"({"id":42})", "42", ""},
      {R"({"event":"impactVideoReady","message":{"id":"42"}})", korvane::EventVideoReady,
       "impactVideoReady", R"({"id":"42"})", "42", ""},
      // Escapes inside the id stay as written; only the quotes go.
      {R"({"event":"impactVideoReady","message":{"ID":"a\"b"}})", korvane::EventVideoReady,
       "impactVideoReady", R"({"ID":"a\"b"})", R"(a\"b)", ""},
      {R"({"event":"impactVideoReady","message":{}})", korvane::EventVideoReady, "impactVideoReady",
       "{}", "", ""},
      {R"({"event":"appStatus","message":"ready"})", korvane::EventAppStatus, "appStatus",
       R"("ready")", "", "ready"},
      {R"({"event":"appStatus","message":5})", korvane::EventAppStatus, "appStatus", "5", "", ""},
      {R"({"event":"appStatus"})", korvane::EventAppStatus, "appStatus", "", "", ""},
      {R"({"event":"updateShotClubData","message":[1]})", korvane::EventClubData,
       "updateShotClubData", "[1]", "", ""},
      {R"({"event":"Shot","message":{"ballSpeed":"x"}})", 0, "Shot", R"({"ballSpeed":"x"})", "",
       ""},
      {R"({"EVENT":"somethingElse","Message":{"a": [1, 2]}})", 0, "somethingElse",
       R"({"a": [1, 2]})", "", ""},
      {"null", 0, "", "", "", ""},
      {R"({"event":"x","message":1,"message":2})", 0, "x", "2", "", ""},
  };
  for (const auto& c : cases) {
    auto ev = korvane::Parse(c.frame);
    ASSERT_TRUE(ev.has_value()) << c.frame << ": " << ev.error().What();
    EXPECT_EQ(ev->Kind, c.kind) << c.frame;
    EXPECT_EQ(ev->Name, c.name) << c.frame;
    EXPECT_EQ(ev->Message, c.message) << c.frame;
    EXPECT_EQ(ev->VideoID, c.video_id) << c.frame;
    EXPECT_EQ(ev->Status, c.status) << c.frame;
    // The Shot pointer is set exactly when the kind is EventShot, even for a null message, so the
    // kind alone tells whether it can be dereferenced.
    EXPECT_EQ(ev->Shot != nullptr, c.kind == korvane::EventShot) << c.frame;
  }
}

TEST(Parse, ShotPayload) {
  auto ev = korvane::Parse(
      R"({"event":"shot","message":{"SHOTID":"s-1","isSuccess":true,"ballSpeed":150.2}})");
  ASSERT_TRUE(ev.has_value());
  ASSERT_EQ(ev->Kind, korvane::EventShot);
  // Starting from a default Shot means the comparison also proves that members absent from the
  // payload keep their defaults.
  Shot want;
  want.ShotID = "s-1";
  want.IsSuccess = true;
  want.BallSpeed = 150.2;
  EXPECT_EQ(*ev->Shot, want);

  // A null message gives a default Shot. A shot frame with no message at all is an error, as
  // RejectsBadFrames shows.
  ev = korvane::Parse(R"({"event":"shot","message":null})");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(*ev->Shot, Shot{});
}

TEST(Parse, RejectsBadFrames) {
  // The prefix names the stage that failed: the frame itself or the payload of one event. Text
  // after the closing brace counts against the frame, so the row ending in x fails there before
  // its absent message matters.
  const struct {
    std::string frame, prefix;
  } cases[] = {
      {"", "korvane frame: "},
      {"not json", "korvane frame: "},
      {"[]", "korvane frame: "},
      {R"({"event":1})", "korvane frame: "},
      {R"({"event":"shot"} x)", "korvane frame: "},
      {R"({"event":"shot"})", "korvane shot: "},
      {R"({"event":"shot","message":{"ballSpeed":"150"}})", "korvane shot: "},
      {R"({"event":"shot","message":{"id":1.5}})", "korvane shot: "},
      {R"({"event":"shot","message":[]})", "korvane shot: "},
      {R"({"event":"impactVideoReady"})", "korvane impactVideoReady: "},
      {R"({"event":"impactVideoReady","message":"abc"})", "korvane impactVideoReady: "},
  };
  for (const auto& c : cases) {
    auto ev = korvane::Parse(c.frame);
    ASSERT_FALSE(ev.has_value()) << c.frame;
    EXPECT_TRUE(ev.error().What().starts_with(c.prefix)) << c.frame << ": " << ev.error().What();
    ASSERT_NE(ev.error().Cause(), nullptr) << c.frame;  // the decode error stays attached
  }
}

TEST(MergeClub, TakesOnlyClubMembers) {
  Shot base;
  base.ShotID = "s";
  base.BallSpeed = 150;
  base.ClubSpeed = 90;
  base.Smash = 1.3;
  base.ClubName = "7 Iron";

  // Members that do not belong to the club are dropped, so ballSpeed stays 150 although the
  // payload says 200. A null member or a null payload changes nothing and still succeeds.
  const struct {
    std::string payload;
    bool ok;
    double club_speed, smash, ball_speed;
    std::string club_name;
  } cases[] = {
      {R"({"clubSpeed":95.5,"smashFactor":1.48,"ballSpeed":200,"clubName":"Driver"})", true, 95.5,
       1.48, 150, "Driver"},
      {R"({"clubSpeed":null})", true, 90, 1.3, 150, "7 Iron"},
      {"null", true, 90, 1.3, 150, "7 Iron"},
      // The filter is case-sensitive, the field match is not.
      {R"({"clubname":"PW","SmashFactor":2,"ClubSpeed":1,"clubUnknown":1})", true, 90, 1.3, 150,
       "PW"},
      {R"([1])", false, 90, 1.3, 150, "7 Iron"},
      {R"("text")", false, 90, 1.3, 150, "7 Iron"},
      {"", false, 90, 1.3, 150, "7 Iron"},
      // A wrong type fails the merge; the other kept members still apply.
      {R"({"clubSpeed":"fast","smashFactor":1.5})", false, 90, 1.5, 150, "7 Iron"},
  };
  for (const auto& c : cases) {
    Shot s = base;
    auto r = s.MergeClub(c.payload);
    EXPECT_EQ(r.has_value(), c.ok) << c.payload;
    // The fields are compared after failed merges too, because a merge is not all or nothing: with
    // clubSpeed "fast" and smashFactor 1.5, the speed stays 90 while the smash becomes 1.5.
    EXPECT_EQ(s.ClubSpeed, c.club_speed) << c.payload;
    EXPECT_EQ(s.Smash, c.smash) << c.payload;
    EXPECT_EQ(s.BallSpeed, c.ball_speed) << c.payload;
    EXPECT_EQ(s.ClubName, c.club_name) << c.payload;
    EXPECT_EQ(s.ShotID, "s") << c.payload;
  }

  // Covers the club members the table leaves out, starting from a default Shot.
  Shot s;
  ASSERT_TRUE(s.MergeClub(R"({"clubIsSuccess":true,"clubAoA":-3.5,"clubPath":1,"clubImpact":2})"));
  EXPECT_TRUE(s.ClubIsSuccess);
  EXPECT_EQ(s.ClubAoA, -3.5);
  EXPECT_EQ(s.ClubPath, 1);
  EXPECT_EQ(s.ClubImpact, 2);
}

}  // namespace
