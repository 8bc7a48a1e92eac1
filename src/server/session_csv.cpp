/*
 * Turns a session's shots into the text of a spreadsheet file and wraps it as a download. The
 * column list is filled while the header is written, and each row walks that same list, so cells
 * stay under their headings. Text cells pass the formula check and then the quoting; times, flags
 * and numbers are appended as they are.
 */
#include "server/session_csv.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "metrics/metrics.hpp"
#include "metrics/units.hpp"
#include "server/server.hpp"

namespace server {

namespace {

// Excel takes a file without it for the system's code page and garbles "°" and non-ASCII club
// names; other spreadsheets skip it.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kRowEnd = "\r\n";

// The sign is written apart from the offset's size, since the hours alone would lose it below one
// hour: -1800 seconds gives 30 minutes and so "-00:30".
std::string isoTime(const platform::CivilTime& t) {
  const int off = std::abs(t.utcOffset) / 60;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{:02d}:{:02d}", t.year, t.month,
                     t.day, t.hour, t.minute, t.second, t.utcOffset < 0 ? '-' : '+', off / 60,
                     off % 60);
}

// One metric of a shot as a plain number with its sign (left of the target line is negative),
// or nothing when the shot has no value for it.
std::string metricCell(const metrics::Def& def, const korvane::Shot& shot, std::int64_t decimals,
                       double factor) {
  if (!shot.IsSuccess || def.Value == nullptr) return {};
  if (def.NeedsClub && !shot.ClubIsSuccess) return {};
  double x = def.Value(shot);
  // Scaling comes before the finite check and the rounding, so an overflow also ends as an empty
  // cell and the decimals count in the shown unit.
  if (factor != 1) x *= factor;
  if (!std::isfinite(x)) return {};
  // Negative decimals stand for the metric's own. At one decimal -0.04 becomes "-0.0" and loses
  // its sign below, while "-0.1" keeps it.
  std::string text = metrics::Fixed(x, decimals >= 0 ? decimals : def.Decimals);
  // A value that rounds to zero has no side: "-0.0" would only puzzle a sheet's reader.
  if (text.starts_with('-') && text.find_first_not_of("0.", 1) == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

}  // namespace

void AppendCSVField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendCSVText(std::string& out, std::string_view text) {
  // Only the first character decides. The apostrophe is added before the quoting, so it lands
  // inside the quotes: =A,B becomes "'=A,B".
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    AppendCSVField(out, "'" + std::string(text));
    return;
  }
  AppendCSVField(out, text);
}

SessionCSV sessionCSV(const overlay::SessionShots& shots, const config::Config& settings,
                      const LocalClock& local) {
  SessionCSV file;
  overlay::TimePoint named_after = shots.Started;
  if (!shots.Shots.empty() && shots.Shots.front()->At) named_after = *shots.Shots.front()->At;
  const auto day = local(named_after);
  file.FileName =
      fmt::format("korvane-session-{:04d}-{:02d}-{:02d}.csv", day.year, day.month, day.day);

  // Every metric but the club, which has a column of its own.
  struct column {
    const metrics::Def* def;
    std::int64_t decimals;
    double factor;
  };
  const metrics::Units units = settings.ShownUnits();
  std::vector<column> columns;
  std::string& out = file.Text;
  out += kUtf8Bom;
  out += "Time,Club,Misread";
  for (const auto& def : metrics::Defs) {
    if (def.Value == nullptr) continue;
    const config::MetricCfg mc = settings.MetricSettings(def.Key);
    const auto conv = metrics::ConversionOf(def, units);
    std::string head = mc.Label.empty() ? std::string(def.Label) : mc.Label;
    if (!conv.Unit.empty()) head += fmt::format(" ({})", conv.Unit);
    out += ',';
    AppendCSVText(out, head);
    columns.push_back({&def, mc.Decimals, conv.Factor});
  }
  out += kRowEnd;

  for (const auto& logged : shots.Shots) {
    const korvane::Shot& shot = logged->Shot;
    // A shot without a time leaves this cell empty; the comma still follows, so the columns hold.
    if (logged->At) out += isoTime(local(*logged->At));
    out += ',';
    AppendCSVText(out, shot.ClubName);
    out += shot.IsSuccess ? ",no" : ",yes";
    for (const auto& c : columns) {
      out += ',';
      // Numbers skip the formula check, or -3.2 would get an apostrophe and turn into text. A
      // misread's row keeps its commas with empty cells between.
      out += metricCell(*c.def, shot, c.decimals, c.factor);
    }
    out += kRowEnd;
  }
  return file;
}

std::string isoLocalTime(overlay::TimePoint t, const LocalClock& local) {
  return isoTime(local(t));
}

Reply csvReply(const Request& req, const overlay::SessionShots& shots,
               const config::Config& settings) {
  auto file = sessionCSV(shots, settings);
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/csv; charset=utf-8");
  res.set(http::field::content_disposition,
          fmt::format("attachment; filename=\"{}\"", file.FileName));
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(file.Text);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return ReplyTo(std::move(res), req);
}

asio::awaitable<std::optional<Reply>> Server::getSessionCSV(Exchange& exch) {
  overlay::SessionShots shots;
  if (Shots) shots = Shots->Shots();
  // The pointer from `Settings` lives to the end of this statement, so the snapshot outlasts the
  // build even if a save installs another. Without `Shots` the file is just the header row.
  co_return csvReply(exch.req, shots, *Settings());
}

}  // namespace server
