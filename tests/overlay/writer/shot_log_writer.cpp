// Drives the shots database for the kill test. "write DB" records shots in runs, as a launch
// monitor sends them, and prints each shot's number and the wall-clock time (ms) once it is
// recorded (not once it is written). "check DB OUT KILLED_AT" then checks that the file opens
// whole and holds every shot recorded more than half a second before the kill, each once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "overlay/shot_log.hpp"
#include "store/shot_store.hpp"

namespace {

constexpr std::size_t kBound = 50;  // small: shots leave memory long before the kill
constexpr long long kSafeAfterMs = 500;

overlay::State stateOf(long i, bool club) {
  korvane::Shot shot;
  shot.ShotID = "shot-" + std::to_string(i);
  shot.IsSuccess = true;
  shot.Carry = static_cast<double>(i);
  shot.ClubName = "7 Iron";
  if (club) shot.ClubSpeed = static_cast<double>(i) / 2;
  overlay::State s;
  s.Shot = std::make_shared<const korvane::Shot>(shot);
  s.Live = true;
  return s;
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int write(const std::string& path) {
  overlay::ShotLog::Options opt;
  opt.MaxShots = kBound;
  overlay::ShotLog log(path, opt);
  std::mt19937 rng(std::random_device{}());
  for (long i = 1;; ++i) {
    log.Record(stateOf(i, false));
    if (i % 3 == 0) log.Record(stateOf(i, true));  // its club data, close behind
    if (i % 97 == 0) log.Clear();                  // now and then a new session
    std::printf("%ld %lld\n", i, nowMs());
    std::fflush(stdout);
    // Runs of shots with pauses between them.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 4 == 0 ? 30 : 1));
  }
}

int check(const std::string& path, const std::string& out, long long killed_at) {
  auto db = store::ShotStore::OpenReading(path);
  std::map<std::string, double> kept;
  if (db) {
    if (auto problems = db.Check(); !problems || *problems) {
      std::printf("the file is damaged\n");
      return 1;
    }
    auto st = db.Connection().Prepare("SELECT key, carry FROM shots");
    if (!st) return 1;
    while (st->Step().value_or(false)) {
      if (!kept.emplace(std::string(st->Text(0)), st->Real(1)).second) {
        std::printf("a shot twice\n");
        return 1;
      }
    }
  } else if (db.Status() != store::Opened::Absent) {
    std::printf("cannot open: %s\n", db.Why()->What().c_str());
    return 1;
  }
  std::ifstream in(out);
  long i = 0, checked = 0;
  long long at = 0;
  while (in >> i >> at) {
    if (at > killed_at - kSafeAfterMs) break;
    const auto it = kept.find("sshot-" + std::to_string(i));
    if (it == kept.end() || it->second != static_cast<double>(i)) {
      std::printf("shot %ld, recorded %lld ms before the kill, is missing\n", i, killed_at - at);
      return 1;
    }
    ++checked;
  }
  std::printf("ok: %zu shots kept, the %ld recorded 0.5 s before the kill among them\n",
              kept.size(), checked);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[2]) == "write") return write(argv[1]);
  if (argc >= 5 && std::string(argv[2]) == "check") {
    return check(argv[1], argv[3], std::atoll(argv[4]));
  }
  std::fprintf(stderr, "usage: shot_log_writer DB write | DB check OUT KILLED_AT_MS\n");
  return 2;
}
