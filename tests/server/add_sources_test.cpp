// The browser sources made for OBS from the settings.
#include "server/add_sources.hpp"

#include <gtest/gtest.h>

#include "metrics/metrics.hpp"

namespace {

constexpr std::string_view kBase = "http://localhost:8765";

// Starts from the defaults and overwrites On for each metric in the map, so a metric that is on by
// default goes off unless listed. The loop walks the map, not the keys, so a key missing from the
// map is silently ignored.
config::Config onlyOn(std::initializer_list<std::string_view> keys) {
  auto cfg = config::Defaults();
  for (auto& [key, m] : cfg.Metrics) m.On = std::find(keys.begin(), keys.end(), key) != keys.end();
  return cfg;
}

TEST(SourceItems, VideoAloneWhenNoMetricIsOn) {
  const auto items = server::sourceItems(onlyOn({}), kBase);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, "Korvane \u2013 Video");
  EXPECT_EQ(items[0].URL, "http://localhost:8765/video");
  EXPECT_EQ(items[0].W, 402);
  EXPECT_EQ(items[0].H, 200);
}

TEST(SourceItems, MetricsInCatalogueOrderWithTheirLabels) {
  // Listed out of order on purpose: the catalogue decides.
  auto cfg = onlyOn({"total", "carry", "club"});
  // Only this label is changed in the settings; the other two must fall back to the catalogue's
  // own.
  cfg.Metrics["total"].Label = "Distance";
  const auto items = server::sourceItems(cfg, "http://localhost:9000");
  std::vector<std::string> keys;
  // The expected order is read from the catalogue itself, so reordering it does not break this
  // test.
  for (const auto& d : metrics::Defs) {
    if (d.Key == "total" || d.Key == "carry" || d.Key == "club") keys.emplace_back(d.Key);
  }
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].Name, "Korvane \u2013 Video");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Index 0 holds the video, so metric i sits at i + 1.
    const auto& item = items[i + 1];
    const auto* def = metrics::Lookup(keys[i]);
    const std::string label = keys[i] == "total" ? "Distance" : std::string(def->Label);
    EXPECT_EQ(item.Name, "Korvane \u2013 " + label);
    EXPECT_EQ(item.URL, "http://localhost:9000/metric/" + keys[i]);
    EXPECT_EQ(item.W, 300);
    EXPECT_EQ(item.H, 120);
  }
}

TEST(SourceItems, DefaultSettingsGiveEveryMetricThatIsOnByDefault) {
  const auto items = server::sourceItems(config::Defaults(), kBase);
  std::size_t on = 0;
  for (const auto& d : metrics::Defs) on += d.DefaultOn ? 1 : 0;
  // The extra one is the video, which has no entry in the catalogue.
  EXPECT_EQ(items.size(), on + 1);
  auto named = [&](std::string_view name) {
    return std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.Name == name; });
  };
  EXPECT_TRUE(named("Korvane \u2013 Carry"));
  EXPECT_FALSE(named("Korvane \u2013 Apex Dist"));  // off by default
}

TEST(SourceItems, ExtraPagesComeAfterTheMetricsOnlyWhenAskedFor) {
  // With no metrics on, plain holds 1 item, so the extra pages land at 1 and 2; with two on they
  // land at 3 and 4.
  for (const auto& cfg : {onlyOn({}), onlyOn({"carry", "club"}), config::Defaults()}) {
    const auto plain = server::sourceItems(cfg, kBase);
    EXPECT_EQ(server::sourceItems(cfg, kBase, {.ExtraPages = false}), plain);
    const auto items = server::sourceItems(cfg, kBase, {.ExtraPages = true});
    // Must stop the test on a mismatch: std::equal below reads plain.size() elements from items
    // without checking its end.
    ASSERT_EQ(items.size(), plain.size() + 2);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), items.begin()));
    // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(items[plain.size()], (obsws::Item{"Korvane \u2013 Ball flight",
                                                "http://localhost:8765/flight", 960, 540}));
    EXPECT_EQ(items[plain.size() + 1],
              (obsws::Item{"Korvane \u2013 Session", "http://localhost:8765/session", 720, 400}));
  }
}

}  // namespace
