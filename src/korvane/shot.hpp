// One shot as the launch monitor reports it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/error.hpp"
#include "json/json.hpp"

namespace korvane {

struct Shot {
  std::int64_t ID = 0;
  std::string ShotID;
  std::string Date;
  bool IsSuccess = false;
  bool ClubIsSuccess = false;
  double BallSpeed = 0;
  double VLA = 0;
  double HLA = 0;
  double SpinRate = 0;
  double SpinAxis = 0;
  double Carry = 0;
  double Total = 0;
  double Offline = 0;
  double Height = 0;
  double ApexDistance = 0;
  double DescAngle = 0;
  double FlightTime = 0;
  double ClubSpeed = 0;
  double ClubAoA = 0;
  double ClubPath = 0;
  double ClubImpact = 0;
  double Smash = 0;
  std::string ClubName;

  // Applies a club-data update (a JSON object) to this shot: only members whose name begins
  // with "club", and "smashFactor", are taken. A payload that is not an object changes nothing.
  core::Result<void> MergeClub(std::string_view payload);

  bool operator==(const Shot&) const = default;
};

constexpr auto jsonFields(std::type_identity<Shot>) {
  return std::tuple{
      json::F("id", &Shot::ID),
      json::F("shotID", &Shot::ShotID),
      json::F("date", &Shot::Date),
      json::F("isSuccess", &Shot::IsSuccess),
      json::F("clubIsSuccess", &Shot::ClubIsSuccess),
      json::F("ballSpeed", &Shot::BallSpeed),
      json::F("vla", &Shot::VLA),
      json::F("hla", &Shot::HLA),
      json::F("spinRate", &Shot::SpinRate),
      json::F("spinAxis", &Shot::SpinAxis),
      json::F("carryDistance", &Shot::Carry),
      json::F("totalDistance", &Shot::Total),
      json::F("offline", &Shot::Offline),
      json::F("height", &Shot::Height),
      json::F("apexDistance", &Shot::ApexDistance),
      json::F("descAngle", &Shot::DescAngle),
      json::F("flightTime", &Shot::FlightTime),
      json::F("clubSpeed", &Shot::ClubSpeed),
      json::F("clubAoA", &Shot::ClubAoA),
      json::F("clubPath", &Shot::ClubPath),
      json::F("clubImpact", &Shot::ClubImpact),
      json::F("smashFactor", &Shot::Smash),
      json::F("clubName", &Shot::ClubName),
  };
}

}  // namespace korvane
