// korvane-sim: a launch-monitor simulator on 127.0.0.1 for trying the overlay without a device.
// Every line on standard input pushes a shot.
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "core/text.hpp"
#include "platform/platform.hpp"
#include "sim/sim.hpp"

namespace {

constexpr std::string_view kUsage = R"(usage: korvane-sim [flags]
  -port N             port on 127.0.0.1 (default 0: any free port)
  -every SECONDS      push a shot every SECONDS (default 0: only on demand)
  -first SECONDS      push the first shot SECONDS after the first client subscribes, then
                      every -every seconds (default: the first one -every seconds after start)
  -clip-delay SECONDS delay before a shot's clip is ready (default 2)
  -club-delay SECONDS delay before a shot's club data (default 0.4)
  -clip FILE          answer every clip request with this file (default: a short built-in clip)
  -no-clip            never have a clip (the clip path answers 404)
  -no-video-ready     never push "impactVideoReady" (clients have to poll)
A line on standard input, or POST /shot, pushes a shot; POST /shot with a shot as
JSON in the body (the launch monitor's keys) pushes exactly that shot.
)";

// Takes the whole string as seconds, from 0 to one day, and leaves out untouched on failure.
// Writing !(v >= 0) instead of v < 0 also turns away NaN, which compares false with everything;
// infinity fails the upper limit. "1.5s" fails because parsing stops before the end.
bool parseSeconds(std::string_view s, sim::Duration& out) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !(v >= 0) || v > 86400) return false;
  out = std::chrono::duration_cast<sim::Duration>(std::chrono::duration<double>(v));
  return true;
}

// Ends the process with status 2, while a failed start returns 1 from main. Being noreturn, it
// lets callers go on without a return of their own.
[[noreturn]] void usageError(const std::string& msg) {
  fmt::print(stderr, "korvane-sim: {}\n{}", msg, kUsage);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  sim::Options opt;
  std::string clip;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // "--port" becomes "-port"; the remaining dash stays part of the name in the comparisons
    // below.
    if (a.starts_with("--")) a.remove_prefix(1);
    std::string_view value;
    bool has_value = false;
    // "-port=5000" is split into "-port" and "5000". has_value keeps an empty value, as in
    // "-clip=", apart from no value at all.
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    // Gives the value after "=" or else consumes the next argument. It moves i forward, so a
    // branch must call it just once and keep the result.
    auto next = [&]() -> std::string_view {
      if (has_value) return value;
      if (i + 1 >= argc) usageError(fmt::format("flag needs an argument: {}", a));
      return argv[++i];
    };
    if (a == "-h" || a == "-help") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (a == "-port") {
      const auto v = next();
      // Parsing into an unsigned makes from_chars refuse a minus sign, so only the upper bound is
      // left to check.
      unsigned port = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || p != v.data() + v.size() || port > 65535) {
        usageError(fmt::format("invalid port {}", core::Quote(v)));
      }
      opt.Port = static_cast<std::uint16_t>(port);
    } else if (a == "-every" || a == "-clip-delay" || a == "-club-delay") {
      const auto v = next();
      // A reference to the chosen option, so parseSeconds writes straight into it.
      auto& d = a == "-every" ? opt.ShotEvery : a == "-clip-delay" ? opt.ClipDelay : opt.ClubDelay;
      if (!parseSeconds(v, d)) usageError(fmt::format("invalid seconds for {}: {}", a, v));
    } else if (a == "-first") {
      const auto v = next();
      // Parsed into a local first because FirstShot is optional: "-first 0" means a shot as soon
      // as a client subscribes, which differs from not giving the flag.
      sim::Duration d{};
      if (!parseSeconds(v, d)) usageError(fmt::format("invalid seconds for {}: {}", a, v));
      opt.FirstShot = d;
    } else if (a == "-clip") {
      const auto path = next();
      // Reads at most 256 MiB (256 << 20 bytes).
      auto data = platform::ReadFile(platform::ToPath(path), 256u << 20);
      if (!data) usageError(fmt::format("-clip {}: {}", path, data.error().message()));
      // An empty file must stop here, since an empty clip further down means that no -clip was
      // given.
      if (data->empty()) usageError(fmt::format("-clip {}: the file is empty", path));
      clip = std::move(*data);
    } else if (a == "-no-clip") {
      opt.Clip = sim::ClipMode::Never;
    } else if (a == "-no-video-ready") {
      opt.VideoReady = false;
    } else {
      usageError(fmt::format("unknown flag {}", a));
    }
  }

  boost::asio::io_context io;
  auto started = sim::Simulator::Start(io, opt);
  if (!started) {
    fmt::print(stderr, "korvane-sim: {}\n", started.error().What());
    return 1;
  }
  auto s = *started;
  // Done before io.run() serves anyone, so no client gets the built-in clip when a file was named.
  if (!clip.empty()) s->SetClip(std::move(clip));
  // io.stop() makes io.run() return even while coroutines still wait on the loop.
  platform::StopSignals signals(io, [&] {
    s->Stop();
    io.stop();
  });
  fmt::print("korvane-sim listening on 127.0.0.1:{}\n", s->port());
  std::fflush(stdout);

  // Standard input blocks, so it is read on a thread of its own; the thread is left behind
  // when the program stops.
  std::thread([s] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Runs off the loop's thread: PushShot guards the shared state with a mutex and posts its
      // frames to the loop. When the input ends, this thread finishes and the simulator goes on
      // serving.
      const auto shot = s->PushShot();
      fmt::print("pushed shot {} ({}, {} mph)\n", shot.ShotID, shot.ClubName, shot.BallSpeed);
      std::fflush(stdout);
    }
  }).detach();

  io.run();
  return 0;
}
