// The View and the "/ws" stream.
#include "server/view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <limits>

#include "harness.hpp"
#include "metrics/metrics.hpp"
#include "platform/platform.hpp"
#include "wire/wire.hpp"

namespace servertest {
namespace {

// Sets little more than the ball speed, which is enough where only the source, the misread flag
// and the time matter. The club's own success flag is left at its default.
std::shared_ptr<const korvane::Shot> aShot(bool success) {
  auto s = std::make_shared<korvane::Shot>();
  s->ShotID = "17";
  s->IsSuccess = success;
  s->BallSpeed = 150.5;
  return s;
}

TEST(View, BeforeTheFirstShot) {
  // A default state has no shot, no clip and no connection, so every text must be empty and every
  // metric marked as missing, yet still be there under its key.
  const auto v = server::view(overlay::State{}, config::Defaults());
  EXPECT_EQ(v.ShotTime, "");
  EXPECT_EQ(v.Source, "");
  EXPECT_EQ(v.ClipURL, "");
  EXPECT_FALSE(v.Misread);
  // Order lists the whole catalogue, switched off metrics included. The map alone could not give a
  // page this order, as its keys are sorted.
  ASSERT_EQ(v.Order.size(), metrics::Defs.size());
  for (std::size_t i = 0; i < metrics::Defs.size(); ++i) {
    EXPECT_EQ(v.Order[i], metrics::Defs[i].Key);
    const auto& m = v.Metrics.at(v.Order[i]);
    EXPECT_TRUE(m.Missing) << v.Order[i];
    EXPECT_EQ(m.Key, v.Order[i]);
  }
  // Record keys in their declared order, compact; map keys sorted.
  auto text = json::Marshal(v);
  ASSERT_TRUE(text);
  // The literal fixes names, order and compact form of the leading fields. "apexDistance" comes
  // first among the metrics because map keys are sorted, not because of its place in the
  // catalogue.
  EXPECT_TRUE(text->starts_with(
      R"({"live":false,"connected":false,"clipURL":"","clipSeq":0,"clipStatus":"","korvane":"korvane.local","shotTime":"","source":"","misread":false,"misreadTag":true,"metrics":{"apexDistance":{"key":"apexDistance","label":)"))
      << *text;
  EXPECT_TRUE(text->ends_with(R"(,"video":{"replays":0,"after":"hold","speed":1}})")) << *text;
  // A metric that is both missing and off is still sent with its full style.
  EXPECT_NE(text->find(R"("missing":true,"on":false,"style":{"valueFont":"Bahnschrift",)"),
            std::string::npos);
}

struct SourceCase {
  bool live;
  bool success;
  bool with_time;
  const char* source;
  bool misread;
};

TEST(View, ShotSourceMisreadAndTime) {
  // Taken once and used for both the state and the expected text. That text goes through the same
  // local time function, so the test holds in any time zone.
  const auto at = std::chrono::system_clock::now();
  const auto local = platform::LocalTime(at);
  const std::string hhmmss =
      fmt::format("{:02d}:{:02d}:{:02d}", local.hour, local.minute, local.second);
  // The four rows cover each pairing of live and success, which shows that the source depends on
  // the one and the misread flag on the other. The two misreads also have a time, the good shots
  // have none.
  for (const auto& c : {SourceCase{true, true, false, "live", false},
                        SourceCase{false, true, false, "history", false},
                        SourceCase{true, false, true, "live", true},
                        SourceCase{false, false, true, "history", true}}) {
    overlay::State st;
    st.Shot = aShot(c.success);
    st.Live = c.live;
    if (c.with_time) st.LastShotAt = at;
    const auto v = server::view(st, config::Defaults());
    EXPECT_EQ(v.Source, c.source);
    EXPECT_EQ(v.Misread, c.misread);
    EXPECT_EQ(v.ShotTime, c.with_time ? hhmmss : "");
  }
  // A time without a shot shows nothing.
  overlay::State no_shot;
  no_shot.LastShotAt = at;
  EXPECT_EQ(server::view(no_shot, config::Defaults()).ShotTime, "");
}

TEST(View, CopiesStateAndSettings) {
  overlay::State st;
  st.Live = true;
  st.Connected = true;
  st.ClipSeq = 7;
  st.ClipStatus = "ok";
  // The slash and the space have to be escaped in the clip's URL. A bare slash would split the ID
  // into two parts of the path.
  st.ClipID = "a/b c";
  auto cfg = config::Defaults();
  // These five settings all differ from the defaults seen in the JSON of the first test
  // (korvane.local, true, 0, "hold" and 1), so a View that ignored them could not pass.
  cfg.Korvane = "10.0.0.9:8080";
  cfg.MisreadTag = false;
  cfg.Replays = 3;
  cfg.After = "hide";
  cfg.Speed = 0.5;
  cfg.Metrics["carry"].Label = "Flight";
  cfg.Metrics["carry"].On = false;
  const auto v = server::view(st, cfg);
  EXPECT_EQ(v.ClipURL, "/clip/a%2Fb%20c.mp4");
  EXPECT_TRUE(v.Live);
  EXPECT_TRUE(v.Connected);
  EXPECT_EQ(v.ClipSeq, 7);
  EXPECT_EQ(v.ClipStatus, "ok");
  EXPECT_EQ(v.Korvane, "10.0.0.9:8080");
  EXPECT_FALSE(v.MisreadTag);
  EXPECT_EQ(v.Video.Replays, 3);
  EXPECT_EQ(v.Video.After, "hide");
  EXPECT_EQ(v.Video.Speed, 0.5);
  EXPECT_EQ(v.Metrics.at("carry").Label, "Flight");
  EXPECT_FALSE(v.Metrics.at("carry").On);
}

TEST(View, EffectiveStylePerMetric) {
  auto cfg = config::Defaults();
  cfg.Look.ValueFont = "Inter";
  // Carry overrides the colour and nothing else. Its effective style must join that colour with
  // the font of the general look, while total, which overrides nothing, gets both from the look.
  cfg.Metrics["carry"].Style.ValueColor = "#ff0000";
  const auto v = server::view(overlay::State{}, cfg);
  const auto& carry = v.Metrics.at("carry").Style;
  EXPECT_EQ(carry.ValueFont, "Inter");
  EXPECT_EQ(carry.ValueColor, "#ff0000");
  EXPECT_FALSE(carry.LegacyFont);
  const auto& total = v.Metrics.at("total").Style;
  EXPECT_EQ(total.ValueFont, "Inter");
  EXPECT_EQ(total.ValueColor, cfg.Look.ValueColor);
}

// Distances, heights and speeds in the units chosen; every other part of the View as without.
TEST(View, MetricsFollowTheUnits) {
  // Each reading is set to a number whose converted text can be worked out by hand; the angle,
  // spin, flight time and smash are there to show that they do not change.
  auto shot = std::make_shared<korvane::Shot>();
  shot->IsSuccess = shot->ClubIsSuccess = true;
  shot->Carry = 150;
  shot->Total = 158;
  shot->Offline = -10;
  shot->Height = 90;
  shot->ApexDistance = 80;
  shot->BallSpeed = 100;
  shot->ClubSpeed = 75;
  shot->HLA = -3.24;
  shot->SpinRate = 3000;
  shot->FlightTime = 6;
  shot->Smash = 1.333;
  overlay::State st;
  st.Shot = shot;
  auto cfg = config::Defaults();
  cfg.Units = config::Units{.Distance = "m", .Height = "m", .Speed = "km/h"};
  // Two Views of one state, which differ only in their units. The second is the measure for all
  // that must stay the same.
  const auto metric = server::view(st, cfg);
  const auto device = server::view(st, config::Defaults());
  struct Want {
    const char *key, *value, *unit, *side;
  };
  // Values are rounded after the conversion: 80 yards are 73.152 m, shown as "73.2", 90 feet are
  // 27.432 m, shown as "27.4", and 75 mph are 120.70 km/h, shown as "120.7". Offline turns -10
  // yards into "9.1" with side "L", so its sign has left the text.
  const Want converted[] = {
      {"carry", "137.2", "m", ""},        {"total", "144.5", "m", ""},
      {"offline", "9.1", "m", "L"},       {"height", "27.4", "m", ""},
      {"apexDistance", "73.2", "m", ""},  {"ballSpeed", "160.9", "km/h", ""},
      {"clubSpeed", "120.7", "km/h", ""},
  };
  for (const auto& w : converted) {
    const auto& m = metric.Metrics.at(w.key);
    EXPECT_EQ(m.Value, w.value) << w.key;
    EXPECT_EQ(m.Unit, w.unit) << w.key;
    EXPECT_EQ(m.Side, w.side) << w.key;
  }
  // Metrics outside the table are compared as whole entries, so one added to the catalogue is
  // checked without a change here. If it is converted with the units, it needs a row in the table.
  for (const auto& [key, m] : device.Metrics) {
    if (std::any_of(std::begin(converted), std::end(converted),
                    [&](const Want& w) { return w.key == key; })) {
      continue;
    }
    EXPECT_EQ(metric.Metrics.at(key), m) << key;
  }
  EXPECT_EQ(metric.Metrics.at("offline").Style, device.Metrics.at("offline").Style);
}

TEST(View, ClipURLFindsTheClipAgain) {
  TestServer s;
  s.OnLoop([&] {
    // putClipLocked is called with the hub's mutex held; the guard keeps it until the callable
    // returns.
    std::lock_guard lock(s.hub->mu());
    s.hub->putClipLocked("a/b c", std::make_shared<const std::string>("clip bytes"));
    return 0;
  });
  overlay::State st;
  st.ClipID = "a/b c";
  Call c;
  // The URL is used just as the View gives it. The request finds the clip only if the server turns
  // the escaped path back into the very ID, slash and space included.
  c.target = server::view(st, config::Defaults()).ClipURL;
  const auto res = Do(s.port(), c);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "clip bytes");
}

// ---- the stream ---------------------------------------------------------------------------

// The encoder that every stream uses writes exactly the View's own text, for any settings and
// any state.
TEST(View, EncoderWritesTheViewsOwnText) {
  // Four settings meet four states below, which makes sixteen comparisons. The plain encoding of
  // the View is the measure, so no expected text is written out.
  std::vector<config::Config> settings{config::Defaults()};
  {
    auto c = config::Defaults();
    // Quotes and backslashes have to be escaped in JSON. The label further down adds a tab, a
    // control character and letters beyond ASCII.
    c.Korvane = "h\"st\\:1";
    c.MisreadTag = false;
    c.Replays = 3;
    c.After = "hide";
    c.Speed = 0.25;
    c.Look.ValueFont = "Inter \"Display\"";
    c.Look.BgOpacity = 0.33;
    c.Metrics["carry"] = {
        .On = true, .Label = "Air\ttime \u00e9\u2014\x01", .Decimals = 4, .Style = {}};
    c.Metrics["carry"].Style.ValueSize = 12.5;
    c.Metrics["carry"].Style.Align = "right";
    // An empty label and zero decimals are values of their own, and the encoder must treat them
    // just as the View does.
    c.Metrics["offline"] = {.On = false, .Label = "", .Decimals = 0, .Style = {}};
    c.Metrics["smash"].Decimals = 3;
    c.Metrics["club"].Style.ShowLabel = false;
    // A name the catalogue does not have: encoder and View must agree on what becomes of it.
    c.Metrics["notAMetric"].Label = "ignored";
    settings.push_back(c);
    c.Units = config::Units{.Distance = "m", .Height = "m", .Speed = "m/s"};
    settings.push_back(c);
    // Assigning a new Units drops the height set before, so this entry mixes metric distances and
    // speeds with heights in the default unit.
    c.Units = config::Units{.Distance = "m", .Speed = "km/h"};
    settings.push_back(c);
  }
  const auto at = std::chrono::system_clock::now();
  // Starts with one default state, the one without a shot.
  std::vector<overlay::State> states(1);
  {
    overlay::State st;
    auto shot = std::make_shared<korvane::Shot>();
    shot->IsSuccess = shot->ClubIsSuccess = true;
    shot->BallSpeed = 151.25;
    // This and the spin axis lie close to where rounding to one decimal changes the digit, on
    // either side of zero.
    shot->HLA = -0.06;
    shot->SpinAxis = 0.05;
    // Not a number, which JSON cannot write as one. The carry after it is far beyond any real
    // distance and tries very long values.
    shot->Offline = std::nan("");
    shot->Carry = 1e300;
    // Gives 1.445 at the three decimals set above and 1.44 at two. Rounding a result that was
    // already rounded to three could give 1.45.
    shot->Smash = 1.4449999;
    shot->ClubName = "7 \"Iron\" \u00e9";
    st.Shot = shot;
    st.Live = true;
    st.Connected = true;
    st.ClipID = "a/b c\"\u00e9";
    // Negative and too large for 32 bits, so a narrower number in the encoder would change it.
    st.ClipSeq = -9'000'000'000;
    st.ClipStatus = "wa\"iting";
    st.LastShotAt = at;
    states.push_back(st);
    // A copy is changed and not the shot itself, because the state already in the list shares that
    // shot. The list holds its own copy of each state, so st can be altered and pushed again.
    auto no_club = std::make_shared<korvane::Shot>(*shot);
    no_club->ClubIsSuccess = false;
    no_club->ClubName.clear();
    st.Shot = no_club;
    st.Live = false;
    states.push_back(st);
    // Copied from the first shot, so the club's reading is good again and only the ball's has
    // failed.
    auto misread = std::make_shared<korvane::Shot>(*shot);
    misread->IsSuccess = false;
    st.Shot = misread;
    st.ClipID.clear();
    states.push_back(st);
  }
  for (std::size_t i = 0; i < settings.size(); ++i) {
    // One encoder serves all states of its settings, one after the other, so anything left over
    // from an earlier state would show in the next text.
    const auto encoder = server::ViewEncoder::For(settings[i]);
    ASSERT_TRUE(encoder);
    for (std::size_t j = 0; j < states.size(); ++j) {
      EXPECT_EQ(encoder->Encode(states[j]), *json::Marshal(server::view(states[j], settings[i])))
          << "settings " << i << ", state " << j;
    }
  }
}

// A null pointer, as for a member that is not there, counts as not true.
bool isTrue(const json::Value* v) { return v && v->kind == json::Kind::Bool && v->boolean; }
// Gives the number as it was written, so a test compares text with text; a missing member gives an
// empty string.
std::string number(const json::Value* v) { return v ? std::string(v->raw) : ""; }

// The text every page is sent is the View of the state it was asked for under the settings of
// that moment, even when the settings change while the hub stays as it was.
TEST(View, SharedTextFollowsTheSettingsOfTheMoment) {
  TestServer s;
  // Reads the server's settings at the time of the call, so the same lambda gives the expected
  // text before and after they change.
  auto want = [&](const overlay::State& st) {
    return *json::Marshal(server::view(st, s.srv->Config()));
  };
  // The shared texts belong to the loop.
  auto encoded = [&](const overlay::State& st) {
    return s.OnLoop([&] { return s.srv->EncodedView(st); });
  };
  // This snapshot is used again after the settings change. The state is then the very same, and
  // only the settings can make the text differ.
  const auto before = s.hub->Snapshot();
  const auto first = encoded(before);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, want(before));

  const auto res = Api(s.port(), http::verb::put, "/api/config",
                       R"({"look":{"valueFont":"Inter"},"metrics":{"carry":{"label":"Air"}}})");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  const auto again = encoded(before);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want(before));
  // A text kept for the state alone would still be the first one here.
  EXPECT_NE(*again, *first);

  s.hub->update([](overlay::LiveState& st) { st.ClipSeq = 7; });
  const auto after = s.hub->Snapshot();
  const auto next = encoded(after);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, want(after));
  // Asks for the older state after a newer one has been encoded; the text last made must not be
  // handed out for a state it does not belong to.
  EXPECT_EQ(*encoded(before), want(before));
}

// Settings whose View cannot be encoded (a size that is no number) send nothing and say so once,
// however many pages and publishes ask; the pages stay connected, and the next settings reach
// them.
TEST(Stream, AViewThatCannotBeEncodedKeepsTheStreams) {
  auto cfg = config::Defaults();
  // JSON has no way to write infinity, so no View can be encoded under these settings.
  cfg.Look.ValueSize = std::numeric_limits<double>::infinity();
  // Stands before the server, so lines written while it starts are caught as well.
  LogCapture log;
  TestServer s({.cfg = cfg});
  WsClient a(s.port());
  WsClient b(s.port());
  // Each replay makes the hub publish again, which gives both pages further reasons to ask for a
  // View.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Api(s.port(), http::verb::post, "/api/replay").result_int(), 204);
  }
  // An empty object is enough to replace the infinite size, as the Views read below show.
  ASSERT_EQ(Api(s.port(), http::verb::put, "/api/config", "{}").result_int(), 200);
  for (auto* page : {&a, &b}) {
    // The first message either page gets is already the View under the new settings. That proves
    // both that nothing was sent before and that the connection lasted.
    const auto first = page->Read();
    ASSERT_TRUE(first) << page->err.message();
    EXPECT_EQ(*first, *json::Marshal(server::view(s.hub->Snapshot(), s.srv->Config())));
  }
  const auto lines = log.Lines();
  // Two pages and two replays asked for a View in the meantime, yet the complaint may stand in the
  // log just once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("can't encode the View for the pages: ");
                          }),
            1)
      << fmt::format("{}", fmt::join(lines, "\n"));
}

TEST(Stream, FirstViewAtOnce) {
  TestServer s;
  WsClient page(s.port());
  // Nothing has changed since the page connected, so this View is sent for the connection itself.
  auto first = page.Read();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ends_with("\n"));
  EXPECT_EQ(*first, *json::Marshal(server::view(s.hub->Snapshot(), s.srv->Config())));
}

TEST(Stream, NewStateGivesANewView) {
  TestServer s;
  WsClient page(s.port());
  // Reads the View sent on connecting, which still has the old state.
  ASSERT_TRUE(page.Read());
  // Both fields change in one update, so the View that shows the new clip number must show the
  // connection too.
  s.hub->update([](overlay::LiveState& st) {
    st.Connected = true;
    st.ClipSeq = 4;
  });
  auto v = page.ReadUntil([](const json::Value& v) { return number(Member(v, "clipSeq")) == "4"; });
  ASSERT_TRUE(v);
  EXPECT_TRUE(isTrue(Member(*v, "connected")));
}

// One request and the answer it should get. Most rows need only a name, the headers that differ
// and a status; the method defaults to GET and the version to 11, which stands for HTTP/1.1.
struct Handshake {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;  // replace the defaults by name
  int status;
  std::string body;  // expected exactly when not empty
  http::verb method = http::verb::get;
  unsigned version = 11;
};

TEST(Stream, HandshakeChecks) {
  TestServer s;
  const std::string host = s.host();
  const std::string port = std::to_string(s.port());
  // The status tells which check refused: 426 for a request that is no WebSocket upgrade, 405 for
  // the method, 400 for version or key, 403 for the Origin. A key has to decode to 16 bytes;
  // twenty Base64 characters hold 20 * 6 / 8 = 15. An Origin must match the Host with its port, in
  // any case of letters, while a path after it is ignored.
  const std::vector<Handshake> cases = {
      {"valid", {}, 101},
      {"token lists in any case",
       {{"Connection", "keep-alive, upgrade"}, {"Upgrade", "WebSocket"}},
       101},
      {"HTTP/1.0", {}, 426, "", http::verb::get, 10},
      {"no upgrade in Connection", {{"Connection", "keep-alive"}}, 426},
      {"other Upgrade", {{"Upgrade", "h2c"}}, 426},
      {"HEAD", {}, 405, "", http::verb::head},
      {"version 8", {{"Sec-WebSocket-Version", "8"}}, 400},
      {"no key", {{"Sec-WebSocket-Key", ""}}, 400},
      {"key of 15 bytes", {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"}}, 400},
      {"key that is not Base64", {{"Sec-WebSocket-Key", "!!!!!!!!!!!!!!!!!!!!!!=="}}, 400},
      {"origin in capitals", {{"Origin", "http://LOCALHOST:" + port}}, 101},
      {"origin with another port",
       {{"Origin", "http://localhost:1"}},
       403,
       "request Origin \"localhost:1\" is not authorized for Host \"" + host + "\"\n"},
      {"origin null",
       {{"Origin", "null"}},
       403,
       "request Origin \"null\" is not a valid URL with a host\n"},
      {"origin of another site",
       {{"Origin", "https://evil.example"}},
       403,
       "request Origin \"evil.example\" is not authorized for Host \"" + host + "\"\n"},
      {"origin whose host goes on after the port",
       {{"Origin", "http://localhost:" + port + ".evil.example"}},
       403,
       "request Origin \"http://localhost:" + port +
           ".evil.example\" is not of the form scheme://host[:port]\n"},
      {"origin with user info",
       {{"Origin", "http://evil@localhost:" + port}},
       403,
       "request Origin \"http://evil@localhost:" + port +
           "\" is not of the form scheme://host[:port]\n"},
      {"origin with a character after the port",
       {{"Origin", "http://localhost:" + port + "x"}},
       403},
      {"origin with a path", {{"Origin", "http://localhost:" + port + "/panel"}}, 101},
      {"origin with a path after another port",
       {{"Origin", "http://localhost:1/panel"}},
       403,
       "request Origin \"localhost:1\" is not authorized for Host \"" + host + "\"\n"},
  };
  for (const auto& c : cases) {
    Call call;
    call.method = c.method;
    call.version = c.version;
    call.target = "/ws";
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    for (const auto& [name, value] : c.headers) {
      // A header from the row takes the place of the default with that name. An empty value leaves
      // the header out altogether, which is how the row without a key is made.
      std::erase_if(headers, [&](const auto& h) { return h.first == name; });
      if (!value.empty()) headers.emplace_back(name, value);
    }
    call.headers = headers;
    const auto res = Do(s.port(), call);
    EXPECT_EQ(res.result_int(), c.status) << c.name << ": " << res.body();
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body) << c.name;
    }
    // A refused version must name the one the server speaks, so that a client can try again with
    // it.
    if (c.status == 400 && std::string(c.name) == "version 8") {
      EXPECT_EQ(res["Sec-WebSocket-Version"], "13");
    }
    if (c.status >= 400) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    }
    // The answer 426 has to say which protocol to upgrade to.
    if (c.status == 426) {
      EXPECT_EQ(res[http::field::upgrade], "websocket") << c.name;
    }
  }
  // A repeated key is refused as well.
  Call twice;
  twice.target = "/ws";
  twice.headers = {{"Connection", "Upgrade"},
                   {"Upgrade", "websocket"},
                   {"Sec-WebSocket-Version", "13"},
                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  EXPECT_EQ(Do(s.port(), twice).result_int(), 400);
  // An Origin that doesn't parse names the parser's complaint.
  Call bad = twice;
  // Removes the second key, the last in the list, so the request is sound again apart from its
  // Origin. This has to come before the Origin is appended, or that would be the header removed.
  bad.headers.pop_back();
  bad.headers.emplace_back("Origin", "http://[::1");
  const auto res = Do(s.port(), bad);
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_TRUE(res.body().starts_with("failed to parse Origin header \"http://[::1\": "))
      << res.body();
}

TEST(Stream, DataMessageClosesWith1008) {
  // An empty message is still a data message and is refused like any other.
  for (const std::string message : {"hello", ""}) {
    TestServer s;
    WsClient page(s.port());
    ASSERT_TRUE(page.Read());
    page.Send(message);
    // Reads past Views still under way up to the end. The error "closed" means that the server
    // ended the stream with a closing handshake, and only then are there a code and a reason to
    // look at.
    EXPECT_EQ(page.ReadToEnd(), websocket::error::closed);
    EXPECT_EQ(page.ws().reason().code, 1008);
    EXPECT_EQ(page.ws().reason().reason, "unexpected data message");
  }
}

TEST(Stream, PingsCountFromOneAndKeepAnsweringPagesOpen) {
  // Every page stream runs the same loop: the session's pings like the View's.
  for (const std::string path : {"/ws", "/ws/session"}) {
    SCOPED_TRACE(path);
    TestServer s({.tune =
                      [](server::Server& srv) {
                        // Pings come fast, so three arrive soon, while five seconds for an answer
                        // keep a slow machine from losing the page.
                        srv.Stream.ping = 20ms;
                        srv.Stream.pong = 5s;
                      },
                  .with_shots = true});
    WsClient page(s.port(), {}, path);
    // Reading answers pings; keep reading messages (each new shot sends one: a page is only
    // sent what changed) until three pings came.
    for (int n = 0; page.pings.size() < 3; ++n) {
      // A new shot with an ID of its own on each round changes both the View and the session, so
      // either stream has something to send and Read does not wait in vain.
      s.hub->update([n](overlay::LiveState& st) {
        st.Shot = korvane::Shot{};
        st.Shot->ShotID = std::to_string(n);
      });
      ASSERT_TRUE(page.Read()) << page.err.message();
    }
    EXPECT_EQ(page.pings[0], "1");
    EXPECT_EQ(page.pings[1], "2");
    EXPECT_EQ(page.pings[2], "3");
  }
}

TEST(Stream, PageThatStopsAnsweringPingsIsDropped) {
  TestServer s({.tune = [](server::Server& srv) {
    // A page that gives no answer is to be dropped after roughly 150 ms: 50 until the ping and 100
    // for the pong. DrainToEnd confirms that the connection has ended.
    srv.Stream.ping = 50ms;
    srv.Stream.pong = 100ms;
  }});
  RawWsClient silent(s.port());
  EXPECT_TRUE(silent.DrainToEnd());
}

TEST(Stream, StalledPageNeverDelaysTheOthers) {
  // Views of a few hundred kilobytes fill a page's buffers after a few dozen sends.
  auto cfg = config::Defaults();
  for (auto& [key, m] : cfg.Metrics) m.Label = std::string(10 * 1024, 'x');
  // The deadline leaves a page that reads plenty of time for one View, even on a busy machine.
  TestServer s({.cfg = cfg, .tune = [](server::Server& srv) { srv.Stream.send = 1s; }});
  RawWsClient stalled(s.port(), 4096);
  WsClient page(s.port());
  ASSERT_TRUE(page.Read());
  // The page keeps getting every new state while the stalled one reads nothing. Sixty Views
  // (12 MB) are more than any socket buffers hold, so by then the stalled stream waits on a
  // send; going on for twice its deadline after that makes sure it has given up.
  std::optional<std::chrono::steady_clock::time_point> full_at;
  // The time is unset until the sixtieth View, and testing that first keeps the empty optional
  // from being read. From then on the loop runs for two more seconds.
  for (std::int64_t seq = 1; !full_at || std::chrono::steady_clock::now() - *full_at < 2s; ++seq) {
    s.hub->update([seq](overlay::LiveState& st) { st.ClipSeq = seq; });
    // The comma belongs to the search: without it, number 1 would also be found in 10 or 17.
    const std::string want = "\"clipSeq\":" + std::to_string(seq) + ",";
    // The next state is published only after the page has read this one, so each number has to
    // arrive and none can be passed over for a newer one.
    for (;;) {
      auto text = page.Read();
      ASSERT_TRUE(text) << "view " << seq << ": " << page.err.message();
      if (text->find(want) != std::string::npos) break;
    }
    if (seq == 60) full_at = std::chrono::steady_clock::now();
  }
  // The stalled page was dropped: what it has not read yet ends in a closed connection.
  EXPECT_TRUE(stalled.DrainToEnd());
}

// Pages that come and go while shots arrive, as OBS's browser sources do on a scene switch:
// some leave right after the handshake, some after their first View, some with a closing
// handshake. The server must outlive all of them and go on serving.
TEST(Stream, PagesComingAndGoingDuringShots) {
  TestServer s;
  // The pages and the shots run as coroutines on this one context, in the test's own thread, so
  // the counter and the list of failures need no lock.
  asio::io_context io;
  constexpr int kPages = 20, kVisits = 15;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.port());
  int pages_done = 0;
  std::vector<std::string> failures;

  // The closure and what it captures by reference must live until io.run() returns, as the
  // coroutines go on using them. The page's number is a parameter, so each coroutine has its own
  // copy.
  auto page = [&](int n) -> asio::awaitable<void> {
    for (int visit = 0; visit < kVisits; ++visit) {
      wire::WsStream ws(io);
      auto connect =
          beast::get_lowest_layer(ws).async_connect(at, asio::as_tuple(asio::use_awaitable));
      // The error comes back as a value and not as an exception, so a failed visit is noted and
      // the page goes on to the next.
      auto [cec] = co_await std::move(connect);
      if (cec) {
        failures.push_back(fmt::format("page {} visit {}: {}", n, visit, cec.message()));
        continue;
      }
      auto handshake = wire::Handshake(ws, s.host(), "/ws");
      auto [hec] = co_await std::move(handshake);
      if (hec) {
        failures.push_back(fmt::format("page {} visit {}: {}", n, visit, hec.message()));
        continue;
      }
      // Spreads the three ways of leaving over pages and visits: page 0 uses 0, 1, 2, 0 and so on,
      // page 1 starts with 1. Fifteen visits give each page every way five times.
      const int how = (n + visit) % 3;
      // Leaving the loop body destroys the stream, so the socket closes with no closing handshake.
      // The same happens after the first View when the remainder is 1.
      if (how == 0) continue;  // gone at once, without a word
      beast::flat_buffer buf;
      auto read = wire::Read(ws, buf);
      auto [rec, size] = co_await std::move(read);
      if (rec) {
        failures.push_back(fmt::format("page {} visit {}: no View: {}", n, visit, rec.message()));
        continue;
      }
      if (how == 2) {
        // The result is not looked at, since the visit is over whatever comes of the close.
        auto close = wire::Close(ws, websocket::close_code::going_away);
        co_await std::move(close);
      }
    }
    // Reached by a page whose visits failed too. The shots go on until all pages are counted, so
    // one that was left out would keep io.run() from returning.
    ++pages_done;
  };
  auto shots = [&]() -> asio::awaitable<void> {
    asio::steady_timer tick(io);
    for (std::int64_t seq = 1; pages_done < kPages; ++seq) {
      // Called straight from the test's thread, while the server handles its pages elsewhere.
      s.hub->update([seq](overlay::LiveState& st) { st.ClipSeq = seq; });
      // The wait hands the thread to the pages; without it this loop would keep them from ever
      // running.
      tick.expires_after(1ms);
      auto wait = tick.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
    }
  };
  for (int n = 0; n < kPages; ++n) asio::co_spawn(io, page(n), asio::detached);
  asio::co_spawn(io, shots(), asio::detached);
  // Returns once all the coroutines have finished: the pages after their visits, and the shots
  // after the last page.
  io.run();

  EXPECT_EQ(pages_done, kPages);
  for (const auto& f : failures) ADD_FAILURE() << f;
  // Still serving: a new page gets the current View.
  WsClient after(s.port());
  // The shots have stopped by now, so the state no longer changes between this View and the
  // snapshot it is compared with.
  auto first = after.Read();
  ASSERT_TRUE(first) << after.err.message();
  EXPECT_EQ(*first, *json::Marshal(server::view(s.hub->Snapshot(), s.srv->Config())));
}

}  // namespace
}  // namespace servertest
