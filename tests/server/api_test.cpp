// The settings and control API.
#include <gtest/gtest.h>

#include <fstream>

#include "../fonts/font_builder.hpp"
#include "fake-obs/fake_obs.hpp"
#include "harness.hpp"
#include "metrics/metrics.hpp"
#include "server/add_sources.hpp"

namespace servertest {
namespace {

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
  std::string expected = R"({"config":)" + *json::Marshal(s.srv->Config()) + R"(,"defs":[)";
  for (const auto& d : metrics::Defs) {
    if (&d != &metrics::Defs.front()) expected += ",";
    expected += fmt::format(R"({{"key":"{}","label":"{}","unit":"{}","decimals":{}}})", d.Key,
                            d.Label, d.Unit, d.Decimals);
  }
  expected += "]}\n";
  EXPECT_EQ(res.body(), expected);
  EXPECT_NE(res.body().find(R"("korvane":"10.1.1.1")"), std::string::npos);
}

TEST(Api, PutWithoutADocumentIsRefused) {
  TestServer s;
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
  const auto res = Api(s.port(), http::verb::put, "/api/config", "{}");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  const auto defaults = config::Defaults();
  EXPECT_EQ(res.body(), *json::Marshal(defaults) + "\n");
  EXPECT_EQ(s.srv->Config(), defaults);
  auto saved = config::Load(s.srv->ConfigPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, defaults);
  EXPECT_EQ(s.session->client()->Host, defaults.Korvane);
  const auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Korvane address changed to " + defaults.Korvane),
            lines.end());
}

TEST(Api, PutOfTheLookLeavesTheSessionAloneAndRestylesEveryPage) {
  LogCapture log;
  TestServer s({.with_session = true, .korvane = config::Defaults().Korvane});
  WsClient a(s.port());
  WsClient b(s.port());
  ASSERT_TRUE(a.Read());
  ASSERT_TRUE(b.Read());
  const auto res =
      Api(s.port(), http::verb::put, "/api/config", R"({"look":{"valueFont":"Inter"}})");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  for (auto* page : {&a, &b}) {
    auto v = page->ReadUntil([](const json::Value& v) {
      const auto* carry = Member(*Member(v, "metrics"), "carry");
      const auto* font = Member(*Member(*carry, "style"), "valueFont");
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
  s.srv->ConfigPath = s.dir.str("blocker/config.json");
  const auto before = s.srv->Config();
  const auto res = Api(s.port(), http::verb::put, "/api/config", R"({"replays":5})");
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_TRUE(res.body().starts_with("saving settings: ")) << res.body();
  EXPECT_EQ(s.srv->Config(), before);
}

TEST(Api, OverlappingPutsLeaveFileAndMemoryEqual) {
  TestServer s;
  std::vector<std::thread> threads;
  for (int i = 1; i <= 4; ++i) {
    threads.emplace_back([&, i] {
      Api(s.port(), http::verb::put, "/api/config", fmt::format(R"({{"replays":{}}})", i));
    });
  }
  for (auto& t : threads) t.join();
  auto saved = config::Load(s.srv->ConfigPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, s.srv->Config());
}

TEST(Api, FontsAreCachedUntilARefresh) {
  TempDir fonts_dir;
  TestServer s({.tune = [&](server::Server& srv) { srv.FontDirs = {fonts_dir.str()}; }});
  auto families = [&](std::string target) {
    const auto res = Do(s.port(), Call{.target = std::move(target)});
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    return res.body();
  };
  EXPECT_EQ(families("/api/fonts"), "{\"families\":[]}\n");
  writeFile(fonts_dir.path() / "a.ttf", fonts::testing::FamilyFont(u"Alpha Sans"));
  EXPECT_EQ(families("/api/fonts"), "{\"families\":[]}\n");
  EXPECT_EQ(families("/api/fonts?refresh=true"), "{\"families\":[]}\n");
  EXPECT_EQ(families("/api/fonts?refresh=0&refresh=1"), "{\"families\":[]}\n");
  EXPECT_EQ(families("/api/fonts?refresh=1"), "{\"families\":[\"Alpha Sans\"]}\n");
  writeFile(fonts_dir.path() / "b.otf", fonts::testing::FamilyFont(u"Beta"));
  EXPECT_EQ(families("/api/fonts"), "{\"families\":[\"Alpha Sans\"]}\n");
  EXPECT_EQ(families("/api/fonts?x=2&refresh=1"), "{\"families\":[\"Alpha Sans\",\"Beta\"]}\n");
}

TEST(Api, ReplayRepublishes) {
  TestServer s;
  WsClient page(s.port());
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
  const auto res = Api(s.port(), http::verb::post, "/api/load-latest");
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_TRUE(res.body().starts_with("loading from the Korvane: ")) << res.body();
}

TEST(Api, AddSourcesBaseFollowsTheHost) {
  auto cfg = config::Defaults();
  cfg.Port = 9123;
  auto bases = std::make_shared<std::vector<std::string>>();
  TestServer s({.cfg = cfg, .tune = [bases](server::Server& srv) {
                  srv.AddSources =
                      [bases](core::Token, config::Config,
                              std::string base) -> asio::awaitable<core::Result<obsws::Result>> {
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

// The whole path against a stand-in for OBS.
class AddSourcesObs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started =
        fakeobs::Server::Start(obs_io_, fakeobs::Options{.inputs = {"Korvane \u2013 Video"}});
    ASSERT_TRUE(started);
    obs_ = std::move(*started);
    writeFile(obs_dir_.path() / "config.json",
              fmt::format(R"({{"server_enabled":true,"server_port":{}}})", obs_->port()));
    obs_thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(obs_io_);
      obs_io_.run();
    });
  }
  void TearDown() override {
    if (obs_thread_.joinable()) {
      asio::post(obs_io_, [this] { obs_->Stop(); });
      obs_io_.stop();
      obs_thread_.join();
    }
  }
  TempDir obs_dir_;
  asio::io_context obs_io_;
  std::unique_ptr<fakeobs::Server> obs_;
  std::thread obs_thread_;
};

TEST_F(AddSourcesObs, CreatesWhatIsMissing) {
  auto cfg = config::Defaults();
  for (auto& [key, m] : cfg.Metrics) m.On = key == "carry" || key == "total";
  cfg.Metrics["total"].Label = "Distance";
  const std::string obs_config = obs_dir_.str("config.json");
  TestServer s(
      {.cfg = cfg, .tune = [obs_config](server::Server& srv) {
         srv.AddSources = [obs_config](core::Token tok, config::Config c, std::string base) {
           return server::addSourcesWith(obs_config, std::move(tok), std::move(c), std::move(base));
         };
       }});
  Call call{.method = http::verb::post, .target = "/api/add-sources", .host = "localhost:4321"};
  call.headers = {{"X-Overlay", "1"}};
  const auto res = Do(s.port(), call);
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.body(),
            "{\"scene\":\"Scene\",\"created\":[\"Korvane \u2013 Carry\",\"Korvane \u2013 "
            "Distance\"],\"skipped\":[\"Korvane \u2013 Video\"]}\n");
  std::vector<std::string> urls;
  for (const auto& r : obs_->requests()) {
    if (r.type == "CreateInput") urls.push_back(r.data);
  }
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

TEST_F(AddSourcesObs, UnreadableObsSettings) {
  TestServer s({.tune = [this](server::Server& srv) {
    srv.AddSources = [path = obs_dir_.str("missing.json")](core::Token tok, config::Config c,
                                                           std::string base) {
      return server::addSourcesWith(path, std::move(tok), std::move(c), std::move(base));
    };
  }});
  const auto res = Api(s.port(), http::verb::post, "/api/add-sources");
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_TRUE(obs_->requests().empty());
}

struct LogCase {
  const char* name;
  std::string body;
  std::string line;
};

TEST(Api, LogWritesOneCutLine) {
  std::string many_runes;
  for (int i = 0; i < 301; ++i) many_runes += "\u00e9";  // two bytes each
  std::string late_object(4090, ' ');
  late_object += R"({"page":"video","msg":"too late"})";
  const std::vector<LogCase> cases = {
      {"plain", R"({"page":"video","msg":"ok"})", "[video page] ok"},
      {"keys in any case", R"({"PAGE":"dock","Msg":"hi","other":1})", "[dock page] hi"},
      {"missing key", R"({"msg":"only"})", "[ page] only"},
      {"long page", R"({"page":"abcdefghijklmnopqrstuvwxy","msg":"m"})",
       "[abcdefghijklmnopqrst page] m"},
      {"long message cut by code points", R"({"page":"p","msg":")" + many_runes + "\"}",
       "[p page] " + many_runes.substr(0, 600)},
      {"not JSON", "hello", "[ page] "},
      {"wrong type", R"({"page":5,"msg":"x"})", "[ page] "},
      {"not an object", R"(["video","ok"])", "[ page] "},
      {"first value only", R"({"page":"a","msg":"b"} trailing)", "[a page] b"},
      {"object past the first 4096 bytes", late_object, "[ page] "},
  };
  TestServer s;
  for (const auto& c : cases) {
    LogCapture log;
    const auto res = Api(s.port(), http::verb::post, "/api/log", c.body);
    EXPECT_EQ(res.result_int(), 204) << c.name;
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], c.line) << c.name;
  }
}

}  // namespace
}  // namespace servertest
