// fake-obs: a stand-in for OBS Studio's WebSocket server, for trying the overlay without OBS.
// Prints the port it listens on as its first line, then one line per request it receives.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "fake-obs/fake_obs.hpp"
#include "platform/platform.hpp"

namespace {

// Printed to standard output for -h, and by usage() to standard error after the problem. The
// default port named here repeats the initial value of port in main, so change both together.
constexpr std::string_view kUsage =
    "usage: fake-obs [flags]\n"
    "  -port N                    port on 127.0.0.1 (default 4455; 0 picks a free one)\n"
    "  -password TEXT             require this websocket password (default: none)\n"
    "  -scene NAME                current program scene (default \"Scene\")\n"
    "  -input NAME                an input that already exists (repeatable)\n"
    "  -fail TYPE:CODE:COMMENT    refuse every request of TYPE (repeatable)\n"
    "  -noise                     precede each answer by a foreign answer and events\n"
    "  -binary                    send binary frames instead of text\n";

// A parsed -fail flag, kept until the server exists, because FailRequests is a call on a running
// server and not a field of Options.
struct failure {
  std::string type;
  int code;
  std::string comment;
};

// Accepts a string only if all of it is a number: "12x", "+5" and the empty string give nullopt.
// "-1" parses, so the caller checks the range.
std::optional<int> parseInt(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at the first two colons only, so the comment may hold more of them: "CreateInput:7:a:b"
// gives type CreateInput, code 7 and comment "a:b". An empty type or a bad code is refused, an
// empty comment is not.
std::optional<failure> parseFailure(std::string_view s) {
  const auto a = s.find(':');
  if (a == std::string_view::npos || a == 0) return std::nullopt;
  const auto b = s.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const auto code = parseInt(s.substr(a + 1, b - a - 1));
  if (!code) return std::nullopt;
  return failure{std::string(s.substr(0, a)), *code, std::string(s.substr(b + 1))};
}

int usage(std::string_view problem) {
  fmt::print(stderr, "fake-obs: {}\n{}", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fakeobs::Options opts;
  int port = 4455;
  std::vector<failure> failures;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    // A lone "-" fails on its length, and so does "--", which has just lost one dash.
    if (!arg.starts_with("-") || arg.size() < 2) return usage(fmt::format("bad argument {}", arg));
    arg.remove_prefix(1);
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Splits at the first "=", so a value may contain others. The optional tells "-password=" (an
    // empty value) from "-password" (the value is the next argument).
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "noise" || name == "binary") {
      if (value) return usage(fmt::format("-{} takes no value", name));
      (name == "noise" ? opts.noise : opts.binary) = true;
      continue;
    }
    if (name == "h" || name == "help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    constexpr std::string_view kValued[] = {"port", "password", "scene", "input", "fail"};
    // Checked before a value is taken, so that an unknown flag at the end is reported as unknown
    // and not as lacking a value.
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      return usage(fmt::format("unknown flag -{}", name));
    }
    if (!value) {
      if (i + 1 >= argc) return usage(fmt::format("-{} needs a value", name));
      value = argv[++i];
    }
    if (name == "port") {
      const auto p = parseInt(*value);
      if (!p || *p < 0 || *p > 65535) return usage(fmt::format("bad port {}", *value));
      port = *p;
    } else if (name == "password") {
      opts.password = *value;
    } else if (name == "scene") {
      opts.scene = *value;
    } else if (name == "input") {
      opts.inputs.emplace_back(*value);
    } else {  // fail
      auto f = parseFailure(*value);
      if (!f) return usage(fmt::format("bad -fail {}, want TYPE:CODE:COMMENT", *value));
      failures.push_back(std::move(*f));
    }
  }
  // Flushed after each line, since standard output is buffered when it goes to a pipe and a reader
  // would otherwise see requests late.
  opts.on_request = [](const fakeobs::Request& r) {
    fmt::print("request {} {}\n", r.type, r.data);
    std::fflush(stdout);
  };

  boost::asio::io_context io;
  auto server = fakeobs::Server::Start(io, std::move(opts), static_cast<std::uint16_t>(port));
  if (!server) {
    fmt::print(stderr, "fake-obs: {}\n", server.error().What());
    return 1;
  }
  // Set before io.run(), so the refusals are in place when the first request is served.
  for (auto& f : failures) (*server)->FailRequests(f.type, f.code, f.comment);
  // Asks the server for the port, because with -port 0 the number is known only once it listens.
  fmt::print("{}\n", (*server)->port());
  std::fflush(stdout);

  platform::StopSignals stop(io, [&] {
    (*server)->Stop();
    io.stop();
  });
  io.run();
  return 0;
}
