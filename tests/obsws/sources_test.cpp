/*
 * Runs AddSources against the fake OBS and checks both the result it fills in and the requests it
 * sends. AddOnce wraps one dial, one run and one close, and the fake's records are read
 * afterwards. One test covers a successful run and its repetition, the other the runs that stop at
 * a failure.
 */
#include "obsws/sources.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "json/json.hpp"

namespace obsws_test {
namespace {

// The names hold an en dash, and the expected JSON below contains it as it is, so it must pass
// through unescaped.
const std::string kVideo = "Korvane \u2013 Video";
const std::string kCarry = "Korvane \u2013 Carry";
const std::string kSpeed = "Korvane \u2013 Ball Speed";

std::vector<obsws::Item> overlayItems() {
  return {
      {kVideo, "http://localhost:8765/video", 402, 200},
      {kCarry, "http://localhost:8765/metric/carry", 300, 120},
      {kSpeed, "http://localhost:8765/metric/ballSpeed", 300, 120},
  };
}

class AddSourcesTest : public ObsTest {
 protected:
  // Dials the fake and runs AddSources once.
  core::Result<void> AddOnce(std::vector<obsws::Item> items, obsws::Result& out) {
    auto conn = Dial("pw");
    if (!conn) return core::Fail(conn.error());
    // out belongs to the caller, so what was done before a failure stays readable. The close below
    // runs after a failed AddSources too, and its own result is dropped.
    auto res = Run([&] { return obsws::AddSources(core::Token(), *conn, items, out); });
    Run([&] { return conn->Close(); });
    return res;
  }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests()) out.push_back(r.type);
    return out;
  }
};

TEST_F(AddSourcesTest, CreatesWhatIsMissingAndCascades) {
  StartFake({.password = "pw", .scene = "Main", .inputs = {kVideo}, .noise = true});
  obsws::Result out;
  auto res = AddOnce(overlayItems(), out);
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(*json::Marshal(out), R"({"scene":"Main","created":[")" + kCarry + R"(",")" + kSpeed +
                                     R"("],"skipped":[")" + kVideo + R"("]})");

  // Both lookups come first; then each missing item gets its create and its transform before the
  // next item begins.
  EXPECT_EQ(types(), (std::vector<std::string>{"GetCurrentProgramScene", "GetInputList",
                                               "CreateInput", "SetSceneItemTransform",
                                               "CreateInput", "SetSceneItemTransform"}));
  const auto reqs = fake_->requests();
  EXPECT_EQ(reqs[0].data, "");
  EXPECT_EQ(reqs[1].data, "");
  EXPECT_EQ(reqs[2].data,
            R"({"sceneName":"Main","inputName":")" + kCarry +
                R"(","inputKind":"browser_source","sceneItemEnabled":true,"inputSettings":)"
                R"({"url":"http://localhost:8765/metric/carry","width":300,"height":120,)"
                R"("reroute_audio":false,"shutdown":false}})");
  // The offset counts created items and not list places: kCarry is second in the list but the
  // first one created, so it sits at 40, and kSpeed follows 30 further on at 70.
  EXPECT_EQ(reqs[3].data, R"({"sceneName":"Main","sceneItemId":1,)"
                          R"("sceneItemTransform":{"positionX":40,"positionY":40}})");
  EXPECT_EQ(reqs[5].data, R"({"sceneName":"Main","sceneItemId":2,)"
                          R"("sceneItemTransform":{"positionX":70,"positionY":70}})");
  EXPECT_EQ(fake_->inputs(), (std::vector<std::string>{kVideo, kCarry, kSpeed}));

  // A second run finds everything there.
  obsws::Result again;
  res = AddOnce(overlayItems(), again);
  ASSERT_TRUE(res) << res.error().What();
  // With nothing created the list still marshals as [] and not as null.
  EXPECT_EQ(*json::Marshal(again), R"({"scene":"Main","created":[],"skipped":[")" + kVideo +
                                       R"(",")" + kCarry + R"(",")" + kSpeed + R"("]})");
  EXPECT_EQ(fake_->requests().size(), 8u);  // only the two lookups this time
}

TEST_F(AddSourcesTest, FirstFailureEndsTheRun) {
  struct Case {
    const char* name;
    std::vector<obsws::Item> items;
    std::string fail_type;  // empty: none
    // Calls of fail_type let through before the refusals begin: 1 lets A's transform pass and
    // refuses B's.
    int fail_after;
    std::string scene;
    std::vector<std::string> created;
    std::string error;
    std::vector<std::string> inputs;  // in the fake afterwards
  };
  // The second A is not in the input list read at the start, so it goes to CreateInput, which
  // refuses it; C is never reached. A refused transform leaves B in OBS but not in created, since
  // an item counts only after both requests.
  const Case cases[] = {
      {"same name twice",
       {{"A", "u", 1, 1}, {"B", "u", 1, 1}, {"A", "u", 1, 1}, {"C", "u", 1, 1}},
       "",
       0,
       "Main",
       {"A", "B"},
       "OBS CreateInput failed (601): A source already exists by that input name.",
       {"A", "B"}},
      {"transform refused",
       {{"A", "u", 1, 1}, {"B", "u", 1, 1}, {"C", "u", 1, 1}},
       "SetSceneItemTransform",
       1,
       "Main",
       {"A"},
       "OBS SetSceneItemTransform failed (600): gone",
       {"A", "B"}},
      {"input list refused",
       {{"A", "u", 1, 1}},
       "GetInputList",
       0,
       "Main",
       {},
       "OBS GetInputList failed (600): gone",
       {}},
      {"scene refused",
       {{"A", "u", 1, 1}},
       "GetCurrentProgramScene",
       0,
       "",
       {},
       "OBS GetCurrentProgramScene failed (600): gone",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartFake({.password = "pw", .scene = "Main"});
    if (!c.fail_type.empty()) fake_->FailRequests(c.fail_type, 600, "gone", c.fail_after);
    obsws::Result out;
    auto res = AddOnce(c.items, out);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().What(), c.error);
    EXPECT_EQ(out.Scene, c.scene);
    EXPECT_EQ(out.Created, c.created);
    EXPECT_TRUE(out.Skipped.empty());
    EXPECT_EQ(fake_->inputs(), c.inputs);
    // The refused request is the last one the fake saw: nothing is sent after a failure.
    EXPECT_EQ(types().back(), c.fail_type.empty() ? "CreateInput" : c.fail_type);
  }
}

}  // namespace
}  // namespace obsws_test
