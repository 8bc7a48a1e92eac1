/*
 * Tests command-line parsing, the log file and the port listener. The flag tests run tables of
 * argument lists, each through a fresh Parsed, and compare the fields or the message that result.
 * The log tests share a fixture that gives each a temporary folder, and the listener test keeps
 * one port open while asking for it again.
 */
#include "app/app.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "app/flags.hpp"
#include "app/log.hpp"
#include "server/listen.hpp"

namespace {

// The flags write through pointers to this object's own fields, so a Parsed must stay where it was
// built; a copy's flags would still write into the first one.
struct Parsed {
  // The one default that is not zero, empty or false, and so the only one the usage text shows.
  std::string config = "/default/config.json";
  std::int64_t port = 0;
  std::string korvane;
  bool verbose = false;
  std::string log;
  app::FlagSet flags{"korvane-overlay"};
  Parsed() {
    flags.String("config", &config, "settings file");
    flags.Int("port", &port, "listen port on localhost (overrides the settings file)");
    flags.String("korvane", &korvane, "Korvane address (overrides the settings file)");
    flags.Bool("v", &verbose, "log every request (for troubleshooting)");
    flags.String("log", &log, "also write the log to this file (for running hidden)");
  }
};

// The forms include one or two dashes, a value after "=" or as the next argument, and a 0x prefix
// (0x10 gives 16). The "-5" after -port is taken as its value, not as a flag. A boolean takes a
// value only through "=", so in "-v extra" the word ends the flags and the port stays 0.
TEST(Flags, ParsesTheAcceptedForms) {
  const struct {
    std::vector<std::string> args;
    std::int64_t port;
    std::string korvane;
    bool verbose;
  } cases[] = {
      {{}, 0, "", false},
      {{"-port", "9000"}, 9000, "", false},
      {{"--port=9001"}, 9001, "", false},
      {{"-port=0x10"}, 16, "", false},
      {{"-port", "-5"}, -5, "", false},
      {{"-korvane", "10.0.0.2:80", "-v"}, 0, "10.0.0.2:80", true},
      {{"-v=false", "--korvane=a"}, 0, "a", false},
      {{"-v=1"}, 0, "", true},
      {{"-v", "extra", "-port", "7"}, 0, "", true},  // stops at the first non-flag
      {{"--", "-port", "7"}, 0, "", false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no value carries over from the one before.
    Parsed p;
    std::string msg;
    EXPECT_EQ(p.flags.Parse(c.args, &msg), app::FlagSet::Outcome::Ok) << msg;
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.korvane, c.korvane);
    EXPECT_EQ(p.verbose, c.verbose);
  }
}

// The message is compared whole, so the wording is part of what is tested; a request for help
// leaves it empty.
TEST(Flags, RefusesBadCommandLinesAndKnowsHelp) {
  const struct {
    std::vector<std::string> args;
    app::FlagSet::Outcome want;
    std::string message;
  } cases[] = {
      {{"-nope"}, app::FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"-port", "abc"},
       app::FlagSet::Outcome::Error,
       "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, app::FlagSet::Outcome::Error, "flag needs an argument: -port"},
      {{"-v=maybe"},
       app::FlagSet::Outcome::Error,
       "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---port=1"}, app::FlagSet::Outcome::Error, "bad flag syntax: ---port=1"},
      {{"-h"}, app::FlagSet::Outcome::Help, ""},
      {{"--help"}, app::FlagSet::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    Parsed p;
    std::string msg;
    EXPECT_EQ(p.flags.Parse(c.args, &msg), c.want) << c.args[0];
    EXPECT_EQ(msg, c.message);
  }
}

// The port is registered before korvane but listed after it, which shows the sorting.
TEST(Flags, UsageListsFlagsInNameOrderWithDefaults) {
  Parsed p;
  EXPECT_EQ(p.flags.Usage(),
            "Usage of korvane-overlay:\n"
            "  -config string\n"
            "    \tsettings file (default \"/default/config.json\")\n"
            "  -korvane string\n"
            "    \tKorvane address (overrides the settings file)\n"
            "  -log string\n"
            "    \talso write the log to this file (for running hidden)\n"
            "  -port int\n"
            "    \tlisten port on localhost (overrides the settings file)\n"
            "  -v\tlog every request (for troubleshooting)\n");
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed can be the same in another run, so the folder name can come up again; what is left
    // under it is removed before the test starts.
    dir_ = std::filesystem::temp_directory_path() /
           ("ko-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Makes the parent folders too, since SetUp leaves the test folder missing.
  static void fill(const std::filesystem::path& p, std::uintmax_t size) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  }
  std::filesystem::path dir_;
};

TEST_F(LogFile, CreatesMissingFoldersAndAppends) {
  const auto path = dir_ / "a" / "b" / "overlay.log";
  {
    // The inner scope closes the file, so the second opening has to append to what is on disk.
    auto f = app::openLog(path.string());
    ASSERT_TRUE(f.has_value()) << f.error().What();
    // What Write returns converts to true on an error, hence the EXPECT_FALSE.
    EXPECT_FALSE(f->Write("one\n"));
  }
  {
    auto f = app::openLog(path.string());
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->Write("two\n"));
  }
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "one\ntwo\n");
}

TEST_F(LogFile, RotatesOnlyAboveFiveMebibytes) {
  const auto at_limit = dir_ / "limit.log";
  // Exactly at the limit the file stays as it is; one byte more moves it to .old and starts an
  // empty one.
  fill(at_limit, app::kMaxLogSize);
  ASSERT_TRUE(app::openLog(at_limit.string()).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "limit.log.old"));
  EXPECT_EQ(std::filesystem::file_size(at_limit), app::kMaxLogSize);

  const auto over = dir_ / "over.log";
  fill(over, app::kMaxLogSize + 1);
  fill(dir_ / "over.log.old", 3);  // an earlier .old is replaced
  ASSERT_TRUE(app::openLog(over.string()).has_value());
  // The size is that of the large file, not the 3 bytes put there before.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "over.log.old"), app::kMaxLogSize + 1);
  EXPECT_EQ(std::filesystem::file_size(over), 0u);
}

TEST_F(LogFile, FolderThatIsAFileFails) {
  // A regular file stands where the log's folder would have to be.
  fill(dir_ / "file", 1);
  EXPECT_FALSE(app::openLog((dir_ / "file" / "x.log").string()).has_value());
}

TEST(Listen, SecondListenerOnThePortIsAddressInUse) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one, and every listener returned must share it.
  auto first = server::Listen(io, 0);
  ASSERT_TRUE(first.has_value()) << first.error().What();
  const auto port = (*first)[0].local_endpoint().port();
  for (const auto& l : *first) EXPECT_EQ(l.local_endpoint().port(), port);
  EXPECT_TRUE((*first)[0].local_endpoint().address().is_loopback());
  // `first` is still in scope and holds the port, so this call must fail.
  auto second = server::Listen(io, port);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(app::isAddrInUse(second.error())) << second.error().What();
  // The reason must still be found when the error is wrapped in another.
  EXPECT_TRUE(app::isAddrInUse(core::Wrap("outer: ", second.error())));
  EXPECT_FALSE(app::isAddrInUse(core::Error("plain")));
}

}  // namespace
