/*
 * Checks the OBS websocket client, from its hashing and settings readers up to whole connections.
 * The reader tests write small files into a temporary directory and compare what comes back. The
 * connection tests go through ObsTest: StartFake sets up the server, Dial opens a connection, and
 * Run drives one coroutine to its end on the shared io_context. The fake makes progress only while
 * the io_context runs, so the tests read its records of identifies and requests between runs.
 */
#include "obsws/obsws.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/token.hpp"
#include "fixture.hpp"
#include "json/json.hpp"

namespace obsws_test {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Takes the two stages apart: the first check hashes the password followed by the salt, and
// authString then hashes that base64 text followed by the challenge.
TEST(AuthString, MatchesTheProtocolExample) {
  // The password, salt and challenge of the obs-websocket documentation's example.
  EXPECT_EQ(obsws::b64sha("supersecretpasswordPZVzEosHrSuh2MF9YVAzyQr6"),
            "Ln68W1UNXYyY7xDwp+h5foYLI6bzI1qZjKokTa5ZdwE=");
  EXPECT_EQ(obsws::authString("supersecretpassword", "PZVzEosHrSuh2MF9YVAzyQr6",
                              "ztLArsvkrjiJWgAT2jaJcmRr"),
            "zZgWipvwSGrw748kHN4gNpBC1IaeiiWX3Hjkrm849Sc=");
  EXPECT_EQ(obsws::b64sha(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(ReadConfig, Cases) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("obsws-test-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    int port;
    const char* password;
    bool ok = true;
    bool enabled = true;
  };
  // Some odd input is forgiven and some is refused. Port 0 becomes 4455, member names match in any
  // letter case, and a server_enabled that is not a boolean counts as on; a port given as the
  // string "4460" is an error for the whole file.
  const Case cases[] = {
      {"both", R"({"server_enabled":true,"server_port":4460,"server_password":"pw"})", 4460, "pw"},
      {"empty", "{}", 4455, ""},
      {"zero port", R"({"server_port":0,"server_password":"x"})", 4455, "x"},
      {"any case", R"({"Server_Port":4461,"SERVER_PASSWORD":"y"})", 4461, "y"},
      {"switched off", R"({"server_enabled":false,"server_port":4462})", 4462, "", true, false},
      {"odd switch value", R"({"server_enabled":"no","server_port":4463})", 4463, ""},
      {"not json", "server_port=4460", 0, "", false},
      {"wrong type", R"({"server_port":"4460"})", 0, "", false},
      {"missing", nullptr, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".json");
    // The temporary stream closes at the end of this statement, so the text is written out before
    // ReadConfig opens the file. The "missing" row skips the write and leaves the path without a
    // file.
    if (c.text) std::ofstream(path) << c.text;
    auto cfg = obsws::ReadConfig(path.string());
    if (!c.ok) {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(cfg.error().What().starts_with("reading OBS websocket settings: "))
          << cfg.error().What();
      EXPECT_NE(cfg.error().Cause(), nullptr);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().What();
    EXPECT_EQ(cfg->port, c.port);
    EXPECT_EQ(cfg->password, c.password);
    EXPECT_EQ(cfg->enabled, c.enabled);
  }
  std::filesystem::remove_all(dir);
}

TEST(IniSection, ToleratesWhatOBSAndEditorsWrite) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> want;
  };
  // A line splits at its first =, so "ServerPassword=a=b;c #d" gives the value "a=b;c #d": inside
  // a value, ; and # do not begin a comment. The three bytes EF BB BF before the first header must
  // be skipped, or the header would not be recognised. A header without its ] opens no section.
  const Case cases[] = {
      {"plain",
       "[OBSWebSocket]\nServerPort=4455\nServerPassword=abc\n",
       {{"serverport", "4455"}, {"serverpassword", "abc"}}},
      {"byte order mark and CRLF",
       "\xEF\xBB\xBF[OBSWebSocket]\r\nServerPort=4460\r\n",
       {{"serverport", "4460"}}},
      {"comments, blanks and spaces around names and values",
       "; OBS\n# more\n\n  [ obswebsocket ]  \n  ServerPort = 4461  \n;ServerPort=1\n",
       {{"serverport", "4461"}}},
      {"a value runs to the end of its line",
       "[OBSWebSocket]\nServerPassword=a=b;c #d\n",
       {{"serverpassword", "a=b;c #d"}}},
      {"other sections are not read",
       "[General]\nServerPort=1\n[OBSWebSocket]\nServerPort=2\n[Video]\nServerPort=3\n",
       {{"serverport", "2"}}},
      {"the last value of a key counts",
       "[OBSWebSocket]\nServerPort=1\nServerPort=2\n",
       {{"serverport", "2"}}},
      {"lines without = and a last line without its end",
       "[OBSWebSocket]\ngarbage\nServerEnabled=true",
       {{"serverenabled", "true"}}},
      {"no such section", "[General]\nName=x\n", {}},
      {"unclosed section header", "[OBSWebSocket\nServerPort=1\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(obsws::iniSection(c.text, "OBSWebSocket"), c.want) << c.name;
  }
}

// ReadGlobalIni has three outcomes: an error when the file can't be opened, an empty optional when
// it has no [OBSWebSocket] section, and a config otherwise.
TEST(ReadGlobalIni, Cases) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("obsws-ini-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    std::optional<obsws::ObsConfig> want;
    bool ok = true;
  };
  // Values that are absent or unusable fall back to defaults instead of failing: 70000 is above
  // 65535, the highest port, so the port becomes 4455 while the password x is kept.
  // AuthRequired=false empties the password even though the file has one.
  const Case cases[] = {
      {"OBS 29",
       "[OBSWebSocket]\nServerEnabled=true\nServerPort=4460\nAuthRequired=true\n"
       "ServerPassword=pw\n",
       obsws::ObsConfig{4460, "pw", true}},
      {"switched off", "[OBSWebSocket]\nServerEnabled=false\nServerPort=4460\n",
       obsws::ObsConfig{4460, "", false}},
      {"authentication off drops the password",
       "[OBSWebSocket]\nAuthRequired=false\nServerPassword=pw\n", obsws::ObsConfig{4455, "", true}},
      {"port that is not one", "[OBSWebSocket]\nServerPort=70000\nServerPassword=x\n",
       obsws::ObsConfig{4455, "x", true}},
      {"no section", "[General]\n", std::nullopt},
      {"missing", nullptr, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".ini");
    if (c.text) std::ofstream(path) << c.text;
    auto got = obsws::ReadGlobalIni(path.string());
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().What().starts_with("reading OBS websocket settings: open "))
          << got.error().What();
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ((*got)->port, c.want->port);
    EXPECT_EQ((*got)->password, c.want->password);
    EXPECT_EQ((*got)->enabled, c.want->enabled);
  }
  std::filesystem::remove_all(dir);
}

// The members of a JSON object text, by name.
std::set<std::string> keys(const std::string& text) {
  // Text that does not parse gives an empty set, so the caller's comparison fails. A set also
  // makes that comparison independent of member order.
  std::set<std::string> out;
  auto v = json::Parse(text);
  if (v) {
    for (const auto& [k, m] : v->members) out.insert(k);
  }
  return out;
}

TEST_F(ObsTest, DialAuthentication) {
  // An empty server_password starts a fake that asks for no authentication. sends_auth follows
  // from the server alone: with s3cret there, even an empty password produces an authentication
  // member, and without it the given password goes unused.
  struct Case {
    const char* name;
    const char* server_password;
    const char* password;
    bool ok;
    bool sends_auth;
  };
  const Case cases[] = {
      {"auth off ignores the password", "", "unused-secret", true, false},
      {"right password", "s3cret", "s3cret", true, true},
      {"wrong password", "s3cret", "guessed-wrong", false, true},
      {"empty password", "s3cret", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartFake({.password = c.server_password});
    auto conn = Dial(c.password);
    if (c.ok) {
      ASSERT_TRUE(conn) << conn.error().What();
      auto scene = Run([&] { return conn->Request(core::Token(), "GetCurrentProgramScene"); });
      EXPECT_TRUE(scene) << scene.error().What();
      auto closed = Run([&] { return conn->Close(); });
      EXPECT_TRUE(closed) << closed.error().What();
      auto after = Run([&] { return conn->Request(core::Token(), "GetCurrentProgramScene"); });
      EXPECT_FALSE(after);
    } else {
      ASSERT_FALSE(conn);
      const std::string& text = conn.error().What();
      EXPECT_TRUE(text.starts_with("OBS refused the connection (wrong websocket password?): "))
          << text;
      // Skipped for the empty password, because find("") matches at position 0 in any text and the
      // check would fail.
      if (*c.password) {
        EXPECT_EQ(text.find(c.password), std::string::npos) << text;
      }
    }
    // One identify even after a refusal: Dial does not try again with the same password.
    ASSERT_EQ(fake_->identifies().size(), 1u);
    const std::string identify = fake_->identifies()[0];
    std::set<std::string> want = {"rpcVersion", "eventSubscriptions"};
    if (c.sends_auth) want.insert("authentication");
    EXPECT_EQ(keys(identify), want) << identify;
    EXPECT_NE(identify.find(R"("rpcVersion":1)"), std::string::npos) << identify;
    EXPECT_NE(identify.find(R"("eventSubscriptions":0)"), std::string::npos) << identify;
    if (*c.password) {
      EXPECT_EQ(identify.find(c.password), std::string::npos) << identify;
    }
    EXPECT_EQ(fake_->protocols(), std::vector<std::string>{"obswebsocket.json"});
  }
}

// OBS's close reason is its own text: quoted, a line feed or an escape sequence in it goes to
// the log and the dock as an escape.
TEST_F(ObsTest, ACloseReasonIsQuoted) {
  // said is written as raw text: in it \n is a backslash and an n, while in reason it is one line
  // feed.
  struct Case {
    std::string reason;
    std::string said;
  };
  // In the last row reason has seven characters: escape, [, 2, J, bell, quote and backslash. The
  // escape, bell, quote and backslash come out as escapes, and [2J stays as it is. An empty reason
  // still shows its pair of quotes.
  const Case cases[] = {
      {"Authentication failed.", R"((4009 "Authentication failed."))"},
      {"", R"((4009 ""))"},
      {"no\n12:00:00 added 9 sources", R"((4009 "no\n12:00:00 added 9 sources"))"},
      {"\x1b[2J\a\"\\", R"((4009 "\x1b[2J\a\"\\"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    StartFake({.password = "s3cret", .refusal = c.reason});
    auto conn = Dial("guessed-wrong");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().What(),
              "OBS refused the connection (wrong websocket password?): connection closed by OBS " +
                  c.said);
  }
}

TEST_F(ObsTest, DialFailures) {
  // A port where nothing listens.
  std::uint16_t closed_port = 0;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves the number without a listener.
    tcp::acceptor a(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_port = a.local_endpoint().port();
  }
  // A port that accepts TCP connections and then says nothing.
  tcp::acceptor mute(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Accepted sockets are kept open here. If they were destroyed, the client would see a closed
  // connection at once and not run into its deadline.
  std::vector<tcp::socket> held;
  // Each accept arms the next one, and an error ends the chain. The handlers hold references to
  // these locals, so they may run only while the locals are alive, as they are during each Run
  // below.
  std::function<void()> accept = [&] {
    mute.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  };
  accept();

  const std::string closed_url = fmt::format("ws://localhost:{}", closed_port);
  const std::string mute_url = fmt::format("ws://localhost:{}", mute.local_endpoint().port());
  struct Case {
    const char* name;
    int hello_op;  // the fake's first op; unused for the other servers
    std::string url;
    std::string want_prefix;
  };
  const std::string cant_reach = " (is OBS running with its WebSocket server on?): ";
  // The first row ends its prefix at the colon, since the text after it comes from the failed
  // connect. With hello_op -1 the handshake succeeds and no hello follows, so the same deadline
  // text carries the hello prefix and not the can't-reach one.
  const Case cases[] = {
      {"nothing listens", 0, closed_url, "can't reach OBS at " + closed_url + cant_reach},
      {"no handshake", 0, mute_url,
       "can't reach OBS at " + mute_url + cant_reach + "context deadline exceeded"},
      {"no hello", -1, "", "OBS hello: context deadline exceeded"},
      {"other op first", 5, "", "OBS hello: unexpected op 5"},
      {"not a ws address", 0, "http://localhost:1", "can't reach OBS at http://localhost:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartFake({.hello_op = c.hello_op});
    const std::string url = c.url.empty() ? fake_->url() : c.url;
    // The 200 ms limit is what ends the two rows in which the other side stays silent; the token
    // given here has no deadline.
    auto conn = Run([&] { return obsws::Dial(core::Token(), url, "pw", 200ms); });
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().What().starts_with(c.want_prefix)) << conn.error().What();
  }
}

TEST_F(ObsTest, RequestSkipsOtherMessagesAndReadsBinaryFrames) {
  StartFake({.scene = "Main", .noise = true, .binary = true});
  auto conn = Dial("");
  ASSERT_TRUE(conn) << conn.error().What();
  auto request = [&](std::string type, std::optional<std::string> data = std::nullopt) {
    return Run([&] { return conn->Request(core::Token(), type, data); });
  };
  // Three rounds on one connection show that no message left over from one request is taken as the
  // answer to the next.
  for (int i = 0; i < 3; ++i) {
    auto data = request("GetCurrentProgramScene");
    ASSERT_TRUE(data) << data.error().What();
    EXPECT_NE(data->find(R"("currentProgramSceneName":"Main")"), std::string::npos) << *data;
  }
  auto made = request("CreateInput", R"({"sceneName":"Main","inputName":"A"})");
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_NE(made->find(R"("sceneItemId":1)"), std::string::npos) << *made;
  // An answer without "responseData" gives empty text.
  auto moved = request("SetSceneItemTransform", R"({"sceneName":"Main","sceneItemId":1})");
  ASSERT_TRUE(moved) << moved.error().What();
  EXPECT_EQ(*moved, "");

  std::set<std::string> ids;
  for (const auto& r : fake_->requests()) {
    EXPECT_EQ(r.id.size(), 16u) << r.id;
    EXPECT_EQ(r.id.find_first_not_of("0123456789abcdef"), std::string::npos) << r.id;
    ids.insert(r.id);
  }
  // A set drops duplicates, so equal sizes mean that the five requests had five different ids.
  EXPECT_EQ(ids.size(), fake_->requests().size());
}

TEST_F(ObsTest, RequestFailuresCarryTypeCodeAndComment) {
  StartFake();
  fake_->FailRequests("CreateInput", 601, "A source already exists by that input name.");
  auto conn = Dial("");
  ASSERT_TRUE(conn) << conn.error().What();
  auto request = [&](std::string type, std::optional<std::string> data = std::nullopt) {
    return Run([&] { return conn->Request(core::Token(), type, data); });
  };
  auto made = request("CreateInput", R"({"inputName":"A"})");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().What(),
            "OBS CreateInput failed (601): A source already exists by that input name.");
  auto bogus = request("Bogus");
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().What(), "OBS Bogus failed (204): Your request type is not valid.");
  // Data that is not JSON never leaves the program.
  EXPECT_FALSE(request("CreateInput", "{oops"));
  // Three requests were made and two arrived: "{oops" was refused before sending.
  EXPECT_EQ(fake_->requests().size(), 2u);
  EXPECT_EQ(fake_->requests()[0].data, R"({"inputName":"A"})");
  EXPECT_EQ(fake_->requests()[1].data, "");
}

TEST_F(ObsTest, RequestEndsWithItsToken) {
  StartFake();
  auto conn = Dial("");
  ASSERT_TRUE(conn) << conn.error().What();
  // Cancelled before the request begins, so the error must be the token's own and not an OBS
  // failure.
  core::Token tok;
  tok.Cancel();
  auto r = Run([&] { return conn->Request(tok, "GetInputList"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "context canceled");
}

TEST_F(ObsTest, CloseEndsWithTheCallersToken) {
  // This OBS keeps talking and never answers a closing handshake.
  StartFake({.chatter = true});
  struct Case {
    const char* name;
    std::function<core::Token(const asio::any_io_executor&)> token;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"ended before",
       [](const asio::any_io_executor&) {
         core::Token t;
         t.Cancel();
         return t;
       },
       "context canceled"},
      {"ends during the handshake",
       [](const asio::any_io_executor& ex) {
         return core::Token().WithTimeout(ex, std::chrono::milliseconds(100));
       },
       "context deadline exceeded"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto conn = Dial("");
    ASSERT_TRUE(conn) << conn.error().What();
    // Only the caller's token can end the close in time; a stuck close fails the run instead.
    core::Token watch;
    // If Close ignored its token, this sleeper would stop io_ after 10 s; Run would then find no
    // result and throw, so the test fails and does not hang.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto sleep = core::Sleep(watch, std::chrono::seconds(10));
          const bool slept = co_await std::move(sleep);
          if (slept) io_.stop();
        },
        asio::detached);
    auto closed = Run([&]() -> asio::awaitable<core::Result<void>> {
      auto ex = co_await asio::this_coro::executor;
      // The hour given to Close itself is far beyond the watchdog's 10 s, so an end in time can
      // come only from the token.
      auto closing = conn->Close(tc.token(ex), std::chrono::hours(1));
      auto r = co_await std::move(closing);
      co_return r;
    });
    // Ends the sleeper; left running, it could stop io_ in the middle of the next row's Run.
    watch.Cancel();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().What(), tc.want);
  }
}

}  // namespace
}  // namespace obsws_test
