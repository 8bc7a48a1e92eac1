#include "config/config.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "metrics/metrics.hpp"
#include "platform/platform.hpp"

namespace config {

namespace {

// Far above any settings file the program writes; a larger file is refused, not read whole.
constexpr std::size_t kMaxFile = 16 << 20;

MetricCfg defaultEntry(const metrics::Def& d) { return MetricCfg{.On = d.DefaultOn}; }

// Folds the single font of older files into the two fonts it stood for.
void migrate(Style& s) {
  if (!s.LegacyFont) return;
  if (!s.ValueFont) s.ValueFont = s.LegacyFont;
  if (!s.LabelFont) s.LabelFont = s.LegacyFont;
  s.LegacyFont.reset();
}

// A settings text as first read: "metrics" stays raw so that each entry can be read over its
// own default and entries outside the catalogue are never looked at.
struct fileView : Config {
  std::map<std::string, json::Raw> RawMetrics;
};

// A field of the settings as the file view reads it: "metrics" raw, every other one as it is.
template <class M>
constexpr auto fileViewField(json::Field<Config, M> f) {
  if constexpr (std::is_same_v<M, decltype(Config::Metrics)>) {
    return json::F(f.key, &fileView::RawMetrics);
  } else {
    return f;
  }
}

// Every field of the settings, wherever it stands in their list.
constexpr auto jsonFields(std::type_identity<fileView>) {
  return std::apply([](auto... f) { return std::tuple{fileViewField(f)...}; },
                    jsonFields(std::type_identity<Config>{}));
}

core::Error pathError(std::string_view what, const std::filesystem::path& p, std::error_code ec) {
  return core::Error(fmt::format("{} {}: {}", what, platform::FromPath(p), ec.message()), ec);
}

// Saves write the new settings to a file named like this next to the settings file first.
constexpr std::string_view kTempPrefix = ".config-";
constexpr std::string_view kTempSuffix = ".json";

std::string tempName() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}{}{}", kTempPrefix, rng(), kTempSuffix);
}

bool isTempName(std::string_view name) {
  return name.size() > kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

// Notepad and other Windows editors begin a UTF-8 file with a byte order mark.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct unitMember {
  std::string_view name;
  std::optional<std::string> Units::*member;
  std::span<const std::string_view> allowed;  // the launch monitor's unit first
};

std::array<unitMember, 3> unitMembers() {
  return {{{"distance", &Units::Distance, metrics::DistanceUnits()},
           {"height", &Units::Height, metrics::HeightUnits()},
           {"speed", &Units::Speed, metrics::SpeedUnits()}}};
}

// The allowed unit that equals `unit`, or nothing.
std::optional<std::string_view> knownUnit(std::span<const std::string_view> allowed,
                                          std::string_view unit) {
  const auto it = std::find(allowed.begin(), allowed.end(), unit);
  if (it == allowed.end()) return std::nullopt;
  return *it;
}

// What is wrong with each unit this program does not know, as 'units.distance: unknown unit
// "furlong" (yd or m)'.
std::vector<std::string> unknownUnits(const std::optional<Units>& units) {
  std::vector<std::string> out;
  if (!units) return out;
  for (const auto& m : unitMembers()) {
    const auto& value = (*units).*(m.member);
    if (!value || knownUnit(m.allowed, *value)) continue;
    std::string choices;
    for (std::size_t i = 0; i < m.allowed.size(); ++i) {
      if (i > 0) choices += i + 1 == m.allowed.size() ? " or " : ", ";
      choices += m.allowed[i];
    }
    out.push_back(
        fmt::format("units.{}: unknown unit {} ({})", m.name, core::Quote(*value), choices));
  }
  return out;
}

}  // namespace

Style defaultLook() {
  return Style{
      .ValueFont = "Bahnschrift",
      .LabelFont = "Bahnschrift",
      .LegacyFont = std::nullopt,
      .ValueSize = 45,
      .LabelSize = 0.4,
      .ValueColor = "#ffffff",
      .LabelColor = "#b8c4cc",
      .BgColor = "#000000",
      .BgOpacity = 0.6,
      .ShowLabel = true,
      .ShowUnit = true,
      .Align = "center",
  };
}

Config Defaults() {
  Config c{
      .Korvane = std::string(kDefaultKorvane),
      .Port = kDefaultPort,
      .Replays = 0,
      .After = "hold",
      .Speed = 1,
      .MisreadTag = true,
      .Units = std::nullopt,
      .Look = defaultLook(),
      .Metrics = {},
  };
  for (const auto& d : metrics::Defs) c.Metrics.emplace(d.Key, defaultEntry(d));
  return c;
}

Style overlay(const Style& lower, const Style& upper) {
  Style out = lower;
  auto over = [](auto& dst, const auto& src) {
    if (src) dst = src;
  };
  over(out.ValueFont, upper.ValueFont);
  over(out.LabelFont, upper.LabelFont);
  over(out.ValueSize, upper.ValueSize);
  over(out.LabelSize, upper.LabelSize);
  over(out.ValueColor, upper.ValueColor);
  over(out.LabelColor, upper.LabelColor);
  over(out.BgColor, upper.BgColor);
  over(out.BgOpacity, upper.BgOpacity);
  over(out.ShowLabel, upper.ShowLabel);
  over(out.ShowUnit, upper.ShowUnit);
  over(out.Align, upper.Align);
  return out;
}

void Config::Validate() {
  if (Replays < 0) {
    Replays = 0;
  } else if (Replays > 10) {
    Replays = 10;
  }
  if (After != "hold" && After != "hide") After = "hold";
  if (Speed != 0.5 && Speed != 1 && Speed != 2) Speed = 1;
  if (Port < 1 || Port > 65535) Port = kDefaultPort;
  if (Korvane.empty()) Korvane = kDefaultKorvane;  // not trimmed: only empty counts as unset
  Look = overlay(defaultLook(), Look);             // also drops the look's LegacyFont
  if (Look.Align != "left" && Look.Align != "center" && Look.Align != "right") {
    Look.Align = "center";
  }
  for (const auto& d : metrics::Defs) Metrics.try_emplace(std::string(d.Key), defaultEntry(d));
  for (auto it = Metrics.begin(); it != Metrics.end();) {
    if (metrics::Lookup(it->first) == nullptr) {
      it = Metrics.erase(it);
      continue;
    }
    auto& dec = it->second.Decimals;
    if (dec < 0) {
      dec = -1;
    } else if (dec > 4) {
      dec = 4;
    }
    ++it;
  }
  // The launch monitor's own unit is the same as none, and so is a unit not known here.
  if (Units) {
    for (const auto& m : unitMembers()) {
      auto& value = (*Units).*(m.member);
      if (value && (*value == m.allowed.front() || !knownUnit(m.allowed, *value))) value.reset();
    }
    if (!Units->Distance && !Units->Height && !Units->Speed) Units.reset();
  }
}

Style Config::EffectiveStyle(std::string_view key) const {
  const auto it = Metrics.find(std::string(key));
  return overlay(Look, it == Metrics.end() ? Style{} : it->second.Style);
}

MetricCfg Config::MetricSettings(std::string_view key) const {
  const auto it = Metrics.find(std::string(key));
  return it == Metrics.end() ? MetricCfg{} : it->second;
}

metrics::Units Config::ShownUnits() const {
  metrics::Units out;
  if (!Units) return out;
  // Views of the constant unit texts, never of this value's own strings.
  auto pick = [](const std::optional<std::string>& value, std::span<const std::string_view> allowed,
                 std::string_view& to) {
    if (!value) return;
    if (auto known = knownUnit(allowed, *value)) to = *known;
  };
  pick(Units->Distance, metrics::DistanceUnits(), out.Distance);
  pick(Units->Height, metrics::HeightUnits(), out.Height);
  pick(Units->Speed, metrics::SpeedUnits(), out.Speed);
  return out;
}

std::string DefaultPath() {
  const std::string dir = platform::UserConfigDir();
  return platform::FromPath(platform::ToPath(dir.empty() ? "." : dir) / "korvane-overlay" /
                            "config.json");
}

namespace {

// Reads a settings text; units it does not know are listed in `unknown` and left for Validate
// to drop.
core::Result<Config> decode(std::string_view text, std::vector<std::string>& unknown) {
  fileView doc;
  static_cast<Config&>(doc) = Defaults();
  doc.Look = {};  // left empty so that migrate sees which fonts the text itself sets
  if (auto r = json::Unmarshal(text, doc); !r) return core::Fail(r.error());
  migrate(doc.Look);

  Config cfg = std::move(static_cast<Config&>(doc));
  cfg.Metrics = Defaults().Metrics;
  for (const auto& [key, raw] : doc.RawMetrics) {
    const auto it = cfg.Metrics.find(key);
    if (it == cfg.Metrics.end()) continue;  // outside the catalogue: not even decoded
    MetricCfg entry = it->second;
    auto v = json::Parse(raw.text);
    if (!v) return core::Fail(v.error());
    json::Decoder d;
    d.path = {"metrics", key};
    json::DecodeInto(*v, entry, d);
    if (auto r = d.Finish(); !r) return core::Fail(r.error());
    migrate(entry.Style);
    it->second = std::move(entry);
  }
  unknown = unknownUnits(cfg.Units);
  cfg.Validate();
  return cfg;
}

}  // namespace

core::Result<Config> Decode(std::string_view text) {
  std::vector<std::string> unknown;
  auto cfg = decode(text, unknown);
  if (cfg && !unknown.empty()) return core::Fail(core::Error(unknown.front()));
  return cfg;
}

core::Result<std::string> Encode(const Config& cfg) { return json::MarshalIndent(cfg); }

core::Result<Config> Load(std::string_view path) {
  const auto p = platform::ToPath(path);
  auto data = platform::ReadFile(p, kMaxFile);
  if (!data) {
    if (platform::IsNotFound(data.error())) return Defaults();
    return core::Fail(pathError("reading", p, data.error()));
  }
  std::string_view text = *data;
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  std::vector<std::string> unknown;
  auto cfg = decode(text, unknown);
  if (cfg) {
    // A unit of a newer version, or a typing error: the rest of the file still holds.
    if (!unknown.empty()) {
      std::string what = unknown.front();
      for (std::size_t i = 1; i < unknown.size(); ++i) what += ", " + unknown[i];
      core::Logf("config {}: {}; showing the launch monitor's unit instead", path, what);
    }
    return cfg;
  }
  // A file that cannot be moved aside is left where it is; the defaults apply either way. The
  // line comes after the move, so whoever reads it finds the file already set aside.
  (void)platform::RenameReplace(p, platform::ToPath(std::string(path) + ".bad"));
  core::Logf("config {} is unreadable ({}); keeping it as {}.bad and using defaults", path,
             cfg.error(), path);
  return Defaults();
}

core::Result<void> Save(std::string_view path, const Config& cfg) {
  const auto target = platform::ToPath(path);
  const auto dir = target.parent_path();
  if (auto ec = platform::MakeDirs(dir)) return core::Fail(pathError("creating folder", dir, ec));
  auto text = Encode(cfg);
  if (!text) return core::Fail(text.error());

  // Random names keep concurrent saves apart; a clash just takes another name.
  constexpr int kAttempts = 100;
  std::filesystem::path tmp;
  std::expected<platform::File, std::error_code> file;
  for (int i = 0; i < kAttempts; ++i) {
    tmp = dir / tempName();
    file = platform::File::CreateExclusive(tmp);
    if (file || file.error() != std::errc::file_exists) break;
  }
  if (!file) return core::Fail(pathError("creating", tmp, file.error()));

  // The data reaches the disk before the rename, so that after a power cut the name points to
  // either the whole old or the whole new file, never to an empty one.
  std::error_code ec = file->Write(*text);
  if (!ec) ec = file->Sync();
  if (const auto close_ec = file->Close(); !ec) ec = close_ec;
  auto discard = [&tmp] {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
  };
  if (ec) {
    discard();
    return core::Fail(pathError("writing", tmp, ec));
  }
  if (auto rename_ec = platform::RenameReplace(tmp, target)) {
    discard();
    return core::Fail(pathError("replacing", target, rename_ec));
  }
  // The rename itself is made durable too. A file system that cannot flush a folder has
  // still replaced the file, so a failure here does not fail the save.
  (void)platform::SyncFolder(dir);
  return {};
}

void RemoveTempFiles(std::string_view path) {
  const auto dir = platform::ToPath(path).parent_path();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec);
  const auto now = std::filesystem::file_time_type::clock::now();
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!isTempName(platform::FromPath(it->path().filename()))) continue;
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;
    // A time that cannot be read, or one in the future, leaves the file alone.
    std::error_code time_ec;
    const auto written = std::filesystem::last_write_time(it->path(), time_ec);
    if (!time_ec && now - written >= kLeftoverAge) std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace config
