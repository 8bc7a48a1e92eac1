// Windows implementation of the platform layer (Win32, Winsock and CNG).
#include <winsock2.h>
// winsock2.h must come first.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>
#include <fmt/format.h>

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

}  // namespace

std::string SystemMessage(unsigned long code, unsigned short language) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return fmt::format("error {}", code);
  std::wstring_view text(buf, n);
  // Texts end in ".\r\n"; log lines and answers add their own ends.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.remove_suffix(1);
  }
  std::string out = Narrow(text);
  LocalFree(buf);
  return out;
}

namespace {

// System error codes whose texts are taken in their wide form and turned into UTF-8: the
// narrow form is in the ANSI code page, which would put bytes of, say, CP1252 ("Accès
// refusé") into UTF-8 log lines and answers on a non-English Windows.
class SystemCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int ev) const override { return SystemMessage(static_cast<DWORD>(ev), 0); }
  std::error_condition default_error_condition(int ev) const noexcept override {
    // Boost knows which portable condition each Windows code stands for.
    return boost::system::system_category().default_error_condition(ev);
  }
};

const SystemCategory& systemCategory() {
  static const SystemCategory category;
  return category;
}

std::error_code SystemError(DWORD code) { return {static_cast<int>(code), systemCategory()}; }

std::error_code LastError() { return SystemError(GetLastError()); }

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

std::vector<std::string> CommandLineArgs(int, char**) {
  auto all = SplitCommandLine(Narrow(GetCommandLineW()));
  if (!all.empty()) all.erase(all.begin());
  return all;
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

void LowerThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_s(&tm, &tt);
  // The local fields read as if they were UTC, less the moment itself: the zone's offset.
  std::tm as_utc = tm;
  const auto offset = static_cast<int>(_mkgmtime(&as_utc) - tt);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset};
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
  // For close, log-off and shutdown the system ends the process as soon as this returns, and
  // in any case about 5 s after the event: hold it until the program has stopped in order
  // (a save finished, "stopped" logged) and released its registration, within that limit.
  if (terminate) {
    constexpr ULONGLONG kHoldMs = 4500;
    const ULONGLONG until = GetTickCount64() + kHoldMs;
    for (auto& impl : targets) {
      const ULONGLONG now = GetTickCount64();
      if (impl->released_event && now < until) {
        WaitForSingleObject(impl->released_event, static_cast<DWORD>(until - now));
      }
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

// ---- console ----------------------------------------------------------------------------

// The Windows heap needs nothing of the kind.
void SetUpMemory() {}

void ReleaseFreeMemory() { (void)HeapCompact(GetProcessHeap(), 0); }

void SetUpConsole() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

void WriteStderr(std::string_view utf8) {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console takes UTF-16 whatever its code page.
    const std::wstring wide = Widen(utf8);
    std::wstring_view left = wide;
    while (!left.empty()) {
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(left.size(), 8192));
      if (want < left.size() && IS_HIGH_SURROGATE(left[want - 1])) --want;  // keep pairs whole
      DWORD wrote = 0;
      if (!WriteConsoleW(h, left.data(), want, &wrote, nullptr) || wrote == 0) return;
      left.remove_prefix(wrote);
    }
    return;
  }
  while (!utf8.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(utf8.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, utf8.data(), want, &wrote, nullptr) || wrote == 0) return;
    utf8.remove_prefix(wrote);
  }
}

void HoldOwnConsole() {
  // More than one process on the console: started from a command prompt, which stays open.
  DWORD ids[2];
  if (GetConsoleProcessList(ids, 2) != 1) return;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
  WriteStderr("Press Enter to close\n");
  FlushConsoleInputBuffer(in);
  SetConsoleMode(in, mode | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  wchar_t buf[256];
  DWORD n = 0;
  (void)ReadConsoleW(in, buf, 256, &n, nullptr);  // returns when a line ends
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

std::optional<std::size_t> OpenDescriptorCount() { return std::nullopt; }

std::string PortRefusal(std::error_code ec, int port) {
  // Hyper-V, WSL and Docker reserve ranges of ports (netsh int ipv4 show excludedportrange);
  // binding one fails with "access denied" rather than "in use".
  const bool system = ec.category() == std::system_category() ||
                      ec.category() == boost::system::system_category() ||
                      ec.category() == systemCategory();
  if (!system || ec.value() != WSAEACCES) return {};
  return fmt::format("port {} is reserved by Windows (Hyper-V/WSL) — choose another with -port",
                     port);
}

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

// A path as the file functions take it. Where Windows has long paths switched off, a path of
// MAX_PATH characters or more (248 for a folder) reaches the file system only as a full path
// with the "\\?\" prefix, which also turns off every other clean-up of the name.
std::wstring sysPath(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  if (w.size() < 248 || w.starts_with(L"\\\\?\\")) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

bool isFolder(const std::filesystem::path& p) {
  const DWORD attrs = GetFileAttributesW(sysPath(p).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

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
  const HANDLE h = CreateFileW(sysPath(p).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError());
  return File(reinterpret_cast<std::intptr_t>(h));
}

std::expected<File, std::error_code> File::OpenAppend(const std::filesystem::path& p) {
  // Append-only access: every write lands at the current end of the file.
  const HANDLE h = CreateFileW(sysPath(p).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError());
  return File(reinterpret_cast<std::intptr_t>(h));
}

std::error_code MakeDirs(const std::filesystem::path& p) {
  if (p.empty()) return {};
  if (isFolder(p)) return {};
  if (auto parent = p.parent_path(); !parent.empty() && parent != p) {
    if (auto e = MakeDirs(parent)) return e;
  }
  if (!CreateDirectoryW(sysPath(p).c_str(), nullptr)) {
    const std::error_code err = LastError();
    // Lost a race with another creator: fine, as long as a folder is what is there now.
    if (err.value() == ERROR_ALREADY_EXISTS && isFolder(p)) return {};
    return err;
  }
  return {};
}

std::error_code RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Another program that opened the target without delete sharing makes the move fail with a
  // sharing violation or access denied until it lets go; that is usually a matter of
  // milliseconds. A target that stays busy (or is read-only) fails after the last try.
  constexpr int kTries = 20;
  constexpr DWORD kPauseMs = 50;
  for (int i = 1;; ++i) {
    if (MoveFileExW(sysPath(from).c_str(), sysPath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD err = GetLastError();
    const bool busy =
        err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
    if (!busy || i == kTries) return SystemError(err);
    Sleep(kPauseMs);
  }
}

std::error_code SyncFolder(const std::filesystem::path&) { return {}; }

std::expected<std::string, std::error_code> ReadFile(const std::filesystem::path& p,
                                                     std::size_t limit) {
  const HANDLE h = CreateFileW(sysPath(p).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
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
  return (ec.category() == systemCategory() || ec.category() == std::system_category()) &&
         (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND);
}

}  // namespace platform
