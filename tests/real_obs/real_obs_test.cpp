// The program against a real OBS Studio: Debian's OBS with its obs-websocket, under Xvfb, with
// the browser-source module of this folder. Every result is read back from OBS itself over
// obs-websocket. Runs only through run.sh, which gives it a network of its own (loopback
// alone), a private /tmp and its own process tree.
//
//   KO_OVERLAY     the program
//   KO_OBS         OBS Studio
//   KO_OBS_MODULE  the browser-source module
//   KO_XVFB        Xvfb
// Its files go to a folder in /tmp, which run.sh makes a file system of the test's own.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "json/json.hpp"
#include "obsws/obsws.hpp"
#include "obsws/sources.hpp"
#include "wire/wire.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kObsPort = 4455;
constexpr std::string_view kPassword = "korvane-7Qe2";
const std::string kObsUrl = fmt::format("ws://127.0.0.1:{}", kObsPort);
// The scene collection has two scenes; the sources belong in the one on air.
constexpr std::string_view kScene = "Stream";
constexpr std::string_view kOtherScene = "Intro";

std::string required(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(fmt::format("{} is not set (run through run.sh)", name));
  return v;
}

void writeFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f.flush()) throw std::runtime_error("writing " + path.string());
}

std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The end of a log, for a failure's message.
std::string tail(const fs::path& path, std::size_t bytes = 3000) {
  const std::string all = readFile(path);
  return all.size() > bytes ? "…" + all.substr(all.size() - bytes) : all;
}

// Runs `aw` on `io` to its end and gives its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await std::move(aw);
        out.emplace(std::move(r));
      },
      [&](std::exception_ptr e) {
        failure = e;
        io.stop();  // a deadline's timer may still wait; it is released by its token
      });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("the coroutine did not finish");
  return std::move(*out);
}

// A process of the test, its output in a file. Stopped when it goes: SIGTERM, then SIGKILL.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, fs::path out,
        std::optional<int> pass_fd = std::nullopt)
      : out_(std::move(out)) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string_view v = *e;
      if (!env.contains(std::string(v.substr(0, v.find('='))))) vars.emplace_back(v);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (pass_fd) posix_spawn_file_actions_adddup2(&fa, *pass_fd, 3);
    const int err = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
      pid_ = -1;
      throw std::runtime_error(fmt::format("starting {}: {}", argv[0], std::strerror(err)));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  void Stop(std::chrono::milliseconds grace = 10s) {
    if (!Running()) return;
    kill(pid_, SIGTERM);
    for (auto waited = 0ms; waited < grace && Running(); waited += 50ms) {
      std::this_thread::sleep_for(50ms);
    }
    if (Running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  const fs::path& Output() const { return out_; }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// ---- what OBS says, over obs-websocket ----------------------------------------------------

struct inputEntry {
  std::string inputName;
  std::string inputKind;
};
constexpr auto jsonFields(std::type_identity<inputEntry>) {
  return std::tuple{json::F("inputName", &inputEntry::inputName),
                    json::F("inputKind", &inputEntry::inputKind)};
}
struct inputList {
  std::vector<inputEntry> inputs;
};
constexpr auto jsonFields(std::type_identity<inputList>) {
  return std::tuple{json::F("inputs", &inputList::inputs)};
}
struct kindList {
  std::vector<std::string> inputKinds;
};
constexpr auto jsonFields(std::type_identity<kindList>) {
  return std::tuple{json::F("inputKinds", &kindList::inputKinds)};
}
struct browserSettings {
  std::string url;
  std::int64_t width = 0;
  std::int64_t height = 0;
};
constexpr auto jsonFields(std::type_identity<browserSettings>) {
  return std::tuple{json::F("url", &browserSettings::url),
                    json::F("width", &browserSettings::width),
                    json::F("height", &browserSettings::height)};
}
struct settingsAnswer {
  std::string inputKind;
  browserSettings inputSettings;
};
constexpr auto jsonFields(std::type_identity<settingsAnswer>) {
  return std::tuple{json::F("inputKind", &settingsAnswer::inputKind),
                    json::F("inputSettings", &settingsAnswer::inputSettings)};
}
struct sceneItem {
  std::int64_t sceneItemId = 0;
  std::string sourceName;
  std::string inputKind;
  bool sceneItemEnabled = false;
};
constexpr auto jsonFields(std::type_identity<sceneItem>) {
  return std::tuple{json::F("sceneItemId", &sceneItem::sceneItemId),
                    json::F("sourceName", &sceneItem::sourceName),
                    json::F("inputKind", &sceneItem::inputKind),
                    json::F("sceneItemEnabled", &sceneItem::sceneItemEnabled)};
}
struct sceneItemList {
  std::vector<sceneItem> sceneItems;
};
constexpr auto jsonFields(std::type_identity<sceneItemList>) {
  return std::tuple{json::F("sceneItems", &sceneItemList::sceneItems)};
}
struct transform {
  double positionX = -1;
  double positionY = -1;
  double sourceWidth = -1;
  double sourceHeight = -1;
};
constexpr auto jsonFields(std::type_identity<transform>) {
  return std::tuple{json::F("positionX", &transform::positionX),
                    json::F("positionY", &transform::positionY),
                    json::F("sourceWidth", &transform::sourceWidth),
                    json::F("sourceHeight", &transform::sourceHeight)};
}
struct itemTransform {
  transform sceneItemTransform;
};
constexpr auto jsonFields(std::type_identity<itemTransform>) {
  return std::tuple{json::F("sceneItemTransform", &itemTransform::sceneItemTransform)};
}
struct currentScene {
  std::string currentProgramSceneName;
};
constexpr auto jsonFields(std::type_identity<currentScene>) {
  return std::tuple{json::F("currentProgramSceneName", &currentScene::currentProgramSceneName)};
}

// One browser source as OBS holds it: the input and its item in the scene on air.
struct Source {
  std::string name;
  std::string kind;
  std::string url;
  std::int64_t width = 0, height = 0;  // the input's settings
  std::int64_t item = 0;               // scene item id
  bool enabled = false;
  double x = 0, y = 0;                // the item's position
  double source_w = 0, source_h = 0;  // the size OBS takes from the source

  bool operator==(const Source&) const = default;
};

void PrintTo(const Source& s, std::ostream* os) {
  *os << fmt::format("{{{} kind={} url={} {}x{} item={} enabled={} at ({}, {}) source {}x{}}}",
                     s.name, s.kind, s.url, s.width, s.height, s.item, s.enabled, s.x, s.y,
                     s.source_w, s.source_h);
}

// Everything OBS holds that a run may change.
struct ObsState {
  std::vector<Source> sources;      // the scene on air's items, bottom to top
  std::vector<std::string> inputs;  // every input's name, sorted
  std::size_t other_scene_items = 0;

  bool operator==(const ObsState&) const = default;
};

template <class T>
T decode(const std::string& text) {
  T out{};
  if (auto r = json::Unmarshal(text, out); !r) {
    throw std::runtime_error(fmt::format("OBS answered {}: {}", text, r.error().What()));
  }
  return out;
}

std::string encode(const std::map<std::string, std::string>& strings,
                   const std::map<std::string, std::int64_t>& ints = {}) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : strings) {
    w.Key(k);
    w.String(v);
  }
  for (const auto& [k, v] : ints) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
  return std::move(w).Finish().value();
}

// The test's own connection to OBS.
class ObsClient {
 public:
  core::Result<void> Connect(std::chrono::steady_clock::duration limit = 10s) {
    conn_.reset();
    auto c = run(io_, obsws::Dial(core::Token(), kObsUrl, std::string(kPassword), limit));
    if (!c) return core::Fail(c.error());
    conn_.emplace(std::move(*c));
    return {};
  }

  core::Result<std::string> Request(std::string type,
                                    std::optional<std::string> data = std::nullopt) {
    if (!conn_) return core::Fail("not connected to OBS");
    const core::Token tok = core::Token().WithTimeout(io_.get_executor(), 30s);
    auto r = run(io_, conn_->Request(tok, std::move(type), std::move(data)));
    tok.Cancel();
    return r;
  }

  // A request OBS must answer with success.
  std::string Ask(std::string type, std::optional<std::string> data = std::nullopt) {
    auto r = Request(std::move(type), std::move(data));
    if (!r) throw std::runtime_error(r.error().What());
    return *r;
  }

  ObsState State() {
    ObsState st;
    for (const auto& in : decode<inputList>(Ask("GetInputList")).inputs) {
      st.inputs.push_back(in.inputName);
    }
    std::sort(st.inputs.begin(), st.inputs.end());
    const auto items = decode<sceneItemList>(
        Ask("GetSceneItemList", encode({{"sceneName", std::string(kScene)}})));
    for (const auto& it : items.sceneItems) {
      Source s{.name = it.sourceName, .item = it.sceneItemId, .enabled = it.sceneItemEnabled};
      const auto in =
          decode<settingsAnswer>(Ask("GetInputSettings", encode({{"inputName", it.sourceName}})));
      s.kind = in.inputKind;
      s.url = in.inputSettings.url;
      s.width = in.inputSettings.width;
      s.height = in.inputSettings.height;
      const auto t = decode<itemTransform>(
          Ask("GetSceneItemTransform",
              encode({{"sceneName", std::string(kScene)}}, {{"sceneItemId", it.sceneItemId}})));
      s.x = t.sceneItemTransform.positionX;
      s.y = t.sceneItemTransform.positionY;
      s.source_w = t.sceneItemTransform.sourceWidth;
      s.source_h = t.sceneItemTransform.sourceHeight;
      st.sources.push_back(std::move(s));
    }
    st.other_scene_items =
        decode<sceneItemList>(
            Ask("GetSceneItemList", encode({{"sceneName", std::string(kOtherScene)}})))
            .sceneItems.size();
    return st;
  }

  // Removes every input, so that each test starts from the same empty scenes. OBS lets go
  // of a removed input once nothing holds it any more: until then the list still names it.
  void RemoveInputs() {
    for (int i = 0; i < 200; ++i) {
      const auto inputs = decode<inputList>(Ask("GetInputList")).inputs;
      if (inputs.empty()) return;
      for (const auto& in : inputs) {
        (void)Request("RemoveInput", encode({{"inputName", in.inputName}}));
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("OBS kept inputs that were removed");
  }

  void Close() {
    if (conn_) (void)run(io_, conn_->Close());
    conn_.reset();
  }

 private:
  asio::io_context io_;
  std::optional<obsws::Conn> conn_;
};

// ---- the program ----------------------------------------------------------------------------

struct Answer {
  int status = 0;
  std::string body;
};

asio::awaitable<Answer> post(std::uint16_t port, std::string target) {
  const auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream s(ex);
  s.expires_after(60s);
  auto connecting = s.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                    asio::as_tuple(asio::use_awaitable));
  auto [cec] = co_await std::move(connecting);
  if (cec) co_return Answer{0, "connect: " + cec.message()};
  http::request<http::empty_body> req{http::verb::post, target, 11};
  req.set(http::field::host, fmt::format("localhost:{}", port));
  req.set("X-Overlay", "1");
  req.prepare_payload();
  auto writing = wire::Write(s, req);
  auto [wec, wn] = co_await std::move(writing);
  if (wec) co_return Answer{0, "write: " + wec.message()};
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  auto reading = wire::Read(s, buf, parser);
  auto [rec, rn] = co_await std::move(reading);
  if (rec) co_return Answer{0, "read: " + rec.message()};
  const auto& res = parser.get();
  co_return Answer{static_cast<int>(res.result_int()), res.body()};
}

std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  return !ec;
}

// The overlay program, reading OBS's settings below `xdg` ($XDG_CONFIG_HOME/obs-studio), with
// its own settings in a file of its own.
class Overlay {
 public:
  Overlay(const fs::path& work, const std::string& name, const fs::path& xdg) : port_(freePort()) {
    // Two metrics, one with a label of its own: the names and addresses come from these.
    auto cfg = config::Defaults();
    for (auto& [key, m] : cfg.Metrics) m.On = key == "carry" || key == "total";
    cfg.Metrics["total"].Label = "Distance";
    const fs::path dir = work / name;
    writeFile(dir / "settings.json", config::Encode(cfg).value());
    child_.emplace(std::vector<std::string>{required("KO_OVERLAY"), "-config",
                                            (dir / "settings.json").string(), "-port",
                                            std::to_string(port_), "-korvane", "127.0.0.1:1"},
                   std::map<std::string, std::string>{{"XDG_CONFIG_HOME", xdg.string()},
                                                      {"HOME", (dir / "home").string()}},
                   dir / "output.txt");
    for (int i = 0; i < 300 && child_->Running() && !accepts(port_); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    if (!accepts(port_)) {
      throw std::runtime_error("the program did not start:\n" + tail(child_->Output()));
    }
  }

  Answer Press(std::string target = "/api/add-sources") {
    asio::io_context io;
    return run(io, post(port_, std::move(target)));
  }

  std::string Base() const { return fmt::format("http://localhost:{}", port_); }
  std::string Log() const { return tail(child_->Output()); }

 private:
  std::uint16_t port_;
  std::optional<Child> child_;
};

// ---- OBS --------------------------------------------------------------------------------------

// Xvfb and OBS, started once for every test; OBS again when a test stopped it.
class Obs {
 public:
  static Obs& Get() {
    static Obs obs;
    return obs;
  }

  const fs::path& Work() const { return work_; }
  // OBS's settings folder ($XDG_CONFIG_HOME of OBS).
  fs::path ConfigHome() const { return work_ / "obs-home" / ".config"; }

  void Start() {
    if (obs_ && obs_->Running()) return;
    obs_.reset();
    const fs::path home = work_ / "obs-home";
    obs_.emplace(std::vector<std::string>{required("KO_OBS"), "--multi", "--minimize-to-tray"},
                 std::map<std::string, std::string>{{"HOME", home.string()},
                                                    {"XDG_CONFIG_HOME", ConfigHome().string()},
                                                    {"XDG_RUNTIME_DIR", (work_ / "run").string()},
                                                    {"DISPLAY", display_},
                                                    {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                                    {"LANG", "C.UTF-8"}},
                 work_ / "obs-output.txt");
    // Ready once its websocket server takes a login: a few seconds.
    ObsClient probe;
    core::Result<void> up = core::Fail("not tried");
    for (int i = 0; i < 300 && obs_->Running(); ++i) {
      up = probe.Connect(2s);
      if (up) break;
      std::this_thread::sleep_for(200ms);
    }
    if (!up) {
      throw std::runtime_error(
          fmt::format("OBS did not come up ({}):\n{}", up.error().What(), tail(obs_->Output())));
    }
    const auto kinds = decode<kindList>(probe.Ask("GetInputKindList")).inputKinds;
    if (std::find(kinds.begin(), kinds.end(), "browser_source") == kinds.end()) {
      throw std::runtime_error("OBS has no browser_source input kind (module not loaded?):\n" +
                               tail(obs_->Output()));
    }
    probe.Close();
  }

  void Stop() {
    if (obs_) obs_->Stop();
    obs_.reset();
  }

  std::string Log() const { return obs_ ? tail(obs_->Output()) : std::string(); }

 private:
  Obs() {
    checkIsolated();
    std::string dir = (fs::temp_directory_path() / "real-obs-XXXXXX").string();
    if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp " + dir);
    work_ = dir;
    fs::create_directories(work_ / "run");
    fs::permissions(work_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    writeObsSettings();
    startDisplay();
  }

  // obs-websocket listens on every interface and OBS fetches its services list at start-up:
  // neither may reach past this machine's loopback.
  static void checkIsolated() {
    std::ifstream dev("/proc/net/dev");
    std::string line;
    std::vector<std::string> others;
    while (std::getline(dev, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      if (name != "lo") others.push_back(name);
    }
    if (!others.empty()) {
      throw std::runtime_error(
          fmt::format("network interfaces besides lo ({}): run this test through run.sh",
                      fmt::join(others, ", ")));
    }
  }

  // OBS 29 as a streamer has it set up: past the first-run wizard, its websocket server on
  // with a password (in global.ini, where OBS 28 and 29 keep it), the browser module
  // installed, and a scene collection of two scenes, the second on air.
  void writeObsSettings() {
    const fs::path obs = ConfigHome() / "obs-studio";
    writeFile(obs / "global.ini", fmt::format(R"([General]
Pre19Defaults=false
Pre21Defaults=false
Pre23Defaults=false
Pre24.1Defaults=false
FirstRun=true
Language=en-US

[Basic]
Profile=Korvane test
ProfileDir=Korvane_test
SceneCollection=Korvane test
SceneCollectionFile=Korvane_test

[OBSWebSocket]
FirstLoad=false
ServerEnabled=true
ServerPort={}
AlertsEnabled=false
AuthRequired=true
ServerPassword={}
)",
                                              kObsPort, kPassword));
    writeFile(obs / "basic/profiles/Korvane_test/basic.ini", R"([General]
Name=Korvane test

[Video]
BaseCX=1920
BaseCY=1080
OutputCX=1280
OutputCY=720
)");
    const auto scene = [](std::string_view name) {
      return fmt::format(
          R"({{"id":"scene","versioned_id":"scene","name":"{}","enabled":true,"flags":0,)"
          R"("mixers":0,"settings":{{"items":[],"id_counter":0,"custom_size":false}}}})",
          name);
    };
    writeFile(obs / "basic/scenes/Korvane_test.json",
              fmt::format(R"({{"name":"Korvane test","current_scene":"{0}",)"
                          R"("current_program_scene":"{0}","scene_order":[{{"name":"{1}"}},)"
                          R"({{"name":"{0}"}}],"sources":[{2},{3}],"groups":[],)"
                          R"("transitions":[],"current_transition":"Fade",)"
                          R"("transition_duration":300}})",
                          kScene, kOtherScene, scene(kOtherScene), scene(kScene)));
    // A user's plugin: plugins/<name>/bin/64bit/<name>.so with its data folder beside it.
    const fs::path plugin = obs / "plugins/test-browser-source";
    fs::create_directories(plugin / "bin/64bit");
    fs::create_directories(plugin / "data");
    fs::copy_file(required("KO_OBS_MODULE"), plugin / "bin/64bit/test-browser-source.so",
                  fs::copy_options::overwrite_existing);
  }

  // Xvfb names the display it took once it is ready for clients.
  void startDisplay() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Above 3, so that the child's dup2 to 3 always makes a new descriptor.
    const int high = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    close(fds[1]);
    fds[1] = high;
    try {
      xvfb_.emplace(std::vector<std::string>{required("KO_XVFB"), "-displayfd", "3", "-screen", "0",
                                             "1280x720x24", "-nolisten", "tcp"},
                    std::map<std::string, std::string>{}, work_ / "xvfb-output.txt", fds[1]);
    } catch (...) {
      close(fds[0]);
      close(fds[1]);
      throw;
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      throw std::runtime_error("Xvfb did not start:\n" + tail(xvfb_->Output()));
    }
    display_ = ":" + number;
  }

  fs::path work_;
  std::string display_;
  std::optional<Child> xvfb_;
  std::optional<Child> obs_;
};

// ---- the tests --------------------------------------------------------------------------------

class RealObs : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { Obs::Get().Stop(); }

  void SetUp() override {
    Obs::Get().Start();
    Connect();
    obs_.RemoveInputs();
  }
  void TearDown() override {
    obs_.Close();
    if (HasFailure()) std::cerr << "OBS's output:\n" << Obs::Get().Log() << "\n";
  }

  void Connect() {
    auto c = obs_.Connect();
    ASSERT_TRUE(c) << c.error().What();
  }

  // The program finds the settings in OBS's own folder: global.ini, as OBS 29 keeps them.
  Overlay WithObsOwnSettings(const std::string& name) {
    EXPECT_FALSE(
        fs::exists(Obs::Get().ConfigHome() / "obs-studio/plugin_config/obs-websocket/config.json"));
    return Overlay(Obs::Get().Work(), name, Obs::Get().ConfigHome());
  }
  // The program finds only OBS 30's websocket settings file, with the given password.
  Overlay WithSettingsFile(const std::string& name, std::string_view password) {
    const fs::path xdg = Obs::Get().Work() / name / "xdg";
    writeFile(xdg / "obs-studio/plugin_config/obs-websocket/config.json",
              fmt::format(R"({{"alerts_enabled":false,"auth_required":true,"first_load":false,)"
                          R"("server_enabled":true,"server_password":"{}","server_port":{}}})",
                          password, kObsPort));
    return Overlay(Obs::Get().Work(), name, xdg);
  }

  // The sources every run of these tests makes, in order, for the program at `base`.
  static std::vector<Source> expected(const std::string& base, bool extra) {
    struct page {
      std::string name, path;
      int w, h;
    };
    std::vector<page> pages = {{"Video", "/video", 402, 200},
                               {"Carry", "/metric/carry", 300, 120},
                               {"Distance", "/metric/total", 300, 120}};
    if (extra) {
      pages.push_back({"Ball flight", "/flight", 960, 540});
      pages.push_back({"Session", "/session", 720, 400});
    }
    std::vector<Source> out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const auto& p = pages[i];
      const double at = 40 + 30 * static_cast<double>(i);
      out.push_back({.name = "Korvane \u2013 " + p.name,
                     .kind = "browser_source",
                     .url = base + p.path,
                     .width = p.w,
                     .height = p.h,
                     .enabled = true,
                     .x = at,
                     .y = at,
                     .source_w = static_cast<double>(p.w),
                     .source_h = static_cast<double>(p.h)});
    }
    return out;
  }

  // What OBS holds, scene item ids aside (OBS numbers them), checked to be distinct.
  ObsState stateWithoutIds() {
    ObsState st = obs_.State();
    std::set<std::int64_t> ids;
    for (auto& s : st.sources) {
      EXPECT_TRUE(ids.insert(s.item).second) << "scene item " << s.item << " twice";
      s.item = 0;
    }
    return st;
  }

  static std::vector<std::string> names(const std::vector<Source>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources) out.push_back(s.name);
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  static obsws::Result result(const Answer& a) {
    obsws::Result r;
    EXPECT_TRUE(json::Unmarshal(a.body, r)) << a.body;
    return r;
  }

  ObsClient obs_;
};

// A first press creates the video and the metric sources in the scene on air, cascading, and a
// second press finds them all and changes nothing; the program finds OBS's websocket settings
// in either file.
TEST_F(RealObs, AddSourcesFromEitherSettingsFile) {
  struct Case {
    const char* name;
    bool own_settings;  // OBS's own global.ini, else an OBS 30 settings file
  };
  for (const Case c : {Case{"global.ini", true}, Case{"config.json", false}}) {
    SCOPED_TRACE(c.name);
    obs_.RemoveInputs();
    Overlay overlay =
        c.own_settings ? WithObsOwnSettings(c.name) : WithSettingsFile(c.name, kPassword);
    const auto want = expected(overlay.Base(), false);

    const Answer first = overlay.Press();
    ASSERT_EQ(first.status, 200) << first.body << "\n" << overlay.Log();
    const auto r = result(first);
    EXPECT_EQ(r.Scene, kScene);
    EXPECT_EQ(r.Created, names(want));
    EXPECT_TRUE(r.Skipped.empty());

    const ObsState after = stateWithoutIds();
    EXPECT_EQ(after.sources, want);
    EXPECT_EQ(after.inputs, sorted(names(want)));
    EXPECT_EQ(after.other_scene_items, 0u);

    const ObsState exact = obs_.State();
    const Answer second = overlay.Press();
    ASSERT_EQ(second.status, 200) << second.body;
    const auto again = result(second);
    EXPECT_EQ(again.Scene, kScene);
    EXPECT_TRUE(again.Created.empty());
    EXPECT_EQ(again.Skipped, names(want));
    EXPECT_EQ(obs_.State(), exact) << "a second press changed OBS";
  }
}

// "?extra=1" adds the ball-flight and the session page after the metrics; a later plain press
// neither adds nor names them.
TEST_F(RealObs, ExtraPagesWhenAskedFor) {
  Overlay overlay = WithObsOwnSettings("extra");
  const auto want = expected(overlay.Base(), true);

  const Answer res = overlay.Press("/api/add-sources?extra=1");
  ASSERT_EQ(res.status, 200) << res.body << "\n" << overlay.Log();
  EXPECT_EQ(result(res).Created, names(want));
  const ObsState after = stateWithoutIds();
  EXPECT_EQ(after.sources, want);
  EXPECT_EQ(after.inputs, sorted(names(want)));

  const ObsState exact = obs_.State();
  const Answer plain = overlay.Press();
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_TRUE(result(plain).Created.empty());
  EXPECT_EQ(result(plain).Skipped, names(expected(overlay.Base(), false)));
  EXPECT_EQ(obs_.State(), exact);
}

// Two presses at once: one creates every source, the other waits for it and finds them.
TEST_F(RealObs, TwoPressesAtOnceCreateEachSourceOnce) {
  Overlay overlay = WithSettingsFile("twice", kPassword);
  const auto want = expected(overlay.Base(), false);

  auto one = std::async(std::launch::async, [&] { return overlay.Press(); });
  auto two = std::async(std::launch::async, [&] { return overlay.Press(); });
  const Answer answers[] = {one.get(), two.get()};
  std::vector<std::size_t> created;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body << "\n" << overlay.Log();
    const auto r = result(a);
    EXPECT_EQ(r.Created.size() + r.Skipped.size(), want.size()) << a.body;
    created.push_back(r.Created.size());
  }
  std::sort(created.begin(), created.end());
  EXPECT_EQ(created, (std::vector<std::size_t>{0, want.size()}));
  const ObsState after = stateWithoutIds();
  EXPECT_EQ(after.sources, want);
  EXPECT_EQ(after.inputs, sorted(names(want)));
}

// A wrong password and OBS not running end the run with their errors, and nothing is created.
TEST_F(RealObs, WrongPasswordAndObsNotRunning) {
  Overlay wrong = WithSettingsFile("wrong-password", "not-the-password");
  const Answer refused = wrong.Press();
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(refused.body.starts_with("OBS refused the connection (wrong websocket password?): "))
      << refused.body;
  EXPECT_EQ(obs_.State(), ObsState{}) << "something was created";

  Overlay overlay = WithObsOwnSettings("not-running");
  obs_.Close();
  Obs::Get().Stop();
  const Answer gone = overlay.Press();
  EXPECT_EQ(gone.status, 502);
  EXPECT_TRUE(gone.body.starts_with(fmt::format(
      "can't reach OBS at ws://localhost:{} (is OBS running with its WebSocket server on?): ",
      kObsPort)))
      << gone.body;
}

}  // namespace
