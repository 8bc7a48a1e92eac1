/*
 * Adds browser sources to OBS through a fixed series of requests, each awaited before the next is
 * sent. AddSources first learns the current scene and the names of the existing inputs. For each
 * new item it then creates the input and uses the scene item id from that answer to position it.
 * The small structs are the JSON bodies of these requests and responses, and the jsonFields
 * overload next to each maps its members to JSON keys.
 */
#include "obsws/sources.hpp"

#include <set>

namespace obsws {

namespace {

struct currentScene {
  std::string currentProgramSceneName;
};
constexpr auto jsonFields(std::type_identity<currentScene>) {
  return std::tuple{json::F("currentProgramSceneName", &currentScene::currentProgramSceneName)};
}

struct inputEntry {
  std::string inputName;
};
constexpr auto jsonFields(std::type_identity<inputEntry>) {
  return std::tuple{json::F("inputName", &inputEntry::inputName)};
}

struct inputList {
  std::vector<inputEntry> inputs;
};
constexpr auto jsonFields(std::type_identity<inputList>) {
  return std::tuple{json::F("inputs", &inputList::inputs)};
}

struct browserSettings {
  std::string url;
  int width = 0;
  int height = 0;
  bool reroute_audio = false;
  bool shutdown = false;
};
constexpr auto jsonFields(std::type_identity<browserSettings>) {
  return std::tuple{json::F("url", &browserSettings::url),
                    json::F("width", &browserSettings::width),
                    json::F("height", &browserSettings::height),
                    json::F("reroute_audio", &browserSettings::reroute_audio),
                    json::F("shutdown", &browserSettings::shutdown)};
}

// One request both creates the input and puts it in the scene. AddSources leaves inputKind and
// sceneItemEnabled at their defaults, so each new source is an enabled browser source.
struct createInput {
  std::string sceneName;
  std::string inputName;
  std::string inputKind = "browser_source";
  bool sceneItemEnabled = true;
  browserSettings inputSettings;
};
constexpr auto jsonFields(std::type_identity<createInput>) {
  return std::tuple{json::F("sceneName", &createInput::sceneName),
                    json::F("inputName", &createInput::inputName),
                    json::F("inputKind", &createInput::inputKind),
                    json::F("sceneItemEnabled", &createInput::sceneItemEnabled),
                    json::F("inputSettings", &createInput::inputSettings)};
}

struct createdItem {
  std::int64_t sceneItemId = 0;
};
constexpr auto jsonFields(std::type_identity<createdItem>) {
  return std::tuple{json::F("sceneItemId", &createdItem::sceneItemId)};
}

struct position {
  std::int64_t positionX = 0;
  std::int64_t positionY = 0;
};
constexpr auto jsonFields(std::type_identity<position>) {
  return std::tuple{json::F("positionX", &position::positionX),
                    json::F("positionY", &position::positionY)};
}

struct setTransform {
  std::string sceneName;
  std::int64_t sceneItemId = 0;
  position sceneItemTransform;
};
constexpr auto jsonFields(std::type_identity<setTransform>) {
  return std::tuple{json::F("sceneName", &setTransform::sceneName),
                    json::F("sceneItemId", &setTransform::sceneItemId),
                    json::F("sceneItemTransform", &setTransform::sceneItemTransform)};
}

// A response that does not decode (or an absent one) counts as one with zero values.
template <class T>
T decodeOr(const std::string& raw) {
  // Starting again from T{} drops anything a failed decode may have left behind, so callers see
  // either a decoded value or the defaults.
  T out{};
  if (!json::Unmarshal(raw, out)) out = T{};
  return out;
}

}  // namespace

asio::awaitable<core::Result<void>> AddSources(core::Token tok, Conn& conn, std::vector<Item> items,
                                               Result& out) {
  // Cleared before the first request, so a reused `out` carries no old names even when that
  // request fails.
  out = Result{};

  auto askScene = conn.Request(tok, "GetCurrentProgramScene");
  auto scene = co_await std::move(askScene);
  if (!scene) co_return core::Fail(scene.error());
  // The scene is read once and used for the whole run: switching scenes in OBS meanwhile does not
  // spread the items over two scenes.
  out.Scene = decodeOr<currentScene>(*scene).currentProgramSceneName;

  auto askInputs = conn.Request(tok, "GetInputList");
  auto list = co_await std::move(askInputs);
  if (!list) co_return core::Fail(list.error());
  std::set<std::string> existing;
  for (auto& in : decodeOr<inputList>(*list).inputs) existing.insert(std::move(in.inputName));

  // Counts placed items only, so a skipped one leaves no gap in the cascade: of A, B and C with B
  // already there, A goes to 40 and C to 70.
  std::int64_t created = 0;
  for (const Item& item : items) {
    if (existing.contains(item.Name)) {
      out.Skipped.push_back(item.Name);
      continue;
    }
    createInput req;
    req.sceneName = out.Scene;
    req.inputName = item.Name;
    // The two flags not named here, reroute_audio and shutdown, stay false.
    req.inputSettings = {.url = item.URL, .width = item.W, .height = item.H};
    auto data = json::Marshal(req);
    if (!data) co_return core::Fail(data.error());
    auto create = conn.Request(tok, "CreateInput", std::move(*data));
    auto made = co_await std::move(create);
    if (!made) co_return core::Fail(made.error());

    // The same offset serves both axes. The third source created has created == 2 and lands at 40
    // + 30 * 2 = 100, that is (100, 100).
    const std::int64_t p = 40 + 30 * created;
    const setTransform move{.sceneName = out.Scene,
                            .sceneItemId = decodeOr<createdItem>(*made).sceneItemId,
                            .sceneItemTransform = {.positionX = p, .positionY = p}};
    data = json::Marshal(move);
    if (!data) co_return core::Fail(data.error());
    auto place = conn.Request(tok, "SetSceneItemTransform", std::move(*data));
    auto moved = co_await std::move(place);
    if (!moved) co_return core::Fail(moved.error());

    // An item is listed, and moves the cascade on, once both its requests have succeeded.
    out.Created.push_back(item.Name);
    ++created;
  }
  co_return core::Result<void>{};
}

}  // namespace obsws
