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

// Splits a Windows command line (as UTF-8) into the program name and its arguments by the
// rules of the Windows C runtime: white space separates, quotes group, backslashes escape
// only before a quote. Used on Windows; plain text work everywhere.
std::vector<std::string> SplitCommandLine(std::string_view line);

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
  int utcOffset;  // seconds east of UTC at that moment (daylight saving time included)
};
// The local calendar time of `t` in the system's time zone.
CivilTime LocalTime(std::chrono::system_clock::time_point t);

// ---- process ----------------------------------------------------------------------------

// Runs the calling thread below normal priority: for background work (writing files) that must
// never hold up the event loop or the programs beside this one (OBS's encoder, a game). Best
// effort: nothing changes where the system refuses.
void LowerThreadPriority();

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

// ---- process --------------------------------------------------------------------------------

// Keeps the memory allocator to one pool for every thread: the threads beside the event loop
// allocate little, and a pool of their own each costs resident memory and system calls at
// start. Called first thing, before any thread is started.
void SetUpMemory();
// Hands memory that was freed back to the system (after start-up's one-off work).
void ReleaseFreeMemory();

// ---- console ----------------------------------------------------------------------------

// Makes the console show UTF-8 text (Windows consoles start in an ANSI code page).
void SetUpConsole();

// Writes UTF-8 text to the standard error stream as it is; blocks while the console or pipe
// is not taking output (a console window with a selection in it, a pipe nobody reads).
void WriteStderr(std::string_view utf8);

// When the process is alone on its console (a window opened for it because it was started by
// double-click), says "Press Enter to close" and waits for Enter, so that a last message stays
// readable. Returns at once otherwise.
void HoldOwnConsole();

// ---- sockets ----------------------------------------------------------------------------

// Socket options for a listener, set after open() and before bind(). On Windows the
// address is used exclusively, so a second process can never bind the same port.
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, std::error_code& ec);

// True for the platform's "address already in use" code (EADDRINUSE, WSAEADDRINUSE 10048).
bool IsAddrInUse(std::error_code ec);

// How many descriptors the process may hold open at once (the soft RLIMIT_NOFILE), or nothing
// when sockets have no such limit (Windows) or it is unlimited.
std::optional<std::size_t> OpenFileLimit();

// How many descriptors the process holds open now, inherited ones included, or nothing when
// the system does not list them (Windows).
std::optional<std::size_t> OpenDescriptorCount();

// What to tell the user when listening failed because this port is closed to the program
// altogether: on Windows one reserved for Hyper-V/WSL or excluded (WSAEACCES), elsewhere a
// port kept for privileged programs (EACCES). Empty for any other failure.
std::string PortRefusal(std::error_code ec, int port);

// ---- crypto -----------------------------------------------------------------------------

std::array<std::uint8_t, 32> Sha256(std::string_view data);
// The ways this machine can compute it: plain code everywhere, and the processor's own SHA
// instructions where it has them (the fastest one is what Sha256 above uses).
enum class Sha256Engine { Portable, X86Sha };
std::vector<Sha256Engine> Sha256Engines();
std::array<std::uint8_t, 32> Sha256(std::string_view data, Sha256Engine engine);
std::string Base64(std::string_view bytes);  // standard alphabet, with padding
// Fills `out` from the system's cryptographically secure source; false on failure.
bool SecureRandom(std::span<std::uint8_t> out);

// ---- errors -----------------------------------------------------------------------------

// The system's text for one of its error codes (errno here, GetLastError/WSAGetLastError on
// Windows) as UTF-8 without a final period or line end. `language` is a Windows language id
// (0: the user's own); it has no effect elsewhere. The codes the platform layer returns
// already carry these texts as their message().
std::string SystemMessage(unsigned long code, unsigned short language);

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

// Renames `from` to `to`, replacing `to` if it exists. On Windows the move is written through
// to the disk, and a target held open for a moment by another program (a virus scanner, the
// search indexer, a backup tool) is tried again for about a second.
std::error_code RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a rename or creation in folder `dir` durable (POSIX needs the folder itself flushed;
// on Windows the write-through move already did it).
std::error_code SyncFolder(const std::filesystem::path& dir);

// Reads a whole file of at most `limit` bytes; a longer one fails with
// std::errc::file_too_large. IsNotFound tells a missing file or folder from other failures.
std::expected<std::string, std::error_code> ReadFile(const std::filesystem::path& p,
                                                     std::size_t limit);
bool IsNotFound(std::error_code ec);

}  // namespace platform
