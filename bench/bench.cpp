// Speed figures for the paths every shot takes: frame decoding, metric formatting, publishing
// to every open page, and building the View each page receives.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.hpp"
#ifdef KO_BENCH_KORVANE
#include "korvane/events.hpp"
#endif
#ifdef KO_BENCH_SIM
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "korvane/client.hpp"
#include "sim/sim.hpp"
#endif
#ifdef KO_BENCH_METRICS
#include "metrics/metrics.hpp"
#endif
#ifdef KO_BENCH_OVERLAY
#include "overlay/hub.hpp"
#endif
#ifdef KO_BENCH_SERVER
#include "config/config.hpp"
#include "server/view.hpp"
#endif

namespace {

// The line breaks fall between members, where JSON allows whitespace, so this parses as one frame.
// size() counts them too, and both parsing benchmarks take their bytes per second from that
// length.
const std::string kShotFrame = R"({"event":"shot","message":{"id":412,"shotID":"b7c1e2f0-4d1a",
"date":"2026-12-15T10:21:07.125Z","isSuccess":true,"clubIsSuccess":true,"ballSpeed":152.3,
"vla":11.8,"hla":-1.7,"spinRate":2650,"spinAxis":-3.4,"carryDistance":251.6,"totalDistance":274.9,
"offline":-6.2,"height":88.4,"apexDistance":139.0,"descAngle":38.1,"flightTime":6.42,
"clubSpeed":104.1,"clubAoA":2.1,"clubPath":-1.3,"clubImpact":0.2,"smashFactor":1.46,
"clubName":"Driver"}})";

// Decodes a message body without the event envelope kShotFrame has, so the benchmarks below start
// from a shot filled by the program's own decoder.
korvane::Shot sampleShot() {
  korvane::Shot s;
  (void)json::Unmarshal(R"({"shotID":"b7c1","isSuccess":true,"clubIsSuccess":true,"ballSpeed":152.3,
    "vla":11.8,"hla":-1.7,"spinRate":2650,"spinAxis":-3.4,"carryDistance":251.6,
    "totalDistance":274.9,"offline":-6.2,"height":88.4,"clubSpeed":104.1,"smashFactor":1.46,
    "clubName":"Driver"})",
                        s);
  return s;
}

void BM_ParseJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Parse(kShotFrame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShotFrame.size()));
}
BENCHMARK(BM_ParseJson);

#ifdef KO_BENCH_KORVANE
void BM_ParseShotFrame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvane::Parse(kShotFrame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShotFrame.size()));
}
BENCHMARK(BM_ParseShotFrame);
#endif

#ifdef KO_BENCH_METRICS
void BM_FormatAllMetrics(benchmark::State& state) {
  // Decoded once, outside the timed loop. One iteration formats every entry of metrics::Defs, so
  // the reported time is for the whole table, not for one metric.
  const auto shot = sampleShot();
  for (auto _ : state) {
    for (const auto& def : metrics::Defs)
      benchmark::DoNotOptimize(metrics::Format(def, &shot, "", -1));
  }
}
BENCHMARK(BM_FormatAllMetrics);
#endif

#ifdef KO_BENCH_OVERLAY
// One publish to N pages: one shot copy, N mailbox puts, never a wait.
void BM_PublishToPages(benchmark::State& state) {
  auto hub = overlay::NewHub();
  hub->update([](overlay::LiveState& s) { s.Shot = sampleShot(); });
  // Held here so that the subscriptions outlive the timed loop; nothing reads from them while
  // Touch runs.
  std::vector<overlay::Subscription> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(hub->Subscribe());
  for (auto _ : state) hub->Touch();
  // One item is one page served by one publish: 1,000 iterations with 100 pages make 100,000
  // items, which keeps the rates of the three page counts comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PublishToPages)->Arg(1)->Arg(10)->Arg(100);
#endif

#ifdef KO_BENCH_SERVER
// Building and encoding the View one page receives for one state.
void BM_BuildView(benchmark::State& state) {
  auto hub = overlay::NewHub();
  hub->update([](overlay::LiveState& s) {
    s.Shot = sampleShot();
    s.Live = true;
    s.ClipID = "b7c1";
    s.LastShotAt = std::chrono::system_clock::now();
  });
  // The state and the settings are fixed before either loop, so only building and encoding are
  // timed.
  const auto st = hub->Snapshot();
  const auto cfg = config::Defaults();
  if (state.range(0) == 0) {
    // Field by field, as the View's own record.
    for (auto _ : state) benchmark::DoNotOptimize(json::Marshal(server::view(st, cfg)));
  } else {
    // With the settings' part encoded once, as the streams do it.
    const auto encoder = server::ViewEncoder::For(cfg);
    for (auto _ : state) benchmark::DoNotOptimize(encoder->Encode(st));
  }
}
BENCHMARK(BM_BuildView)->ArgName("settingsOnce")->Arg(0)->Arg(1);
#endif

#ifdef KO_BENCH_SIM
// One clip download from the simulator over loopback, connection included: the path every
// shot's video takes.
void BM_FetchClip(benchmark::State& state) {
  // The simulator and the fetch share this context and its one thread, so the figure holds the
  // work of both sides.
  boost::asio::io_context io;
  sim::Options opt;
  opt.Clip = sim::ClipMode::Manual;
  opt.ClubDelay = std::chrono::milliseconds(0);
  opt.Seed = 1;
  auto sim = sim::Simulator::Start(io, opt);
  if (!sim) {
    state.SkipWithError(sim.error().What().c_str());
    return;
  }
  const std::string id = (*sim)->PushShot().ShotID;
  (*sim)->MakeClipReady(id);
  korvane::Client client;
  client.Host = (*sim)->Host();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The coroutine reaches its captures through this closure, so fetch has to live until io.run()
    // returns; as a local of the loop body it does.
    auto fetch = [&]() -> boost::asio::awaitable<void> {
      auto op = client.FetchClip(core::Token(), id);
      auto clip = co_await std::move(op);
      if (!clip) throw std::runtime_error(clip.error().What());
      bytes += (*clip)->size();
    };
    boost::asio::co_spawn(io, fetch(), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      // Pending work of the simulator could keep run() from returning, so the finished fetch stops
      // the context. The restart() before the next run() undoes that stop.
      io.stop();
    });
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  (*sim)->Stop();
  // Gives handlers still queued after Stop up to 100 ms to finish while the simulator and the
  // client exist.
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_FetchClip)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

// Runs the benchmarks registered above. The KO_BENCH_ macros choose the sections; BM_ParseJson
// stands outside them and is in every build.
BENCHMARK_MAIN();
