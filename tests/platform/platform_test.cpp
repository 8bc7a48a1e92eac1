#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

constexpr std::size_t kAny = std::size_t{1} << 30;

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(Crypto, Sha256KnownVectors) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Longer than one 64-byte block.
      {std::string(200, 'a'), "c2a908d98f5df987ade41b5fce213067efbcc21ef2240212a41e54b5e7c28ae5"},
      // Where the padding and the length just fit in the last block, or need one more.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(platform::Sha256(c.in)), c.want) << "input of " << c.in.size() << " bytes";
    for (const auto engine : platform::Sha256Engines()) {
      EXPECT_EQ(Hex(platform::Sha256(c.in, engine)), c.want)
          << "engine " << static_cast<int>(engine) << ", input of " << c.in.size() << " bytes";
    }
  }
}

// Every way of computing it gives the same digest for every length and content.
TEST(Crypto, Sha256EnginesAgree) {
  std::string data;
  std::uint32_t x = 2463534242;
  for (std::size_t n = 0; n < 600; ++n) {
    for (const auto engine : platform::Sha256Engines()) {
      EXPECT_EQ(Hex(platform::Sha256(data, engine)),
                Hex(platform::Sha256(data, platform::Sha256Engine::Portable)))
          << "engine " << static_cast<int>(engine) << ", " << n << " bytes";
    }
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    data += static_cast<char>(x);
  }
}

TEST(Crypto, Base64KnownVectors) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Base64(c.in), c.want) << c.in;
}

TEST(Crypto, SecureRandomFillsDistinctValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::array<std::uint8_t, 32> buf{};
    ASSERT_TRUE(platform::SecureRandom(buf));
    seen.insert(Hex(buf));
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.count(std::string(64, '0')), 0u);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ko-platform-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    ASSERT_FALSE(platform::MakeDirs(dir_ / "a" / "b"));
    dir_ = dir_ / "a" / "b";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_.parent_path().parent_path(), ec);
  }
  void Write(const std::filesystem::path& p, std::string_view data) {
    auto f = platform::File::CreateExclusive(p);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_FALSE(f->Write(data));
    ASSERT_FALSE(f->Close());
  }
  std::filesystem::path dir_;
};

TEST_F(Files, CreateExclusiveRefusesAnExistingFile) {
  const auto p = dir_ / "x.json";
  Write(p, "first");
  auto again = platform::File::CreateExclusive(p);
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(platform::IsNotFound(again.error()));
  auto got = platform::ReadFile(p, kAny);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "first");
}

TEST_F(Files, OpenAppendCreatesThenAppends) {
  const auto p = dir_ / "log.txt";
  for (std::string_view line : {"one\n", "two\n"}) {
    auto f = platform::File::OpenAppend(p);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_FALSE(f->Write(line));
  }
  EXPECT_EQ(platform::ReadFile(p, kAny).value_or("?"), "one\ntwo\n");
}

TEST_F(Files, RenameReplaceReplacesAnExistingFile) {
  Write(dir_ / "new", "new content");
  Write(dir_ / "old", "old content");
  ASSERT_FALSE(platform::RenameReplace(dir_ / "new", dir_ / "old"));
  EXPECT_EQ(platform::ReadFile(dir_ / "old", kAny).value_or("?"), "new content");
  EXPECT_TRUE(platform::IsNotFound(platform::ReadFile(dir_ / "new", kAny).error()));
}

TEST_F(Files, ReadFileStopsAtItsLimit) {
  const auto p = dir_ / "big";
  const std::string text(200 * 1024 + 7, 'b');  // several reads' worth
  Write(p, text);
  EXPECT_EQ(platform::ReadFile(p, text.size()).value_or("?"), text);
  for (std::size_t limit : {text.size() - 1, std::size_t{64 * 1024}, std::size_t{0}}) {
    auto got = platform::ReadFile(p, limit);
    ASSERT_FALSE(got.has_value()) << limit;
    EXPECT_EQ(got.error(), std::errc::file_too_large) << limit;
  }
}

TEST_F(Files, MissingFileOrFolderIsNotFound) {
  for (const auto& p : {dir_ / "missing.json", dir_ / "no-such-folder" / "x.json"}) {
    auto got = platform::ReadFile(p, kAny);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(platform::IsNotFound(got.error())) << got.error().message();
  }
  // A folder is there but is not a readable file: not "not found".
  auto got = platform::ReadFile(dir_, kAny);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(platform::IsNotFound(got.error())) << got.error().message();
}

TEST_F(Files, UnicodePathsRoundTrip) {
  const std::string name = "caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac.txt";
  const auto p = dir_ / platform::ToPath(name);
  Write(p, "x");
  EXPECT_EQ(platform::FromPath(p.filename()), name);
  EXPECT_TRUE(
      std::filesystem::exists(dir_ / std::filesystem::path(u8"caf\u00e9-\u65e5\u672c.txt")));
}

TEST_F(Files, PathsLongerThan260Work) {
  // -config and -log may name deep folders: every file step works there.
  std::filesystem::path deep = dir_;
  for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('k' + i));
  ASSERT_GT(platform::FromPath(deep).size(), 360u);
  ASSERT_FALSE(platform::MakeDirs(deep));
  ASSERT_FALSE(platform::MakeDirs(deep));  // already there
  Write(deep / "new.json", "new");
  Write(deep / "config.json", "old");
  ASSERT_FALSE(platform::RenameReplace(deep / "new.json", deep / "config.json"));
  EXPECT_EQ(platform::ReadFile(deep / "config.json", kAny).value_or("?"), "new");
  auto log = platform::File::OpenAppend(deep / "run.log");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  EXPECT_FALSE(log->Write("line\n"));
}

TEST(Sockets, SecondBindOfOnePortIsAddrInUse) {
  asio::io_context io;
  const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
  auto listen = [&](asio::ip::tcp::acceptor& a, unsigned short port) -> std::error_code {
    boost::system::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    if (ec) return ec;
    std::error_code sec;
    platform::PrepareListener(a, sec);
    if (sec) return sec;
    a.bind({loopback, port}, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  asio::ip::tcp::acceptor first(io), second(io);
  ASSERT_FALSE(listen(first, 0));
  const unsigned short port = first.local_endpoint().port();
  const std::error_code ec = listen(second, port);
  ASSERT_TRUE(ec) << "second listener on port " << port << " succeeded";
  EXPECT_TRUE(platform::IsAddrInUse(ec)) << ec.message();
  EXPECT_FALSE(platform::IsAddrInUse(std::make_error_code(std::errc::connection_refused)));
}

TEST(Sockets, PortClosedToTheProgramIsNamed) {
  const std::error_code denied = boost::system::error_code(asio::error::access_denied);
  const std::string hint = platform::PortRefusal(denied, 8765);
  EXPECT_TRUE(hint.starts_with("port 8765 is ")) << hint;
  EXPECT_TRUE(hint.ends_with(" — choose another with -port")) << hint;
  for (auto other : {asio::error::address_in_use, asio::error::connection_refused}) {
    const std::error_code ec = boost::system::error_code(other);
    EXPECT_EQ(platform::PortRefusal(ec, 8765), "") << ec.message();
  }
}

TEST(Sockets, QuickRestartBindsTheSamePort) {
  // A program stopped with pages still connected starts again at once on its port.
  asio::io_context io;
  const asio::ip::tcp::endpoint any_port(asio::ip::make_address("127.0.0.1"), 0);
  auto listen = [&](asio::ip::tcp::acceptor& a, const asio::ip::tcp::endpoint& ep) {
    boost::system::error_code ec;
    a.open(ep.protocol(), ec);
    std::error_code sec;
    platform::PrepareListener(a, sec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  asio::ip::tcp::acceptor first(io);
  ASSERT_FALSE(listen(first, any_port));
  const auto ep = first.local_endpoint();
  asio::ip::tcp::socket client(io), served(io);
  client.connect(ep);
  first.accept(served);
  asio::write(served, asio::buffer("x", 1));
  // The server side closes first, leaving its end of the connection in TIME_WAIT.
  served.close();
  first.close();
  asio::ip::tcp::acceptor second(io);
  const auto ec = listen(second, ep);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(Sockets, OpenDescriptorsAreCounted) {
  // The HTTP server's connection cap keeps its room below the limit from this count.
  if (!platform::OpenFileLimit()) GTEST_SKIP() << "sockets have no descriptor limit here";
  asio::io_context io;
  // The first socket also makes the event loop's own descriptors.
  asio::ip::tcp::socket first(io);
  first.open(asio::ip::tcp::v4());
  const auto before = platform::OpenDescriptorCount();
  ASSERT_TRUE(before.has_value());
  {
    std::vector<asio::ip::tcp::socket> sockets;
    for (int i = 0; i < 5; ++i) sockets.emplace_back(io).open(asio::ip::tcp::v4());
    EXPECT_EQ(platform::OpenDescriptorCount(), *before + 5);
  }
  EXPECT_EQ(platform::OpenDescriptorCount(), before);
}

TEST(CommandLine, SplitsByTheWindowsRules) {
  const struct {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"prog.exe", {"prog.exe"}},
      {"\"C:\\Program Files\\ko\\prog.exe\" -port 9000",
       {"C:\\Program Files\\ko\\prog.exe", "-port", "9000"}},
      // The program name keeps its backslashes, even before a quote.
      {"C:\\ko\\prog.exe x", {"C:\\ko\\prog.exe", "x"}},
      {"prog -config \"C:\\Users\\Zo\xc3\xab\\My Settings\\config.json\" -v",
       {"prog", "-config", "C:\\Users\\Zo\xc3\xab\\My Settings\\config.json", "-v"}},
      // Backslashes escape only a quote: 2n+1 before it give n and a quote, 2n give n.
      {"prog a\\\\b \"c\\\\\" d\\\\\\\"e", {"prog", "a\\\\b", "c\\", "d\\\"e"}},
      {"prog  \t spaced\targs   ", {"prog", "spaced", "args"}},
      {"prog \"\" empty", {"prog", "", "empty"}},
      {"prog -korvane=\"192.168.1.20:8080\"", {"prog", "-korvane=192.168.1.20:8080"}},
      {"prog \"un closed", {"prog", "un closed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::SplitCommandLine(c.line), c.want) << c.line;
}

TEST(Time, LocalTimeIsSane) {
  const auto now = std::chrono::system_clock::now();
  const platform::CivilTime t = platform::LocalTime(now);
  EXPECT_GE(t.year, 2024);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_GE(t.hour, 0);
  EXPECT_LE(t.hour, 23);
  EXPECT_GE(t.minute, 0);
  EXPECT_LE(t.minute, 59);
  EXPECT_GE(t.second, 0);
  EXPECT_LE(t.second, 60);
  // A day later is another calendar day.
  const platform::CivilTime later = platform::LocalTime(now + std::chrono::hours(24));
  EXPECT_NE(later.day, t.day);
}

// The local fields less the zone's offset are the moment itself, whatever the zone. A run with
// KO_EXPECT_UTC_OFFSET set (and TZ set to match) checks the offset's value and sign too.
TEST(Time, LocalTimeCarriesItsOffset) {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  for (const auto at : {now, now - days(183)}) {
    const platform::CivilTime t = platform::LocalTime(at);
    const auto local = sys_days(year(t.year) / t.month / t.day) + hours(t.hour) +
                       minutes(t.minute) + seconds(t.second);
    EXPECT_EQ(local - seconds(t.utcOffset), at);
    if (const char* want = std::getenv("KO_EXPECT_UTC_OFFSET")) {
      EXPECT_EQ(t.utcOffset, std::atoi(want));
    }
  }
}

}  // namespace
