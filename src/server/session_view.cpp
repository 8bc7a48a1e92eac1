/*
 * Builds what a session page shows from the logged shots, the hub's current state and the
 * settings. The columns are chosen first, because the cells of each row follow their order. The
 * row limit cuts only the list of shots: the count and the club figures cover the whole session.
 * Club statistics are gathered in the launch monitor's units and converted once at the end.
 */
#include "server/session_view.hpp"

#include <fmt/format.h>

#include <cmath>

#include "metrics/units.hpp"
#include "platform/platform.hpp"
#include "server/view.hpp"

namespace server {

namespace {

// The lookup's result is used unchecked, so pass only keys of the catalogue: here they are
// literals or come from `metrics::Defs`.
const metrics::Def& def(std::string_view key) { return *metrics::Lookup(key); }

// The factors from the launch monitor's units to the ones shown, for the numbers a page draws.
struct factors {
  double distance = 1, height = 1;
  // Carry's factor serves every distance along the ground; height has its own, as its unit can
  // differ.
  explicit factors(const metrics::Units& units)
      : distance(metrics::ConversionOf(def("carry"), units).Factor),
        height(metrics::ConversionOf(def("height"), units).Factor) {}
};

// A value in the launch monitor's unit in the one shown; unchanged when they are the same.
double in(double value, double factor) { return factor == 1 ? value : value * factor; }

// The plain numbers are filled in for a misread too, so a reader has to look at `Misread` before
// using them. Angles and the flight time are passed on unconverted.
SessionShot row(const korvane::Shot& shot, const std::optional<overlay::TimePoint>& at, bool live,
                const config::Config& settings, const metrics::Units& units,
                const std::vector<SessionColumn>& columns) {
  const factors f(units);
  SessionShot r{
      .ID = shot.ShotID,
      .Time = clockTime(at),
      .Source = live ? "live" : "history",
      .Club = shot.ClubName,
      .Misread = !shot.IsSuccess,
      .Carry = in(shot.Carry, f.distance),
      .Total = in(shot.Total, f.distance),
      .Offline = in(shot.Offline, f.distance),
      .Height = in(shot.Height, f.height),
      .ApexDistance = in(shot.ApexDistance, f.distance),
      .LaunchAngle = shot.VLA,
      .LaunchDirection = shot.HLA,
      .SpinAxis = shot.SpinAxis,
      .DescentAngle = shot.DescAngle,
      .FlightTime = shot.FlightTime,
      .Cells = {},
  };
  r.Cells.reserve(columns.size());
  for (const auto& c : columns) {
    const auto mc = settings.MetricSettings(c.Key);
    const auto& d = def(c.Key);
    r.Cells.push_back(
        metrics::Format(d, &shot, mc.Label, mc.Decimals, metrics::ConversionOf(d, units)));
  }
  return r;
}

// `value`, in the launch monitor's unit, formatted as the metric `key` is (its decimals and
// unit; its side when `sided`).
metrics::Display formatAs(std::string_view key, double value, const config::Config& settings,
                          const metrics::Units& units, bool sided) {
  // `Format` reads its value from a shot, so a throwaway one carries it in both fields, whichever
  // of the two metrics is picked below. It is marked as a success so as not to count as a misread.
  korvane::Shot s;
  s.IsSuccess = true;
  s.Carry = value;
  s.Offline = value;
  const auto mc = settings.MetricSettings(key);
  const auto& shown = def(sided ? "offline" : "carry");
  // Decimals and conversion come from `key`, not from `shown`: the spread of "offline" is
  // formatted as a carry, having no side, but keeps offline's own precision.
  auto d = metrics::Format(shown, &s, mc.Label, mc.Decimals >= 0 ? mc.Decimals : def(key).Decimals,
                           metrics::ConversionOf(def(key), units));
  d.Key = std::string(key);
  return d;
}

struct running {
  std::int64_t n = 0;
  double mean = 0, m2 = 0;  // Welford's running mean and sum of squared deviations
  void add(double x) {
    ++n;
    const double delta = x - mean;
    mean += delta / static_cast<double>(n);
    // Needs the old delta and the new mean, so it must follow the update above. For 100 and 110:
    // delta 10, mean 105, m2 10 * 5 = 50, and sd is the root of 50 / 1, about 7.07.
    m2 += delta * (x - mean);
  }
  double sd() const { return n > 1 ? std::sqrt(m2 / static_cast<double>(n - 1)) : 0; }
};

}  // namespace

SessionView sessionView(const overlay::SessionShots& shots, const overlay::State& current,
                        const config::Config& settings, std::size_t max_rows) {
  SessionView v;
  {
    const auto t = platform::LocalTime(shots.Started);
    v.Started =
        fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", t.year, t.month, t.day, t.hour, t.minute);
  }
  v.Count = static_cast<std::int64_t>(shots.Shots.size());
  const metrics::Units units = settings.ShownUnits();
  for (const auto& d : metrics::Defs) {
    const auto mc = settings.MetricSettings(d.Key);
    if (!mc.On) continue;
    v.Columns.push_back({std::string(d.Key), mc.Label.empty() ? std::string(d.Label) : mc.Label,
                         std::string(metrics::ConversionOf(d, units).Unit)});
  }
  const std::size_t rows =
      max_rows == 0 ? shots.Shots.size() : std::min(max_rows, shots.Shots.size());
  v.Shots.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // The log is oldest first, the view newest first: of 5 shots with 2 rows, indexes 4 and 3 are
    // taken. `encodeFor` relies on this when it cuts the tail for pages that ask for fewer rows.
    const auto& s = *shots.Shots[shots.Shots.size() - 1 - i];
    v.Shots.push_back(row(s.Shot, s.At, s.Live, settings, units, v.Columns));
  }

  std::vector<std::pair<ClubStats, std::pair<running, running>>> clubs;
  for (const auto& s : shots.Shots) {
    // A linear search in a vector keeps the clubs in the order they first appear in the session.
    auto it = std::find_if(clubs.begin(), clubs.end(),
                           [&](const auto& c) { return c.first.Club == s->Shot.ClubName; });
    if (it == clubs.end()) {
      ClubStats fresh;
      fresh.Club = s->Shot.ClubName;
      clubs.push_back({std::move(fresh), {}});
      it = std::prev(clubs.end());
    }
    ++it->first.Shots;
    if (!s->Shot.IsSuccess) {
      // A misread counts among the club's shots but stays out of its averages and spreads.
      ++it->first.Misreads;
      continue;
    }
    it->second.first.add(s->Shot.Carry);
    it->second.second.add(s->Shot.Offline);
  }
  // Both are distances: the averages and spreads are converted as any distance is.
  const double to_shown = factors(units).distance;
  for (auto& [stats, acc] : clubs) {
    const auto& [carry, offline] = acc;
    if (carry.n > 0) {
      stats.MeanCarryRaw = in(carry.mean, to_shown);
      stats.MeanOfflineRaw = in(offline.mean, to_shown);
      stats.SdCarryRaw = in(carry.sd(), to_shown);
      stats.SdOfflineRaw = in(offline.sd(), to_shown);
      // The formatted figures take the unconverted values, since `formatAs` supplies the
      // conversion itself; passing the raw fields above would apply the factor twice.
      stats.MeanCarry = formatAs("carry", carry.mean, settings, units, false);
      stats.MeanOffline = formatAs("offline", offline.mean, settings, units, true);
      stats.SdCarry = formatAs("carry", carry.sd(), settings, units, false);
      stats.SdOffline = formatAs("offline", offline.sd(), settings, units, false);
    } else {
      const auto conv = metrics::ConversionOf(def("carry"), units);
      // A club with nothing but misreads has no average, so its figures are formatted without a
      // shot rather than as a zero distance.
      stats.MeanCarry = metrics::Format(def("carry"), nullptr, "", -1, conv);
      stats.MeanOffline = metrics::Format(def("offline"), nullptr, "", -1, conv);
      stats.SdCarry = stats.MeanCarry;
      stats.SdOffline = stats.MeanOffline;
    }
    v.Clubs.push_back(std::move(stats));
  }

  if (current.Shot) {
    v.Current = row(*current.Shot, current.LastShotAt, current.Live, settings, units, v.Columns);
  }
  v.Look = settings.Look;
  v.Units = {std::string(metrics::ConversionOf(def("carry"), units).Unit),
             std::string(metrics::ConversionOf(def("height"), units).Unit)};
  return v;
}

}  // namespace server
