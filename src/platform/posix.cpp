// POSIX implementation of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/platform.hpp"

namespace platform {

// Does the program's system work through POSIX and C library calls: environment and folder lookup,
// stop signals, stderr, listening sockets, random bytes and files. Failed file calls come back as
// errno values in the generic category, which callers can compare with std::errc as IsNotFound
// does. A File carries its descriptor in handle_ from CreateExclusive or OpenAppend through Write
// and Sync to Close, which leaves kInvalid behind. The folder lookups go through GetEnv, so an
// unset variable and an empty one count the same.
std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::filesystem::path ToPath(std::string_view utf8) { return std::filesystem::path(utf8); }
std::string FromPath(const std::filesystem::path& p) { return p.string(); }

std::string UserConfigDir() {
  // An XDG folder wins over HOME. With only HOME=/home/a set the result is /home/a/.config; with
  // neither set it is empty.
  if (auto xdg = GetEnv("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  if (auto home = GetEnv("HOME"); !home.empty()) return home + "/.config";
  return {};
}

std::vector<std::string> DefaultFontDirs() {
  std::string user;
  if (auto xdg = GetEnv("XDG_DATA_HOME"); !xdg.empty()) {
    user = xdg + "/fonts";
  } else {
    user = GetEnv("HOME") + "/.local/share/fonts";
  }
  return {"/usr/share/fonts", user};
}

namespace {
std::string obsSettingsDir() {
  std::string base = GetEnv("XDG_CONFIG_HOME");
  if (base.empty()) base = GetEnv("HOME") + "/.config";
  return base + "/obs-studio";
}
}  // namespace

std::string ObsWebsocketConfigPath() {
  return obsSettingsDir() + "/plugin_config/obs-websocket/config.json";
}

std::string ObsGlobalIniPath() { return obsSettingsDir() + "/global.ini"; }

void LowerThreadPriority() {
#ifdef __linux__
  // On Linux a priority set by thread id applies to that thread alone.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
#endif
}

CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const auto offset = static_cast<int>(tm.tm_gmtoff);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 become 2025 and 1. The offset is in
  // seconds east of UTC: 7200 for UTC+2.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset};
}

struct StopSignals::Impl {
  boost::asio::signal_set set;
  Impl(boost::asio::io_context& io) : set(io, SIGINT, SIGTERM) {}
};

StopSignals::StopSignals(boost::asio::io_context& io, std::function<void()> on_stop)
    : impl_(new Impl(io)) {
  // One wait gives one call: a second signal does not run on_stop again. The handler owns its copy
  // of the callback and never touches impl_, which may be deleted before a cancelled handler runs.
  impl_->set.async_wait([fn = std::move(on_stop)](const boost::system::error_code& ec, int) {
    // Cancelling the wait in the destructor also completes it, with an error; that must not count
    // as a stop.
    if (!ec) fn();
  });
}

StopSignals::~StopSignals() {
  boost::system::error_code ignored;
  impl_->set.cancel(ignored);
  delete impl_;
}

void SetUpMemory() {
#ifdef M_ARENA_MAX
  (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

void ReleaseFreeMemory() { (void)::malloc_trim(0); }

void SetUpConsole() {}

void WriteStderr(std::string_view utf8) {
  // A write may take only part of the text: if 4 of 10 bytes go out, the loop continues with the
  // other 6. An interrupted write (EINTR) is simply tried again.
  while (!utf8.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, utf8.data(), utf8.size());
    if (n >= 0) {
      utf8.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Stderr can be non-blocking when full; waiting here without a time limit avoids spinning.
      // The result of poll is ignored because the next write reports any error.
      pollfd p{STDERR_FILENO, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      return;  // closed or broken: nothing more can be shown
    }
  }
}

void HoldOwnConsole() {}

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, std::error_code& ec) {
  boost::system::error_code bec;
  // Takes effect only if set before the bind; it lets a restarted program bind while old
  // connections on the port are still in TIME_WAIT.
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), bec);
  ec = bec;
}

bool IsAddrInUse(std::error_code ec) {
  // The category is checked first, since the same number can mean something else in another one.
  // Boost's category is listed because errors converted from Boost may keep it.
  return (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
          ec.category() == boost::system::system_category()) &&
         (ec.value() == EADDRINUSE || ec.value() == 10048);
}

std::optional<std::size_t> OpenFileLimit() {
  rlimit lim{};
  // No value means either that the query failed or that there is no limit; otherwise the soft
  // limit is returned.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(lim.rlim_cur);
}

std::optional<std::size_t> OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::size_t n = 0;
  while (const dirent* e = readdir(dir)) {
    // Skips "." and "..". With descriptors 0, 1 and 2 open, the listing shows four names and the
    // result is 3.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // The listing's own descriptor is among them.
  return n > 0 ? n - 1 : 0;
}

std::string PortRefusal(std::error_code ec, int port) {
  if (ec != std::errc::permission_denied) return {};
  return "port " + std::to_string(port) +
         " is kept for privileged programs on this system — choose another with -port";
}

// getrandom may deliver fewer bytes than asked, so the loop fills the rest. After false, part of
// the span may still be unfilled.
bool SecureRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// After an error, a leading part of the data may already be in the file.
std::error_code File::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string SystemMessage(unsigned long code, unsigned short) {
  return std::generic_category().message(static_cast<int>(code));
}

std::error_code File::Sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code File::Close() {
  if (handle_ == kInvalid) return {};
  const int fd = static_cast<int>(handle_);
  // Cleared before the close, so a repeated call does nothing even if this one fails; the number
  // might by then belong to another file.
  handle_ = kInvalid;
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

std::expected<File, std::error_code> File::CreateExclusive(const std::filesystem::path& p) {
  // O_EXCL makes an existing name fail with EEXIST instead of opening it; only the owner gets
  // access.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return File(fd);
}

std::expected<File, std::error_code> File::OpenAppend(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return File(fd);
}

std::error_code MakeDirs(const std::filesystem::path& p) {
  if (p.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return {};
  // Creates missing parents first: for a/b/c that is a, then a/b. The recursion ends at an
  // existing folder, an empty parent, or a root, which is its own parent.
  if (auto parent = p.parent_path(); !parent.empty() && parent != p) {
    if (auto e = MakeDirs(parent)) return e;
  }
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

std::error_code RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code SyncFolder(const std::filesystem::path& dir) {
  // Syncing a folder makes new or renamed entries in it durable, which syncing the file alone does
  // not promise. An empty path, as parent_path gives for a bare file name, means the current
  // folder.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  // The error is stored before close, which could overwrite errno.
  if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
  ::close(fd);
  return ec;
}

std::expected<std::string, std::error_code> ReadFile(const std::filesystem::path& p,
                                                     std::size_t limit) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
    if (n == 0) break;
    // Subtracting cannot wrap, because out never grows past limit. With limit 100000 and 65536
    // bytes read, up to 34464 more fit; a file of exactly limit bytes is accepted.
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool IsNotFound(std::error_code ec) {
  // ENOTDIR counts too: if a parent in the path is a plain file, nothing can exist beneath it.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace platform
