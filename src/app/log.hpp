// The optional log file.
#pragma once

#include <string>

#include "core/error.hpp"
#include "platform/platform.hpp"

namespace app {

// Files larger than this are moved to "<path>.old" at start-up.
inline constexpr std::uintmax_t kMaxLogSize = 5 * 1024 * 1024;

// Creates the file's folders, sets aside a file over 5 MiB as "<path>.old", and opens the
// file for appending.
core::Result<platform::File> openLog(const std::string& path);

}  // namespace app
