// The process-wide logger: no levels, one whole line per message, safe from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace core {

class Logger {
 public:
  enum class Prefix { TimeOfDay, DateAndTime };

  static Logger& Get();

  void SetPrefix(Prefix p);
  // Also writes every line to `file` (after the console). Pass nullptr to stop.
  void SetFile(platform::File* file);
  // Hands every message (without prefix or line feed) to `fn` as well; for tests.
  void SetCapture(std::function<void(const std::string&)> fn);
  // Whether lines go to the console error stream (on by default).
  void SetConsole(bool on);

  void Print(std::string_view msg);

 private:
  std::mutex mu_;
  Prefix prefix_ = Prefix::TimeOfDay;
  platform::File* file_ = nullptr;
  bool console_ = true;
  std::function<void(const std::string&)> capture_;
};

// The prefix for a moment in local time: "15:04:05 " or "2006/01/02 15:04:05 ".
std::string LogPrefix(Logger::Prefix p, std::chrono::system_clock::time_point t);

inline void Log(std::string_view msg) { Logger::Get().Print(msg); }

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::Get().Print(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line and ends the process at once with status 1; no clean-up runs.
[[noreturn]] void Fatal(std::string_view msg);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace core
