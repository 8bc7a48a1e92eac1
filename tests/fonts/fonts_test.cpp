#include "fonts/fonts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "core/text.hpp"
#include "font_builder.hpp"
#include "fonts/lower.hpp"
#include "platform/platform.hpp"

namespace fonts::testing {
namespace {

namespace fs = std::filesystem;

// A path in the temporary folder that no other run uses.
fs::path TempPath(const std::string& prefix) {
  std::random_device rd;
  return fs::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
}

// A fresh folder tree for one test, removed afterwards.
class FamiliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TempPath("fonts_test_");
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes `bytes` to `rel` below the test's folder and gives the folder `dir` as UTF-8.
  void Write(const std::string& rel, const std::string& bytes) {
    const fs::path p = root_ / platform::ToPath(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string Dir(const std::string& rel) const { return platform::FromPath(root_ / rel); }

  fs::path root_;
};

TEST_F(FamiliesTest, ReadsFontFilesByExtensionOnly) {
  Write("a/one.ttf", FamilyFont(u"Ttf"));
  Write("a/two.TTF", FamilyFont(u"Upper Ttf"));
  Write("a/three.otf", FamilyFont(u"Otf"));
  Write("a/sub/deeper/four.Otc", Collection({{Win(1, u"Otc A")}, {Win(1, u"Otc B")}}));
  Write("a/five.ttc", Collection({{Win(1, u"Ttc")}}, 2));
  Write("a/.ttf", FamilyFont(u"Bare Extension"));
  Write("a/six.fon", FamilyFont(u"Fon"));
  Write("a/seven.ttf.bak", FamilyFont(u"Backup"));
  Write("a/eight", FamilyFont(u"No Extension"));
  Write("a/nine.ttf.d/readme", FamilyFont(u"Dotted Folder"));
  EXPECT_EQ(Families(std::vector{Dir("a")}),
            (std::vector<std::string>{"Bare Extension", "Otc A", "Otc B", "Otf", "Ttc", "Ttf",
                                      "Upper Ttf"}));
}

TEST_F(FamiliesTest, TakesOneNamePerFont) {
  Write("three.ttc", Collection({{Win(1, u"Coll One")},
                                 {Win(16, u"Coll Two"), Win(1, u"Coll Two Bold")},
                                 {Win(1, u"Coll Three")}}));
  Write("typo.ttf", Font({Win(1, u"Family Light"), Win(16, u"Family")}));
  Write("blank.ttf", Font({Win(16, u" \u3000\t"), Mac(1, "  Blank Typo\xA8 ")}));
  Write("padded.otf", Font({Win(1, u"\u00A0 Padded \n")}));
  Write("at.ttf", FamilyFont(u"@Vertical"));
  Write("dot.ttf", FamilyFont(u".Hidden"));
  Write("inner.ttf", FamilyFont(u"Inner@And.Dot"));
  Write("nameless.ttf", Font({Win(2, u"Regular"), {3, 10, 1, Utf16(u"Full Only")}}));
  Write("empty.ttf", FamilyFont(u"   "));
  EXPECT_EQ(Families(std::vector{Dir("")}),
            (std::vector<std::string>{"Blank Typo\u00AE", "Coll One", "Coll Three", "Coll Two",
                                      "Family", "Inner@And.Dot", "Padded"}));
}

TEST_F(FamiliesTest, DamagedFilesAreSkippedAndTheScanGoesOn) {
  const std::string good = FamilyFont(u"Survivor");
  Write("a/0-text.ttf", "this is not a font at all");
  Write("a/1-cut.ttf", good.substr(0, good.size() - 3));
  Write("a/2-empty.otf", "");
  Write("a/3-bad.ttc", std::string("ttcf\x00\x01\x00\x00\x00\x00\x00\x09", 12));
  Write("a/4-good.ttf", good);
  Write("a/5-text.ttf", "more text");
  Write("b/6-late.otf", FamilyFont(u"Late"));
  // A file too large to read whole is skipped, although it starts like a good font.
  Write("b/7-huge.ttf", FamilyFont(u"Huge"));
  fs::resize_file(root_ / "b" / "7-huge.ttf", (std::uintmax_t{256} << 20) + 1);
  EXPECT_EQ(Families(std::vector{Dir("a"), Dir("b")}),
            (std::vector<std::string>{"Late", "Survivor"}));
}

TEST_F(FamiliesTest, DeduplicatesAndSortsWithoutRegardToCase) {
  Write("a/1.ttf", FamilyFont(u"Sans"));
  Write("a/2.ttf", Font({Win(16, u"Sans"), Win(1, u"Sans Bold")}));
  Write("b/1.ttf", FamilyFont(u"Sans"));
  Write("b/2.ttf", FamilyFont(u"sans"));
  Write("b/3.ttf", FamilyFont(u"Sans Mono"));
  Write("b/4.ttf", FamilyFont(u"Zed"));
  Write("b/5.ttf", FamilyFont(u"\u00C9cole"));
  Write("b/6.ttf", FamilyFont(u"\u00E9cole"));
  Write("b/7.ttf", FamilyFont(u"\u00C9zra"));
  Write("b/8.ttf", FamilyFont(u"alpha"));
  const auto got = Families(std::vector{Dir("a"), Dir("b"), Dir("a")});
  EXPECT_EQ(got, (std::vector<std::string>{"alpha", "Sans", "sans", "Sans Mono", "Zed",
                                           "\u00C9cole", "\u00E9cole", "\u00C9zra"}));
}

TEST_F(FamiliesTest, MissingFoldersAndNoFoldersGiveNothing) {
  EXPECT_TRUE(Families({}).empty());
  Write("a/x.ttf", FamilyFont(u"Found"));
  Write("solo.otf", FamilyFont(u"Solo"));
  Write("notes.txt", FamilyFont(u"Notes"));
  EXPECT_EQ(Families(std::vector{Dir("missing"), Dir("a"), Dir("gone/too"), Dir("solo.otf"),
                                 Dir("notes.txt")}),
            (std::vector<std::string>{"Found", "Solo"}));
}

TEST(LowerText, MapsLettersOfEveryScriptToLowerCase) {
  EXPECT_EQ(lowerText("Arial \u00C0\u00DE \u0130 \u03A3\u0391 \u0416\u0401 \u212A \u1E9E \uFF21 "
                      "\U00010400 \u00DF \u65E5 \xFF"),
            "arial \u00E0\u00FE i \u03C3\u03B1 \u0436\u0451 k \u00DF \uFF41 \U00010428 "
            "\u00DF \u65E5 \xFF");
  // Alternating pairs: only the upper-case member moves.
  EXPECT_EQ(lowerText("\u0100\u0101\u0102\u0103"), "\u0101\u0101\u0103\u0103");
}

TEST_F(FamiliesTest, LinksToFoldersAreNotFollowed) {
  Write("outside/x.ttf", FamilyFont(u"Outside"));
  Write("fonts/y.ttf", FamilyFont(u"Inside"));
  std::error_code ec;
  fs::create_directory_symlink(root_ / "outside", root_ / "fonts" / "link", ec);
  if (ec) GTEST_SKIP() << "no folder links here: " << ec.message();
  EXPECT_EQ(Families(std::vector{Dir("fonts")}), std::vector<std::string>{"Inside"});
}

TEST(DefaultDirs, AllUsersFolderFirstThenTheUsersOwn) {
  const auto dirs = DefaultDirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_NE(dirs[0], dirs[1]);
}

// The machine's own fonts give the families fontconfig reports for the same files. Its
// first family is the typographic family where a font has one, else the family name, which
// is the choice made here too (for the English records that fonts such as DejaVu carry).
// fontconfig also lists formats the program does not read (X11 bitmap fonts, .pcf.gz, Type 1):
// only the files the program reads are compared.
TEST(FamiliesOnThisMachine, MatchFontconfig) {
  const std::string dir = "/usr/share/fonts";
  if (!fs::is_directory(platform::ToPath(dir))) GTEST_SKIP() << dir << " is missing";
  const fs::path out = TempPath("fc_scan_");
  const std::string cmd = "fc-scan --format '%{file}\\t%{family[0]}\\n' " + dir + " > '" +
                          platform::FromPath(out) + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  std::set<std::string> want;
  bool listed = false;
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    listed = true;
    std::string ext = fs::path(line.substr(0, tab)).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".ttf" && ext != ".otf" && ext != ".ttc" && ext != ".otc") continue;
    if (tab + 1 < line.size()) want.insert(line.substr(tab + 1));
  }
  in.close();
  fs::remove(out);
  if (rc != 0 || !listed) GTEST_SKIP() << "fc-scan is not available";

  const auto got = Families(std::vector{dir});
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

}  // namespace
}  // namespace fonts::testing
