// Windows implementation of the platform layer (Win32, Winsock and CNG).
#include <winsock2.h>
// winsock2.h must come first.
#include <shellapi.h>
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/platform.hpp"

namespace platform {
namespace {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::error_code LastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Joins path elements with backslashes; empty elements are skipped, so an empty base gives a
// relative path, and a base that already ends in a separator gets no second one.
std::string JoinWindows(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty() && !IsSeparator(out.back())) out += '\\';
    while (!out.empty() && !part.empty() && IsSeparator(part.front())) part.remove_prefix(1);
    out += part;
  }
  return out;
}

}  // namespace

// ---- environment and well-known folders -------------------------------------------------

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

std::string GetEnv(const char* name) {
  const std::wstring wname = Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};  // unset, or set to the empty text
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.assign(n, L'\0');  // n counts the terminator when the buffer was too small
  }
}

std::filesystem::path ToPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string FromPath(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string UserConfigDir() { return GetEnv("APPDATA"); }

std::vector<std::string> DefaultFontDirs() {
  std::string windir = GetEnv("WINDIR");
  if (windir.empty()) windir = "C:\\Windows";
  return {JoinWindows({windir, "Fonts"}),
          JoinWindows({GetEnv("LOCALAPPDATA"), "Microsoft", "Windows", "Fonts"})};
}

std::string ObsWebsocketConfigPath() {
  return JoinWindows(
      {GetEnv("APPDATA"), "obs-studio", "plugin_config", "obs-websocket", "config.json"});
}

std::string ObsGlobalIniPath() {
  return JoinWindows({GetEnv("APPDATA"), "obs-studio", "global.ini"});
}

// ---- time -------------------------------------------------------------------------------

CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_s(&tm, &tt);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// ---- process ----------------------------------------------------------------------------

namespace {

// Console control events arrive on a thread the system creates; each registration posts its
// callback to its io_context from there.
struct StopRegistration {
  boost::asio::io_context& io;
  std::function<void()> on_stop;
  std::atomic<bool> fired{false};
  std::atomic<bool> released{false};
  HANDLE released_event;

  StopRegistration(boost::asio::io_context& io, std::function<void()> fn)
      : io(io),
        on_stop(std::move(fn)),
        released_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~StopRegistration() {
    if (released_event) CloseHandle(released_event);
  }
};

std::mutex g_stop_mu;
std::vector<std::shared_ptr<StopRegistration>> g_stop_list;  // guarded by g_stop_mu

BOOL WINAPI ConsoleHandler(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  const bool terminate =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!interrupt && !terminate) return FALSE;
  std::vector<std::shared_ptr<StopRegistration>> targets;
  {
    std::lock_guard lock(g_stop_mu);
    targets = g_stop_list;
    // Posting under the lock: a released registration's io_context is never touched.
    for (auto& impl : targets) {
      if (impl->fired.exchange(true)) continue;  // one stop per registration, like a signal
      boost::asio::post(impl->io, [impl] {
        if (!impl->released.load()) impl->on_stop();
      });
    }
  }
  if (targets.empty()) return FALSE;
  // For close, log-off and shutdown the system ends the process as soon as this returns, so
  // hold it until the program has stopped in order and released its registration (the
  // system's own time limit still applies).
  if (terminate) {
    for (auto& impl : targets) {
      if (impl->released_event) WaitForSingleObject(impl->released_event, INFINITE);
    }
  }
  return TRUE;
}

}  // namespace

struct StopSignals::Impl : StopRegistration {
  using StopRegistration::StopRegistration;
};

StopSignals::StopSignals(boost::asio::io_context& io, std::function<void()> on_stop) {
  auto impl = std::make_shared<Impl>(io, std::move(on_stop));
  impl_ = impl.get();
  std::lock_guard lock(g_stop_mu);
  if (g_stop_list.empty()) SetConsoleCtrlHandler(ConsoleHandler, TRUE);
  g_stop_list.push_back(std::move(impl));
}

StopSignals::~StopSignals() {
  std::shared_ptr<StopRegistration> keep;
  std::lock_guard lock(g_stop_mu);
  for (auto it = g_stop_list.begin(); it != g_stop_list.end(); ++it) {
    if (it->get() == static_cast<StopRegistration*>(impl_)) {
      keep = std::move(*it);
      g_stop_list.erase(it);
      break;
    }
  }
  if (g_stop_list.empty()) SetConsoleCtrlHandler(ConsoleHandler, FALSE);
  if (keep) {
    keep->released.store(true);
    if (keep->released_event) SetEvent(keep->released_event);
  }
}

// ---- sockets ----------------------------------------------------------------------------

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, std::error_code& ec) {
  // SO_REUSEADDR would let another process bind the same port; exclusive use makes a second
  // copy of the program fail with WSAEADDRINUSE instead.
  using exclusive_address_use =
      boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  boost::system::error_code bec;
  acceptor.set_option(exclusive_address_use(true), bec);
  ec = bec;
}

bool IsAddrInUse(std::error_code ec) {
  if (ec == std::errc::address_in_use) return true;
  return (ec.category() == std::system_category() ||
          ec.category() == boost::system::system_category()) &&
         ec.value() == WSAEADDRINUSE;
}

// Sockets are kernel handles here, not C runtime descriptors: no per-process count applies.
std::optional<std::size_t> OpenFileLimit() { return std::nullopt; }

// ---- crypto -----------------------------------------------------------------------------

bool SecureRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    done += n;
  }
  return true;
}

// ---- files ------------------------------------------------------------------------------

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::error_code File::Write(std::string_view data) {
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(AsHandle(handle_), data.data(), want, &wrote, nullptr)) return LastError();
    data.remove_prefix(wrote);
  }
  return {};
}

std::error_code File::Sync() {
  if (!::FlushFileBuffers(AsHandle(handle_))) return LastError();
  return {};
}

std::error_code File::Close() {
  if (handle_ == kInvalid) return {};
  const HANDLE h = AsHandle(handle_);
  handle_ = kInvalid;
  if (!CloseHandle(h)) return LastError();
  return {};
}

std::expected<File, std::error_code> File::CreateExclusive(const std::filesystem::path& p) {
  const HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError());
  return File(reinterpret_cast<std::intptr_t>(h));
}

std::expected<File, std::error_code> File::OpenAppend(const std::filesystem::path& p) {
  // Append-only access: every write lands at the current end of the file.
  const HANDLE h = CreateFileW(p.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError());
  return File(reinterpret_cast<std::intptr_t>(h));
}

std::error_code MakeDirs(const std::filesystem::path& p) {
  if (p.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return {};
  if (auto parent = p.parent_path(); !parent.empty() && parent != p) {
    if (auto e = MakeDirs(parent)) return e;
  }
  if (!CreateDirectoryW(p.c_str(), nullptr)) {
    const std::error_code err = LastError();
    // Lost a race with another creator: fine, as long as a folder is what is there now.
    if (err.value() == ERROR_ALREADY_EXISTS && std::filesystem::is_directory(p, ec)) return {};
    return err;
  }
  return {};
}

std::error_code RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return LastError();
  return {};
}

std::expected<std::string, std::error_code> ReadFile(const std::filesystem::path& p,
                                                     std::size_t limit) {
  const HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const std::error_code err = LastError();
      CloseHandle(h);
      return std::unexpected(err);
    }
    if (n == 0) break;
    if (n > limit - out.size()) {
      CloseHandle(h);
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

bool IsNotFound(std::error_code ec) {
  if (ec == std::errc::no_such_file_or_directory) return true;
  return ec.category() == std::system_category() &&
         (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND);
}

}  // namespace platform
