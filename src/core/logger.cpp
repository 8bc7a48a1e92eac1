#include "core/logger.hpp"

#include <cstdio>
#include <cstdlib>

namespace core {

Logger& Logger::Get() {
  static Logger logger;
  return logger;
}

void Logger::SetPrefix(Prefix p) {
  std::lock_guard lock(mu_);
  prefix_ = p;
}

void Logger::SetFile(platform::File* file) {
  std::lock_guard lock(mu_);
  file_ = file;
}

void Logger::SetCapture(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  capture_ = std::move(fn);
}

void Logger::SetConsole(bool on) {
  std::lock_guard lock(mu_);
  console_ = on;
}

std::string LogPrefix(Logger::Prefix p, std::chrono::system_clock::time_point t) {
  const auto c = platform::LocalTime(t);
  if (p == Logger::Prefix::DateAndTime) {
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
  }
  return fmt::format("{:02d}:{:02d}:{:02d} ", c.hour, c.minute, c.second);
}

void Logger::Print(std::string_view msg) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  std::string line = LogPrefix(prefix_, now);
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (console_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (file_ != nullptr) (void)file_->Write(line);
  if (capture_) {
    std::string m(msg);
    if (!m.empty() && m.back() == '\n') m.pop_back();
    capture_(m);
  }
}

void Fatal(std::string_view msg) {
  Logger::Get().Print(msg);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace core
