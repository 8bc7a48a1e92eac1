// The shots database's figures, each beside what it is weighed against:
//  - a shot recorded -> committed and synced, next to a plain write + fsync of the shot's record
//    on the same disk (the floor: a commit can only be on the disk once some bytes are), the two
//    taking turns in blocks;
//  - the history's reads over 100,000 shots in 200 sessions: the list of sessions, one session of
//    2,000 shots as the JSON the API sends, and every club's mean and spread;
//  - the program's start until its first answer, and its memory once idle, with such a database
//    beside its settings and with none, taking turns.
// It only measures: nothing here fails on a figure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../stream/process_stats.hpp"
#include "config/config.hpp"
#include "json/json.hpp"
#include "overlay/shot_log.hpp"
#include "server/session_view.hpp"
#include "store/shot_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank quantile for q from 0 to 1, sorting its own copy so the caller's samples keep their
// order. The 0.5 rounds the index: the median of 30 samples is index 15, p99 of 500 is index 494
// (0.99 * 499 + 0.5 = 494.51), and q = 1 gives the maximum. No samples give 0.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

constexpr const char* kClubs[] = {"Driver", "3 Wood", "5 Wood", "4 Hybrid", "5 Iron",
                                  "6 Iron", "7 Iron", "8 Iron", "9 Iron",   "PW",
                                  "GW",     "SW",     "LW",     "Putter"};

// Makes a plausible shot from the club's index and the generator, which it advances, so one seed
// and one order of calls give the same shots again. For club 6, the 7 Iron, carry lies around 250
// - 90 = 160 within 8, ball speed around 160 - 42 = 118 within 3, and spin around 6,200 within
// 300.
korvane::Shot shotOf(std::mt19937& rng, long n) {
  std::uniform_real_distribution<double> u(-1, 1);
  // Gives 0 to 12, so Putter at index 13 is never drawn. The formulas below treat a higher index
  // as a shorter club, which ties them to the order of kClubs.
  const int club = static_cast<int>(rng() % 13);
  korvane::Shot s;
  s.ID = n;
  // The running number alone keeps the ids distinct, even where the random part repeats.
  s.ShotID = fmt::format("bench-{:08d}-{:08x}", n, rng());
  s.Date = "2026-12-18T11:26:46.503Z";
  s.IsSuccess = rng() % 40 != 0;
  s.ClubIsSuccess = true;
  s.Carry = 250 - club * 15 + 8 * u(rng);
  s.Total = s.Carry + 10 + 4 * u(rng);
  s.Offline = 12 * u(rng);
  s.BallSpeed = 160 - club * 7 + 3 * u(rng);
  s.VLA = 12 + club * 2 + u(rng);
  s.HLA = 2 * u(rng);
  s.SpinRate = 2600 + club * 600 + 300 * u(rng);
  s.SpinAxis = 4 * u(rng);
  s.Height = 90 + 10 * u(rng);
  s.ApexDistance = s.Carry / 2;
  s.DescAngle = 40 + club;
  s.FlightTime = 6 + u(rng);
  s.ClubSpeed = s.BallSpeed / 1.4;
  s.ClubAoA = 3 * u(rng);
  s.ClubPath = 3 * u(rng);
  s.ClubImpact = 5 * u(rng);
  s.Smash = 1.4;
  s.ClubName = kClubs[club];
  return s;
}

// 100,000 shots in 200 sessions; the last, the current one, of 2,000 shots (its id is given):
// what a start loads.
std::int64_t makeHistory(const std::string& path) {
  auto db = store::ShotStore::Open(path, true);
  if (!db) {
    fmt::print(stderr, "cannot make {}: {}\n", path, db.Why()->What());
    std::exit(1);
  }
  std::mt19937 rng(7);
  // One transaction around all the inserts; without it each statement would commit for itself and
  // building the history would take far longer.
  auto tx = store::Tx::Begin(db.Connection());
  std::int64_t at = 1'700'000'000'000'000'000, big = 0;
  long n = 0;
  for (int s = 0; s < 200; ++s) {
    // Adds up to exactly 100,000: 92 sessions of 493 make 45,356, the next 107 of 492 make 52,644,
    // and the last one adds 2,000.
    const int shots = s == 199 ? 2000 : (s < 92 ? 493 : 492);
    auto id = db.StartSession(at, "");
    if (s == 199) big = *id;
    for (int i = 0; i < shots; ++i) {
      // Time only moves forward, within a session and across sessions, so no two shots share a
      // time and no sessions overlap.
      at += 30'000'000'000;
      store::StoredShot st;
      st.Shot = shotOf(rng, ++n);
      st.At = at;
      st.Live = true;
      st.Key = store::ShotKey(st.Shot, st.At);
      (void)db.Put(*id, st);
    }
    if (s < 199) (void)db.EndSession(*id, at);
    at += 86'400'000'000'000;
  }
  (void)tx->Commit();
  (void)db.Connection().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // The checkpoint has moved the write-ahead log into the database file and emptied the log, so
  // the file size main prints covers the whole history.
  return big;
}

void commitLatency(const fs::path& dir, int blocks, int per_block) {
  overlay::ShotLog::Options opt;
  opt.Check = false;
  overlay::ShotLog log((dir / "shots.db").string(), opt);
  const auto floor_path = dir / "floor.bin";
  // Lies in the database's folder, so both sides write to the same disk. Appending makes every
  // write grow the file, and its fsync has new data to put down.
  const int fd = ::open(floor_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::mt19937 rng(11);
  std::vector<double> ours, floor;
  // Starts far above the history's 100,000 so that the new shots' ids cannot meet those already in
  // shots.db.
  long n = 10'000'000;
  auto state = [&] {
    overlay::State s;
    s.Shot = std::make_shared<const korvane::Shot>(shotOf(rng, ++n));
    s.Live = true;
    s.LastShotAt = std::chrono::system_clock::now();
    return s;
  };
  for (int i = 0; i < 20; ++i) {  // warm: the file, the statements, the caches
    log.Record(state());
    log.Flush();
  }
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < per_block; ++i) {
      // Built before the clock starts: the sample covers only the hand-over to the log and the
      // wait for it.
      const auto s = state();
      const auto t0 = Clock::now();
      log.Record(s);
      log.Flush();
      ours.push_back(ms(Clock::now() - t0));
    }
    for (int i = 0; i < per_block; ++i) {
      // Encoded outside the timed part, so the floor is the bare write and fsync.
      const auto bytes = store::EncodeShot(shotOf(rng, ++n));
      const auto t0 = Clock::now();
      if (::write(fd, bytes.data(), bytes.size()) < 0 || ::fsync(fd) != 0) std::abort();
      floor.push_back(ms(Clock::now() - t0));
    }
  }
  ::close(fd);
  fmt::print(
      "\na shot recorded -> committed and synced ({} each, ms; taking turns in blocks of "
      "{})\n",
      ours.size(), per_block);
  fmt::print("  database           median {:7.3f}   p99 {:7.3f}\n", quantile(ours, 0.5),
             quantile(ours, 0.99));
  fmt::print("  write + fsync      median {:7.3f}   p99 {:7.3f}\n", quantile(floor, 0.5),
             quantile(floor, 0.99));
  fmt::print("  ratio              median {:7.2f}x  p99 {:7.2f}x\n",
             quantile(ours, 0.5) / quantile(floor, 0.5),
             quantile(ours, 0.99) / quantile(floor, 0.99));
}

// Prints the median and the maximum of `runs` calls. There is no warm-up call, so the cost of a
// cold first run shows in the maximum. Callers pass lambdas that leave their result in captured
// variables.
template <class F>
void timed(const char* what, int runs, F&& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    t.push_back(ms(Clock::now() - t0));
  }
  fmt::print("  {:<44} median {:7.2f}   max {:7.2f}\n", what, quantile(t, 0.5), quantile(t, 1));
}

void historyReads(const fs::path& dir, std::int64_t big, int runs) {
  const auto path = (dir / "shots.db").string();
  overlay::ShotLog::Options opt;
  opt.Check = false;
  overlay::ShotLog log(path, opt);
  fmt::print("\nhistory over 100,000 shots in 200 sessions ({} runs each, ms)\n", runs);
  {
    // Its shots are read by the writer thread afterwards: the start does not wait for them.
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      auto opened = std::make_unique<overlay::ShotLog>(path);
      t.push_back(ms(Clock::now() - t0));
      // Outside the sample, but needed before the next round: the background reading ends here
      // instead of overlapping the next opening.
      opened->Flush();
    }
    fmt::print("  {:<44} median {:7.2f}   max {:7.2f}\n", "opening it (what a start waits for)",
               quantile(t, 0.5), quantile(t, 1));
  }
  std::size_t listed = 0, bytes = 0, clubs = 0;
  timed("the list of sessions (with their clubs)", runs, [&] {
    auto list = log.Sessions();
    listed = list ? list->size() : 0;
  });
  const auto settings = config::Defaults();
  timed("one session of 2,000 shots as JSON", runs, [&] {
    auto s = log.Session(big);
    // Two checks: the first for a read that failed, the second for a session that was not found.
    if (!s || !*s) return;
    auto text = json::Marshal(server::sessionView(**s, overlay::State{}, settings, 0));
    bytes = text ? text->size() : 0;
  });
  // Where that time goes: the database's part, the session's View, its text.
  timed("  of which: reading its shots", runs, [&] { (void)log.Session(big); });
  {
    // Read once, so the two figures below leave the database out; the View is likewise built once
    // before its encoding is timed.
    auto s = log.Session(big);
    if (s && *s) {
      timed("  of which: the View of its shots", runs,
            [&] { (void)server::sessionView(**s, overlay::State{}, settings, 0); });
      const auto view = server::sessionView(**s, overlay::State{}, settings, 0);
      timed("  of which: its JSON text", runs, [&] { (void)json::Marshal(view); });
    }
  }
  timed("every club's mean and spread, over all", runs, [&] {
    // Opened anew in every run, so the figure includes the cost of opening.
    auto db = store::ShotStore::OpenReading(path);
    auto c = db.Clubs();
    clubs = c ? c->size() : 0;
  });
  fmt::print("  ({} sessions listed, {} bytes of JSON, {} clubs)\n", listed, bytes, clubs);
}

int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the zeroed struct, so bind lets the kernel pick a free one and
  // getsockname tells which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// True once a GET of /api/config on `port` is answered with 200.
bool answers(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = fmt::format(
        "GET /api/config HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n\r\n", port);
    (void)!::write(s, req.data(), req.size());
    char buf[16] = {};
    // The status line up to its code is exactly 12 bytes. A refused connection, a shorter read or
    // another status all count as not answering yet, and startOnce tries again.
    ok = ::read(s, buf, 12) == 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
  }
  ::close(s);
  return ok;
}

// The two are empty independently: first_ms when no 200 came within 5 s, idle_mib when the
// process's memory could not be read. startAndMemory leaves empty ones out of its samples.
struct startFigures {
  std::optional<double> first_ms, idle_mib;
};

startFigures startOnce(const std::string& program, const fs::path& settings, const fs::path& log) {
  const int port = freePort();
  std::vector<std::string> args = {
      program,    "-config",    (settings / "config.json").string(), "-port", std::to_string(port),
      "-korvane", "127.0.0.1:9"};
  // Taken before the spawn, so creating the process counts as part of the start.
  const auto t0 = Clock::now();
  const auto pid = spawnQuiet(std::move(args), log.string());
  startFigures out;
  if (!pid) return out;
  while (Clock::now() - t0 < 5s) {
    if (answers(port)) {
      out.first_ms = ms(Clock::now() - t0);
      break;
    }
    std::this_thread::sleep_for(100us);
  }
  std::this_thread::sleep_for(5s);  // idle: the start's work (the file's check at 3 s) is over
  out.idle_mib = rssMiB(*pid);
  // Waiting for the exit reaps the child and makes sure it has let go of the database before the
  // next start opens the same folder.
  kill(*pid, SIGTERM);
  waitpid(*pid, nullptr, 0);
  return out;
}

void startAndMemory(const std::string& program, const fs::path& work, const fs::path& with_db,
                    int runs) {
  fmt::print("\nstart -> first answer, and idle memory ({} starts each, taking turns)\n", runs);
  std::vector<double> first[2], rss[2];
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 2; ++k) {
      // The empty case gets a new folder each round, since a program started there may leave files
      // behind; the other case reuses the one large history.
      const fs::path settings = k == 0 ? work / fmt::format("empty-{}", i) : with_db;
      fs::create_directories(settings);
      const auto f = startOnce(program, settings, work / "program.log");
      if (f.first_ms) first[k].push_back(*f.first_ms);
      if (f.idle_mib) rss[k].push_back(*f.idle_mib);
    }
  }
  const char* names[] = {"no database", "100,000 shots"};
  for (int k = 0; k < 2; ++k) {
    fmt::print(
        "  {:<14} first answer median {:6.2f} ms, max {:6.2f} ms; idle RSS median {:.2f} "
        "MiB, max {:.2f} MiB\n",
        names[k], quantile(first[k], 0.5), quantile(first[k], 1), quantile(rss[k], 0.5),
        quantile(rss[k], 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string program;
  fs::path work;
  int runs = 30, starts = 10, blocks = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and moves i past it. After the last argument it gives an empty
    // string, which atoi turns into 0.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--program")
      program = next();
    else if (a == "--dir")
      work = next();
    else if (a == "--runs")
      runs = std::atoi(next().c_str());
    else if (a == "--starts")
      starts = std::atoi(next().c_str());
    else if (a == "--blocks")
      blocks = std::atoi(next().c_str());
    else {
      fmt::print(
          "usage: korvane-store-bench [--program PATH] [--dir DIR] [--runs N] "
          "[--starts N] [--blocks N]\n");
      return a == "-h" || a == "--help" ? 0 : 2;
    }
  }
  if (work.empty()) work = fs::temp_directory_path() / fmt::format("ko-store-bench-{}", getpid());
  // makeHistory adds to whatever database it opens, so leftovers would push the counts past
  // 100,000.
  fs::remove_all(work / "history");  // a kept run's files
  fs::create_directories(work / "history");
  fmt::print("work folder {}\n", work.string());
  const auto t0 = Clock::now();
  const auto big = makeHistory((work / "history" / "shots.db").string());
  fmt::print("made 100,000 shots in 200 sessions in {:.0f} ms ({:.1f} MiB)\n",
             ms(Clock::now() - t0),
             static_cast<double>(fs::file_size(work / "history" / "shots.db")) / (1 << 20));
  historyReads(work / "history", big, runs);
  if (!program.empty()) startAndMemory(program, work, work / "history", starts);
  // Comes last because it adds shots to the history: 20 to warm up and 50 per block, 520 by
  // default. The reads and starts above must see the 100,000 alone.
  commitLatency(work / "history", blocks, 50);
  if (!std::getenv("KO_BENCH_KEEP")) fs::remove_all(work);
  return 0;
}
