// Drives a session file for the kill test: "write" records shots as fast as it can and prints
// the number of each shot once it is in the file; "check N" reloads the file and checks that it
// is whole and holds every shot up to at least N.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "overlay/shot_log.hpp"

namespace {

constexpr std::size_t kBound = 50;  // small, so drops and whole rewrites happen all the time

overlay::State stateOf(long i, bool club) {
  korvane::Shot shot;
  shot.ShotID = "shot-" + std::to_string(i);
  shot.IsSuccess = true;
  shot.Carry = static_cast<double>(i);
  if (club) shot.ClubSpeed = static_cast<double>(i) / 2;
  overlay::State s;
  s.Shot = std::make_shared<const korvane::Shot>(shot);
  s.Live = true;
  return s;
}

int write(const std::string& path) {
  overlay::ShotLog log(path, kBound);
  for (long i = 1;; ++i) {
    log.Record(stateOf(i, false));
    if (i % 3 == 0) log.Record(stateOf(i, true));  // a club-data update of the same shot
    log.Flush();
    std::printf("%ld\n", i);
    std::fflush(stdout);
  }
}

int check(const std::string& path, long acked) {
  if (std::filesystem::exists(path + ".bad")) {
    std::printf("the file was moved aside\n");
    return 1;
  }
  overlay::ShotLog log(path, kBound);
  const auto shots = log.Shots().Shots;
  if (shots.empty()) {
    std::printf("no shots after %ld were written\n", acked);
    return acked == 0 ? 0 : 1;
  }
  const long last = static_cast<long>(shots.back()->Shot.Carry);
  if (last < acked) {
    std::printf("the last shot is %ld, but %ld was written\n", last, acked);
    return 1;
  }
  const long first = last - static_cast<long>(shots.size()) + 1;
  if (shots.size() != std::min<std::size_t>(kBound, static_cast<std::size_t>(last))) {
    std::printf("%zu shots up to %ld\n", shots.size(), last);
    return 1;
  }
  for (std::size_t k = 0; k < shots.size(); ++k) {
    const auto& s = shots[k]->Shot;
    const long want = first + static_cast<long>(k);
    if (s.ShotID != "shot-" + std::to_string(want) || s.Carry != static_cast<double>(want)) {
      std::printf("shot %zu is %s, not %ld\n", k, s.ShotID.c_str(), want);
      return 1;
    }
  }
  std::printf("ok: %zu shots up to %ld (%ld written)\n", shots.size(), last, acked);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[2]) == "write") return write(argv[1]);
  if (argc >= 4 && std::string(argv[2]) == "check") return check(argv[1], std::atol(argv[3]));
  std::fprintf(stderr, "usage: shot_log_writer FILE write | FILE check N\n");
  return 2;
}
