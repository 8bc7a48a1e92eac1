// Runs a fuzz target: every corpus input once, then mutated inputs for a bounded time or count.
// An input that crashes (a sanitizer report, a signal, a failed check, an escaped exception)
// or runs too long is saved before the process ends, to be replayed by passing its path.
//
//   fuzz-<name> [-seconds=S] [-runs=N] [-seed=N] [-max_len=N] [-timeout=S] [-crashes=DIR]
//               corpus-folder-or-file...
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <thread>

#include "fuzz.hpp"

extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The input running now, kept where a dying process can still save it.
std::vector<std::uint8_t> g_current;
std::string g_crash_dir = ".";
std::atomic<bool> g_saved{false};
std::atomic<std::int64_t> g_started_ns{0};  // when the current input began; 0 between inputs

std::uint64_t fnv(const std::vector<std::uint8_t>& b) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

void saveCurrent(const char* kind) {
  if (g_saved.exchange(true)) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%s-%016llx", g_crash_dir.c_str(), kind,
                static_cast<unsigned long long>(fnv(g_current)));
  if (std::FILE* f = std::fopen(path, "wb")) {
    std::fwrite(g_current.data(), 1, g_current.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz: %s on an input of %zu bytes, saved as %s\n", kind, g_current.size(),
                 path);
  } else {
    std::fprintf(stderr, "fuzz: %s; could not save the input to %s\n", kind, path);
  }
}

void onDeath() { saveCurrent("crash"); }

extern "C" void onSignal(int sig) {
  saveCurrent("crash");
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void run(const std::vector<std::uint8_t>& input) {
  g_current = input;
  g_started_ns = nowNs();
  FuzzOne(g_current.data(), g_current.size());
  g_started_ns = 0;
}

std::vector<std::uint8_t> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t max_len,
          const std::vector<std::vector<std::uint8_t>>& pool)
      : rng_(seed), max_len_(max_len), pool_(pool), tokens_(FuzzTokens()) {}

  std::vector<std::uint8_t> Next() {
    std::vector<std::uint8_t> b =
        pool_.empty() ? std::vector<std::uint8_t>{} : pool_[pick(pool_.size())];
    const int n = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < n; ++i) mutate(b);
    if (b.size() > max_len_) b.resize(max_len_);
    return b;
  }

 private:
  std::size_t pick(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  void insert(std::vector<std::uint8_t>& b, std::string_view s) {
    const auto at = pick(b.size() + 1);
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), s.begin(), s.end());
  }

  void mutate(std::vector<std::uint8_t>& b) {
    static const std::uint8_t kBytes[] = {0,   1,   0x7f, 0x80, 0xff, '"',  '\\', '{',
                                          '}', '[', ']',  ',',  ':',  '\r', '\n', ' ',
                                          '-', '0', '9',  0xc0, 0xed, 0xf4};
    static const char* const kNumbers[] = {"0",
                                           "-1",
                                           "1e309",
                                           "-0",
                                           "4294967295",
                                           "4294967296",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "9223372036854775808",
                                           "65535",
                                           "65536",
                                           "2147483648",
                                           "1.5",
                                           "1e-400",
                                           "99999999999999999999"};
    switch (pick(11)) {
      case 0:
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(pick(256));
        break;
      case 2:
        if (!b.empty()) b[pick(b.size())] = kBytes[pick(std::size(kBytes))];
        break;
      case 3: {
        std::string s(1 + pick(8), '\0');
        for (auto& c : s) c = static_cast<char>(pick(256));
        insert(b, s);
        break;
      }
      case 4:
        if (!b.empty()) {
          const auto at = pick(b.size());
          const auto len = 1 + pick(std::min<std::size_t>(b.size() - at, pick(2) ? 16 : 4096));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                  b.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
        break;
      case 5:
        if (!b.empty()) {
          const auto at = pick(b.size());
          const auto len = 1 + pick(std::min<std::size_t>(b.size() - at, 256));
          const std::string copy(b.begin() + static_cast<std::ptrdiff_t>(at),
                                 b.begin() + static_cast<std::ptrdiff_t>(at + len));
          const int times = pick(8) == 0 ? 1 + static_cast<int>(pick(64)) : 1;
          for (int i = 0; i < times; ++i) insert(b, copy);
        }
        break;
      case 6:
        if (!pool_.empty()) {
          // Splice: this input's head, another one's tail.
          const auto& other = pool_[pick(pool_.size())];
          const auto cut = pick(b.size() + 1);
          const auto from = pick(other.size() + 1);
          b.resize(cut);
          b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      case 7:
        if (!tokens_.empty()) insert(b, tokens_[pick(tokens_.size())]);
        break;
      case 8: {
        // A number in the text replaced by one near a limit.
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < b.size(); ++i) {
          if (std::isdigit(b[i]) && (i == 0 || !std::isdigit(b[i - 1]))) starts.push_back(i);
        }
        if (starts.empty()) break;
        const auto at = starts[pick(starts.size())];
        auto end = at;
        while (end < b.size() && std::isdigit(b[end])) ++end;
        const std::string_view n = kNumbers[pick(std::size(kNumbers))];
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(end));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), n.begin(), n.end());
        break;
      }
      case 9:
        if (b.size() >= 4) {
          // A binary field set to a value near a limit (big-endian, as in font files).
          static const std::uint32_t kWords[] = {
              0, 1, 0x7f, 0x80, 0xff, 0xffff, 0x8000, 0x10000, 0x7fffffff, 0x80000000, 0xffffffff};
          const auto w = kWords[pick(std::size(kWords))];
          const auto width = pick(2) ? 2u : 4u;
          const auto at = pick(b.size() - width + 1);
          for (unsigned i = 0; i < width; ++i) {
            b[at + i] = static_cast<std::uint8_t>(w >> (8 * (width - 1 - i)));
          }
        }
        break;
      default:
        if (!b.empty()) b.resize(pick(b.size()));
        break;
    }
  }

  std::mt19937_64 rng_;
  std::size_t max_len_;
  const std::vector<std::vector<std::uint8_t>>& pool_;
  std::vector<std::string> tokens_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  std::uint64_t runs = 0, seed = 0;
  bool seeded = false;
  std::size_t max_len = 0;
  double timeout = 10;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view flag) -> const char* {
      return a.starts_with(flag) ? argv[i] + flag.size() : nullptr;
    };
    if (auto v = value("-seconds=")) {
      seconds = std::atof(v);
    } else if (auto v = value("-runs=")) {
      runs = std::strtoull(v, nullptr, 10);
    } else if (auto v = value("-seed=")) {
      seed = std::strtoull(v, nullptr, 10);
      seeded = true;
    } else if (auto v = value("-max_len=")) {
      max_len = std::strtoull(v, nullptr, 10);
    } else if (auto v = value("-timeout=")) {
      timeout = std::atof(v);
    } else if (auto v = value("-crashes=")) {
      g_crash_dir = v;
    } else if (a.starts_with("-")) {
      std::fprintf(stderr,
                   "usage: %s [-seconds=S] [-runs=N] [-seed=N] [-max_len=N] [-timeout=S] "
                   "[-crashes=DIR] corpus...\n",
                   argv[0]);
      return 2;
    } else {
      inputs.emplace_back(a);
    }
  }
  if (!seeded) seed = std::random_device{}();

  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(onDeath);
  for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS}) std::signal(sig, onSignal);
  std::set_terminate([] {
    saveCurrent("crash");
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
  });
  // One input that runs too long is a fault of its own.
  std::thread([timeout] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto started = g_started_ns.load();
      if (started != 0 && (nowNs() - started) / 1e9 > timeout) {
        saveCurrent("timeout");
        std::_Exit(3);
      }
    }
  }).detach();

  std::vector<std::vector<std::uint8_t>> pool;
  for (const auto& in : inputs) {
    std::error_code ec;
    if (fs::is_directory(in, ec)) {
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(in)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());  // the same order every run, for the seed
      for (const auto& f : files) pool.push_back(readFile(f));
    } else {
      pool.push_back(readFile(in));
    }
  }
  std::size_t largest = 0;
  for (const auto& p : pool) largest = std::max(largest, p.size());
  if (max_len == 0)
    max_len = std::min<std::size_t>(1 << 20, std::max<std::size_t>(4096, 2 * largest));

  const auto start = Clock::now();
  for (const auto& p : pool) run(p);
  std::uint64_t done = 0;
  if (seconds > 0 || runs > 0) {
    Mutator m(seed, max_len, pool);
    const auto until = start + std::chrono::duration<double>(seconds);
    while ((runs == 0 || done < runs) && (seconds <= 0 || Clock::now() < until)) {
      run(m.Next());
      ++done;
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr,
               "fuzz: %zu corpus inputs and %llu mutated ones in %.1f s (%.0f/s), seed %llu: "
               "no fault\n",
               pool.size(), static_cast<unsigned long long>(done), took,
               took > 0 ? static_cast<double>(pool.size() + done) / took : 0.0,
               static_cast<unsigned long long>(seed));
  return 0;
}
