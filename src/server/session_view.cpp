#include "server/session_view.hpp"

#include <fmt/format.h>

#include <cmath>

#include "platform/platform.hpp"
#include "server/view.hpp"

namespace server {

namespace {

const metrics::Def& def(std::string_view key) { return *metrics::Lookup(key); }

SessionShot row(const korvane::Shot& shot, const std::optional<overlay::TimePoint>& at, bool live,
                const config::Config& settings, const std::vector<SessionColumn>& columns) {
  SessionShot r{
      .ID = shot.ShotID,
      .Time = clockTime(at),
      .Source = live ? "live" : "history",
      .Club = shot.ClubName,
      .Misread = !shot.IsSuccess,
      .Carry = shot.Carry,
      .Total = shot.Total,
      .Offline = shot.Offline,
      .Height = shot.Height,
      .ApexDistance = shot.ApexDistance,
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
    r.Cells.push_back(metrics::Format(def(c.Key), &shot, mc.Label, mc.Decimals));
  }
  return r;
}

// `value` formatted as the metric `key` is (its decimals, unit and side), under `as_key`.
metrics::Display formatAs(std::string_view key, double value, const config::Config& settings,
                          bool sided) {
  korvane::Shot s;
  s.IsSuccess = true;
  s.Carry = value;
  s.Offline = value;
  const auto mc = settings.MetricSettings(key);
  auto d = metrics::Format(def(sided ? "offline" : "carry"), &s, mc.Label,
                           mc.Decimals >= 0 ? mc.Decimals : def(key).Decimals);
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
  for (const auto& d : metrics::Defs) {
    const auto mc = settings.MetricSettings(d.Key);
    if (!mc.On) continue;
    v.Columns.push_back({std::string(d.Key), mc.Label.empty() ? std::string(d.Label) : mc.Label,
                         std::string(d.Unit)});
  }
  const std::size_t rows =
      max_rows == 0 ? shots.Shots.size() : std::min(max_rows, shots.Shots.size());
  v.Shots.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& s = *shots.Shots[shots.Shots.size() - 1 - i];
    v.Shots.push_back(row(s.Shot, s.At, s.Live, settings, v.Columns));
  }

  std::vector<std::pair<ClubStats, std::pair<running, running>>> clubs;
  for (const auto& s : shots.Shots) {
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
      ++it->first.Misreads;
      continue;
    }
    it->second.first.add(s->Shot.Carry);
    it->second.second.add(s->Shot.Offline);
  }
  for (auto& [stats, acc] : clubs) {
    const auto& [carry, offline] = acc;
    if (carry.n > 0) {
      stats.MeanCarryRaw = carry.mean;
      stats.MeanOfflineRaw = offline.mean;
      stats.SdCarryRaw = carry.sd();
      stats.SdOfflineRaw = offline.sd();
      stats.MeanCarry = formatAs("carry", carry.mean, settings, false);
      stats.MeanOffline = formatAs("offline", offline.mean, settings, true);
      stats.SdCarry = formatAs("carry", carry.sd(), settings, false);
      stats.SdOffline = formatAs("offline", offline.sd(), settings, false);
    } else {
      stats.MeanCarry = metrics::Format(def("carry"), nullptr, "", -1);
      stats.MeanOffline = metrics::Format(def("offline"), nullptr, "", -1);
      stats.SdCarry = stats.MeanCarry;
      stats.SdOffline = stats.MeanOffline;
    }
    v.Clubs.push_back(std::move(stats));
  }

  if (current.Shot) {
    v.Current = row(*current.Shot, current.LastShotAt, current.Live, settings, v.Columns);
  }
  v.Look = settings.Look;
  v.Units = {std::string(def("carry").Unit), std::string(def("height").Unit)};
  return v;
}

}  // namespace server
