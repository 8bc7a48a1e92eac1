#include "server/view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "server/server.hpp"

namespace server {

namespace {

// What the View shows of the state beside the metrics.
struct stateFacts {
  std::string ClipURL;
  std::string ShotTime;  // "HH:MM:SS" in local time, or empty
  std::string_view Source;
  bool Misread = false;
};

stateFacts factsOf(const overlay::State& state) {
  stateFacts f;
  if (!state.ClipID.empty()) f.ClipURL = "/clip/" + core::EscapePathSegment(state.ClipID) + ".mp4";
  if (const korvane::Shot* shot = state.Shot.get()) {
    f.Source = state.Live ? "live" : "history";
    f.Misread = !shot->IsSuccess;
    f.ShotTime = clockTime(state.LastShotAt);
  }
  return f;
}

}  // namespace

std::string clockTime(const std::optional<overlay::TimePoint>& at) {
  if (!at) return {};
  const auto t = platform::LocalTime(*at);
  return fmt::format("{:02d}:{:02d}:{:02d}", t.hour, t.minute, t.second);
}

View view(const overlay::State& state, const config::Config& settings) {
  View v;
  v.Live = state.Live;
  v.Connected = state.Connected;
  v.ClipSeq = state.ClipSeq;
  v.ClipStatus = state.ClipStatus;
  v.Korvane = settings.Korvane;
  v.MisreadTag = settings.MisreadTag;
  v.Video = VideoCfg{settings.Replays, settings.After, settings.Speed};
  auto facts = factsOf(state);
  v.ClipURL = std::move(facts.ClipURL);
  v.ShotTime = std::move(facts.ShotTime);
  v.Source = facts.Source;
  v.Misread = facts.Misread;
  v.Order.reserve(metrics::Defs.size());
  const metrics::Units units = settings.ShownUnits();
  for (const auto& def : metrics::Defs) {
    const std::string key(def.Key);
    const config::MetricCfg mc = settings.MetricSettings(key);
    v.Order.push_back(key);
    MetricView mv;
    static_cast<metrics::Display&>(mv) = metrics::Format(
        def, state.Shot.get(), mc.Label, mc.Decimals, metrics::ConversionOf(def, units));
    mv.On = mc.On;
    mv.Style = settings.EffectiveStyle(key);
    v.Metrics.emplace(key, std::move(mv));
  }
  return v;
}

core::Result<ViewEncoder> ViewEncoder::For(const config::Config& settings) {
  // Each piece is the Writer's own text for its part, so the joined text is the Writer's too.
  std::optional<core::Error> failed;
  auto text = [&failed](const auto& value) {
    auto t = json::Marshal(value);
    if (!t) {
      if (!failed) failed = t.error();
      return std::string();
    }
    return std::move(*t);
  };
  auto member = [&text](std::string_view key, const auto& value) {
    std::string out;
    json::AppendQuoted(out, key);
    out += ':';
    out += text(value);
    return out;
  };

  ViewEncoder e;
  e.afterClipStatus_ = "," + member("korvane", settings.Korvane) + ",\"shotTime\":";
  e.afterMisread_ = "," + member("misreadTag", settings.MisreadTag) + ",\"metrics\":{";
  std::vector<const metrics::Def*> by_key;
  for (const auto& def : metrics::Defs) by_key.push_back(&def);
  // The View's metrics are an object ordered by key, byte by byte.
  std::sort(by_key.begin(), by_key.end(),
            [](const metrics::Def* a, const metrics::Def* b) { return a->Key < b->Key; });
  std::vector<std::string> order;
  for (const auto& def : metrics::Defs) order.emplace_back(def.Key);
  const metrics::Units units = settings.ShownUnits();
  for (const metrics::Def* def : by_key) {
    const std::string key(def->Key);
    const config::MetricCfg mc = settings.MetricSettings(key);
    const auto conv = metrics::ConversionOf(*def, units);
    metricText m{.def = def,
                 .decimals = mc.Decimals,
                 .factor = conv.Factor,
                 .open = {},
                 .unit = {},
                 .close = {}};
    if (!e.metrics_.empty()) m.open = ",";
    json::AppendQuoted(m.open, key);
    m.open += ":{" + member("key", key) + "," +
              member("label", mc.Label.empty() ? std::string(def->Label) : mc.Label) +
              ",\"value\":";
    m.unit = "," + member("unit", std::string(conv.Unit)) + ",\"side\":";
    m.close = "," + member("on", mc.On) + "," + member("style", settings.EffectiveStyle(key)) + "}";
    e.metrics_.push_back(std::move(m));
  }
  e.tail_ = "}," + member("order", order) + "," +
            member("video", VideoCfg{settings.Replays, settings.After, settings.Speed}) + "}";
  if (failed) return core::Fail(*failed);
  // Room for the settings' part and the state's: a fixed-size reserve keeps every View one
  // allocation.
  e.sizeHint_ = e.afterClipStatus_.size() + e.afterMisread_.size() + e.tail_.size() + 256;
  for (const auto& m : e.metrics_) {
    e.sizeHint_ += m.open.size() + m.unit.size() + m.close.size() + 48;
  }
  return e;
}

std::string ViewEncoder::Encode(const overlay::State& state) const {
  std::string out;
  out.reserve(sizeHint_ + state.ClipID.size() * 3 + state.ClipStatus.size());
  auto boolean = [&out](bool b) { out += b ? "true" : "false"; };
  const auto facts = factsOf(state);
  out += "{\"live\":";
  boolean(state.Live);
  out += ",\"connected\":";
  boolean(state.Connected);
  out += ",\"clipURL\":";
  json::AppendQuoted(out, facts.ClipURL);
  out += ",\"clipSeq\":";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, state.ClipSeq).ptr);
  out += ",\"clipStatus\":";
  json::AppendQuoted(out, state.ClipStatus);
  out += afterClipStatus_;
  json::AppendQuoted(out, facts.ShotTime);
  out += ",\"source\":";
  json::AppendQuoted(out, facts.Source);
  out += ",\"misread\":";
  boolean(facts.Misread);
  out += afterMisread_;
  for (const auto& m : metrics_) {
    const auto r = metrics::Read(*m.def, state.Shot.get(), m.decimals, m.factor);
    out += m.open;
    json::AppendQuoted(out, r.Value);
    out += m.unit;
    json::AppendQuoted(out, r.Side);
    out += ",\"missing\":";
    boolean(r.Missing);
    out += m.close;
  }
  out += tail_;
  return out;
}

std::shared_ptr<const std::string> Server::EncodedView(const overlay::State& state) {
  auto settings = Settings();
  for (const auto& v : views_) {
    if (v.text && v.version == state.Version && v.settings == settings) return v.text;
  }
  if (settings == unencodable_) return nullptr;
  if (encoderFor_ != settings) {
    auto made = ViewEncoder::For(*settings);
    if (!made) {
      // Every page would ask again, and every publish: said once. The pages keep the View they
      // have until settings that can be encoded come.
      core::Logf("can't encode the View for the pages: {}", made.error());
      unencodable_ = std::move(settings);
      return nullptr;
    }
    encoderFor_ = settings;
    encoder_ = std::make_shared<const ViewEncoder>(std::move(*made));
  }
  auto shared = std::make_shared<const std::string>(encoder_->Encode(state));
  views_[nextView_++ % views_.size()] = {state.Version, std::move(settings), shared};
  return shared;
}

}  // namespace server
