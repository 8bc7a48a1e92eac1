#include "app/app.hpp"

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/flags.hpp"
#include "app/log.hpp"
#include "config/config.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "core/text.hpp"
#include "core/token.hpp"
#include "korvane/client.hpp"
#include "overlay/hub.hpp"
#include "overlay/session.hpp"
#include "platform/platform.hpp"
#include "server/http_server.hpp"
#include "server/listen.hpp"
#include "server/server.hpp"

extern const char* const kRevision;

namespace app {

namespace asio = boost::asio;

bool isAddrInUse(const core::Error& err) {
  for (const core::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Code() && platform::IsAddrInUse(e->Code())) return true;
  }
  return false;
}

namespace {

// Makes an object that lives until the process ends: the event loop and what its tasks use,
// which Main leaves behind when it returns. They stay reachable from here, so a leak checker
// sees them for what they are; nothing ever destroys them (not even at exit, while the tasks'
// threads may still run).
template <class T, class... Args>
T& keepForever(Args&&... args) {
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  static std::mutex mu;
  auto made = std::make_shared<T>(std::forward<Args>(args)...);
  std::lock_guard lock(mu);
  kept->push_back(made);
  return *made;
}

// Logs every request before it is handled, refused ones included.
server::Handler withRequestLog(server::Handler next) {
  return [next = std::move(next)](
             server::Exchange& exch) -> asio::awaitable<std::optional<server::Reply>> {
    const auto& req = exch.req;
    std::string_view origin;
    if (auto it = req.find(server::http::field::origin); it != req.end()) origin = it->value();
    core::Logf("{} {} (host {}, origin {})", std::string_view(req.method_string()),
               std::string_view(req.target()), std::string_view(req[server::http::field::host]),
               core::Quote(origin));
    auto handled = next(exch);
    co_return co_await std::move(handled);
  };
}

// What the command line says.
struct options {
  std::string config_path = config::DefaultPath();
  std::int64_t port = 0;
  std::string korvane_host;
  bool verbose = false;
  std::string log_path;
};

// 1. Flags. Gives the exit code when the program ends here (help, or a bad flag).
std::optional<int> parseFlags(const std::vector<std::string>& args, options& opt) {
  FlagSet flags("korvane-overlay");
  flags.String("config", &opt.config_path, "settings file");
  flags.Int("port", &opt.port, "listen port on localhost (overrides the settings file)");
  flags.String("korvane", &opt.korvane_host, "Korvane address (overrides the settings file)");
  flags.Bool("v", &opt.verbose, "log every request (for troubleshooting)");
  flags.String("log", &opt.log_path, "also write the log to this file (for running hidden)");
  std::string message;
  switch (flags.Parse(args, &message)) {
    case FlagSet::Outcome::Help:
      platform::WriteStderr(flags.Usage());
      return 0;
    case FlagSet::Outcome::Error:
      platform::WriteStderr(message + "\n" + flags.Usage());
      return 2;
    case FlagSet::Outcome::Ok:
      break;
  }
  return std::nullopt;
}

// 2, 3. Logging.
core::Logger& startLogging(const std::string& log_path) {
  auto& logger = core::Logger::Get();
  logger.SetPrefix(core::Logger::Prefix::TimeOfDay);
  if (!log_path.empty()) {
    auto f = openLog(log_path);
    if (!f) core::Fatalf("log file: {}", f.error());
    logger.SetPrefix(core::Logger::Prefix::DateAndTime);
    logger.SetFile(std::make_shared<platform::File>(std::move(*f)));
  }
  return logger;
}

// 4-6. Settings, overrides, validation.
config::Config loadSettings(const options& opt) {
  auto loaded = config::Load(opt.config_path);
  if (!loaded) core::Fatalf("settings: {}", loaded.error());
  config::Config cfg = std::move(*loaded);
  if (opt.port > 0) {
    cfg.Port = static_cast<decltype(cfg.Port)>(std::min<std::int64_t>(opt.port, 1 << 30));
  }
  if (!opt.korvane_host.empty()) cfg.Korvane = opt.korvane_host;
  cfg.Validate();
  return cfg;
}

// 7. Listeners, or the program ends with what stands in the way.
std::vector<server::tcp::acceptor> listenOrExit(asio::io_context& io, int port) {
  auto listeners = server::Listen(io, port);
  if (listeners) return std::move(*listeners);
  if (isAddrInUse(listeners.error())) {
    core::Fatalf("port {} already in use — is korvane-overlay already running?", port);
  }
  for (const core::Error* e = &listeners.error(); e != nullptr; e = e->Cause()) {
    if (auto hint = platform::PortRefusal(e->Code(), port); !hint.empty()) core::Fatal(hint);
  }
  core::Fatalf("listen on port {}: {}", port, listeners.error());
}

// 13. Banner.
void printBanner(const config::Config& cfg, const std::string& config_path,
                 const std::string& shots_where) {
  const std::string base = fmt::format("http://localhost:{}", cfg.Port);
  core::Logf("korvane-overlay {} — settings {}", kRevision, config_path);
  core::Logf("Korvane: {}", cfg.Korvane);
  core::Logf("Dock (OBS → Docks → Custom Browser Docks): {}/dock", base);
  core::Logf("Video source: {}/video   Panel: {}/panel   One metric: {}/metric/carry", base, base,
             base);
  core::Logf("Ball flight: {}/flight   Session: {}/session   (shots kept in {})", base, base,
             shots_where);
}

// 16. Shutdown on the run token. The loop stops only once the shutdown is over (at most its
// 2 s): replies under way finish and pages are told the server is going away.
void shutDownOnStop(asio::io_context& io, const core::Token& run,
                    std::shared_ptr<server::HttpServer> http) {
  core::Spawn(
      io,
      [run, http, &io]() -> asio::awaitable<void> {
        auto stopped = run.Wait();
        co_await std::move(stopped);
        auto shutdown = http->Shutdown(std::chrono::seconds(2));
        co_await std::move(shutdown);
        io.stop();
      },
      "shutdown", [&io] { io.stop(); });
}

// 17, 18. Serves on every listener. Once the shutdown has begun every serving task ends with
// ErrServerClosed; any other end is a failure that ends the program at once. Gives where the
// first serving task's end goes.
const std::optional<core::Error>& serveAll(asio::io_context& io,
                                           std::vector<server::tcp::acceptor> listeners,
                                           std::shared_ptr<server::HttpServer> http) {
  auto& acceptors = keepForever<std::vector<server::tcp::acceptor>>(std::move(listeners));
  auto& first = keepForever<std::optional<core::Error>>();
  for (auto& l : acceptors) {
    core::Spawn(
        io,
        [&io, &first, &l, http]() -> asio::awaitable<void> {
          std::optional<core::Error> err;
          try {
            auto serving = http->Serve(l);
            auto served = co_await std::move(serving);
            err = std::move(served);
          } catch (const std::exception& e) {
            err = core::Error(fmt::format("http: serve: {}", e.what()));
          }
          if (first) co_return;
          first = std::move(err);
          if (!core::Is(*first, server::ErrServerClosed)) io.stop();
        },
        "serving");
  }
  return first;
}

// What is under way is finished before the program says it has stopped: a save of the
// settings (on Windows a closing console ends the process soon after that) and the session's
// last shot (the writer thread ends with the process).
void finishWrites(server::Server& srv, core::Logger& logger) {
  srv.FinishSaves();
  if (!srv.Shots->Flush(std::chrono::seconds(5))) {
    core::Logf("shots database {}: the last change may not have been written", srv.Shots->Path());
  }
  core::Log("stopped");
  (void)logger.Flush(std::chrono::seconds(2));
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  options opt;
  if (auto code = parseFlags(args, opt)) return *code;
  auto& logger = startLogging(opt.log_path);
  const config::Config cfg = loadSettings(opt);
  const std::string& config_path = opt.config_path;

  // 7. Listeners. The event loop and everything its tasks use are deliberately never torn
  // down: the program returns as soon as the first serving task reports, and the tasks still
  // running end with the process.
  auto& io = keepForever<asio::io_context>();
  auto listeners = listenOrExit(io, static_cast<int>(cfg.Port));
  // What a killed copy of the program left behind can go; a copy that runs on the same folder
  // under another port keeps the files of the saves it is making.
  config::RemoveTempFiles(config_path);

  // 8-10. Hub, launch-monitor client, session, web server.
  auto hub = overlay::NewHub();
  auto link = std::make_shared<korvane::Client>();
  link->Host = cfg.Korvane;
  std::shared_ptr<const korvane::Client> client = std::move(link);
  auto session = std::make_shared<overlay::Session>(client, hub);
  auto srv = server::New(hub, session, config_path, cfg);
  // The shots live beside the settings.
  srv->Shots = std::make_shared<overlay::ShotLog>(platform::FromPath(
      platform::ToPath(config_path).parent_path() / platform::ToPath("shots.db")));

  // 11. The run token ends on an interrupt or termination signal.
  core::Token run;
  auto signals = std::make_unique<platform::StopSignals>(io, [run] { run.Cancel(); });

  // 12. The session runs on its own.
  session->Start(io.get_executor(), run);
  core::Spawn(io, srv->RecordSession(run), "session recorder");

  printBanner(cfg, config_path, srv->Shots->Where());

  // 14, 15. The HTTP server.
  server::Handler handler = srv->Handler();
  if (opt.verbose) handler = withRequestLog(std::move(handler));
  auto http = std::make_shared<server::HttpServer>(io.get_executor(), std::move(handler));
  shutDownOnStop(io, run, http);
  const auto& first = serveAll(io, std::move(listeners), http);
  io.run();
  if (first && !core::Is(*first, server::ErrServerClosed)) core::Fatal(first->What());
  finishWrites(*srv, logger);

  // 19. Release the signals and return without waiting for the other tasks.
  signals.reset();
  return 0;
}

}  // namespace app
