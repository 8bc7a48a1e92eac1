// Keeps every log line written while it is alive, for the checks of what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"

class LogCapture {
 public:
  LogCapture() {
    core::Logger::Get().SetCapture([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { core::Logger::Get().SetCapture(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line, each ended with a newline.
  std::string Text() {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }
  // Lines that start with `prefix`.
  int Count(std::string_view prefix) {
    int n = 0;
    for (const auto& l : Lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};
