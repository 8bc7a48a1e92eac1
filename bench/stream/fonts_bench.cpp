// Times the program's font discovery and, where fc-scan is installed, fontconfig's scan of the
// same files. The files are listed once; that list gives the totals, tells which cached pages to
// drop and becomes fc-scan's arguments. Each side runs once untimed, then through medianMs, first
// with the cache filled and then with the files evicted before every run.
#define BOOST_PROCESS_USE_STD_FS 1
#include "fonts_bench.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "core/text.hpp"
#include "fonts/fonts.hpp"

namespace {

namespace fs = std::filesystem;
namespace bp = boost::process;
using Clock = std::chrono::steady_clock;

std::vector<fs::path> fontFiles(const std::vector<std::string>& dirs, std::uintmax_t* bytes) {
  std::vector<fs::path> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing; the walk of that
    // folder just ends, and the next one follows.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto ext = core::AsciiLower(it->path().extension().string());
      if (!it->is_regular_file(ec)) continue;
      if (ext == ".ttf" || ext == ".ttc" || ext == ".otf" || ext == ".otc") {
        out.push_back(it->path());
        *bytes += it->file_size(ec);
      }
    }
  }
  return out;
}

// Asks the kernel to forget the files' cached pages, so the next read comes from the disk.
void evict(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY);
    // A file that cannot be opened is skipped. For the others the sync comes first, because the
    // kernel drops only clean pages.
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The median milliseconds of `runs` calls of `fn`, each after `before`.
double medianMs(int runs, const std::function<void()>& before, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    // Runs before the clock starts, so eviction is not part of the sample.
    before();
    const auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // The middle of an odd number of runs: index 3 of 7, index 2 of 5. runs must be at least 1.
  return ms[ms.size() / 2];
}

}  // namespace

void PrintFontFigures(std::vector<std::string> dirs) {
  if (dirs.empty()) dirs = fonts::DefaultDirs();
  std::uintmax_t bytes = 0;
  const auto files = fontFiles(dirs, &bytes);
  fmt::print("\nfont families: {} files, {:.1f} MiB under {}\n", files.size(),
             static_cast<double>(bytes) / (1 << 20), fmt::join(dirs, ", "));
  // Also keeps the per-file figure below from dividing by zero.
  if (files.empty()) return;
  std::size_t families = 0;
  auto ours = [&] { families = fonts::Families(dirs).size(); };
  auto nothing = [] {};
  auto cold = [&] { evict(files); };
  ours();
  const double warm_ms = medianMs(7, nothing, ours);
  const double cold_ms = medianMs(5, cold, ours);
  fmt::print("  program: {} families, warm {:.2f} ms ({:.1f} us per file), cold {:.2f} ms\n",
             families, warm_ms, warm_ms * 1000 / static_cast<double>(files.size()), cold_ms);

  const auto fc = bp::search_path("fc-scan");
  if (fc.empty()) {
    fmt::print("  fc-scan: not installed, no comparison\n");
    return;
  }
  std::vector<std::string> args{"--format", "%{family[0]}\\n"};
  for (const auto& f : files) args.push_back(f.string());
  // One process takes all the files, so its start-up is counted once per run.
  auto scan = [&] { bp::child(fc, args, bp::std_out > bp::null, bp::std_err > bp::null).wait(); };
  scan();
  const double fc_warm = medianMs(5, nothing, scan);
  const double fc_cold = medianMs(5, cold, scan);
  fmt::print("  fc-scan: warm {:.2f} ms, cold {:.2f} ms\n", fc_warm, fc_cold);
  fmt::print("  fc-scan/program: warm {:.1f}x, cold {:.1f}x\n", fc_warm / warm_ms,
             fc_cold / cold_ms);
  std::fflush(stdout);
}
