// Everything that differs between Windows and POSIX systems. Two implementations:
// posix.cpp and windows.cpp; nothing outside this folder calls the operating system directly.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// ---- environment and well-known folders -------------------------------------------------

// The command-line arguments after the program name, as UTF-8 (on Windows taken from the
// wide command line, so names outside the ANSI code page survive).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// The value of an environment variable as UTF-8, empty when unset.
std::string GetEnv(const char* name);

// Path conversions: every path text in the program is UTF-8.
std::filesystem::path ToPath(std::string_view utf8);
std::string FromPath(const std::filesystem::path& p);

// The user's settings folder (%APPDATA%; $XDG_CONFIG_HOME, else $HOME/.config), or empty when
// it cannot be determined.
std::string UserConfigDir();

// The folders where installed fonts live, for all users first, then the current user.
std::vector<std::string> DefaultFontDirs();

// OBS's websocket settings file.
std::string ObsWebsocketConfigPath();
// OBS's global settings file (global.ini in OBS's settings folder).
std::string ObsGlobalIniPath();

// ---- time -------------------------------------------------------------------------------

struct CivilTime {
  int year, month, day, hour, minute, second;
};
// The local calendar time of `t` in the system's time zone.
CivilTime LocalTime(std::chrono::system_clock::time_point t);

// ---- process ----------------------------------------------------------------------------

// Calls `on_stop` on the io_context's thread when the process is asked to stop: SIGINT or
// SIGTERM here; Ctrl+C, Ctrl+Break, closing the console, log-off or shutdown on Windows.
// Destroying the returned object releases the registration.
class StopSignals {
 public:
  StopSignals(boost::asio::io_context& io, std::function<void()> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

// ---- sockets ----------------------------------------------------------------------------

// Socket options for a listener, set after open() and before bind(). On Windows the
// address is used exclusively, so a second process can never bind the same port.
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, std::error_code& ec);

// True for the platform's "address already in use" code (EADDRINUSE, WSAEADDRINUSE 10048).
bool IsAddrInUse(std::error_code ec);

// How many descriptors the process may hold open at once (the soft RLIMIT_NOFILE), or nothing
// when sockets have no such limit (Windows) or it is unlimited.
std::optional<std::size_t> OpenFileLimit();

// ---- crypto -----------------------------------------------------------------------------

std::array<std::uint8_t, 32> Sha256(std::string_view data);
std::string Base64(std::string_view bytes);  // standard alphabet, with padding
// Fills `out` from the system's cryptographically secure source; false on failure.
bool SecureRandom(std::span<std::uint8_t> out);

// ---- files ------------------------------------------------------------------------------

// An open file for writing. Closed on destruction if still open.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return handle_ != kInvalid; }
  std::error_code Write(std::string_view data);
  // Waits until what was written is on the disk, so a power cut cannot take it back.
  std::error_code Sync();
  std::error_code Close();

  // Creates a new file that must not exist yet (owner read/write only where modes exist).
  static std::expected<File, std::error_code> CreateExclusive(const std::filesystem::path& p);
  // Opens for appending, creating it (0644) when missing.
  static std::expected<File, std::error_code> OpenAppend(const std::filesystem::path& p);

 private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit File(std::intptr_t h) : handle_(h) {}
  std::intptr_t handle_ = kInvalid;
};

// Creates a folder and its missing parents (0755 where modes exist).
std::error_code MakeDirs(const std::filesystem::path& p);

// Renames `from` to `to`, replacing `to` if it exists.
std::error_code RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole file of at most `limit` bytes; a longer one fails with
// std::errc::file_too_large. IsNotFound tells a missing file or folder from other failures.
std::expected<std::string, std::error_code> ReadFile(const std::filesystem::path& p,
                                                     std::size_t limit);
bool IsNotFound(std::error_code ec);

}  // namespace platform
