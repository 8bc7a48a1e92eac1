#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

struct Inner {
  std::string name;
  std::optional<double> size;
  bool operator==(const Inner&) const = default;
};
constexpr auto jsonFields(std::type_identity<Inner>) {
  return std::tuple{json::F("name", &Inner::name), json::F("size", &Inner::size)};
}

struct Rec {
  std::int64_t id = 0;
  std::string text;
  double num = 0;
  bool flag = false;
  json::Raw raw;
  Inner inner;
  std::vector<int> list;
  std::map<std::string, int> map;
};
constexpr auto jsonFields(std::type_identity<Rec>) {
  return std::tuple{json::F("id", &Rec::id),     json::F("text", &Rec::text),
                    json::F("num", &Rec::num),   json::F("flag", &Rec::flag),
                    json::F("raw", &Rec::raw),   json::F("inner", &Rec::inner),
                    json::F("list", &Rec::list), json::F("map", &Rec::map)};
}

TEST(JsonDecode, MembersMatchFieldsWithoutRegardToCase) {
  const struct {
    std::string doc;
    std::string want_text;
  } cases[] = {
      {R"({"text":"a"})", "a"}, {R"({"TEXT":"b"})", "b"},
      {R"({"tExT":"c"})", "c"}, {R"({"text_":"x"})", ""},  // not the same name
      {R"({"te-xt":"x"})", ""},
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_TRUE(json::Unmarshal(c.doc, r).has_value()) << c.doc;
    EXPECT_EQ(r.text, c.want_text) << c.doc;
  }
  // The long s folds to s and the Kelvin sign to k, raw or escaped.
  Inner in;
  ASSERT_TRUE(json::Unmarshal("{\"\xc5\xbfIZE\":2}", in).has_value());
  EXPECT_EQ(in.size, 2);
  ASSERT_TRUE(json::Unmarshal(R"({"\u017fize":3})", in).has_value());
  EXPECT_EQ(in.size, 3);
  EXPECT_TRUE(json::FoldEqual("\xe2\x84\xaaind", "kind"));
  EXPECT_FALSE(
      json::FoldEqual("\xc4\xb0"
                      "d",
                      "id"));  // dotted capital I is not simple-folded
}

TEST(JsonDecode, RepeatsNullsAndUnknownMembers) {
  Rec r;
  r.text = "keep";
  r.num = 7;
  r.inner.size = 3;
  auto res = json::Unmarshal(
      R"({"id":1,"id":2,"text":null,"num":null,"unknown":{"deep":[1,2]},"inner":{"size":null},"raw":null})",
      r);
  ASSERT_TRUE(res.has_value()) << res.error().What();
  EXPECT_EQ(r.id, 2);         // the later value wins
  EXPECT_EQ(r.text, "keep");  // null leaves a plain field unchanged
  EXPECT_EQ(r.num, 7);
  EXPECT_FALSE(r.inner.size.has_value());  // null empties an optional field
  EXPECT_EQ(r.raw.text, "null");
}

TEST(JsonDecode, WrongTypeFailsButOtherMembersStillDecode) {
  const char* cases[] = {
      R"({"id":"7","text":"t"})",    R"({"id":1.5,"text":"t"})",
      R"({"id":1e2,"text":"t"})",    R"({"num":"1","text":"t"})",
      R"({"flag":0,"text":"t"})",    R"({"text":"t","list":{}})",
      R"({"text":"t","inner":[]})",  R"({"id":99999999999999999999,"text":"t"})",
      R"({"num":1e400,"text":"t"})", R"({"text":"t","map":{"a":"x"}})",
  };
  for (const char* doc : cases) {
    Rec r;
    auto res = json::Unmarshal(doc, r);
    EXPECT_FALSE(res.has_value()) << doc;
    EXPECT_EQ(r.text, "t") << doc;
  }
  Rec r;
  auto res = json::Unmarshal(R"({"num":"x"})", r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().What(), "json: cannot unmarshal string into field num of type float64");
}

TEST(JsonDecode, NumbersBelowTheLeastDoubleReadAsZero) {
  // Too large fails (above); too small is zero with its sign, however it is written.
  const struct {
    const char* num;
    double want;
  } cases[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000e-99999999999999999999", 0.0},
      {"0.001e-322", 0.0},
      {"12345e-330", 0.0},
      {"4e-320", 4e-320},
      {"1E-5", 1e-5},
      {"-0.000000000000e+5", -0.0},
  };
  for (const auto& c : cases) {
    Rec r;
    r.num = 7;
    auto res = json::Unmarshal(std::string(R"({"num":)") + c.num + "}", r);
    ASSERT_TRUE(res.has_value()) << c.num << ": " << res.error().What();
    EXPECT_EQ(r.num, c.want) << c.num;
    EXPECT_EQ(std::signbit(r.num), std::signbit(c.want)) << c.num;
  }
  for (const char* num : {"1e400", "-1e400", "0.001e312", "1000000e303"}) {
    Rec r;
    EXPECT_FALSE(json::Unmarshal(std::string(R"({"num":)") + num + "}", r).has_value()) << num;
  }
}

TEST(JsonDecode, RawKeepsExactTextAndContainers) {
  Rec r;
  auto res = json::Unmarshal(
      R"({ "raw" : { "a" : [1, 2.50, "x\u0041"] } , "list":[3,4], "map":{"b":2,"a":1}})", r);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(r.raw.text, R"({ "a" : [1, 2.50, "x\u0041"] })");
  EXPECT_EQ(r.list, (std::vector<int>{3, 4}));
  EXPECT_EQ(r.map.size(), 2u);
}

TEST(JsonDecode, InvalidUtf8BecomesReplacementCharacter) {
  Rec r;
  ASSERT_TRUE(json::Unmarshal("{\"text\":\"a\xff"
                              "b\xc3\"}",
                              r)
                  .has_value());
  EXPECT_EQ(r.text,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  ASSERT_TRUE(json::Unmarshal(R"({"text":"\ud800x\udc00\ud83d\ude00"})", r).has_value());
  EXPECT_EQ(r.text, "\xef\xbf\xbdx\xef\xbf\xbd\xf0\x9f\x98\x80");
}

TEST(JsonParse, RefusesBadDocuments) {
  const char* cases[] = {
      "",          " ",      "{",       "[1,]",  "{\"a\":1}x",     "01",  "1.",      "-",
      "tru",       "\"\t\"", "{'a':1}", "[1 2]", "\xef\xbb\xbf{}", "nul", "\"\\x\"", "\"\\u12\"",
      "{\"a\" 1}", "[1]]",   "1 2",
  };
  for (const char* doc : cases) EXPECT_FALSE(json::Parse(doc).has_value()) << doc;
  std::string deep(json::kMaxDepth + 1, '[');
  deep += std::string(json::kMaxDepth + 1, ']');
  auto res = json::Parse(deep);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().What().find("depth"), std::string::npos);
  std::string ok(json::kMaxDepth, '[');
  ok += std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::Parse(ok).has_value());
}

TEST(JsonParse, FirstValueLeavesTheRest) {
  std::size_t used = 0;
  auto v = json::ParseFirst(R"({"data":[]} trailing garbage)", &used);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(used, 11u);
}

// Every y_ file is accepted, every n_ file refused, and no i_ file crashes.
TEST(JsonParse, TestSuiteCorpus) {
  const std::filesystem::path dir =
      std::filesystem::path(KO_SHARED_DIR) / "testdata" / "JSONTestSuite" / "test_parsing";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "corpus not found at " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const auto res = json::Parse(ss.str());
    if (name.starts_with("y_")) {
      EXPECT_TRUE(res.has_value()) << name << ": " << res.error().What();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(res.has_value()) << name;
    }
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(JsonWrite, EscapesAndFloatForms) {
  const struct {
    double in;
    const char* want;
  } floats[] = {
      {1, "1"},
      {0.5, "0.5"},
      {45, "45"},
      {0.4, "0.4"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {-0.0, "-0"},
      {123456.789, "123456.789"},
      {1.5e-10, "1.5e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& f : floats) EXPECT_EQ(json::FormatDouble(f.in), f.want) << f.want;
  EXPECT_FALSE(json::FormatDouble(std::numeric_limits<double>::infinity()).has_value());

  std::string out;
  json::AppendQuoted(out,
                     "<a href=\"x\">&</a>\n\t\x01\x7f\\ \xe2\x80\xa8\xe2\x80\xa9 \xff \xc3\xa9");
  EXPECT_EQ(out, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\n\t\u0001)"
                 "\x7f"
                 R"(\\ \u2028\u2029 \ufffd )"
                 "\xc3\xa9\"");
}

TEST(JsonWrite, RecordsCompactAndIndented) {
  Rec r;
  r.id = 3;
  r.text = "t";
  r.raw.text = "{ \"k\" : [ 1 , \"a b\" ] }";
  r.inner.name = "n";
  r.map = {{"b", 2}, {"a", 1}, {"B", 0}};
  auto compact = json::Marshal(r);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(*compact, R"({"id":3,"text":"t","num":0,"flag":false,"raw":{"k":[1,"a b"]},)"
                      R"("inner":{"name":"n"},"list":[],"map":{"B":0,"a":1,"b":2}})");

  Inner in{"x", 0.0};
  auto indented = json::MarshalIndent(in);
  ASSERT_TRUE(indented.has_value());
  EXPECT_EQ(*indented, "{\n  \"name\": \"x\",\n  \"size\": 0\n}");
  std::map<std::string, Inner> nested{{"k", Inner{}}};
  EXPECT_EQ(*json::MarshalIndent(nested), "{\n  \"k\": {\n    \"name\": \"\"\n  }\n}");
  EXPECT_EQ(*json::MarshalIndent(std::map<std::string, int>{}), "{}");

  // Decoding what was written gives the same record back.
  Rec back;
  ASSERT_TRUE(json::Unmarshal(*compact, back).has_value());
  EXPECT_EQ(back.map, r.map);
  EXPECT_EQ(back.inner, r.inner);
  EXPECT_EQ(back.raw.text, R"({"k":[1,"a b"]})");
}

}  // namespace
