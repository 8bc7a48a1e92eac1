// The settings and control API.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <span>
#include <stdexcept>

#include "../fonts/font_builder.hpp"
#include "fake-obs/fake_obs.hpp"
#include "fonts/fonts.hpp"
#include "harness.hpp"
#include "metrics/metrics.hpp"
#include "server/add_sources.hpp"

namespace servertest {
namespace {

// Drives the settings and control API over real HTTP and checks what each request leaves behind.
// Every test starts its own TestServer, sends requests with Do or Api, and then compares the
// answer with the server's settings in memory, the file at ConfigPath, the views that reach open
// WsClient pages, or captured log lines. Where the real work lies outside the server, the tune
// hook swaps in a font scanner or an add-sources function before requests are sent. The
// AddSourcesObs tests go further and run the real add-sources code against a fake OBS on its own
// thread, which records the requests it receives.
void writeFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(Api, GetConfigGivesSettingsAndDefinitions) {
  auto cfg = config::Defaults();
  cfg.Korvane = "10.1.1.1";
  TestServer s({.cfg = cfg});
  const auto res = Do(s.port(), Call{.target = "/api/config"});
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  // The body is built from metrics::Defs, so a new metric needs no change here. Member order,
  // number format and the closing line feed are still compared byte for byte.
  std::string expected = R"({"config":)" + *json::Marshal(s.srv->Config()) + R"(,"defs":[)";
  for (const auto& d : metrics::Defs) {
    // The first entry is recognised by its address, which works only because the loop binds d by
    // reference. A copy would never equal front() and would put a comma before the first entry.
    if (&d != &metrics::Defs.front()) expected += ",";
    expected += fmt::format(R"({{"key":"{}","label":"{}","unit":"{}","decimals":{}}})", d.Key,
                            d.Label, d.Unit, d.Decimals);
  }
  expected += "]}\n";
  EXPECT_EQ(res.body(), expected);
  // The comparison above uses json::Marshal on both sides and would follow any change in it. The
  // literal texts from here on pin what a client really reads.
  EXPECT_NE(res.body().find(R"("korvane":"10.1.1.1")"), std::string::npos);
  // Without units chosen the settings read exactly as they always have: no "units" member.
  EXPECT_TRUE(res.body().starts_with(
      R"({"config":{"korvane":"10.1.1.1","port":8765,"replays":0,"after":"hold","speed":1,"misreadTag":true,"look":{)"))
      << res.body();
}

TEST(Api, UnitsAreSavedShownAndRefusedWhenUnknown) {
  TestServer s;
  WsClient page(s.port());
  // The argument is pasted in as raw JSON, so callers pass a whole object with its braces.
  auto put = [&](const std::string& units) {
    return Api(s.port(), http::verb::put, "/api/config", R"({"units":)" + units + "}");
  };
  // An unknown unit changes nothing.
  auto res = put(R"({"distance":"m","speed":"knots"})");
  // The refused document also holds a valid distance. Neither that value nor a settings file may
  // appear, so the whole document is checked before anything is applied or written.
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body(), "bad settings: units.speed: unknown unit \"knots\" (mph, km/h or m/s)\n");
  EXPECT_FALSE(std::filesystem::exists(s.srv->ConfigPath));
  EXPECT_EQ(s.srv->Config(), config::Defaults());

  res = put(R"({"distance":"m","height":"ft","speed":"m/s"})");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  // Only what differs from the launch monitor's units is kept.
  const config::Units want{.Distance = "m", .Speed = "m/s"};
  // The height "ft" that was sent is already the default, so it is absent here. The neighbouring
  // members in the searched text also fix where "units" stands, between "misreadTag" and "look".
  EXPECT_NE(res.body().find(R"(,"misreadTag":true,"units":{"distance":"m","speed":"m/s"},"look":)"),
            std::string::npos)
      << res.body();
  EXPECT_EQ(s.srv->Config().Units, want);
  auto saved = config::Load(s.srv->ConfigPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Units, want);
  const auto got = Do(s.port(), Call{.target = "/api/config"});
  EXPECT_NE(got.body().find(R"("units":{"distance":"m","speed":"m/s"})"), std::string::npos);
  // Open pages follow at once.
  const auto view = page.ReadUntil([](const json::Value& v) {
    // The page was connected before the save, so views with the old unit may still be waiting.
    // ReadUntil passes over those until carry is shown in metres.
    const auto* carry = Member(*Member(v, "metrics"), "carry");
    return Member(*carry, "unit")->str == "m";
  });
  ASSERT_TRUE(view);
  EXPECT_EQ(Member(*Member(*Member(*view, "metrics"), "ballSpeed"), "unit")->str, "m/s");
  // Height was dropped from the stored settings, yet the view must still name its unit, taken from
  // the default.
  EXPECT_EQ(Member(*Member(*Member(*view, "metrics"), "height"), "unit")->str, "ft");

  // The launch monitor's own units again: the member is gone from the file and the answers.
  res = put(R"({"distance":"yd"})");
  // The speed is left out of this document, so it falls back to its default instead of keeping
  // "m/s". With the distance back at its default too, the settings equal Defaults() as a whole.
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.body(), *json::Marshal(config::Defaults()) + "\n");
  saved = config::Load(s.srv->ConfigPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, config::Defaults());
}

TEST(Api, PutWithoutADocumentIsRefused) {
  TestServer s;
  // Three ways to be unusable: no JSON at all, valid JSON that is not an object, and a known
  // member of the wrong type.
  for (const std::string body : {"", "[]", R"({"port":"80"})"}) {
    const auto res = Api(s.port(), http::verb::put, "/api/config", body);
    EXPECT_EQ(res.result_int(), 400) << body;
    EXPECT_TRUE(res.body().starts_with("bad settings: ")) << res.body();
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  }
  EXPECT_FALSE(std::filesystem::exists(s.srv->ConfigPath));
}

TEST(Api, PutReplacesTheSettingsWhole) {
  auto cfg = config::Defaults();
  cfg.Korvane = "192.168.7.7";
  cfg.Replays = 4;
  LogCapture log;
  TestServer s({.cfg = cfg, .with_session = true, .korvane = "127.0.0.1:1"});
  // An empty object is a valid document, and members it leaves out go back to their defaults.
  // Replays was 4 and must not survive, so a client has to send every setting it wants to keep.
  const auto res = Api(s.port(), http::verb::put, "/api/config", "{}");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  const auto defaults = config::Defaults();
  EXPECT_EQ(res.body(), *json::Marshal(defaults) + "\n");
  EXPECT_EQ(s.srv->Config(), defaults);
  auto saved = config::Load(s.srv->ConfigPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, defaults);
  // Nothing waits here, so the session must already have its new client, and the log its line, by
  // the time the answer to the PUT arrives.
  EXPECT_EQ(s.session->client()->Host, defaults.Korvane);
  const auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Korvane address changed to " + defaults.Korvane),
            lines.end());
}

TEST(Api, PutOfTheLookLeavesTheSessionAloneAndRestylesEveryPage) {
  LogCapture log;
  // The session starts on the default address because the PUT below leaves "korvane" out, which
  // means the default. Any other start address would make the PUT a real address change and log
  // the line this test forbids.
  TestServer s({.with_session = true, .korvane = config::Defaults().Korvane});
  WsClient a(s.port());
  WsClient b(s.port());
  // Reading one view from each page first shows that both are connected before the look changes.
  ASSERT_TRUE(a.Read());
  ASSERT_TRUE(b.Read());
  const auto res =
      Api(s.port(), http::verb::put, "/api/config", R"({"look":{"valueFont":"Inter"}})");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  for (auto* page : {&a, &b}) {
    auto v = page->ReadUntil([](const json::Value& v) {
      const auto* carry = Member(*Member(v, "metrics"), "carry");
      const auto* font = Member(*Member(*carry, "style"), "valueFont");
      // The style may lack "valueFont" in views from before the change, so a missing member counts
      // as no match.
      return font && font->str == "Inter";
    });
    EXPECT_TRUE(v);
  }
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("address changed"), std::string::npos);
  auto saved = config::Load(s.srv->ConfigPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Look.ValueFont, "Inter");
}

TEST(Api, PutThatCannotSaveChangesNothing) {
  auto cfg = config::Defaults();
  cfg.Replays = 2;
  TestServer s({.cfg = cfg});
  // The settings file's folder is a file.
  writeFile(s.dir.path() / "blocker", "x");
  // The path runs through a plain file, so saving fails whatever rights the test runs with. A
  // read-only folder would not stop a privileged user.
  s.srv->ConfigPath = s.dir.str("blocker/config.json");
  const auto before = s.srv->Config();
  const auto res = Api(s.port(), http::verb::put, "/api/config", R"({"replays":5})");
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_TRUE(res.body().starts_with("saving settings: ")) << res.body();
  // The file has to be written before the new settings take effect in memory. In the other order a
  // failed save would leave Replays at 5 here.
  EXPECT_EQ(s.srv->Config(), before);
}

TEST(Api, OverlappingPutsLeaveFileAndMemoryEqual) {
  TestServer s;
  std::vector<std::thread> threads;
  for (int i = 1; i <= 4; ++i) {
    // The loop variable is captured by value because it changes while earlier threads are still
    // starting. The rest is captured by reference and outlives the threads, which are joined
    // below.
    threads.emplace_back([&, i] {
      Api(s.port(), http::verb::put, "/api/config", fmt::format(R"({{"replays":{}}})", i));
    });
  }
  for (auto& t : threads) t.join();
  auto saved = config::Load(s.srv->ConfigPath);
  ASSERT_TRUE(saved);
  // Which of the four saves comes last is open, so no particular value is expected. What must hold
  // is that writing the file and replacing the settings happen as one step; interleaved, the file
  // could keep 2 while memory holds 3.
  EXPECT_EQ(*saved, s.srv->Config());
}

// A page saves on condition: "If-Match" with the tag of the settings it read.
TEST(Api, ConditionalPutsFollowTheSettingsTag) {
  TestServer s;
  const auto tagNow = [&](http::verb method = http::verb::get) {
    const auto res = Do(s.port(), Call{.method = method, .target = "/api/config"});
    EXPECT_EQ(res.result_int(), 200);
    return std::string(res[http::field::etag]);
  };
  // Each element of if_match becomes a header field of its own, and an empty list sends no
  // If-Match at all. That differs from a list holding one empty string, which sends an empty
  // field.
  const auto put = [&](const std::vector<std::string>& if_match, std::string body) {
    Call call{.method = http::verb::put, .target = "/api/config", .body = std::move(body)};
    call.headers = {{"X-Overlay", "1"}};
    for (const auto& v : if_match) call.headers.emplace_back("If-Match", v);
    return Do(s.port(), call);
  };
  const auto first = tagNow();
  // The quotes belong to the tag, so a size of 2 would mean an empty one.
  ASSERT_GT(first.size(), 2u);
  EXPECT_TRUE(first.front() == '"' && first.back() == '"') << first;
  EXPECT_EQ(tagNow(http::verb::head), first);

  // The settings as they are, saved again: a save that goes through keeps them, and their tag.
  const auto same = *json::Marshal(s.srv->Config());
  // The tag without its quotes, used to build malformed variants.
  const auto bare = first.substr(1, first.size() - 2);
  struct Case {
    std::vector<std::string> if_match;
    int status;
  };
  // Take the tag to be "t" with its quotes. The list "a,b","t" matches because a comma inside
  // quotes does not split an entry, and the blank after it is ignored. A bare t, "t"x, an unclosed
  // "t and an empty field all give 412: a condition that cannot be matched refuses the save and is
  // never treated as if no condition had been sent.
  const std::vector<Case> cases = {
      {{}, 200},
      {{"*"}, 200},
      {{first}, 200},
      {{"\"other\", " + first}, 200},
      {{"\"a,b\"," + first + " "}, 200},
      {{"\"other\"", first}, 200},  // two fields are one list
      {{"W/" + first}, 412},        // a weak tag never matches
      {{"\"other\""}, 412},
      {{bare}, 412},
      {{first + "x"}, 412},
      {{"\"" + bare}, 412},
      {{""}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_match.empty() ? "no If-Match"
                                    : fmt::format("{}", fmt::join(c.if_match, " | ")));
    const auto res = put(c.if_match, same);
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    // The answer to a save carries no tag, whether it went through or not. A client that wants to
    // save again has to read the settings first, as tagNow does.
    EXPECT_EQ(res.find(http::field::etag), res.end());
    if (c.status == 412) {
      EXPECT_EQ(res.body(), "the settings changed since they were read\n");
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(res.body(), same + "\n");
    }
    // Every case leaves the tag as it was, which is what lets all of them be built from the same
    // first tag.
    EXPECT_EQ(tagNow(), first);
  }

  // A change gives a new tag; a save of the old read is refused and changes nothing.
  ASSERT_EQ(put({first}, R"({"replays":3})").result_int(), 200);
  const auto second = tagNow();
  EXPECT_NE(second, first);
  const auto stale = put({first}, R"({"replays":5})");
  EXPECT_EQ(stale.result_int(), 412) << stale.body();
  EXPECT_EQ(s.srv->Config().Replays, 3);
  EXPECT_EQ(config::Load(s.srv->ConfigPath)->Replays, 3);
  EXPECT_EQ(tagNow(), second);
  // The same change that was refused with the old tag goes through with the current one.
  EXPECT_EQ(put({second}, R"({"replays":5})").result_int(), 200);
  EXPECT_EQ(config::Load(s.srv->ConfigPath)->Replays, 5);
}

// Saves of one read sent at once: the check and the save are one step, so one goes through and
// every other one is refused.
TEST(Api, OfSavesOfOneReadOnlyOneGoesThrough) {
  TestServer s;
  const auto tag = std::string(Do(s.port(), Call{.target = "/api/config"})[http::field::etag]);
  std::vector<std::future<Response>> puts;
  // The values start at 1 because the default is 0. Saving 0 would leave the settings and their
  // tag unchanged, and a second save could then go through as well.
  for (int i = 1; i <= 4; ++i) {
    puts.push_back(std::async(std::launch::async, [&, i] {
      Call call{.method = http::verb::put,
                .target = "/api/config",
                .body = fmt::format(R"({{"replays":{}}})", i)};
      call.headers = {{"X-Overlay", "1"}, {"If-Match", tag}};
      return Do(s.port(), call);
    }));
  }
  std::vector<int> statuses;
  int winner = 0;
  for (std::size_t i = 0; i < puts.size(); ++i) {
    const auto res = puts[i].get();
    statuses.push_back(res.result_int());
    // The request at index i sent i + 1 as its replays value, so the index of the 200 answer tells
    // which value must be in memory and in the file.
    if (res.result_int() == 200) winner = static_cast<int>(i) + 1;
  }
  // Which request wins is open, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 412, 412, 412}));
  EXPECT_EQ(s.srv->Config().Replays, winner);
  EXPECT_EQ(config::Load(s.srv->ConfigPath)->Replays, winner);
}

TEST(Api, FontsAreCachedUntilARefresh) {
  TempDir fonts_dir;
  // Scanning only the temporary folder keeps the fonts installed on the machine out of the lists.
  TestServer s({.tune = [&](server::Server& srv) { srv.FontDirs = {fonts_dir.str()}; }});
  auto families = [&](std::string target) {
    const auto res = Do(s.port(), Call{.target = std::move(target)});
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    return res.body();
  };
  // This first request scans the empty folder, and its result is kept. The font written next
  // therefore stays unseen until a refresh.
  EXPECT_EQ(families("/api/fonts"), "{\"families\":[]}\n");
  writeFile(fonts_dir.path() / "a.ttf", fonts::testing::FamilyFont(u"Alpha Sans"));
  EXPECT_EQ(families("/api/fonts"), "{\"families\":[]}\n");
  // Only the exact value 1 refreshes, and the first of several refresh parameters decides:
  // refresh=0&refresh=1 counts as 0. Other parameters in the query do not matter.
  EXPECT_EQ(families("/api/fonts?refresh=true"), "{\"families\":[]}\n");
  EXPECT_EQ(families("/api/fonts?refresh=0&refresh=1"), "{\"families\":[]}\n");
  EXPECT_EQ(families("/api/fonts?refresh=1"), "{\"families\":[\"Alpha Sans\"]}\n");
  writeFile(fonts_dir.path() / "b.otf", fonts::testing::FamilyFont(u"Beta"));
  EXPECT_EQ(families("/api/fonts"), "{\"families\":[\"Alpha Sans\"]}\n");
  EXPECT_EQ(families("/api/fonts?x=2&refresh=1"), "{\"families\":[\"Alpha Sans\",\"Beta\"]}\n");
}

// A scan that throws (a file name that is not valid UTF-16 on Windows, out of memory) fails its
// request like any handler failure; the scan's thread lives on and the next scan answers.
TEST(Api, FontScanThatThrowsFailsTheRequestOnly) {
  TempDir fonts_dir;
  writeFile(fonts_dir.path() / "a.ttf", fonts::testing::FamilyFont(u"Alpha Sans"));
  // Shared between the test and the scanner kept in the server, and atomic because the scan runs
  // on another thread. exchange(false) returns the old value, so the first scan throws and later
  // ones list the fonts.
  auto fail = std::make_shared<std::atomic<bool>>(true);
  TestServer s({.tune = [&](server::Server& srv) {
    srv.FontDirs = {fonts_dir.str()};
    srv.ListFonts = [fail](std::span<const std::string> dirs) {
      if (fail->exchange(false)) throw std::runtime_error("a name that is not valid UTF-16");
      return fonts::Families(dirs);
    };
  }});
  LogCapture log;
  // The client gets only a general text; the exception's own message goes to the log.
  const auto failed = Do(s.port(), Call{.target = "/api/fonts"});
  EXPECT_EQ(failed.result_int(), 500);
  EXPECT_EQ(failed.body(), "internal error\n");
  EXPECT_TRUE(log.WaitFor([](const std::string& l) {
    return l == "http: handler failed: a name that is not valid UTF-16";
  }));
  // No refresh is asked for, so this also shows that a failed scan is not kept as the cached
  // result.
  const auto listed = Do(s.port(), Call{.target = "/api/fonts"});
  EXPECT_EQ(listed.result_int(), 200);
  EXPECT_EQ(listed.body(), "{\"families\":[\"Alpha Sans\"]}\n");
}

TEST(Api, ReplayRepublishes) {
  TestServer s;
  WsClient page(s.port());
  // Takes the view sent on connecting. Without this, the read after the replay could be satisfied
  // by that first view and would prove nothing.
  ASSERT_TRUE(page.Read());
  const auto res = Api(s.port(), http::verb::post, "/api/replay");
  EXPECT_EQ(res.result_int(), 204);
  EXPECT_TRUE(res.body().empty());
  EXPECT_TRUE(page.Read());  // the unchanged state once more
}

TEST(Api, LoadLatestWithoutASession) {
  TestServer s;
  const auto res = Api(s.port(), http::verb::post, "/api/load-latest");
  EXPECT_EQ(res.result_int(), 503);
  EXPECT_EQ(res.body(), "no Korvane session\n");
}

TEST(Api, LoadLatestFromAnUnreachableLaunchMonitor) {
  // Port 1 on loopback: nothing listens there.
  TestServer s({.with_session = true, .korvane = "127.0.0.1:1"});
  // With a session that cannot reach its device the answer is 502; without any session, as in the
  // test before, it is 503.
  const auto res = Api(s.port(), http::verb::post, "/api/load-latest");
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_TRUE(res.body().starts_with("loading from the Korvane: ")) << res.body();
}

TEST(Api, AddSourcesBaseFollowsTheHost) {
  auto cfg = config::Defaults();
  // This port appears in none of the Host values below, so seeing it in the last case proves that
  // the configured port is used when the Host names none.
  cfg.Port = 9123;
  auto bases = std::make_shared<std::vector<std::string>>();
  TestServer s({.cfg = cfg, .tune = [bases](server::Server& srv) {
                  // This lambda is a coroutine, and its captures live in the lambda object, not in
                  // the coroutine's frame. The copy held by srv.AddSources has to stay alive while
                  // a run is in progress.
                  srv.AddSources =
                      [bases](
                          core::Token, config::Config, std::string base,
                          server::SourceOptions) -> asio::awaitable<core::Result<obsws::Result>> {
                    bases->push_back(base);
                    co_return obsws::Result{"Scene", {}, {}};
                  };
                }});
  struct Case {
    std::string host;
    std::string base;
  };
  for (const auto& c :
       {Case{"localhost:4321", "http://localhost:4321"},
        Case{"127.0.0.1:8765", "http://localhost:8765"}, Case{"[::1]:777", "http://localhost:777"},
        Case{"localhost", "http://localhost:9123"}}) {
    Call call{.method = http::verb::post, .target = "/api/add-sources", .host = c.host};
    call.headers = {{"X-Overlay", "1"}};
    const auto res = Do(s.port(), call);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), R"({"scene":"Scene","created":[],"skipped":[]})"
                          "\n");
    ASSERT_FALSE(bases->empty());
    EXPECT_EQ(bases->back(), c.base) << c.host;
  }
}

// Only "extra=1" asks for the extra pages; every other query (none, another value, another
// name) leaves the run as it was before there were extra pages.
TEST(Api, AddSourcesExtraPagesOnlyWhenAskedFor) {
  auto asked = std::make_shared<std::vector<bool>>();
  TestServer s({.tune = [asked](server::Server& srv) {
    srv.AddSources =
        [asked](core::Token, config::Config, std::string,
                server::SourceOptions opt) -> asio::awaitable<core::Result<obsws::Result>> {
      asked->push_back(opt.ExtraPages);
      co_return obsws::Result{"Scene", {}, {}};
    };
  }});
  struct Case {
    std::string target;
    bool extra;
  };
  // The name is case-sensitive, the value must be exactly 1, and the first of several values
  // decides: extra=1&extra=0 asks for the pages, extra=0&extra=1 does not.
  for (const auto& c :
       {Case{"/api/add-sources", false}, Case{"/api/add-sources?extra=1", true},
        Case{"/api/add-sources?extra=1&extra=0", true}, Case{"/api/add-sources?extra=0", false},
        Case{"/api/add-sources?extra=true", false}, Case{"/api/add-sources?extra", false},
        Case{"/api/add-sources?extra=0&extra=1", false}, Case{"/api/add-sources?Extra=1", false}}) {
    const auto res = Api(s.port(), http::verb::post, c.target);
    EXPECT_EQ(res.result_int(), 200) << c.target;
    ASSERT_FALSE(asked->empty());
    EXPECT_EQ(asked->back(), c.extra) << c.target;
  }
}

struct createInput {
  std::string inputName;
};
// The std::type_identity argument names the type without needing an object of it. Keep this
// function in createInput's namespace, so that argument-dependent lookup can find it from the json
// code.
constexpr auto jsonFields(std::type_identity<createInput>) {
  return std::tuple{json::F("inputName", &createInput::inputName)};
}

// The whole path against a stand-in for OBS.
class AddSourcesObs : public ::testing::Test {
 protected:
  static constexpr std::string_view kPassword = "hunter2";
  // The fake OBS starts with the video input already present, so a run always has one source to
  // skip. Its port is known only once it has started, which is why the settings file is written
  // afterwards. If the start fails, the assertion leaves before the thread exists.
  void SetUp() override {
    auto started = fakeobs::Server::Start(
        obs_io_,
        fakeobs::Options{.password = std::string(kPassword), .inputs = {"Korvane \u2013 Video"}});
    ASSERT_TRUE(started);
    obs_ = std::move(*started);
    writeFile(obs_dir_.path() / "config.json",
              fmt::format(R"({{"server_enabled":true,"server_port":{},"server_password":"{}"}})",
                          obs_->port(), kPassword));
    obs_thread_ = std::thread([this] {
      // The guard keeps run() from returning while no work is pending; the thread ends when
      // TearDown stops the context.
      auto guard = asio::make_work_guard(obs_io_);
      obs_io_.run();
    });
  }
  void TearDown() override {
    // After a failed SetUp there is no thread and no fake OBS, so there is nothing to stop.
    // Otherwise the thread must be joined here, because destroying a joinable std::thread ends the
    // program.
    if (obs_thread_.joinable()) {
      asio::post(obs_io_, [this] { obs_->Stop(); });
      obs_io_.stop();
      obs_thread_.join();
    }
  }
  // A server whose add-sources runs look for OBS's settings in `files`.
  static TestServer::Setup with(server::ObsSettingsFiles files,
                                config::Config cfg = config::Defaults()) {
    return {.cfg = std::move(cfg), .tune = [files](server::Server& srv) {
              // The file paths are copied into both lambdas, since the inner one is called long
              // after this function has returned.
              srv.AddSources = [files](core::Token tok, config::Config c, std::string base,
                                       server::SourceOptions opt) {
                return server::addSourcesWith(files, std::move(tok), std::move(c), std::move(base),
                                              opt);
              };
            }};
  }
  // The data of every "CreateInput" request so far, in order.
  std::vector<std::string> creates() const {
    std::vector<std::string> data;
    for (const auto& r : obs_->requests()) {
      if (r.type == "CreateInput") data.push_back(r.data);
    }
    return data;
  }
  std::vector<std::string> created() const {
    std::vector<std::string> names;
    for (const auto& d : creates()) {
      createInput in;
      // Data that does not parse is left out, so this list can be shorter than creates().
      if (json::Unmarshal(d, in)) names.push_back(in.inputName);
    }
    return names;
  }
  TempDir obs_dir_;
  // Members are destroyed in reverse order, so the fake OBS goes before the context it was started
  // on.
  asio::io_context obs_io_;
  std::unique_ptr<fakeobs::Server> obs_;
  std::thread obs_thread_;
};

TEST_F(AddSourcesObs, CreatesWhatIsMissing) {
  auto cfg = config::Defaults();
  for (auto& [key, m] : cfg.Metrics) m.On = key == "carry" || key == "total";
  // The new label shows which text goes where: the source is named after the label, "Distance",
  // while its address keeps the key, /metric/total.
  cfg.Metrics["total"].Label = "Distance";
  TestServer s(with({obs_dir_.str("config.json"), obs_dir_.str("global.ini")}, cfg));
  Call call{.method = http::verb::post, .target = "/api/add-sources", .host = "localhost:4321"};
  call.headers = {{"X-Overlay", "1"}};
  const auto res = Do(s.port(), call);
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.body(),
            "{\"scene\":\"Scene\",\"created\":[\"Korvane \u2013 Carry\",\"Korvane \u2013 "
            "Distance\"],\"skipped\":[\"Korvane \u2013 Video\"]}\n");
  const auto urls = creates();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_NE(urls[0].find("\"url\":\"http://localhost:4321/metric/carry\""), std::string::npos)
      << urls[0];
  EXPECT_NE(urls[1].find("\"url\":\"http://localhost:4321/metric/total\""), std::string::npos)
      << urls[1];

  // Once OBS is gone the error text reaches the dock.
  asio::post(obs_io_, [this] { obs_->Stop(); });
  const auto gone = Do(s.port(), call);
  EXPECT_EQ(gone.result_int(), 502);
  EXPECT_FALSE(gone.body().empty());
}

TEST_F(AddSourcesObs, ExtraPagesWhenAskedFor) {
  auto cfg = config::Defaults();
  for (auto& [key, m] : cfg.Metrics) m.On = key == "carry";
  TestServer s(with({obs_dir_.str("config.json"), obs_dir_.str("global.ini")}, cfg));
  auto add = [&](std::string target) {
    Call call{.method = http::verb::post, .target = std::move(target), .host = "localhost:4321"};
    call.headers = {{"X-Overlay", "1"}};
    return Do(s.port(), call);
  };
  const auto res = add("/api/add-sources?extra=1");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.body(),
            "{\"scene\":\"Scene\",\"created\":[\"Korvane \u2013 Carry\",\"Korvane \u2013 Ball "
            "flight\",\"Korvane \u2013 Session\"],\"skipped\":[\"Korvane \u2013 Video\"]}\n");
  const auto sent = creates();
  ASSERT_EQ(sent.size(), 3u);
  // Index 0 is the carry metric, so the extra pages are checked at 1 and 2, each with its own
  // size.
  for (const auto& [i, want] :
       {std::pair{1, R"("url":"http://localhost:4321/flight","width":960,"height":540)"},
        std::pair{2, R"("url":"http://localhost:4321/session","width":720,"height":400)"}}) {
    EXPECT_NE(sent[i].find(want), std::string::npos) << sent[i];
  }

  // Without asking, a run neither makes nor names them: its answer is what it always was.
  const auto again = add("/api/add-sources");
  ASSERT_EQ(again.result_int(), 200) << again.body();
  // Carry is now skipped because the first run created it. The two extra pages exist as well but
  // are not listed, since this run did not ask for them.
  EXPECT_EQ(again.body(),
            "{\"scene\":\"Scene\",\"created\":[],\"skipped\":[\"Korvane \u2013 "
            "Video\",\"Korvane \u2013 Carry\"]}\n");
}

TEST_F(AddSourcesObs, UnreadableObsSettings) {
  // The text is in INI form and so is not valid JSON. The usable config.json from SetUp lies in
  // the same folder, but this server is not pointed at it.
  writeFile(obs_dir_.path() / "broken.json", "server_port=4455");
  TestServer s(with({obs_dir_.str("broken.json"), obs_dir_.str("global.ini")}));
  const auto res = Api(s.port(), http::verb::post, "/api/add-sources");
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_TRUE(res.body().starts_with("reading OBS websocket settings: ")) << res.body();
  EXPECT_TRUE(obs_->requests().empty());
}

// OBS 30 keeps the websocket settings in their own file; OBS 28 and 29 in a section of OBS's
// global settings, which OBS writes with a byte order mark and CRLF line ends.
TEST_F(AddSourcesObs, SettingsFromEitherFileLayout) {
  constexpr std::string_view kHint =
      "In OBS: Tools \u2192 WebSocket Server Settings \u2192 Enable WebSocket server";
  // The second ServerPort, under [Video], is a trap: a reader that ignored sections would end up
  // with port 1 instead of the fake's port.
  const auto ini = [&](std::string_view enabled, int port, std::string_view password) {
    return fmt::format(
        "\xEF\xBB\xBF[General]\r\nPre19Defaults=false\r\n; a comment\r\n\r\n[OBSWebSocket]\r\n"
        "FirstLoad=false\r\nServerEnabled={}\r\nServerPort={}\r\nAlertsEnabled=false\r\n"
        "AuthRequired=true\r\nServerPassword={}\r\n\r\n[Video]\r\nServerPort=1\r\n",
        enabled, port, password);
  };
  const int port = obs_->port();
  struct Case {
    std::string name;
    std::optional<std::string> json;  // nothing: no such file
    std::optional<std::string> ini;
    int status;
    std::vector<std::string> said;  // parts of the answer's text
  };
  // An existing config.json decides alone. In one case global.ini holds a wrong port and password,
  // and the run still succeeds; in another config.json switches the server off, and a usable
  // global.ini does not rescue it. A config.json without "server_enabled" counts as switched on.
  const std::vector<Case> cases = {
      {"global.ini alone",
       std::nullopt,
       ini("true", port, kPassword),
       200,
       {"\"scene\":\"Scene\""}},
      {"global.ini with the server switched off",
       std::nullopt,
       ini("false", port, kPassword),
       502,
       {"switched off", std::string(kHint), "global.ini"}},
      {"global.ini without the websocket section",
       std::nullopt,
       "[General]\nName=x\n",
       502,
       {"not set up", std::string(kHint), "config.json", "global.ini"}},
      {"neither file",
       std::nullopt,
       std::nullopt,
       502,
       {"not set up", std::string(kHint), "config.json", "global.ini"}},
      {"config.json before global.ini",
       fmt::format(R"({{"server_port":{},"server_password":"{}"}})", port, kPassword),
       ini("true", 1, "wrong"),
       200,
       {"\"scene\":\"Scene\""}},
      {"config.json with the server switched off",
       fmt::format(R"({{"server_enabled":false,"server_port":{}}})", port),
       ini("true", port, kPassword),
       502,
       {"switched off", std::string(kHint), "config.json"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, so a file from an earlier case cannot stand in for one
    // meant to be missing.
    const auto dir = obs_dir_.path() / std::to_string(n++);
    std::filesystem::create_directories(dir);
    if (c.json) writeFile(dir / "config.json", *c.json);
    if (c.ini) writeFile(dir / "global.ini", *c.ini);
    // All cases share one fake OBS and its record of requests, so "nothing sent" is measured
    // against the count before the case.
    const auto before = obs_->requests().size();
    TestServer s(with({(dir / "config.json").string(), (dir / "global.ini").string()}));
    const auto res = Api(s.port(), http::verb::post, "/api/add-sources");
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    for (const auto& part : c.said)
      EXPECT_NE(res.body().find(part), std::string::npos) << res.body();
    // Settings that say nothing of the server are a failure to read them, help and all.
    if (c.said.front() == "not set up") {
      EXPECT_TRUE(res.body().starts_with("reading OBS websocket settings: open " +
                                         (dir / "config.json").string() + ": "))
          << res.body();
    }
    if (c.status != 200) {
      EXPECT_EQ(obs_->requests().size(), before) << "nothing sent to OBS";
    }
  }
}

TEST_F(AddSourcesObs, TwoRunsAtOnceCreateEachSourceOnce) {
  TestServer s(with({obs_dir_.str("config.json"), obs_dir_.str("global.ini")}));
  auto run = [&] { return Api(s.port(), http::verb::post, "/api/add-sources"); };
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  // Both runs have ended once this line is done, so the record of requests read next is complete.
  const Response answers[] = {first.get(), second.get()};

  const auto names = created();
  const std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size()) << "a source was created twice";
  // Only the number of items matters here, so the base address is left empty.
  const auto items = server::sourceItems(config::Defaults(), "");
  EXPECT_EQ(names.size(), items.size() - 1) << "every metric source, the video already there";
  // One run created them; the other waited for it and found them all.
  std::vector<std::size_t> created_counts;
  for (const auto& res : answers) {
    ASSERT_EQ(res.result_int(), 200) << res.body();
    obsws::Result r;
    ASSERT_TRUE(json::Unmarshal(res.body(), r)) << res.body();
    created_counts.push_back(r.Created.size());
    // Every source is either created or skipped. The run that creates them reports all but one as
    // created and the video as skipped; the other reports none created and all of them skipped.
    EXPECT_EQ(r.Created.size() + r.Skipped.size(), items.size());
  }
  std::sort(created_counts.begin(), created_counts.end());
  EXPECT_EQ(created_counts, (std::vector<std::size_t>{0, items.size() - 1}));
}

// The body is posted as it stands, and line is the whole log line expected, compared exactly.
struct LogCase {
  const char* name;
  std::string body;
  std::string line;
};

TEST(Api, LogWritesOneCutLine) {
  std::string many_runes;
  // 301 characters make 602 bytes. The message is cut to 300 code points, so the expected text is
  // the first 600 bytes; a cut at 300 bytes would keep only 150 characters.
  for (int i = 0; i < 301; ++i) many_runes += "\u00e9";  // two bytes each
  // The object starts at byte 4090, so only its first 6 bytes fall within the 4096 that are read,
  // and the parse finds no complete object.
  std::string late_object(4090, ' ');
  late_object += R"({"page":"video","msg":"too late"})";
  // The page's texts are quoted: a line feed or an escape sequence in them stays inside the
  // line, written as an escape.
  const std::vector<LogCase> cases = {
      {"plain", R"({"page":"video","msg":"ok"})", R"(["video" page] "ok")"},
      {"keys in any case", R"({"PAGE":"dock","Msg":"hi","other":1})", R"(["dock" page] "hi")"},
      {"missing key", R"({"msg":"only"})", R"(["" page] "only")"},
      {"long page", R"({"page":"abcdefghijklmnopqrstuvwxy","msg":"m"})",
       R"(["abcdefghijklmnopqrst" page] "m")"},
      {"long message cut by code points", R"({"page":"p","msg":")" + many_runes + "\"}",
       R"(["p" page] ")" + many_runes.substr(0, 600) + "\""},
      {"a forged line", R"({"page":"p","msg":"ok\n12:00:00 connected to the Korvane at x"})",
       R"(["p" page] "ok\n12:00:00 connected to the Korvane at x")"},
      {"console controls", R"({"page":"p\r\u001b[2K","msg":"\u001b[2J\u0007 \"q\" \\"})",
       R"(["p\r\x1b[2K" page] "\x1b[2J\a \"q\" \\")"},
      {"not JSON", "hello", R"(["" page] "")"},
      {"wrong type", R"({"page":5,"msg":"x"})", R"(["" page] "")"},
      {"not an object", R"(["video","ok"])", R"(["" page] "")"},
      {"first value only", R"({"page":"a","msg":"b"} trailing)", R"(["a" page] "b")"},
      {"object past the first 4096 bytes", late_object, R"(["" page] "")"},
  };
  TestServer s;
  // A page name of 25 letters is cut to 20. One member of the wrong type empties both texts, even
  // when the other is valid, while text after the first complete JSON value is ignored.
  for (const auto& c : cases) {
    // A new capture for each case, made after the server has started, so that exactly one line can
    // be demanded below.
    LogCapture log;
    const auto res = Api(s.port(), http::verb::post, "/api/log", c.body);
    // An unreadable body is no error for the sender: it gets the same 204, and a line with empty
    // texts is still written.
    EXPECT_EQ(res.result_int(), 204) << c.name;
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], c.line) << c.name;
  }
}

}  // namespace
}  // namespace servertest
