#include "overlay/journal.hpp"

#include <charconv>
#include <string_view>
#include <unordered_map>

#include "json/json.hpp"
#include "platform/platform.hpp"

namespace overlay {

namespace {

constexpr std::string_view kHeader = "korvane-overlay session 1 ";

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

// One record line without its line feed; nothing when it is damaged.
std::optional<store::StoredShot> decodeLine(std::string_view line) {
  if (line.size() < 18 || line[16] != ' ') return std::nullopt;
  const auto text = line.substr(17);
  if (checksum(text) != line.substr(0, 16)) return std::nullopt;
  record r;
  if (!json::Unmarshal(text, r)) return std::nullopt;
  store::StoredShot s;
  s.Key = store::ShotKey(r.Shot, r.At);
  s.At = r.At;
  s.Live = r.Live;
  s.Shot = std::move(r.Shot);
  return s;
}

// The start of the session and the key of the shot it leaves out.
std::optional<std::pair<std::int64_t, std::string>> decodeHeader(std::string_view line) {
  if (!line.starts_with(kHeader)) return std::nullopt;
  const auto rest = line.substr(kHeader.size());
  std::int64_t ns = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ns);
  if (ec != std::errc()) return std::nullopt;
  std::string left_out;
  if (end != rest.data() + rest.size()) {
    if (*end != ' ') return std::nullopt;
    const auto text = rest.substr(static_cast<std::size_t>(end - rest.data()) + 1);
    if (!json::Unmarshal(text, left_out)) return std::nullopt;
  }
  return std::pair{ns, std::move(left_out)};
}

// The next line of `rest`, taken off it; `whole` tells whether a line end closed it.
std::string_view nextLine(std::string_view& rest, bool* whole) {
  const auto nl = rest.find('\n');
  *whole = nl != std::string_view::npos;
  const auto line = rest.substr(0, nl);
  rest.remove_prefix(*whole ? nl + 1 : rest.size());
  return line;
}

}  // namespace

core::Result<Journal> ReadJournal(const std::string& path) {
  auto data = platform::ReadFile(platform::ToPath(path), kMaxJournal);
  if (!data) return core::Fail(core::Error(data.error()));
  std::string_view rest = *data;
  bool whole = false;
  const auto header = decodeHeader(nextLine(rest, &whole));
  if (!header || !whole) return core::Fail("not a session file");
  Journal j;
  j.Started = header->first;
  j.LeftOut = header->second;
  std::unordered_map<std::string, std::size_t> seen;
  while (!rest.empty()) {
    const auto line = nextLine(rest, &whole);
    auto shot = decodeLine(line);
    if (!shot) {
      // A line without its line feed is the last write, cut short.
      if (whole) {
        ++j.Damaged;
      } else {
        j.Torn = true;
      }
      continue;
    }
    if (auto it = seen.find(shot->Key); it != seen.end()) {
      j.Shots[it->second] = std::move(*shot);
    } else {
      seen.emplace(shot->Key, j.Shots.size());
      j.Shots.push_back(std::move(*shot));
    }
  }
  return j;
}

}  // namespace overlay
