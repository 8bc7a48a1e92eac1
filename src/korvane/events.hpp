// The frames the launch monitor pushes on its WebSocket, decoded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "korvane/shot.hpp"

namespace korvane {

using Kind = int;

inline constexpr Kind EventShot = 1;        // "shot": a new shot
inline constexpr Kind EventClubData = 2;    // "updateShotClubData": club members of the shot
inline constexpr Kind EventVideoReady = 3;  // "impactVideoReady": a shot's clip can be fetched
inline constexpr Kind EventAppStatus = 4;   // "appStatus": a status text

// One decoded frame. Fields not set for its kind stay empty.
struct Event {
  korvane::Kind Kind = 0;  // 0 for an event name we do not know
  std::string Name;
  std::shared_ptr<korvane::Shot> Shot;  // kind 1 only; the receiver may keep it
  std::string Message;                  // the payload's exact JSON text; empty when absent
  std::string VideoID;                  // kind 3 only
  std::string Status;                   // kind 4 only
};

// Decodes one received WebSocket message. An error means the message is to be dropped.
core::Result<Event> Parse(std::string_view message);

}  // namespace korvane
