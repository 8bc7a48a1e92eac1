// The session as the flight and session pages see it: the session's shots, newest first, with
// the metrics that are switched on formatted as the metric pages show them, the raw numbers the
// flight picture needs, and per-club averages and spread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "config/config.hpp"
#include "json/json.hpp"
#include "metrics/metrics.hpp"
#include "overlay/hub.hpp"
#include "overlay/shot_log.hpp"

namespace server {

// A column of the table: one metric that is switched on.
struct SessionColumn {
  std::string Key;
  std::string Label;
  std::string Unit;
};

constexpr auto jsonFields(std::type_identity<SessionColumn>) {
  return std::tuple{json::F("key", &SessionColumn::Key), json::F("label", &SessionColumn::Label),
                    json::F("unit", &SessionColumn::Unit)};
}

// One shot: its cells in column order, and the launch monitor's own numbers for drawing.
struct SessionShot {
  std::string ID;
  std::string Time;    // "HH:MM:SS" local, or empty
  std::string Source;  // "live" or "history"
  std::string Club;
  bool Misread = false;
  double Carry = 0, Total = 0, Offline = 0, Height = 0, ApexDistance = 0, LaunchAngle = 0,
         LaunchDirection = 0, SpinAxis = 0, DescentAngle = 0, FlightTime = 0;
  std::vector<metrics::Display> Cells;
};

constexpr auto jsonFields(std::type_identity<SessionShot>) {
  using S = SessionShot;
  return std::tuple{json::F("id", &S::ID),
                    json::F("time", &S::Time),
                    json::F("source", &S::Source),
                    json::F("club", &S::Club),
                    json::F("misread", &S::Misread),
                    json::F("carry", &S::Carry),
                    json::F("total", &S::Total),
                    json::F("offline", &S::Offline),
                    json::F("height", &S::Height),
                    json::F("apexDistance", &S::ApexDistance),
                    json::F("launchAngle", &S::LaunchAngle),
                    json::F("launchDirection", &S::LaunchDirection),
                    json::F("spinAxis", &S::SpinAxis),
                    json::F("descentAngle", &S::DescentAngle),
                    json::F("flightTime", &S::FlightTime),
                    json::F("cells", &S::Cells)};
}

// One club's shots: averages and sample standard deviations over the shots that were read;
// misreads are counted, not averaged.
struct ClubStats {
  std::string Club;  // as the launch monitor names it; empty when it gave none
  std::int64_t Shots = 0;
  std::int64_t Misreads = 0;
  metrics::Display MeanCarry, MeanOffline, SdCarry, SdOffline;
  double MeanCarryRaw = 0, MeanOfflineRaw = 0, SdCarryRaw = 0, SdOfflineRaw = 0;
};

constexpr auto jsonFields(std::type_identity<ClubStats>) {
  using C = ClubStats;
  return std::tuple{json::F("club", &C::Club),
                    json::F("shots", &C::Shots),
                    json::F("misreads", &C::Misreads),
                    json::F("meanCarry", &C::MeanCarry),
                    json::F("meanOffline", &C::MeanOffline),
                    json::F("sdCarry", &C::SdCarry),
                    json::F("sdOffline", &C::SdOffline),
                    json::F("meanCarryRaw", &C::MeanCarryRaw),
                    json::F("meanOfflineRaw", &C::MeanOfflineRaw),
                    json::F("sdCarryRaw", &C::SdCarryRaw),
                    json::F("sdOfflineRaw", &C::SdOfflineRaw)};
}

struct SessionUnits {
  std::string Distance;  // of carry, total, offline and apex distance
  std::string Height;
};

constexpr auto jsonFields(std::type_identity<SessionUnits>) {
  return std::tuple{json::F("distance", &SessionUnits::Distance),
                    json::F("height", &SessionUnits::Height)};
}

struct SessionView {
  std::string Started;  // "YYYY-MM-DD HH:MM" local
  std::int64_t Count = 0;
  std::vector<SessionColumn> Columns;
  std::vector<SessionShot> Shots;      // newest first
  std::vector<ClubStats> Clubs;        // in the order each club was first used
  std::optional<SessionShot> Current;  // the shot the other pages show, when there is one
  config::Style Look;
  SessionUnits Units;
};

constexpr auto jsonFields(std::type_identity<SessionView>) {
  using V = SessionView;
  return std::tuple{json::F("started", &V::Started), json::F("count", &V::Count),
                    json::F("columns", &V::Columns), json::F("shots", &V::Shots),
                    json::F("clubs", &V::Clubs),     json::F("current", &V::Current),
                    json::F("look", &V::Look),       json::F("units", &V::Units)};
}

// The session under `settings`, with at most `max_rows` shots (all of them at 0); the averages
// always cover the whole session. `current` is the hub's state.
SessionView sessionView(const overlay::SessionShots& shots, const overlay::State& current,
                        const config::Config& settings, std::size_t max_rows);

}  // namespace server
