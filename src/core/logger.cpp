#include "core/logger.hpp"

#include <cstdlib>

namespace core {

namespace {

// How long the last lines may take to reach a console that is not taking output.
constexpr std::chrono::seconds kExitFlush{2};

}  // namespace

Logger::Logger(Sink console, std::size_t max_queued)
    : sink_(std::move(console)), max_queued_(max_queued), writer_([this] { writerLoop(); }) {}

Logger::~Logger() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

Logger& Logger::Get() {
  // Never destroyed: its writer may still be blocked on the console when the process ends.
  static Logger* logger = new Logger(platform::WriteStderr);
  return *logger;
}

void Logger::SetPrefix(Prefix p) {
  std::lock_guard lock(mu_);
  prefix_ = p;
}

void Logger::SetFile(std::shared_ptr<platform::File> file) {
  std::lock_guard lock(mu_);
  file_ = std::move(file);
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

// Called with mu_ held.
void Logger::enqueue(std::string line) {
  if (!console_ && !file_) return;
  if (queued_bytes_ + line.size() > max_queued_) {
    ++dropped_;
    return;
  }
  queued_bytes_ += line.size();
  queue_.push_back(Entry{std::move(line), console_, file_});
}

void Logger::Print(std::string_view msg) {
  const auto now = std::chrono::system_clock::now();
  std::string line;
  std::function<void(const std::string&)> capture;
  {
    std::lock_guard lock(mu_);
    line = LogPrefix(prefix_, now);
    line.append(msg);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // Lines lost while the output was blocked are reported where they would have been.
    if (dropped_ > 0 && queued_bytes_ + line.size() <= max_queued_) {
      const std::size_t lost = dropped_;
      dropped_ = 0;
      enqueue(
          fmt::format("{}log: {} lines dropped: the console or log file was not taking output\n",
                      LogPrefix(prefix_, now), lost));
    }
    enqueue(std::move(line));
    capture = capture_;
  }
  wake_.notify_one();
  if (capture) {
    std::string m(msg);
    if (!m.empty() && m.back() == '\n') m.pop_back();
    capture(m);
  }
}

bool Logger::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
}

void Logger::writerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything written
    std::deque<Entry> batch;
    batch.swap(queue_);
    queued_bytes_ = 0;
    writing_ = true;
    lock.unlock();

    // One console write per batch; file lines in runs that share a file.
    std::string console;
    for (const auto& e : batch) {
      if (e.console) console += e.line;
    }
    if (!console.empty()) sink_(console);
    std::string run;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!batch[i].file) continue;
      run += batch[i].line;
      if (i + 1 == batch.size() || batch[i + 1].file != batch[i].file) {
        (void)batch[i].file->Write(run);
        run.clear();
      }
    }
    batch.clear();  // a replaced log file is closed here, off the caller's thread

    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

void Fatal(std::string_view msg) {
  Logger::Get().Print(msg);
  (void)Logger::Get().Flush(kExitFlush);
  platform::HoldOwnConsole();
  std::_Exit(1);
}

}  // namespace core
