// Client for OBS Studio's WebSocket server (obs-websocket protocol 5, RPC version 1, JSON):
// OBS's own websocket settings, the Hello/Identify handshake with its challenge-and-salt
// authentication, and requests sent one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/token.hpp"
#include "json/json.hpp"
#include "wire/wire.hpp"

namespace obsws {

namespace asio = boost::asio;

// How long Dial may take for the whole handshake, unless the caller says otherwise.
inline constexpr std::chrono::steady_clock::duration kDialTimeout = std::chrono::seconds(10);
// How long Close waits for OBS to answer the closing handshake.
inline constexpr std::chrono::steady_clock::duration kCloseTimeout = std::chrono::seconds(5);
// The largest message read from OBS.
inline constexpr std::size_t kReadLimit = 16 * 1024 * 1024;
// The port obs-websocket uses when its settings name none.
inline constexpr int kDefaultPort = 4455;

// The path of OBS's websocket settings file.
std::string DefaultConfigPath();
// The path of OBS's global settings file, where the websocket server of OBS 28 and 29 keeps
// its settings instead (section [OBSWebSocket]).
std::string DefaultGlobalIniPath();

// What the program takes from OBS's websocket settings.
struct ObsConfig {
  int port = kDefaultPort;
  std::string password;
  bool enabled = true;  // false only when the settings say the server is switched off
};

// Reads OBS's websocket settings file: "server_port" (0 or missing gives 4455),
// "server_password" (missing gives "") and "server_enabled" (only false switches it off).
core::Result<ObsConfig> ReadConfig(const std::string& path);

// Reads the [OBSWebSocket] section of OBS's global settings file: ServerPort, ServerPassword,
// AuthRequired (false drops the password) and ServerEnabled. Gives nothing when the file has
// no such section.
core::Result<std::optional<ObsConfig>> ReadGlobalIni(const std::string& path);

// OBS's websocket settings wherever this OBS keeps them: the settings file when it exists,
// else the global settings file. When neither holds them, or the server is switched off, the
// error tells the user what to do in OBS, followed by the paths looked at.
core::Result<ObsConfig> FindConfig(const std::string& json_path, const std::string& ini_path);

// The envelope of every obs-websocket message; "d" is kept as raw JSON text.
struct msg {
  int op = -1;  // a message without "op" never passes for a Hello
  json::Raw d;
};
constexpr auto jsonFields(std::type_identity<msg>) {
  return std::tuple{json::F("op", &msg::op), json::F("d", &msg::d)};
}

class Conn;

// Connects to url ("ws://localhost:4455"), and completes the handshake within `limit`.
asio::awaitable<core::Result<Conn>> Dial(core::Token tok, std::string url, std::string password,
                                         std::chrono::steady_clock::duration limit = kDialTimeout);

// One identified connection to OBS. Serves one caller at a time: a request reads until its
// own response, so concurrent requests would take each other's answers.
class Conn {
 public:
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  ~Conn();

  // Sends one request (with `data`, a JSON object text, as "requestData" when given) and
  // gives OBS's "responseData" as raw JSON text (empty when OBS sent none).
  asio::awaitable<core::Result<std::string>> Request(
      core::Token tok, std::string type, std::optional<std::string> data = std::nullopt);

  // Closing handshake with status 1000 (normal closure), bounded by `limit` and by `tok`: once
  // `tok` has ended, the connection is dropped without one.
  asio::awaitable<core::Result<void>> Close(
      core::Token tok, std::chrono::steady_clock::duration limit = kCloseTimeout);
  asio::awaitable<core::Result<void>> Close(
      std::chrono::steady_clock::duration limit = kCloseTimeout);

  using Stream = wire::WsStream;

 private:
  friend asio::awaitable<core::Result<Conn>> Dial(core::Token, std::string, std::string,
                                                  std::chrono::steady_clock::duration);
  explicit Conn(std::unique_ptr<Stream> ws);

  // Writes {"op": op, "d": data} as one text message.
  asio::awaitable<core::Result<void>> send(const core::Token& tok, int op, std::string_view data);
  // Reads one whole message (text or binary) and parses its envelope.
  asio::awaitable<core::Result<msg>> recv(const core::Token& tok);
  // Drops the connection without a closing handshake.
  void drop();

  std::unique_ptr<Stream> ws_;
  // Set once the connection failed; every later call gives this error.
  std::optional<core::Error> broken_;
};

// The keys and values of one section of an INI text, keys in lower case (names are matched
// in any case). Tolerates a UTF-8 byte order mark, CRLF line ends, comment lines (";" or "#")
// and blanks around names and values; a value runs to the end of its line, so a password
// may hold any character. A key given twice keeps its last value.
std::map<std::string, std::string> iniSection(std::string_view text, std::string_view section);

// Standard Base64 (with padding) of the SHA-256 digest of `text`.
std::string b64sha(std::string_view text);
// The obs-websocket 5 authentication text for a Hello's salt and challenge.
std::string authString(std::string_view password, std::string_view salt,
                       std::string_view challenge);

}  // namespace obsws
