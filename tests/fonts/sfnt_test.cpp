#include "fonts/sfnt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "font_builder.hpp"

namespace fonts::testing {
namespace {

using namespace std::string_literals;

// The name with `id` of the font at `index`, or "<error>" when any step fails.
std::string NameOf(std::string_view file, std::uint16_t id, std::size_t index = 0) {
  auto collection = sfnt::Collection::Parse(file);
  if (!collection) return "<error>";
  auto font = collection->FontAt(index);
  if (!font) return "<error>";
  sfnt::Buffer buf;
  auto name = font->Name(id, buf);
  if (!name) return "<error>";
  return std::string(*name);
}

// The same, with the bytes read from a file at `path`.
std::string NameOfFile(const std::filesystem::path& path, std::uint16_t id, std::size_t index = 0) {
  auto reader = sfnt::Reader::Open(path, std::filesystem::file_size(path));
  if (!reader) return "<error>";
  auto collection = sfnt::Collection::Open(std::move(*reader));
  if (!collection) return "<error>";
  auto font = collection->FontAt(index);
  if (!font) return "<error>";
  sfnt::Buffer buf;
  auto name = font->Name(id, buf);
  if (!name) return "<error>";
  return std::string(*name);
}

TEST(SfntName, PicksFirstMacRomanOrWindowsBmpRecordAndDecodesIt) {
  struct Case {
    const char* what;
    std::vector<NameRecord> records;
    std::string want;
  };
  const Case cases[] = {
      {"table order, Mac first", {Mac(1, "Mac"), Win(1, u"Win")}, "Mac"},
      {"table order, Windows first", {Win(1, u"Win"), Mac(1, "Mac")}, "Win"},
      {"any language", {{3, 1, 1, Utf16(u"French"), 0x40C}, Win(1, u"English")}, "French"},
      {"other platforms and encodings skipped",
       {{0, 3, 1, Utf16(u"Unicode")},
        {3, 0, 1, Utf16(u"Symbol")},
        {3, 10, 1, Utf16(u"Full")},
        {1, 1, 1, "Japanese"},
        Win(2, u"Style"),
        Win(1, u"Wanted")},
       "Wanted"},
      {"Mac Roman upper half",
       {Mac(1, "a\x80\x8E\xA5\xCA\xDB\xDE\xF0\xF5\xFFz")},
       "a\u00C4\u00E9\u2022\u00A0\u20AC\uFB01\uF8FF\u0131\u02C7z"},
      {"surrogate pair joined", {Win(1, u"x\xD83D\xDE00y")}, "x\U0001F600y"},
      {"lone surrogates replaced",
       {Win(1, std::u16string{u'a', 0xDC00, u'b', 0xD800, u'c', 0xD83D})},
       "a\uFFFDb\uFFFDc\uFFFD"},
      {"high surrogate before high surrogate",
       {Win(1, std::u16string{0xD83D, 0xD83D, 0xDE00})},
       "\uFFFD\U0001F600"},
      {"BMP text", {Win(1, u"\u00C9cole \u65E5\u672C")}, "\u00C9cole \u65E5\u672C"},
      {"empty text", {Win(1, u"")}, ""},
      {"no record with the ID", {Win(2, u"Regular"), {0, 3, 1, Utf16(u"Unicode")}}, "<error>"},
      {"odd-length UTF-16", {{3, 1, 1, "\x00\x41\x00"s}}, "<error>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameOf(Font(c.records), 1), c.want) << c.what;
  }
}

TEST(SfntName, OneBufferServesManyLookups) {
  const std::string file = Font({Win(1, u"A rather long family name"), Mac(16, "Short")});
  auto font = sfnt::Collection::Parse(file)->FontAt(0);
  ASSERT_TRUE(font);
  sfnt::Buffer buf;
  EXPECT_EQ(*font->Name(1, buf), "A rather long family name");
  EXPECT_EQ(*font->Name(16, buf), "Short");
  EXPECT_FALSE(font->Name(2, buf));
  EXPECT_EQ(*font->Name(1, buf), "A rather long family name");
}

TEST(SfntCollection, SingleFontsOfEveryOutlineKind) {
  for (const std::uint32_t version : {0x00010000u, 0x4F54544Fu /*OTTO*/, 0x74727565u /*true*/}) {
    const std::string file = Font({Win(1, u"One")}, 0, version);
    auto collection = sfnt::Collection::Parse(file);
    ASSERT_TRUE(collection) << std::hex << version;
    EXPECT_EQ(collection->NumFonts(), 1u);
    EXPECT_EQ(NameOf(file, 1), "One");
    EXPECT_FALSE(collection->FontAt(1));
  }
}

TEST(SfntCollection, CollectionsOfThreeWithBothHeaderVersions) {
  for (const std::uint16_t major : {1, 2}) {
    const std::string file =
        Collection({{Win(1, u"First")}, {Mac(1, "Second")}, {Win(16, u"Third")}}, major);
    auto collection = sfnt::Collection::Parse(file);
    ASSERT_TRUE(collection) << major;
    EXPECT_EQ(collection->NumFonts(), 3u);
    EXPECT_EQ(NameOf(file, 1, 0), "First");
    EXPECT_EQ(NameOf(file, 1, 1), "Second");
    EXPECT_EQ(NameOf(file, 16, 2), "Third");
    EXPECT_FALSE(collection->FontAt(3));
  }
}

TEST(SfntCollection, RejectsWhatIsNotAFontFile) {
  std::string bad_version = Collection({{Win(1, u"X")}});
  bad_version[5] = 3;  // collection version 3.0
  std::string no_fonts = Collection({{Win(1, u"X")}});
  no_fonts[11] = 0;  // zero fonts
  std::string huge_count = Collection({{Win(1, u"X")}});
  huge_count.replace(8, 4, "\xFF\xFF\xFF\xFF");
  const std::string inputs[] = {
      "",
      "ttc",
      "wOFF" + Font({Win(1, u"X")}).substr(4),
      "OTTX" + Font({Win(1, u"X")}).substr(4),
      "<html><body>not a font</body></html>",
      bad_version,
      no_fonts,
      huge_count,
  };
  for (const auto& in : inputs) {
    EXPECT_FALSE(sfnt::Collection::Parse(in)) << ::testing::PrintToString(in.substr(0, 12));
  }
}

// Every cut of a file, and offsets that point anywhere, fail cleanly instead of reading past
// the end.
TEST(SfntCollection, TruncatedFilesFail) {
  for (const std::string& file : {Font({Win(1, u"Name"), Mac(16, "Typo")}),
                                  Collection({{Win(1, u"A")}, {Win(1, u"B")}}, 2)}) {
    const std::size_t last = sfnt::Collection::Parse(file)->NumFonts() - 1;
    ASSERT_NE(NameOf(file, 1, last), "<error>");
    for (std::size_t n = 0; n < file.size(); ++n) {
      EXPECT_EQ(NameOf(file.substr(0, n), 1, last), "<error>") << "cut at " << n;
    }
  }
}

// Reading piece by piece from a file gives what reading from memory gives, for every cut.
TEST(SfntReader, FilesReadLikeMemory) {
  const auto path =
      std::filesystem::temp_directory_path() /
      ("ko-sfnt-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
       ".ttc");
  for (const std::string& file : {Font({Win(1, u"Name"), Mac(16, "Typo")}),
                                  Collection({{Win(1, u"A")}, {Win(1, u"B")}}, 2)}) {
    const std::size_t last = sfnt::Collection::Parse(file)->NumFonts() - 1;
    for (std::size_t n = 0; n <= file.size(); ++n) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << file.substr(0, n);
      for (std::uint16_t id : {1, 16}) {
        EXPECT_EQ(NameOfFile(path, id, last), NameOf(file.substr(0, n), id, last))
            << "cut at " << n << ", name " << id;
      }
    }
  }
  std::filesystem::remove(path);
}

TEST(SfntCollection, HostileOffsetsFail) {
  const std::string good = Font({Win(1, u"Name")});
  // Byte positions in the built font: table count at 4, the name table record at 28 (offset
  // at 36, length at 40), the naming table at 52 (record count at 54, storage at 56, the
  // record's length at 66 and offset at 68).
  struct Case {
    const char* what;
    std::size_t at;
    std::string bytes;
  };
  const Case cases[] = {
      {"table count past the end", 4, "\xFF\xFF"s},
      {"name table offset past the end", 36, "\x00\x01\x00\x00"s},
      {"name table offset wraps", 36, "\xFF\xFF\xFF\xF0"s},
      {"name table length wraps", 40, "\xFF\xFF\xFF\xFF"s},
      {"name table shorter than its header", 40, "\x00\x00\x00\x04"s},
      {"record count past the table", 54, "\x01\x00"s},
      {"storage past the table", 56, "\xFF\x00"s},
      {"string length past the table", 66, "\x01\x00"s},
      {"string offset past the table", 68, "\xFF\xFF"s},
  };
  ASSERT_EQ(NameOf(good, 1), "Name");
  for (const auto& c : cases) {
    std::string file = good;
    file.replace(c.at, c.bytes.size(), c.bytes);
    EXPECT_EQ(NameOf(file, 1), "<error>") << c.what;
  }

  std::string far_font = Collection({{Win(1, u"A")}});
  far_font.replace(12, 4, "\x7F\xFF\xFF\xFF");  // the font starts far past the end
  auto collection = sfnt::Collection::Parse(far_font);
  ASSERT_TRUE(collection);
  EXPECT_FALSE(collection->FontAt(0));

  std::string no_name = good;
  no_name.replace(28, 4, "post");
  EXPECT_EQ(NameOf(no_name, 1), "<error>");
}

}  // namespace
}  // namespace fonts::testing
