/*
 * Checks two sides of the shot store: how stored shots are summed up by club and session, and what
 * opening a file reports about it. The first test puts shots under one session within a
 * transaction, commits, and reads the summaries back. The second prepares a file for each state,
 * opens it, and compares the status and the size on disk. Each test works in its own temporary
 * directory, so neither depends on the other.
 */
#include "store/shot_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "../overlay/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

store::StoredShot shot(const std::string& id, const std::string& club, double carry, double total,
                       double offline, bool read = true) {
  store::StoredShot s;
  s.Shot.ShotID = id;
  s.Shot.ClubName = club;
  s.Shot.IsSuccess = read;
  s.Shot.Carry = carry;
  s.Shot.Total = total;
  s.Shot.Offline = offline;
  // Derived from the shot, so it comes after the fields are filled in.
  s.Key = store::ShotKey(s.Shot, std::nullopt);
  return s;
}

// Means and sample standard deviations worked by hand: 7 iron carries 150, 160, 170 (mean 160,
// sd 10), totals 155, 165, 175, offline -4, 0, 4 (sd 4); the driver once; a misread left out.
TEST(ShotStore, EveryClubsMeanAndSpreadLongestFirst) {
  TempDir dir;
  auto db = store::ShotStore::Open(dir.File("shots.db"), true);
  ASSERT_TRUE(db) << db.Why()->What();
  auto tx = store::Tx::Begin(db.Connection());
  ASSERT_TRUE(tx);
  auto id = db.StartSession(1, "");
  ASSERT_TRUE(id);
  // The 7 iron goes in first and its carries are out of order, so the driver leading the result
  // can't come from insertion order.
  for (const auto& s : {shot("a", "7 Iron", 150, 155, -4), shot("b", "7 Iron", 170, 175, 4),
                        shot("c", "Driver", 250, 270, 10), shot("d", "7 Iron", 160, 165, 0),
                        shot("e", "7 Iron", 999, 999, 99, /*read=*/false)}) {
    ASSERT_TRUE(db.Put(*id, s));
  }
  // A known shot changes in place: one row still.
  ASSERT_TRUE(db.Put(*id, shot("c", "Driver", 240, 260, 10)));
  ASSERT_TRUE(tx->Commit());

  auto clubs = db.Clubs();
  ASSERT_TRUE(clubs);
  ASSERT_EQ(clubs->size(), 2u);
  const auto& driver = (*clubs)[0];
  EXPECT_EQ(driver.Club, "Driver");
  // Putting "c" twice left one shot; two rows would give a mean carry of 245 instead of 240.
  EXPECT_EQ(driver.Shots, 1);
  EXPECT_DOUBLE_EQ(driver.MeanCarry, 240);
  // A single shot has no sample deviation (n - 1 is 0); the store is expected to give 0.
  EXPECT_EQ(driver.SdCarry, 0);
  const auto& iron = (*clubs)[1];
  EXPECT_EQ(iron.Shots, 3);
  EXPECT_NEAR(iron.MeanCarry, 160, 1e-9);
  // Deviations -10, 10 and 0 give squares summing to 200; 200 / 2 is 100, whose root is 10.
  // Dividing by 3 would give about 8.16.
  EXPECT_NEAR(iron.SdCarry, 10, 1e-9);
  EXPECT_NEAR(iron.MeanTotal, 165, 1e-9);
  EXPECT_NEAR(iron.SdTotal, 10, 1e-9);
  EXPECT_NEAR(iron.MeanOffline, 0, 1e-9);
  EXPECT_NEAR(iron.SdOffline, 4, 1e-9);
  auto session = db.Session(*id);
  ASSERT_TRUE(session && *session);
  // Ids "a" to "e": the session counts the misread that the club figures leave out.
  EXPECT_EQ((*session)->Shots, 5);
}

// What opening says of a file, and that it leaves a file it will not use as it was.
TEST(ShotStore, OpeningTellsWhatTheFileIs) {
  TempDir dir;
  const auto ours = dir.File("ours.db");
  ASSERT_TRUE(store::ShotStore::Open(ours, true));
  const auto other = dir.File("other.db");
  {
    auto db = store::Db::Open(other, store::Db::Mode::Create);
    ASSERT_TRUE(db && db->Exec("CREATE TABLE notes(text TEXT)"));
  }
  const auto newer = dir.File("newer.db");
  ASSERT_TRUE(store::ShotStore::Open(newer, true));
  {
    auto db = store::Db::Open(newer, store::Db::Mode::ReadWrite);
    // The file starts as a valid store, so only its version number sets it apart.
    ASSERT_TRUE(db && db->Exec("PRAGMA user_version=99"));
  }
  const auto junk = dir.File("junk.db");
  std::ofstream(junk, std::ios::binary) << std::string(4096, 'x');
  std::ofstream(dir.File("empty.db"), std::ios::binary).flush();

  struct Case {
    std::string file;
    bool create;
    store::Opened want;
  };
  const Case cases[] = {
      {ours, false, store::Opened::Ok},
      {dir.File("missing.db"), false, store::Opened::Absent},
      {dir.File("empty.db"), false, store::Opened::Ok},  // made by a start that stopped at once
      {other, false, store::Opened::Damaged},
      {junk, false, store::Opened::Damaged},
      {newer, false, store::Opened::Newer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto before = fs::exists(c.file) ? fs::file_size(c.file) : 0;
    auto db = store::ShotStore::Open(c.file, c.create);
    EXPECT_EQ(db.Status(), c.want) << (db.Why() ? db.Why()->What() : "");
    // Lets go of the store before the file is measured.
    db = {};
    // An accepted file may be written to on opening, and an absent one has no size to read.
    if (c.want != store::Opened::Ok && c.want != store::Opened::Absent) {
      EXPECT_EQ(fs::file_size(c.file), before) << "left as it was";
    }
  }
  EXPECT_FALSE(fs::exists(dir.File("missing.db"))) << "nothing made without being asked";
}

}  // namespace
