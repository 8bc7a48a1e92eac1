// The process-wide logger: no levels, one whole line per message, safe from any thread.
// Print never waits for the console or the log file: lines go through a bounded queue to a
// writer thread of their own, and when that queue is full they are dropped and counted.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/platform.hpp"

namespace core {

class Logger {
 public:
  enum class Prefix { TimeOfDay, DateAndTime };
  // Where console text goes; the process logger writes to the standard error stream.
  using Sink = std::function<void(std::string_view)>;

  // Lines waiting for the writer may hold this many bytes; more are dropped.
  static constexpr std::size_t kMaxQueued = 1 << 20;

  explicit Logger(Sink console, std::size_t max_queued = kMaxQueued);
  // Writes what is queued, then stops the writer.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process logger; never destroyed, so lines logged during exit are safe.
  static Logger& Get();

  void SetPrefix(Prefix p);
  // Also writes every line to `file` (after the console); the logger keeps it open for as
  // long as queued lines need it. Pass nullptr to stop.
  void SetFile(std::shared_ptr<platform::File> file);
  // Hands every message (without prefix or line feed) to `fn` as well, at once; for tests.
  void SetCapture(std::function<void(const std::string&)> fn);
  // Whether lines go to the console (on by default).
  void SetConsole(bool on);

  void Print(std::string_view msg);

  // Waits until every queued line has been written, at most `timeout`; false when the
  // console or file was still not taking output.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  struct Entry {
    std::string line;
    bool console;
    std::shared_ptr<platform::File> file;
  };
  void enqueue(std::string line);
  void writerLoop();

  const Sink sink_;
  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable wake_;  // the writer: lines queued or stopping
  std::condition_variable idle_;  // Flush: everything written
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  Prefix prefix_ = Prefix::TimeOfDay;
  std::shared_ptr<platform::File> file_;
  bool console_ = true;
  std::function<void(const std::string&)> capture_;
  std::thread writer_;
};

// The prefix for a moment in local time: "15:04:05 " or "2006/01/02 15:04:05 ".
std::string LogPrefix(Logger::Prefix p, std::chrono::system_clock::time_point t);

inline void Log(std::string_view msg) { Logger::Get().Print(msg); }

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::Get().Print(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line, gives the writer a moment to show it and ends the process with status 1;
// no clean-up runs. A console window of its own is held open until Enter is pressed.
[[noreturn]] void Fatal(std::string_view msg);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace core
