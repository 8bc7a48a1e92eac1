/*
 * Prepares the log's folder, sets an oversized file aside and opens the log for appending.
 */
#include "app/log.hpp"

#include <filesystem>

namespace app {

core::Result<platform::File> openLog(const std::string& path) {
  const auto p = platform::ToPath(path);
  if (auto ec = platform::MakeDirs(p.parent_path())) {
    return core::Fail(
        core::Error("mkdir " + platform::FromPath(p.parent_path()) + ": " + ec.message(), ec));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  // A missing file gives a size error and skips this. If the rename fails, logging continues in
  // the large file.
  if (!ec && size > kMaxLogSize) (void)platform::RenameReplace(p, platform::ToPath(path + ".old"));
  auto f = platform::File::OpenAppend(p);
  if (!f) return core::Fail(core::Error("open " + path + ": " + f.error().message(), f.error()));
  return std::move(*f);
}

}  // namespace app
