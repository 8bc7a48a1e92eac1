#include "fonts/fonts.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/text.hpp"
#include "fonts/lower.hpp"
#include "fonts/sfnt.hpp"
#include "platform/platform.hpp"

namespace fonts {
namespace {

namespace fs = std::filesystem;

// The lower-cased extension: from the last "." of the last path element, or empty.
std::string extension(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {};
  }
  return core::AsciiLower(path.substr(dot));
}

bool isFontFile(std::string_view path) {
  const std::string ext = extension(path);
  return ext == ".ttf" || ext == ".ttc" || ext == ".otf" || ext == ".otc";
}

// The typographic family name when it isn't blank, else the font family name, else empty.
std::string family(const sfnt::Font& font, sfnt::Buffer& buf) {
  if (auto name = font.Name(sfnt::kNameTypographicFamily, buf)) {
    if (auto trimmed = core::TrimSpace(*name); !trimmed.empty()) return std::string(trimmed);
  }
  if (auto name = font.Name(sfnt::kNameFamily, buf)) return std::string(core::TrimSpace(*name));
  return {};
}

// Far above the largest real font files (big CJK collections stay below 200 MiB).
constexpr std::uintmax_t kMaxFontFile = std::uintmax_t{256} << 20;

void addFile(const fs::path& path, sfnt::Buffer& buf, std::set<std::string>& names) {
  // Only regular files, so a pipe or device with a font's name can't stall the scan. Only the
  // headers and the naming table are read, wherever they lie in the file.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxFontFile) return;
  auto reader = sfnt::Reader::Open(path, size);
  if (!reader) return;
  const auto collection = sfnt::Collection::Open(std::move(*reader));
  if (!collection) return;
  for (std::size_t i = 0; i < collection->NumFonts(); ++i) {
    const auto font = collection->FontAt(i);
    if (!font) continue;
    std::string name = family(*font, buf);
    if (name.empty() || name.front() == '.' || name.front() == '@') continue;
    names.insert(std::move(name));
  }
}

// True when the walk could list `dir`. libstdc++'s recursive iterator ends the whole walk when
// it fails to open a subfolder, so subfolders are tried first and skipped if they fail.
bool listable(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator probe(dir, fs::directory_options::skip_permission_denied, ec);
  return !ec;
}

// Reads the font files at and below `root`. Links to folders are not followed.
void walk(const fs::path& root, sfnt::Buffer& buf, std::set<std::string>& names) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    // A font file given in place of a folder is read like any file found in one.
    if (!ec && isFontFile(platform::FromPath(root))) addFile(root, buf, names);
    return;
  }
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  while (!ec && it != end) {
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    const bool link = entry.is_symlink(type_ec);
    if (entry.is_directory(type_ec)) {
      if (!link && !listable(entry.path())) it.disable_recursion_pending();
    } else if (isFontFile(platform::FromPath(entry.path()))) {
      addFile(entry.path(), buf, names);
    }
    it.increment(ec);  // on failure the iterator has already ended the walk
  }
}

}  // namespace

std::vector<std::string> DefaultDirs() { return platform::DefaultFontDirs(); }

std::vector<std::string> Families(std::span<const std::string> dirs) {
  std::set<std::string> names;
  sfnt::Buffer buf;
  for (const std::string& dir : dirs) walk(platform::ToPath(dir), buf, names);

  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& name : names) keyed.emplace_back(lowerText(name), name);
  // Equal keys keep the set's byte order, so the result never depends on the sort.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [key, name] : keyed) out.push_back(std::move(name));
  return out;
}

}  // namespace fonts
