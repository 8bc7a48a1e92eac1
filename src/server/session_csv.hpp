// The session as a file for a spreadsheet (RFC 4180): a header row, then one row per shot,
// oldest first: its local time (ISO 8601 with the zone's offset), club, misread flag and every
// metric of the catalogue in the units and with the decimals the settings choose. A text cell that
// a spreadsheet would run as a formula is written with a leading apostrophe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "overlay/shot_log.hpp"
#include "platform/platform.hpp"
#include "server/http_server.hpp"

namespace server {

// The local calendar time of a moment; tests fix the zone with their own.
using LocalClock = std::function<platform::CivilTime(overlay::TimePoint)>;

struct SessionCSV {
  std::string FileName;  // "korvane-session-<YYYY-MM-DD>.csv"
  std::string Text;
};

// The session under `settings`. The file is named after the local date of the session's first
// shot, or of the session's start while it has no shot with a time.
SessionCSV sessionCSV(const overlay::SessionShots& shots, const config::Config& settings,
                      const LocalClock& local = platform::LocalTime);

// A moment as ISO 8601 local time with the zone's offset: "2024-05-03T14:22:07+02:00".
std::string isoLocalTime(overlay::TimePoint t, const LocalClock& local = platform::LocalTime);

// The session as a download ("text/csv", named as sessionCSV names it).
Reply csvReply(const Request& req, const overlay::SessionShots& shots,
               const config::Config& settings);

// One field as RFC 4180 writes it: quoted when it holds a comma, a quote, CR or LF, with its
// quotes doubled.
void AppendCSVField(std::string& out, std::string_view field);
// A text field: with an apostrophe before it when it begins like a formula ("=", "+", "-",
// "@", a tab or CR), so that a spreadsheet shows it as text.
void AppendCSVText(std::string& out, std::string_view text);

}  // namespace server
