/*
 * Exercises overlay::ShotLog against real SQLite files in temporary folders: shots recorded into a
 * session in memory, the same shots reaching the database, and what survives restarts, old session
 * files, damage, locks, a full disk and a second program. States are built by a helper and handed
 * to Record, then checked from two sides, through the log itself and by opening the database
 * separately. Record does not report whether the disk has been reached, so a test calls Flush, or
 * lets the log go out of scope, before it looks at the file. That is why many tests put each log
 * in a block of its own: the end of the block closes it before the next one opens the same path.
 */
#include "overlay/shot_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "log_capture.hpp"
#include "platform/platform.hpp"
#include "store/sqlite.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as they are, so two reads can be compared exactly. A file that can't
// be opened gives an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The unnamed stream is closed at the end of the statement, so the text is in the file on return.
// What the file held before is replaced.
void writeAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each call makes a new shot object, so two calls with the same arguments give equal contents
// behind different pointers. Tests of "the same shot again" therefore show that contents are
// compared, not addresses. Without `at` the state has no time.
overlay::State stateOf(std::string id, double carry, std::string club = "7 Iron",
                       std::optional<overlay::TimePoint> at = std::nullopt) {
  korvane::Shot shot;
  shot.ShotID = std::move(id);
  shot.IsSuccess = true;
  shot.Carry = carry;
  shot.ClubName = std::move(club);
  overlay::State s;
  s.Shot = std::make_shared<const korvane::Shot>(shot);
  s.Live = true;
  s.LastShotAt = at;
  return s;
}

overlay::ShotLog::Options bound(std::size_t n) {
  overlay::ShotLog::Options o;
  o.MaxShots = n;
  return o;
}

// A database at `path` with these shots in it.
void recordIn(const std::string& path, const std::vector<std::string>& shots) {
  // There is no Flush here: callers find the shots in the file because the log writes what is
  // waiting when it is destroyed.
  overlay::ShotLog log(path);
  for (const auto& id : shots) log.Record(stateOf(id, 1));
}

// Retries after a failure come at once, for tests that wait for them.
overlay::ShotLog::Options quickRetries() {
  overlay::ShotLog::Options o;
  o.FirstPause = 20ms;
  o.LongestPause = 50ms;
  return o;
}

// The key of every shot in the database, in the order they went in.
std::vector<std::string> keysIn(const std::string& path) {
  // A failure to open or prepare comes back as one entry in brackets, so a failed comparison
  // prints the reason. An error while stepping just ends the list early.
  std::vector<std::string> out;
  auto db = store::Db::Open(path, store::Db::Mode::ReadOnly);
  if (!db) return {"(" + db.error().What() + ")"};
  auto st = db->Prepare("SELECT key FROM shots ORDER BY id");
  if (!st) return {"(" + st.error().What() + ")"};
  while (st->Step().value_or(false)) out.emplace_back(st->Text(0));
  return out;
}

// The session's shots once what was asked of the log is done (the session that goes on is read
// by its writer).
std::vector<std::string> ids(overlay::ShotLog& log) {
  // The result is ignored on purpose of use: where the file can't be written, the session in
  // memory is still what gets compared.
  log.Flush();
  std::vector<std::string> out;
  for (const auto& s : log.Shots().Shots) out.push_back(s->Shot.ShotID);
  return out;
}

// A shot is known by its ID. Record returns true for a new shot or changed shot data, and false
// when nothing is different.
TEST(ShotLog, KeepsEachShotOnceAndFollowsItsChanges) {
  TempDir dir;
  overlay::ShotLog log(dir.File("shots.db"));
  EXPECT_FALSE(log.Record(overlay::State{})) << "a state without a shot";
  EXPECT_TRUE(log.Record(stateOf("a", 150)));
  EXPECT_TRUE(log.Record(stateOf("b", 160)));
  EXPECT_FALSE(log.Record(stateOf("a", 150))) << "the same shot again (a replay) is no change";
  auto loaded = stateOf("a", 150);
  // Only the flag differs from the stored state, and that alone does not count as a change.
  loaded.Live = false;
  EXPECT_FALSE(log.Record(loaded)) << "loaded again from the history: still the same shot";

  // Club data merged into shot a: the stored shot follows, in its old place and origin.
  korvane::Shot merged = *stateOf("a", 150).Shot;
  merged.ClubSpeed = 88;
  auto changed = stateOf("a", 150);
  changed.Shot = std::make_shared<const korvane::Shot>(merged);
  changed.Live = false;
  // The club speed differs, so this counts as a change. The incoming Live = false is not taken
  // over, as the check on Live below shows.
  EXPECT_TRUE(log.Record(changed));

  const auto shots = log.Shots();
  ASSERT_EQ(ids(log), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(shots.Shots[0]->Shot.ClubSpeed, 88);
  EXPECT_TRUE(shots.Shots[0]->Live);
  // Two new shots and one change make 3; the three refused calls did not raise it.
  EXPECT_EQ(shots.Version, 3u);
}

// With an empty ID the time decides: 100 and 101 share t1 and become one shot with carry 101,
// while 120 comes 20 seconds later and is a second shot.
TEST(ShotLog, ShotsWithoutAnIdAreTellApartByTheirTime) {
  TempDir dir;
  overlay::ShotLog log(dir.File("shots.db"));
  const auto t1 = overlay::TimePoint(1'700'000'000s), t2 = t1 + 20s;
  EXPECT_TRUE(log.Record(stateOf("", 100, "Driver", t1)));
  EXPECT_TRUE(log.Record(stateOf("", 101, "Driver", t1))) << "the same shot, changed";
  EXPECT_TRUE(log.Record(stateOf("", 120, "Driver", t2)));
  const auto shots = log.Shots().Shots;
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0]->Shot.Carry, 101);
  EXPECT_EQ(shots[1]->Shot.Carry, 120);
}

// With a bound of 3, the fourth and fifth shots push out s1 and s2. The second log shows that the
// bound also holds for a session read back from the file.
TEST(ShotLog, KeepsTheNewestUpToItsBound) {
  TempDir dir;
  const auto path = dir.File("shots.db");
  {
    overlay::ShotLog log(path, bound(3));
    for (int i = 1; i <= 5; ++i) log.Record(stateOf("s" + std::to_string(i), i));
    EXPECT_EQ(ids(log), (std::vector<std::string>{"s3", "s4", "s5"}));
  }
  overlay::ShotLog again(path, bound(3));
  EXPECT_EQ(ids(again), (std::vector<std::string>{"s3", "s4", "s5"}));
}

TEST(ShotLog, ARestartContinuesTheSessionAndANewSessionStartsEmpty) {
  TempDir dir;
  // Neither folder exists yet; the log has to create both before it can write.
  const auto path = dir.File("sub/folder/shots.db");
  overlay::TimePoint started;
  {
    overlay::ShotLog log(path);
    log.Record(stateOf("a", 150, "7 Iron", overlay::TimePoint(1'700'000'000s)));
    auto b = stateOf("b", 230.25, "Driver");
    b.Live = false;
    log.Record(b);
    started = log.Shots().Started;
  }
  {
    overlay::ShotLog log(path);
    log.Flush();
    const auto shots = log.Shots();
    EXPECT_EQ(shots.Started, started);
    ASSERT_EQ(shots.Shots.size(), 2u);
    // Compares the whole shot, so each field set by the helper has to survive the trip through the
    // database.
    EXPECT_EQ(shots.Shots[0]->Shot, *stateOf("a", 150).Shot);
    EXPECT_EQ(shots.Shots[0]->At, overlay::TimePoint(1'700'000'000s));
    EXPECT_TRUE(shots.Shots[0]->Live);
    EXPECT_EQ(shots.Shots[1]->Shot.Carry, 230.25);
    EXPECT_FALSE(shots.Shots[1]->Live);
    EXPECT_FALSE(shots.Shots[1]->At);
    // The shot on show when the new session starts stays in the old one.
    log.Clear(stateOf("b", 230.25, "Driver"));
    EXPECT_TRUE(log.Shots().Shots.empty());
    EXPECT_GT(log.Shots().Started, started);
    EXPECT_FALSE(log.Record(stateOf("b", 230.25, "Driver"))) << "shown again";
  }
  // The new session has no shot yet, but its start and the shot left behind must both have
  // outlived the restart: the session is still empty and b is still refused, while c is accepted.
  overlay::ShotLog log(path);
  EXPECT_TRUE(log.Shots().Shots.empty());
  EXPECT_FALSE(log.Record(stateOf("b", 230.25, "Driver"))) << "loaded again after a restart";
  EXPECT_TRUE(log.Record(stateOf("c", 100)));
}

TEST(ShotLog, KeepsEveryShotOfABurstWithoutWaitingForTheDisk) {
  TempDir dir;
  const auto path = dir.File("shots.db");
  {
    overlay::ShotLog log(path);
    // Nothing waits between the calls, so the closing log has to write whatever is still queued.
    // No bound is given either, so the default must allow at least 1500 shots.
    for (int i = 0; i < 1500; ++i) log.Record(stateOf("s" + std::to_string(i), i));
  }
  overlay::ShotLog log(path);
  log.Flush();
  const auto shots = log.Shots().Shots;
  ASSERT_EQ(shots.size(), 1500u);
  for (std::size_t i = 0; i < shots.size(); ++i) {
    EXPECT_EQ(shots[i]->Shot.Carry, static_cast<double>(i));
  }
}

TEST(ShotLog, TheDatabaseKeepsEveryShotBeyondTheSessionInMemory) {
  TempDir dir;
  const auto path = dir.File("shots.db");
  {
    overlay::ShotLog log(path, bound(3));
    for (int i = 1; i <= 5; ++i) log.Record(stateOf("s" + std::to_string(i), i));
    ASSERT_TRUE(log.Flush());
  }
  // The stored key is the letter s followed by the ID, so shot "s1" appears as "ss1". All five
  // rows remain, though memory held only the last three.
  EXPECT_EQ(keysIn(path), (std::vector<std::string>{"ss1", "ss2", "ss3", "ss4", "ss5"}));
}

TEST(ShotLog, ANewSessionEndsTheOldOneAndKeepsIt) {
  TempDir dir;
  const auto path = dir.File("shots.db");
  overlay::ShotLog log(path);
  log.Record(stateOf("a", 150, "7 Iron"));
  log.Record(stateOf("b", 230, "Driver"));
  log.Clear(stateOf("b", 230, "Driver"));
  log.Clear();  // a session without a shot is not kept
  log.Record(stateOf("c", 100, "PW"));
  ASSERT_TRUE(log.Flush());
  // Sessions come newest first: entry 0 is the running one with c, entry 1 the ended one with a
  // and b. The empty session between the two Clear calls leaves no entry.
  auto sessions = log.Sessions();
  ASSERT_TRUE(sessions) << sessions.error().What();
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].Shots, 1);
  EXPECT_FALSE((*sessions)[0].Ended) << "the current one, newest first";
  EXPECT_EQ((*sessions)[0].Id, log.CurrentId());
  EXPECT_EQ((*sessions)[1].Shots, 2);
  EXPECT_TRUE((*sessions)[1].Ended);
  EXPECT_EQ((*sessions)[1].Clubs, (std::vector<std::string>{"7 Iron", "Driver"}));
  auto old = log.Session((*sessions)[1].Id);
  ASSERT_TRUE(old && *old);
  ASSERT_EQ((*old)->Shots.size(), 2u);
  EXPECT_EQ((*old)->Shots[1]->Shot.ClubName, "Driver");
  // Two layers of answer: the outer one says whether the reading worked, the inner one whether the
  // session exists. An unknown number is a successful read that finds nothing.
  auto none = log.Session(999);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ShotLog, WritesNothingBeforeThereIsAShot) {
  TempDir dir;
  const auto folder = dir.File("korvane-overlay");
  const auto path = folder + "/shots.db";
  {
    overlay::ShotLog log(path);
    // With nothing waiting, Flush succeeds without creating a file, and Sessions gives an empty
    // list, not an error.
    EXPECT_TRUE(log.Flush());
    log.Clear();  // a new session with nothing in it
    EXPECT_TRUE(log.Flush());
    auto sessions = log.Sessions();
    ASSERT_TRUE(sessions);
    EXPECT_TRUE(sessions->empty());
  }
  EXPECT_FALSE(fs::exists(folder)) << "neither the file nor its folder";
  {
    overlay::ShotLog log(path);
    EXPECT_TRUE(log.Record(stateOf("a", 1)));
    EXPECT_TRUE(log.Flush());
    EXPECT_TRUE(fs::exists(path)) << "the first shot makes the file";
  }
  overlay::ShotLog log(path);
  EXPECT_EQ(ids(log), (std::vector<std::string>{"a"}));
}

// A session file of an earlier version: a header, then one line per change with its checksum.
std::string journalLine(const std::string& id, double carry) {
  const auto text = fmt::format(
      R"({{"at":1700000000000000000,"live":true,"shot":{{"shotID":"{}","isSuccess":true,)"
      R"("carryDistance":{},"clubName":"7 Iron"}}}})",
      id, carry);
  // The checksum covers the JSON text without the line break. Its first 8 bytes, as 16 hex digits,
  // stand before the text, separated by a space.
  const auto sum = platform::Sha256(text);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", sum[i]);
  return hex + " " + text + "\n";
}

TEST(ShotLog, TakesInTheOldSessionFilesOnceAndKeepsThem) {
  TempDir dir;
  const auto path = dir.File("shots.db");
  // Five lines: a, b, a again with a new carry, one whose checksum does not match its text, and c
  // cut to 40 characters (16 digits, a space and 23 characters of JSON) with no line break. Only a
  // and b can be taken in, which is why two shots are expected below.
  const std::string journal = "korvane-overlay session 1 1700000000000000000\n" +
                              journalLine("a", 150) + journalLine("b", 160) +
                              journalLine("a", 151) + "0123456789abcdef {\"broken\"}\n" +
                              journalLine("c", 170).substr(0, 40);
  writeAll(dir.File("session.jsonl"), journal);
  // What an earlier version wrote when it could not use the first file: read back at last.
  writeAll(dir.File("session-2.jsonl"),
           "korvane-overlay session 1 1700000100000000000\n" + journalLine("d", 99));
  LogCapture log_lines;
  {
    overlay::ShotLog log(path);
    EXPECT_EQ(ids(log), (std::vector<std::string>{"d"})) << "the later file is the current one";
    auto sessions = log.Sessions();
    // Each old file becomes its own session: d is the current one at entry 0, and a and b are in
    // the older one at entry 1.
    ASSERT_TRUE(sessions && sessions->size() == 2u);
    auto first = log.Session((*sessions)[1].Id);
    ASSERT_TRUE(first && *first);
    ASSERT_EQ((*first)->Shots.size(), 2u) << keysIn(path).size();
    EXPECT_EQ((*first)->Shots[0]->Shot.Carry, 151) << "a later line of a shot wins";
  }
  EXPECT_FALSE(fs::exists(dir.File("session.jsonl")));
  EXPECT_EQ(readAll(dir.File("session.jsonl.imported")), journal) << "kept as it was";
  EXPECT_TRUE(fs::exists(dir.File("session-2.jsonl.imported")));
  const auto text = log_lines.Text();
  // The bad line and the cut last line are reported separately, so the count of damaged lines is
  // 1, not 2.
  EXPECT_NE(text.find("1 damaged line(s) skipped"), std::string::npos) << text;
  EXPECT_NE(text.find("dropped a last line cut short"), std::string::npos) << text;

  // A crash after the shots went in and before the file was renamed: the next start finds it
  // taken in, and only renames it.
  writeAll(dir.File("session.jsonl"), journal);
  {
    overlay::ShotLog log(path);
    auto sessions = log.Sessions();
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->size(), 2u);
  }
  EXPECT_EQ(keysIn(path), (std::vector<std::string>{"sa", "sb", "sd"})) << "no shot twice";
  // The first name is taken by the earlier copy, so the second gets a number added and the earlier
  // copy stays untouched.
  EXPECT_TRUE(fs::exists(dir.File("session.jsonl.imported-2")));
  EXPECT_EQ(readAll(dir.File("session.jsonl.imported")), journal);
}

// Every way the file can go wrong: the shots in memory are never lost, and a file that may
// still hold shots is never written over.
TEST(ShotLog, WhatGoesWrongWithTheFileLosesNothing) {
  TempDir dir;
  const auto path = dir.File("shots.db");
  const auto quick = quickRetries();

  SCOPED_TRACE("not a database: kept aside under a new name, a new one begins");
  // Two rounds on one path: the second must find a free name for its copy, as the first round's
  // .bad file is still there. The junk also replaces the database made in round one, so only one
  // "sx" is left at the end.
  for (const auto* junk : {"junk one", "junk two"}) {
    writeAll(path, std::string(junk) + std::string(5000, '!'));
    LogCapture log_lines;
    overlay::ShotLog log(path, quick);
    EXPECT_NE(log.Where().find("damaged one is kept as"), std::string::npos) << log.Where();
    log.Record(stateOf("x", 1));
    EXPECT_TRUE(log.Flush());
    EXPECT_NE(log_lines.Text().find("is damaged"), std::string::npos) << log_lines.Text();
  }
  EXPECT_TRUE(readAll(path + ".bad").starts_with("junk one")) << "the first copy is kept";
  EXPECT_TRUE(readAll(path + ".bad-2").starts_with("junk two"));
  EXPECT_EQ(keysIn(path), (std::vector<std::string>{"sx"}));
  fs::remove(path + ".bad");
  fs::remove(path + ".bad-2");
}

TEST(ShotLog, ADamagedDatabaseIsKeptAsideWithTheSessionInMemoryGoingOn) {
  TempDir dir;
  const auto path = dir.File("shots.db");
  {
    overlay::ShotLog log(path);
    for (int i = 0; i < 300; ++i) log.Record(stateOf("s" + std::to_string(i), i));
    ASSERT_TRUE(log.Flush());
  }
  // The last pages spoilt (the index over the shots' clubs, or shots themselves).
  const auto size = fs::file_size(path);
  {
    // Opening for both reading and writing keeps the rest of the file; opening for writing alone
    // would empty it. The file must be at least 8192 bytes long or the position below would wrap
    // around, which is one reason for the 300 shots.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 8192));
    f << std::string(8192, '\x5a');
  }
  LogCapture log_lines;
  {
    overlay::ShotLog::Options at_once;
    // Makes the check due at once, so the test need not sit through the usual delay.
    at_once.CheckAfter = 0ms;
    overlay::ShotLog log(path, at_once);
    log.Record(stateOf("after", 1));
    // Found at the start or by the check that follows it.
    for (int i = 0; i < 200 && !fs::exists(path + ".bad"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(log.Flush());
  }
  EXPECT_TRUE(fs::exists(path + ".bad")) << log_lines.Text();
  // Only the shot recorded after the damage is required in the new file; the test makes no demand
  // about the 300 earlier ones.
  const auto keys = keysIn(path);
  EXPECT_NE(std::ranges::find(keys, "safter"), keys.end());
}

TEST(ShotLog, AFileHeldByAnotherProgramIsNeverWrittenOver) {
  TempDir dir;
  const auto path = dir.File("shots.db");
  recordIn(path, {"before"});
  auto holder = store::Db::Open(path, store::Db::Mode::ReadWrite);
  ASSERT_TRUE(holder);
  // In exclusive locking mode SQLite keeps its lock after a transaction ends. The empty
  // transaction takes that lock, and the holder then has it until the connection closes.
  ASSERT_TRUE(holder->Exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT"));
  const auto quick = quickRetries();
  LogCapture log_lines;
  overlay::ShotLog log(path, quick);
  EXPECT_TRUE(log.Where().starts_with("memory for now")) << log.Where();
  log.Record(stateOf("during", 2));
  // The shot can't be written while the file is locked, so Flush gives up after its time limit and
  // returns false. The shot stays queued.
  EXPECT_FALSE(log.Flush(200ms));
  EXPECT_FALSE(fs::exists(path + ".bad"));
  holder = {};  // let go
  // Gives the retries up to 300 waits of 50 ms, about 15 seconds, and ends at the first Flush that
  // succeeds.
  for (int i = 0; i < 300 && !log.Flush(50ms); ++i) {
  }
  EXPECT_TRUE(log.Flush());
  EXPECT_EQ(keysIn(path), (std::vector<std::string>{"sbefore", "sduring"}));
  EXPECT_EQ(ids(log), (std::vector<std::string>{"before", "during"}))
      << "the session in the file goes on";
  EXPECT_NE(log_lines.Text().find("opened; the session goes on there"), std::string::npos)
      << log_lines.Text();
}

TEST(ShotLog, AFileOfALaterVersionIsLeftAsItIs) {
  TempDir dir;
  const auto path = dir.File("shots.db");
  recordIn(path, {"a"});
  {
    auto db = store::Db::Open(path, store::Db::Mode::ReadWrite);
    // Sets the schema version number in the file far above what the log accepts. The block closes
    // the connection before the bytes are read for comparison.
    ASSERT_TRUE(db && db->Exec("PRAGMA user_version=99"));
  }
  const auto before = readAll(path);
  {
    overlay::ShotLog log(path);
    EXPECT_NE(log.Where().find("later version"), std::string::npos) << log.Where();
    log.Record(stateOf("b", 2));
    EXPECT_FALSE(log.Flush(100ms));
    // Shot a is in the file but not in the session: a file of a later version is neither read into
    // memory nor written to.
    EXPECT_EQ(ids(log), (std::vector<std::string>{"b"}));
  }
  EXPECT_EQ(readAll(path), before);
}

TEST(ShotLog, AFullDiskIsLoggedOnceAndTheShotsWaitingAreWrittenWhenThereIsRoom) {
  TempDir dir;
  const auto path = dir.File("shots.db");
  const auto quick = quickRetries();
  LogCapture log_lines;
  overlay::ShotLog log(path, quick);
  // The first shot creates the file and its tables, so there is a page count to read and use as
  // the limit.
  log.Record(stateOf("s0", 0));
  ASSERT_TRUE(log.Flush());
  const auto pages = store::Db::Open(path, store::Db::Mode::ReadOnly)->Int("PRAGMA page_count");
  ASSERT_TRUE(pages);
  log.LimitPages(*pages);  // no page more: SQLite's own "database or disk is full"
  korvane::Shot big;
  for (int i = 1; i <= 30; ++i) {
    // A club name of 2000 characters makes each shot large: 30 of them need some 60,000 bytes,
    // more than the free room in the existing pages can take.
    auto s = stateOf("s" + std::to_string(i), i, std::string(2000, 'c'));
    log.Record(s);
  }
  EXPECT_FALSE(log.Flush(300ms));
  EXPECT_FALSE(log.Flush(100ms));
  // With pauses of 20 to 50 ms, several attempts fit into the two failed flushes, yet the failure
  // may be logged only once.
  EXPECT_EQ(log_lines.Count("shots database"), 1) << log_lines.Text();
  // Zero lifts the limit, and the waiting shots go in at the next attempt: s0 and the 30 large
  // ones make 31.
  log.LimitPages(0);
  EXPECT_TRUE(log.Flush());
  EXPECT_EQ(keysIn(path).size(), 31u);
  const auto text = log_lines.Text();
  EXPECT_NE(text.find("full"), std::string::npos) << text;
  EXPECT_NE(text.find("written again after"), std::string::npos) << text;
}

TEST(ShotLog, AFileDeletedOrReplacedWhileRunningGetsTheSessionAgain) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "deleted");
    TempDir dir;
    const auto path = dir.File("shots.db");
    const auto other = dir.File("other.db");
    // The block closes this log before its file is copied, so other.db is complete on its own.
    if (replace) {
      overlay::ShotLog log(other);
      log.Record(stateOf("elsewhere", 9));
    }
    LogCapture log_lines;
    overlay::ShotLog log(path);
    log.Record(stateOf("a", 1));
    log.Record(stateOf("b", 2));
    ASSERT_TRUE(log.Flush());
    std::error_code held;
    // The error code overload reports a refused removal instead of throwing, which lets the test
    // skip platforms that protect open files.
    fs::remove(path, held);
    if (held) {
      // Windows keeps a file that is open from being deleted or replaced: nothing can be lost
      // that way there.
      continue;
    }
    // SQLite's side files belong to the removed database and must not be left beside the new one.
    // They may be absent, so errors are ignored.
    for (const auto* suffix : {"-wal", "-shm"}) fs::remove(path + suffix, held);
    if (replace) fs::copy_file(other, path);
    // Recording c is what brings the log back to the file. Shots a and b were already written to
    // the lost file, so they have to be written again from memory along with c.
    log.Record(stateOf("c", 3));
    ASSERT_TRUE(log.Flush());
    auto keys = keysIn(path);
    // Sorted because the order in which the shots are written again is not part of what is tested.
    // In the replaced case the other file's own shot must also still be there.
    std::ranges::sort(keys);
    const auto want = replace ? std::vector<std::string>{"sa", "sb", "sc", "selsewhere"}
                              : std::vector<std::string>{"sa", "sb", "sc"};
    EXPECT_EQ(keys, want);
    EXPECT_NE(log_lines.Text().find("deleted or replaced"), std::string::npos);
  }
}

TEST(ShotLog, TwoProgramsOnOneFileLoseNothingAndKeepEachShotOnce) {
  TempDir dir;
  const auto path = dir.File("shots.db");
  // Both logs start before the file exists: the first shot of one creates it, and the other meets
  // it when it writes.
  overlay::ShotLog a(path), b(path);
  a.Record(stateOf("s1", 1));
  ASSERT_TRUE(a.Flush());
  b.Record(stateOf("s1", 1));  // both see the same launch monitor
  b.Record(stateOf("s2", 2));
  ASSERT_TRUE(b.Flush());
  EXPECT_EQ(keysIn(path), (std::vector<std::string>{"ss1", "ss2"}));

  // A new session in one is followed by the other, not undone.
  a.Clear();
  a.Record(stateOf("s3", 3));
  ASSERT_TRUE(a.Flush());
  b.Record(stateOf("s4", 4));
  ASSERT_TRUE(b.Flush());
  EXPECT_EQ(b.CurrentId(), a.CurrentId());
  EXPECT_EQ(ids(b), (std::vector<std::string>{"s3", "s4"}));
  auto sessions = a.Sessions();
  ASSERT_TRUE(sessions && sessions->size() == 2u);
  EXPECT_EQ((*sessions)[0].Shots, 2);
  EXPECT_FALSE((*sessions)[0].Ended);
  EXPECT_EQ((*sessions)[1].Shots, 2);
}

}  // namespace
