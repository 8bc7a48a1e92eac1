#include "overlay/shot_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/logger.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"

namespace overlay {

namespace {

constexpr std::string_view kHeader = "korvane-overlay session 1 ";
// Lines that replaced an earlier state of a shot are let to pile up to this much before the file
// is rewritten: twice the shots plus this slack.
constexpr std::size_t kSlackLines = 64;
// How long the writer lets changes gather before it writes them.
constexpr std::chrono::milliseconds kSettle(20);

// One line of the file, as JSON.
struct record {
  std::optional<std::int64_t> At;  // nanoseconds since 1970 (UTC)
  bool Live = false;
  korvane::Shot Shot;
};

constexpr auto jsonFields(std::type_identity<record>) {
  return std::tuple{json::F("at", &record::At), json::F("live", &record::Live),
                    json::F("shot", &record::Shot)};
}

std::int64_t toNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
TimePoint fromNanos(std::int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

std::string checksum(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto sum = platform::Sha256(text);
  std::string out(16, '0');
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = kDigits[sum[i] >> 4];
    out[2 * i + 1] = kDigits[sum[i] & 15];
  }
  return out;
}

std::string encodeLine(const LoggedShot& s) {
  record r;
  if (s.At) r.At = toNanos(*s.At);
  r.Live = s.Live;
  r.Shot = s.Shot;
  auto text = json::Marshal(r);
  if (!text) return {};
  std::string line = checksum(*text);
  line.reserve(line.size() + text->size() + 2);
  line += ' ';
  line += *text;
  line += '\n';
  return line;
}

// One record line without its line feed; nothing when it is damaged.
std::optional<LoggedShot> decodeLine(std::string_view line) {
  if (line.size() < 18 || line[16] != ' ') return std::nullopt;
  const auto text = line.substr(17);
  if (checksum(text) != line.substr(0, 16)) return std::nullopt;
  record r;
  if (!json::Unmarshal(text, r)) return std::nullopt;
  LoggedShot s;
  s.Shot = std::move(r.Shot);
  s.Live = r.Live;
  if (r.At) s.At = fromNanos(*r.At);
  return s;
}

// The start of the session and the key of the shot it leaves out.
std::optional<std::pair<TimePoint, std::string>> decodeHeader(std::string_view line) {
  if (!line.starts_with(kHeader)) return std::nullopt;
  const auto rest = line.substr(kHeader.size());
  std::int64_t ns = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ns);
  if (ec != std::errc()) return std::nullopt;
  std::string excluded;
  if (end != rest.data() + rest.size()) {
    if (*end != ' ') return std::nullopt;
    const auto text = rest.substr(static_cast<std::size_t>(end - rest.data()) + 1);
    if (!json::Unmarshal(text, excluded)) return std::nullopt;
  }
  return std::pair{fromNanos(ns), std::move(excluded)};
}

// `path` with a number before its extension that names no file yet: "session-2.jsonl".
std::string freeName(const std::string& path) {
  const auto p = platform::ToPath(path);
  const auto stem = platform::FromPath(p.stem()), ext = platform::FromPath(p.extension());
  std::string name;
  for (int n = 2;; ++n) {
    name = platform::FromPath(p.parent_path() /
                              platform::ToPath(fmt::format("{}-{}{}", stem, n, ext)));
    std::error_code ec;
    if (!std::filesystem::exists(platform::ToPath(name), ec) && !ec) return name;
    if (n > 1000) return name;  // a folder we cannot look into: the write says why
  }
}

}  // namespace

std::string ShotLog::Key(const korvane::Shot& shot, const std::optional<TimePoint>& at) {
  if (!shot.ShotID.empty()) return "s" + shot.ShotID;
  return fmt::format("t{}/{}", at ? toNanos(*at) : 0, shot.ID);
}

ShotLog::ShotLog(std::string path, std::size_t max_shots, WriteFault fault)
    : path_(std::move(path)), max_(std::max<std::size_t>(max_shots, 1)), fault_(std::move(fault)) {
  load();
  writer_ = std::thread([this] { run(); });
}

ShotLog::~ShotLog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

void ShotLog::startFresh() {
  shots_.clear();
  keys_.clear();
  started_ = std::chrono::system_clock::now();
  wholeNext_ = true;
}

// A file that is not read whole is kept as it is: moved aside, or, when even that fails (held
// open by another program), left alone while this session goes to a file of another name.
void ShotLog::moveAside(const std::filesystem::path& file, std::string_view why) {
  const std::string bad = path_ + ".bad";
  if (auto ec = platform::RenameReplace(file, platform::ToPath(bad))) {
    const std::string kept = path_;
    path_ = freeName(path_);
    core::Logf(
        "session file {} {}; it could not be kept as {} ({}), so it is left as it is and "
        "this session goes to {}",
        kept, why, bad, ec.message(), path_);
  } else {
    core::Logf("session file {} {}; kept as {}", path_, why, bad);
  }
}

namespace {

// The next line of `rest`, taken off it; `whole` tells whether a line end closed it.
std::string_view nextLine(std::string_view& rest, bool* whole) {
  const auto nl = rest.find('\n');
  *whole = nl != std::string_view::npos;
  const auto line = rest.substr(0, nl);
  rest.remove_prefix(*whole ? nl + 1 : rest.size());
  return line;
}

}  // namespace

ShotLog::linesRead ShotLog::takeLines(std::string_view rest) {
  linesRead out;
  while (!rest.empty()) {
    bool whole = false;
    const auto line = nextLine(rest, &whole);
    auto shot = decodeLine(line);
    if (!shot) {
      if (!whole) {
        out.torn = true;  // the last write, cut short
      } else {
        ++out.damaged;
      }
      continue;
    }
    ++out.lines;
    auto key = Key(shot->Shot, shot->At);
    auto stored = std::make_shared<const LoggedShot>(std::move(*shot));
    if (auto it = findLocked(key); it != shots_.end()) {
      *it = std::move(stored);
    } else {
      pushLocked(std::move(stored), std::move(key));
    }
  }
  return out;
}

void ShotLog::load() {
  started_ = std::chrono::system_clock::now();
  const auto p = platform::ToPath(path_);
  auto data = platform::ReadFile(p, kMaxFile);
  if (!data) {
    if (!platform::IsNotFound(data.error())) {
      moveAside(p,
                fmt::format("is unreadable ({}), starting a new session", data.error().message()));
    }
    startFresh();
    return;
  }
  std::string_view rest = *data;
  bool whole = false;
  const auto started = decodeHeader(nextLine(rest, &whole));
  if (!started || !whole) {
    // A header cut short by a crash is an empty session of ours; anything else is not ours.
    if (!data->empty() && !kHeader.starts_with(*data)) {
      moveAside(p, "is not a session file, starting a new session");
    }
    startFresh();
    return;
  }
  started_ = started->first;
  excluded_ = started->second;
  const linesRead read = takeLines(rest);
  fileLines_ = read.lines;
  if (read.damaged > 0) {
    moveAside(p, fmt::format("has {} damaged line(s); the {} readable shot(s) go on", read.damaged,
                             shots_.size()));
  } else if (read.torn) {
    core::Logf("session file {}: dropped a last line cut short", path_);
  }
  if (read.damaged > 0 && path_ != platform::FromPath(p)) {
    wholeNext_ = true;  // the readable shots go to the new file with the next change
  } else if (read.damaged > 0 || read.torn || fileLines_ > 2 * shots_.size() + kSlackLines) {
    rewrite_ = true;
    ++queued_;
  }
}

std::deque<std::shared_ptr<const LoggedShot>>::iterator ShotLog::findLocked(
    const std::string& key) {
  // Most shots are new: the set answers those without a look at every stored shot.
  if (!keys_.contains(key)) return shots_.end();
  auto it = std::find_if(shots_.rbegin(), shots_.rend(),
                         [&](const auto& s) { return Key(s->Shot, s->At) == key; });
  return it == shots_.rend() ? shots_.end() : std::prev(it.base());
}

void ShotLog::pushLocked(std::shared_ptr<const LoggedShot> shot, std::string key) {
  shots_.push_back(std::move(shot));
  keys_.insert(std::move(key));
  if (shots_.size() > max_) {
    keys_.erase(Key(shots_.front()->Shot, shots_.front()->At));
    shots_.pop_front();
  }
}

bool ShotLog::Record(const State& state) {
  if (!state.Shot) return false;
  std::function<void()> notify;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const auto key = Key(*state.Shot, state.LastShotAt);
    if (key == excluded_) return false;
    auto it = findLocked(key);
    std::shared_ptr<const LoggedShot> stored, replaced;
    if (it != shots_.end()) {
      if ((*it)->Shot == *state.Shot) return false;
      // The same shot, changed (club data): its origin and time stay as first seen.
      stored = std::make_shared<const LoggedShot>(LoggedShot{*state.Shot, (*it)->Live, (*it)->At});
      replaced = std::exchange(*it, stored);
    } else {
      stored =
          std::make_shared<const LoggedShot>(LoggedShot{*state.Shot, state.Live, state.LastShotAt});
      pushLocked(stored, key);
    }
    ++version_;
    enqueueLocked(std::move(stored), replaced.get());
    notify = notify_;
    // A writer that is already gathering or writing takes this change with the others: only
    // an idle one needs waking (a wake-up is a system call and a thread switch per shot).
    wake = writerIdle_;
  }
  if (wake) cv_.notify_all();
  if (notify) notify();
  return true;
}

void ShotLog::Clear(const State& current) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    shots_.clear();
    keys_.clear();
    excluded_ = current.Shot ? Key(*current.Shot, current.LastShotAt) : std::string();
    started_ = std::chrono::system_clock::now();
    ++version_;
    pending_.clear();
    rewrite_ = true;
    ++queued_;
    notify = notify_;
  }
  cv_.notify_all();
  if (notify) notify();
}

SessionShots ShotLog::Shots() const {
  std::lock_guard lock(mu_);
  return SessionShots{started_, {shots_.begin(), shots_.end()}, version_};
}

void ShotLog::OnChange(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

bool ShotLog::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (failing_) {
    retryNow_ = true;
    ++queued_;  // the retry is a write of its own to wait for
  }
  const auto target = queued_;
  ++hurry_;
  cv_.notify_all();
  const bool done = cv_.wait_for(lock, limit, [&] { return written_ >= target; });
  --hurry_;
  return done && !failing_;
}

void ShotLog::enqueueLocked(std::shared_ptr<const LoggedShot> shot, const LoggedShot* replaces) {
  ++queued_;
  if (wholeNext_) {
    wholeNext_ = false;
    rewrite_ = true;
  }
  if (rewrite_) return;  // the rewrite writes the shots as they are then
  // One write would carry both lines, and only the later counts when the file is read: the
  // change takes the waiting line's place (a shot and its club data, close behind, are one
  // line).
  if (replaces != nullptr) {
    for (auto p = pending_.rbegin(); p != pending_.rend(); ++p) {
      if (p->get() == replaces) {
        *p = std::move(shot);
        return;
      }
    }
  }
  // Once more lines wait than a whole file holds, one rewrite is the cheaper write: they are
  // dropped for it, which also bounds what a slow disk lets pile up. Fewer, as a fast run of
  // shots queues in one settling pause, are appended.
  if (pending_.size() >= max_) {
    pending_.clear();
    rewrite_ = true;
    return;
  }
  pending_.push_back(std::move(shot));  // the writer makes the line, away from the callers
}

ShotLog::snapshot ShotLog::snapshotLocked() const {
  return snapshot{started_, excluded_, {shots_.begin(), shots_.end()}};
}

std::string ShotLog::snapshot::text() const {
  std::string text = fmt::format("{}{}", kHeader, toNanos(started));
  if (!excluded.empty()) text += " " + json::Marshal(excluded).value_or("\"\"");
  text += "\n";
  for (const auto& s : shots) text += encodeLine(*s);
  return text;
}

std::optional<std::string> ShotLog::writeWhole(const snapshot& whole) {
  const auto target = platform::ToPath(path_);
  // A session with nothing to keep makes no file, nor its folder; one that had a file empties it.
  std::error_code exists_ec;
  if (whole.shots.empty() && whole.excluded.empty() &&
      !std::filesystem::exists(target, exists_ec) && !exists_ec) {
    return std::nullopt;
  }
  const auto text = whole.text();
  const auto dir = target.parent_path();
  const auto tmp = platform::ToPath(path_ + ".tmp");
  if (auto ec = platform::MakeDirs(dir)) return "creating its folder: " + ec.message();
  std::error_code ignored;
  std::filesystem::remove(tmp, ignored);  // left by a crash during a rewrite
  auto file = platform::File::CreateExclusive(tmp);
  if (!file) {
    return fmt::format("creating {}: {}", platform::FromPath(tmp), file.error().message());
  }
  std::error_code ec = file->Write(text);
  if (!ec) ec = file->Sync();
  if (const auto close_ec = file->Close(); !ec) ec = close_ec;
  if (!ec) ec = fault("rename");
  if (!ec) ec = platform::RenameReplace(tmp, target);
  if (ec) {
    std::filesystem::remove(tmp, ignored);
    return "writing: " + ec.message();
  }
  // The rename reaches the disk too; a file system that cannot flush a folder has still
  // replaced the file.
  (void)platform::SyncFolder(dir);
  return std::nullopt;
}

std::optional<std::string> ShotLog::append(const std::string& lines) {
  std::error_code ec = fault("append");
  auto file = platform::File::OpenAppend(platform::ToPath(path_));
  if (!ec && !file) ec = file.error();
  if (!ec) ec = file->Write(lines);
  if (!ec) ec = file->Sync();
  if (file) {
    if (const auto close_ec = file->Close(); !ec) ec = close_ec;
  }
  if (ec) return "appending: " + ec.message();
  return std::nullopt;
}

void ShotLog::run() {
  using Clock = std::chrono::steady_clock;
  // After a failure the file is tried again with the next change, on a Flush, or after a pause
  // that grows up to this.
  constexpr std::chrono::milliseconds kFirstPause(1000), kLongestPause(30000);
  platform::LowerThreadPriority();  // the file can wait for a moment; a page's View cannot
  std::unique_lock lock(mu_);
  for (;;) {
    writerIdle_ = true;
    auto ready = [&] {
      if (stop_) return true;
      if (!rewrite_ && pending_.empty()) return false;
      return !failing_ || retryNow_ || queued_ > failedAt_ || Clock::now() >= retryAt_;
    };
    if (failing_) {
      cv_.wait_until(lock, retryAt_, ready);
    } else {
      cv_.wait(lock, ready);
    }
    writerIdle_ = false;
    if (!ready()) continue;                    // woken with nothing to do yet
    if (!rewrite_ && pending_.empty()) break;  // stopping, and nothing left to write
    // The disk waits a moment: the pages get the shot first, and a burst of changes (a shot
    // and its club data) goes out in one write.
    cv_.wait_for(lock, kSettle, [&] { return stop_ || hurry_ > 0; });
    retryNow_ = false;
    const auto upto = queued_;
    std::optional<std::string> failed;
    if (rewrite_) {
      const snapshot whole = snapshotLocked();
      const std::size_t lines = shots_.size();
      rewrite_ = false;
      pending_.clear();
      lock.unlock();
      failed = writeWhole(whole);
      lock.lock();
      if (!failed) fileLines_ = lines;
    } else {
      const std::deque<std::shared_ptr<const LoggedShot>> batch_shots = std::move(pending_);
      pending_.clear();
      lock.unlock();
      std::string batch;
      for (const auto& s : batch_shots) batch += encodeLine(*s);
      const std::size_t lines = batch_shots.size();
      failed = append(batch);
      lock.lock();
      if (!failed) fileLines_ += lines;
    }
    if (failed) {
      // What the file holds is no longer known (a rewrite that did not happen, a line cut
      // short): only a whole rewrite makes it this session again, with every change made during
      // the failed write.
      rewrite_ = true;
      pending_.clear();
      if (!failing_) {
        core::Logf("session file {}: {}", path_, *failed);
        retryPause_ = kFirstPause;
      } else {
        retryPause_ = std::min(retryPause_ * 2, kLongestPause);
      }
      failing_ = true;
      ++failures_;
      failedAt_ = queued_;
      retryAt_ = Clock::now() + retryPause_;
    } else {
      if (failing_) {
        core::Logf("session file {}: written again after {} failed attempt(s)", path_, failures_);
      }
      failing_ = false;
      failures_ = 0;
      // Replaced states that pile up are folded away by a rewrite.
      if (fileLines_ > 2 * shots_.size() + kSlackLines) rewrite_ = true;
    }
    written_ = std::max(written_, upto);
    cv_.notify_all();
    if (failed && stop_) break;  // stopping: one last try was made
  }
}

}  // namespace overlay
