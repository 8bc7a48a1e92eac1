#include "overlay/shot_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    path_ =
        fs::temp_directory_path() /
        ("shot-log-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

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

std::vector<std::string> ids(const overlay::ShotLog& log) {
  std::vector<std::string> out;
  for (const auto& s : log.Shots().Shots) out.push_back(s->Shot.ShotID);
  return out;
}

TEST(ShotLog, KeepsEachShotOnceAndFollowsItsChanges) {
  TempDir dir;
  overlay::ShotLog log(dir.File("session.jsonl"));
  EXPECT_FALSE(log.Record(overlay::State{})) << "a state without a shot";
  EXPECT_TRUE(log.Record(stateOf("a", 150)));
  EXPECT_TRUE(log.Record(stateOf("b", 160)));
  EXPECT_FALSE(log.Record(stateOf("a", 150))) << "the same shot again (a replay) is no change";
  auto loaded = stateOf("a", 150);
  loaded.Live = false;
  EXPECT_FALSE(log.Record(loaded)) << "loaded again from the history: still the same shot";

  // Club data merged into shot a: the stored shot follows, in its old place and origin.
  korvane::Shot merged = *stateOf("a", 150).Shot;
  merged.ClubSpeed = 88;
  auto changed = stateOf("a", 150);
  changed.Shot = std::make_shared<const korvane::Shot>(merged);
  changed.Live = false;
  EXPECT_TRUE(log.Record(changed));

  const auto shots = log.Shots();
  ASSERT_EQ(ids(log), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(shots.Shots[0]->Shot.ClubSpeed, 88);
  EXPECT_TRUE(shots.Shots[0]->Live);
  EXPECT_EQ(shots.Version, 3u);
}

TEST(ShotLog, ShotsWithoutAnIdAreTellApartByTheirTime) {
  TempDir dir;
  overlay::ShotLog log(dir.File("session.jsonl"));
  const auto t1 = overlay::TimePoint(1'700'000'000s), t2 = t1 + 20s;
  EXPECT_TRUE(log.Record(stateOf("", 100, "Driver", t1)));
  EXPECT_TRUE(log.Record(stateOf("", 101, "Driver", t1))) << "the same shot, changed";
  EXPECT_TRUE(log.Record(stateOf("", 120, "Driver", t2)));
  const auto shots = log.Shots().Shots;
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0]->Shot.Carry, 101);
  EXPECT_EQ(shots[1]->Shot.Carry, 120);
}

TEST(ShotLog, KeepsTheNewestUpToItsBound) {
  TempDir dir;
  const auto path = dir.File("session.jsonl");
  {
    overlay::ShotLog log(path, 3);
    for (int i = 1; i <= 5; ++i) log.Record(stateOf("s" + std::to_string(i), i));
    EXPECT_EQ(ids(log), (std::vector<std::string>{"s3", "s4", "s5"}));
  }
  overlay::ShotLog again(path, 3);
  EXPECT_EQ(ids(again), (std::vector<std::string>{"s3", "s4", "s5"}));
}

TEST(ShotLog, ARestartContinuesTheSessionAndANewSessionStartsEmpty) {
  TempDir dir;
  const auto path = dir.File("sub/folder/session.jsonl");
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
    const auto shots = log.Shots();
    EXPECT_EQ(shots.Started, started);
    ASSERT_EQ(shots.Shots.size(), 2u);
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
  overlay::ShotLog log(path);
  EXPECT_TRUE(log.Shots().Shots.empty());
  EXPECT_FALSE(fs::exists(path + ".bad"));
  EXPECT_FALSE(log.Record(stateOf("b", 230.25, "Driver"))) << "loaded again after a restart";
  EXPECT_TRUE(log.Record(stateOf("c", 100)));
}

// Writes a session file with two good shots through the store, for fixtures to spoil.
std::string goodFile(const TempDir& dir) {
  const auto path = dir.File("good.jsonl");
  {
    overlay::ShotLog log(path);
    log.Record(stateOf("a", 1));
    log.Record(stateOf("b", 2));
  }
  return readAll(path);
}

TEST(ShotLog, ReadsWhatItCanAndNeverFailsToStart) {
  TempDir dir;
  const std::string good = goodFile(dir);
  const auto first_nl = good.find('\n');
  const auto last_line = good.substr(good.rfind('\n', good.size() - 2) + 1);
  std::string damaged = good;
  damaged[good.find("\"a\"")] = 'x';  // the checksum of shot a's line no longer fits

  struct Case {
    std::string name;
    std::optional<std::string> file;  // absent: no file
    std::vector<std::string> shots;
    bool moved_aside;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}, false, ""},
      {"empty file", "", {}, false, ""},
      {"whole file", good, {"a", "b"}, false, ""},
      {"a torn last line", good + last_line.substr(0, 30), {"a", "b"}, false, "cut short"},
      {"a torn line of a crash", good.substr(0, good.size() - 5), {"a"}, false, "cut short"},
      {"a damaged line", damaged, {"b"}, true, "1 damaged line(s)"},
      {"settings, not a session",
       "{\"korvane\": \"korvane.local\"}\n",
       {},
       true,
       "not a session file"},
      {"a header of another version",
       "korvane-overlay session 9 0\n" + good.substr(first_nl + 1),
       {},
       true,
       "not a session file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.File(c.name + ".jsonl");
    if (c.file) writeAll(path, *c.file);
    LogCapture log_lines;
    {
      overlay::ShotLog log(path);
      EXPECT_EQ(ids(log), c.shots);
      log.Record(stateOf("new", 3));
      log.Flush();
    }
    EXPECT_EQ(fs::exists(path + ".bad"), c.moved_aside);
    if (c.moved_aside) {
      EXPECT_EQ(readAll(path + ".bad"), *c.file) << "kept as it was";
    }
    if (c.logged.empty()) {
      EXPECT_EQ(log_lines.Text(), "");
    } else {
      EXPECT_NE(log_lines.Text().find(c.logged), std::string::npos) << log_lines.Text();
    }
    // Whatever came before, the file now reloads whole with the shot recorded after it.
    LogCapture reload_lines;
    overlay::ShotLog again(path);
    auto want = c.shots;
    want.push_back("new");
    EXPECT_EQ(ids(again), want);
    EXPECT_EQ(reload_lines.Text(), "");
  }
}

TEST(ShotLog, FoldsRepeatedChangesOfAShotAway) {
  TempDir dir;
  const auto path = dir.File("session.jsonl");
  {
    overlay::ShotLog log(path);
    log.Record(stateOf("other", 1));
    for (int i = 0; i < 500; ++i) log.Record(stateOf("a", i));
    log.Flush();
  }
  std::size_t lines = 0;
  for (char ch : readAll(path)) lines += ch == '\n' ? 1 : 0;
  EXPECT_LT(lines, 100u) << "a file that only grows";
  overlay::ShotLog log(path);
  ASSERT_EQ(ids(log), (std::vector<std::string>{"other", "a"}));
  EXPECT_EQ(log.Shots().Shots[1]->Shot.Carry, 499);
}

TEST(ShotLog, KeepsEveryShotOfABurstWithoutWaitingForTheDisk) {
  TempDir dir;
  const auto path = dir.File("session.jsonl");
  {
    overlay::ShotLog log(path);
    for (int i = 0; i < 1500; ++i) log.Record(stateOf("s" + std::to_string(i), i));
  }
  overlay::ShotLog log(path);
  const auto shots = log.Shots().Shots;
  ASSERT_EQ(shots.size(), 1500u);
  for (std::size_t i = 0; i < shots.size(); ++i) {
    EXPECT_EQ(shots[i]->Shot.Carry, static_cast<double>(i));
  }
}

TEST(ShotLog, AFileThatCannotBeWrittenIsLoggedAndTheSessionGoesOn) {
  TempDir dir;
  writeAll(dir.File("not-a-folder"), "x");
  LogCapture log_lines;
  overlay::ShotLog log(dir.File("not-a-folder/session.jsonl"));
  EXPECT_TRUE(log.Record(stateOf("a", 1)));
  log.Flush();
  EXPECT_EQ(ids(log), (std::vector<std::string>{"a"}));
  EXPECT_NE(log_lines.Text().find("session file"), std::string::npos);
}

TEST(ShotLog, WritesNothingBeforeTheSessionHasAShot) {
  TempDir dir;
  const auto folder = dir.File("korvane-overlay");
  const auto path = folder + "/session.jsonl";
  {
    overlay::ShotLog log(path);
    EXPECT_TRUE(log.Flush());
    log.Clear();  // a new session with nothing in it
    EXPECT_TRUE(log.Flush());
  }
  EXPECT_FALSE(fs::exists(folder)) << "neither the file nor its folder";
  {
    overlay::ShotLog log(path);
    EXPECT_TRUE(log.Shots().Shots.empty());
    EXPECT_TRUE(log.Record(stateOf("a", 1)));
    EXPECT_TRUE(log.Flush());
    EXPECT_TRUE(fs::exists(path)) << "the first shot makes the file";
  }
  overlay::ShotLog log(path);
  EXPECT_EQ(ids(log), (std::vector<std::string>{"a"}));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(folder))
    files.push_back(e.path().filename().string());
  EXPECT_EQ(files, (std::vector<std::string>{"session.jsonl"}));
}

// A write that fails leaves the file in an unknown state (the old session, a line cut short):
// the next write, with whatever was recorded meanwhile, is the whole file.
TEST(ShotLog, AFailedWriteIsFollowedByAWholeRewrite) {
  struct Case {
    std::string name;
    std::string step;  // the step that fails
    bool new_session;  // the failing write is the rewrite of a new session
  };
  const std::vector<Case> cases = {
      {"a new session's rewrite that cannot replace the file", "rename", true},
      {"an append cut short", "append", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.File("session.jsonl");
    {
      overlay::ShotLog log(path);
      log.Record(stateOf("old1", 1));
      log.Record(stateOf("old2", 2));
    }
    overlay::ShotLog* self = nullptr;
    std::atomic<bool> failed{false};
    std::promise<void> arrived;
    auto fault = [&](std::string_view step) -> std::error_code {
      if (step != c.step || failed.exchange(true)) return {};
      // Half a line reaches the file, and a shot arrives while the write is under way.
      if (step == "append") std::ofstream(path, std::ios::app | std::ios::binary) << "0123abc";
      self->Record(stateOf("during", 3));
      arrived.set_value();
      return std::make_error_code(std::errc::no_space_on_device);
    };
    LogCapture log_lines;
    {
      overlay::ShotLog log(path, overlay::ShotLog::kMaxShots, fault);
      self = &log;
      if (c.new_session) {
        log.Clear();
      } else {
        log.Record(stateOf("new", 4));
      }
      arrived.get_future().wait();
      EXPECT_TRUE(log.Flush());
    }
    overlay::ShotLog again(path);
    const auto want = c.new_session ? std::vector<std::string>{"during"}
                                    : std::vector<std::string>{"old1", "old2", "new", "during"};
    EXPECT_EQ(ids(again), want);
    EXPECT_FALSE(fs::exists(path + ".bad")) << "no damaged line was left in the file";
    EXPECT_NE(log_lines.Text().find("No space left on device"), std::string::npos)
        << log_lines.Text();
  }
}

TEST(ShotLog, ADiskThatStaysFullIsLoggedOnceAndSoIsItsRecovery) {
  TempDir dir;
  const auto path = dir.File("session.jsonl");
  std::atomic<bool> full{true};
  auto fault = [&](std::string_view) -> std::error_code {
    return full ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
  };
  LogCapture log_lines;
  {
    overlay::ShotLog log(path, overlay::ShotLog::kMaxShots, fault);
    for (int i = 0; i < 5; ++i) {
      log.Record(stateOf("s" + std::to_string(i), i));
      EXPECT_FALSE(log.Flush()) << "still failing";
    }
    full = false;
    EXPECT_TRUE(log.Flush()) << "a Flush tries again";
  }
  const auto text = log_lines.Text();
  std::size_t failures = 0;
  for (auto at = text.find("No space left"); at != std::string::npos;
       at = text.find("No space left", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 1u) << text;
  EXPECT_NE(text.find("written again after"), std::string::npos) << text;
  overlay::ShotLog again(path);
  EXPECT_EQ(ids(again), (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));
}

TEST(ShotLog, AFileItCanNeitherReadNorMoveIsNeverWrittenOver) {
  TempDir dir;
  // A folder where the file should be cannot be read, and one where its .bad copy should go
  // keeps it from being moved aside.
  const auto path = dir.File("session.jsonl");
  fs::create_directories(path + "/inside");
  fs::create_directories(path + ".bad/inside");
  LogCapture log_lines;
  std::string kept_in;
  {
    overlay::ShotLog log(path);
    kept_in = log.Path();
    EXPECT_NE(kept_in, path);
    log.Record(stateOf("a", 1));
    EXPECT_TRUE(log.Flush());
  }
  EXPECT_TRUE(fs::exists(path + "/inside")) << "left as it was";
  EXPECT_NE(log_lines.Text().find("this session goes to " + kept_in), std::string::npos)
      << log_lines.Text();
  overlay::ShotLog again(kept_in);
  EXPECT_EQ(ids(again), (std::vector<std::string>{"a"}));
}

}  // namespace
